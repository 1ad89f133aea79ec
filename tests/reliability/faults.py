#!/usr/bin/env python3
"""Fault injection at every system call of one file's turn.

elfpare gets three files; strace makes one system call of the middle file's
turn fail (or come up short). For each case: the exact diagnostic lines, the
exit status, the first and the third file pared as in a clean run, and the
middle file in exactly the state its failure point allows (untouched before
the write-back; new header, or new header and table, after a failure inside
it; pared as in the clean run where the call only informs: a hole question, or
a lock or capability look-up that the file system does not support). A
capability read that fails otherwise leaves the file unchanged with one line.

The middle file is a real program whose header and program header table
lie in the first 4 KiB (read at once, written back at once), or a shared
object whose table and notes lie past them (each read where it lies; header
and table written apart), or a program cut short after 10 or 40 bytes (the
head holds the whole file as its length was seen, so nothing more is read:
the identification or the header is incomplete). A head read that comes up
short of the file's length is not an error: what it lacks is read where it
lies, and those reads fail with the messages they always had.

Then the same failures on a file with capabilities (as root) and on one with
both set-ID bits (as a user a write clears them for): what the write took is
put back. Then a program whose last segment ends in a hole: the same bytes as
with the zeros written out, also when any one hole question fails.

strace counts `when=N` per system call over the whole process, so the
occurrence is taken from a clean traced run, and every injected run checks
from its own trace that the calls it hit are the intended ones.

Usage: faults.py ELFPARE WORKDIR   (exit 77: strace is missing)
"""
import os
import pwd
import re
import shutil
import stat
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")
# A big-endian 64-bit program whose last segment ends in more than 1024 zero
# bytes, so the trimming reads a block of zeros, asks whether a hole ends
# there, and reads a second block.
TARGET = "real-ppc64-be-static"
APART = "table-and-note-apart"
NEIGHBOURS = ["real-x86_64-static", "real-i386-static"]
SYSCALLS = ["openat", "newfstatat", "read", "pread64", "lseek", "flock", "fgetxattr", "pwrite64", "ftruncate",
            "close"]
CORRUPT = "ELF file may have been corrupted!"
INCOMPLETE = "missing or incomplete ELF header."
HEAD = 4096  # what the turn reads of the file's start at once


def apart():
    """A 64-bit little-endian shared object without PT_INTERP (so its notes
    are looked at for Android's mark) whose program header table (at 0x1800)
    and note segment (at 0x1900) lie past the head, with section header
    fields for a table in the zeros that paring cuts."""
    data_end, size, phoff, noteoff = 0x2000, 0x2000 + 600, 0x1800, 0x1900
    body = bytearray(b"\xab" * data_end + bytes(size - data_end))
    body[0:64] = b"\x7fELF\x02\x01\x01" + bytes(9) + struct.pack(
        "<HHIQQQIHHHHHH", 3, 62, 1, 0x401000, phoff, data_end + 64, 0, 64, 56, 2, 64, 3, 2)
    body[phoff:phoff + 112] = (
        struct.pack("<IIQQQQQQ", 1, 6, 0, 0x400000, 0x400000, size, size, 0x1000) +
        struct.pack("<IIQQQQQQ", 4, 4, noteoff, 0x400000 + noteoff, 0x400000 + noteoff, 24, 24, 4))
    body[noteoff:noteoff + 24] = struct.pack("<III", 4, 8, 3) + b"GNU\0" + bytes(range(1, 9))
    return bytes(body)


def middles():
    """The middle files: name -> (bytes, the lines of a clean run, the
    system calls of its turn in order as (role, call))."""
    target = open(os.path.join(CORPUS, TARGET), "rb").read()
    ends = [("fstat", "newfstatat"), ("read head", "pread64")]
    return {
        TARGET: (target, [], [("open", "openat")] + ends + [
            ("read block 1", "pread64"), ("ask for a hole", "lseek"), ("read block 2", "pread64"),
            ("lock", "flock"), ("capabilities", "fgetxattr"), ("write header and table", "pwrite64"),
            ("ftruncate", "ftruncate"), ("close", "close")]),
        APART: (apart(), [], [("open", "openat")] + ends + [
            ("read table", "pread64"), ("read notes", "pread64"), ("read block 1", "pread64"), ("lock", "flock"),
            ("capabilities", "fgetxattr"), ("write header", "pwrite64"), ("write table", "pwrite64"),
            ("ftruncate", "ftruncate"), ("close", "close")]),
        "cut-at-10": (target[:10], [INCOMPLETE], [("open", "openat")] + ends + [("close", "close")]),
        "cut-at-40": (target[:40], [INCOMPLETE], [("open", "openat")] + ends + [("close", "close")]),
    }


# The middle file, the role of the call injected (or several consecutive
# reads, which all get the same injection), what strace does instead of the
# call, expected lines, expected state of the file, exit status. An injected
# call is not carried out, so a short write transfers nothing and only
# reports a count; a short read ("short=N") hands over the N bytes that lie
# there, as a real short read does. strace injects one action per system
# call, so a failing read of what the head lacks follows a head that is short
# because the file is.
CASES = [
    (TARGET, "open", "error=EACCES", ["Permission denied"], "unchanged", 1),
    (TARGET, "open", "error=EMFILE", ["Too many open files"], "unchanged", 1),
    (TARGET, "fstat", "error=EIO", ["Input/output error"], "unchanged", 1),
    (TARGET, "fstat", "error=EOVERFLOW", ["Value too large for defined data type"], "unchanged", 1),
    (TARGET, "read head", "error=EIO", ["Input/output error"], "unchanged", 1),
    (TARGET, "read head", "error=EOVERFLOW", ["Value too large for defined data type"], "unchanged", 1),
    # A short head is not the end of the file: nothing of it, less than the
    # identification, less than the header, part of the table, header and
    # table but not the rest of the file. What it lacks is read where it
    # lies.
    (TARGET, "read head", "short=0", [], "pared", 0),
    (TARGET, "read head", "short=15", [], "pared", 0),
    (TARGET, "read head", "short=40", [], "pared", 0),
    (TARGET, "read head", "short=200", [], "pared", 0),
    (TARGET, "read head", "short=580", [], "pared", 0),
    # ... and those reads coming up short too.
    (TARGET, ("read head", "read ident"), "short=15", [INCOMPLETE], "unchanged", 1),
    (TARGET, ("read head", "read header"), "short=40", [INCOMPLETE], "unchanged", 1),
    (TARGET, ("read head", "read table"), "short=200", ["missing or incomplete program segment header table."],
     "unchanged", 1),
    ("cut-at-10", "read head", "error=EIO", ["Input/output error"], "unchanged", 1),
    ("cut-at-40", "read head", "error=EIO", ["Input/output error"], "unchanged", 1),
    (APART, "read table", "error=EIO", ["Input/output error"], "unchanged", 1),
    (APART, "read table", "error=EOVERFLOW", ["Value too large for defined data type"], "unchanged", 1),
    (APART, "read table", "retval=56", ["missing or incomplete program segment header table."], "unchanged", 1),
    (APART, "read notes", "error=EIO", ["Input/output error"], "unchanged", 1),
    (APART, "read notes", "retval=12", ["cannot read file contents"], "unchanged", 1),
    (TARGET, "read block 1", "error=EIO", ["Input/output error"], "unchanged", 1),
    (TARGET, "read block 1", "retval=1023", ["cannot read file contents"], "unchanged", 1),
    # A file system that cannot answer has no holes to skip: the blocks are
    # read instead, to the same result.
    (TARGET, "ask for a hole", "error=EINVAL", [], "pared", 0),
    (TARGET, "ask for a hole", "error=ENXIO", [], "pared", 0),
    (TARGET, "read block 2", "error=EIO", ["Input/output error"], "unchanged", 1),
    (TARGET, "read block 2", "retval=0", ["cannot read file contents"], "unchanged", 1),
    # A file system without locks is written unlocked; any other failure to
    # lock leaves the file alone.
    (TARGET, "lock", "error=ENOLCK", [], "pared", 0),
    (TARGET, "lock", "error=EINTR", ["cannot lock file: Interrupted system call"], "unchanged", 1),
    # Capabilities that cannot be read could not be put back: the file is
    # not written. A file system without them has none to put back.
    (TARGET, "capabilities", "error=EIO", ["cannot read file capabilities: Input/output error"], "unchanged", 1),
    (TARGET, "capabilities", "error=ENOMEM", ["cannot read file capabilities: Cannot allocate memory"],
     "unchanged", 1),
    (TARGET, "capabilities", "error=EOPNOTSUPP", [], "pared", 0),
    # Header and table in one write: a count short of the header is a header
    # not written; one past it, a table not (wholly) written.
    (TARGET, "write header and table", "error=ENOSPC", ["could not modify file"], "unchanged", 1),
    (TARGET, "write header and table", "retval=63", ["could not modify file"], "unchanged", 1),
    (TARGET, "write header and table", "retval=64", ["could not write to file", CORRUPT], "unchanged", 1),
    (TARGET, "write header and table", "retval=567", ["could not write to file", CORRUPT], "unchanged", 1),
    # A table apart from the header: two writes.
    (APART, "write header", "error=ENOSPC", ["could not modify file"], "unchanged", 1),
    (APART, "write header", "retval=63", ["could not modify file"], "unchanged", 1),
    (APART, "write table", "error=ENOSPC", ["could not write to file", CORRUPT], "header", 1),
    (APART, "write table", "retval=55", ["could not write to file", CORRUPT], "header", 1),
    (TARGET, "ftruncate", "error=EIO", ["could not resize file", CORRUPT], "header+table", 1),
    (TARGET, "ftruncate", "error=EPERM", ["could not resize file", CORRUPT], "header+table", 1),
    (APART, "ftruncate", "error=EIO", ["could not resize file", CORRUPT], "header+table", 1),
    # A failing close is ignored.
    (TARGET, "close", "error=EIO", [], "pared", 0),
]

CALL = re.compile(r"^(\w+)\((.*)\)\s+= (-?\d+|\?)")


def trace(path):
    """(syscall, first argument, result, line) of every traced call."""
    calls = []
    with open(path) as f:
        for line in f:
            m = CALL.match(line)
            if m:
                calls.append((m.group(1), m.group(2).split(",")[0], m.group(3), line.rstrip()))
    return calls


def callkey(line):
    """A call's name and arguments, without buffer contents and addresses,
    which differ between a real and an injected call."""
    name, args = re.match(r"(\w+)\((.*)\)\s+= ", line).groups()
    if name in ("read", "write"):
        return name, args.split(",")[0], args.rsplit(",", 1)[1].strip()
    if name == "fgetxattr":
        # fd, attribute and buffer size; not what the buffer received
        return (name,) + tuple(a.strip() for a in args.split(",")[:2]) + (args.rsplit(",", 1)[1].strip(),)
    if name in ("pread64", "pwrite64"):
        # fd, count and offset
        return (name, args.split(",")[0]) + tuple(a.strip() for a in args.rsplit(",", 2)[1:])
    return name, re.sub(r"\{.*\}|0x[0-9a-f]+", "", args)


def turn_of(calls, name):
    """Indexes into calls of the turn of file `name`, from its open to its close."""
    start = next(i for i, c in enumerate(calls) if c[0] == "openat" and '"%s"' % name in c[3])
    fd = calls[start][2]
    turn = [start]
    for i in range(start + 1, len(calls)):
        if calls[i][1] == fd:
            turn.append(i)
            if calls[i][0] == "close":
                return turn
    raise SystemExit("no close for " + name)


def layout(data):
    """(ELF header size, (start, end) of the program header table) of an ELF
    file's bytes."""
    end = "<" if data[5] == 1 else ">"
    if data[4] == 2:
        phoff, = struct.unpack_from(end + "Q", data, 32)
        phentsize, phnum = struct.unpack_from(end + "HH", data, 54)
        return 64, (phoff, phoff + phentsize * phnum)
    phoff, = struct.unpack_from(end + "I", data, 28)
    phentsize, phnum = struct.unpack_from(end + "HH", data, 42)
    return 52, (phoff, phoff + phentsize * phnum)


def fallback(data, role):
    """The count and offset of a read of what a short head lacks."""
    ehsize, (phoff, phend) = layout(data)
    return {"read ident": (16, 0), "read header": (ehsize - 16, 16), "read table": (phend - phoff, phoff)}[role]


def state(original, pared, kind):
    """The bytes the middle file must hold after a failure at `kind`."""
    if kind == "unchanged":
        return original
    if kind == "pared":
        return pared
    ehsize, table = layout(original)
    out = bytearray(original)
    out[0:ehsize] = pared[0:ehsize]
    if kind == "header+table":
        out[table[0]:table[1]] = pared[table[0]:table[1]]
    return bytes(out)


def can_poke():
    """Whether this strace hands data to a tampered call (poke_exit)."""
    r = subprocess.run(["strace", "-o", os.devnull, "-e", "inject=uname:retval=0:poke_exit=@arg1=41", "true"],
                       capture_output=True, text=True)
    return r.returncode == 0


def injection(data, name, inject, occurrences):
    """strace's inject= argument for a case: "short=N" becomes a count of N
    with the first N bytes of the file behind it."""
    when = "when=%d" % occurrences[0] if len(occurrences) == 1 else "when=%d..%d" % (occurrences[0],
                                                                                    occurrences[-1])
    if inject.startswith("short="):
        n = int(inject[6:])
        inject = "retval=%d" % n + (":poke_exit=@arg2=" + data[:n].hex() if n else "")
    return "inject=%s:%s:%s" % (name, inject, when)


def main():
    elfpare, work = os.path.abspath(sys.argv[1]), sys.argv[2]
    if not shutil.which("strace"):
        print("skipped: strace is not installed (tests/reliability/packages.txt)")
        sys.exit(77)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    files = middles()
    originals = {n: open(os.path.join(CORPUS, n), "rb").read() for n in NEIGHBOURS}
    env = dict(os.environ, LC_ALL="C")
    # LeakSanitizer cannot run while strace holds the process.
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"

    def run(middle, strace_args, log):
        names = [NEIGHBOURS[0], middle, NEIGHBOURS[1]]
        for n in names:
            with open(os.path.join(work, n), "wb") as f:
                f.write(files[middle][0] if n == middle else originals[n])
        cmd = ["strace", "-o", log] + strace_args + [elfpare] + names
        return subprocess.run(cmd, cwd=work, env=env, capture_output=True, text=True)

    def said(name, lines, prog=elfpare):
        return "".join("%s: %s: %s\n" % (prog, name, l) for l in lines)

    # Clean traced runs: the reference results and the occurrence of each call.
    pared, points = {}, {}
    for middle, (data, lines, turn_roles) in files.items():
        clean = run(middle, ["-e", "trace=" + ",".join(SYSCALLS)], os.path.join(work, "clean.log"))
        if clean.returncode != (1 if lines else 0) or clean.stderr != said(middle, lines):
            raise SystemExit("clean run of %s: %d %s" % (middle, clean.returncode, clean.stderr))
        pared[middle] = open(os.path.join(work, middle), "rb").read()
        for n in NEIGHBOURS:
            pared[n] = open(os.path.join(work, n), "rb").read()
        calls = trace(os.path.join(work, "clean.log"))
        turn = turn_of(calls, middle)
        if [calls[i][0] for i in turn] != [call for _, call in turn_roles]:
            for i in turn:
                print(calls[i][3])
            raise SystemExit("the calls of %s's turn differ from the table's" % middle)
        for (role, _), i in zip(turn_roles, turn):
            name = calls[i][0]
            occurrence = sum(1 for c in calls[: i + 1] if c[0] == name)
            points[middle, role] = (name, occurrence, callkey(calls[i][3]))

    poke = can_poke()
    if not poke:
        print("skipped: short reads that hand over bytes: this strace has no poke_exit")
    failures, covered, ran = [], set(), 0
    for middle, roles, inject, lines, kind, status in CASES:
        if inject.startswith("short=") and not poke:
            continue
        roles = (roles,) if isinstance(roles, str) else roles
        name, occurrence, first = points[middle, roles[0]]
        # The reads that follow the head's are the next ones of their kind.
        meant = [first] + [(name, first[1]) + tuple(str(x) for x in fallback(files[middle][0], r))
                           for r in roles[1:]]
        occurrences = list(range(occurrence, occurrence + len(roles)))
        log = os.path.join(work, "inject.log")
        request = injection(files[middle][0], name, inject, occurrences)
        res = run(middle, ["-e", "trace=" + name, "-e", request], log)
        problems = []
        traced = trace(log)
        hit = [n for n, c in enumerate(traced, 1) if "(INJECTED" in c[3]]
        # Exactly the intended calls were hit: their occurrences and arguments.
        if hit != occurrences or [callkey(traced[n - 1][3]) for n in hit] != meant:
            problems.append("injected at %r, meant calls %r: %r" % (hit, occurrences, meant))
        if res.stderr != said(middle, lines):
            problems.append("stderr %r, expected %r" % (res.stderr, said(middle, lines)))
        if res.returncode != status:
            problems.append("exit status %d, expected %d" % (res.returncode, status))
        for n in NEIGHBOURS:
            if open(os.path.join(work, n), "rb").read() != pared[n]:
                problems.append("neighbour %s not pared as in the clean run" % n)
        got = open(os.path.join(work, middle), "rb").read()
        if got != state(files[middle][0], pared[middle], kind):
            problems.append("middle file is not in state %r (%d bytes)" % (kind, len(got)))
        label = "%-20s %-34s %-14s %s" % (middle, " then ".join(roles), inject, request[:60])
        ran += 1
        if problems:
            failures.append(label)
            print("FAIL", label)
            for p in problems:
                print("    ", p)
        else:
            covered.update(roles)
            print("ok  ", label)
    every = {role for _, _, turn_roles in files.values() for role, _ in turn_roles}
    # The reads of what a short head lacks are no call of a clean turn, but
    # are covered too.
    print("fault points covered: %d of %d system calls of the turns, and %d reads of what a short head lacks; "
          "cases: %d passed, %d failed"
          % (len(every & covered), len(every), len(covered - every), ran - len(failures), len(failures)))
    privilege_failures = privileged(elfpare, files, pared, env)
    hole_failures = hole_queries(elfpare, work, env)
    sys.exit(1 if failures or privilege_failures or hole_failures or not every <= covered else 0)


# The file, the role of the call, what strace does instead, expected lines,
# expected state of the file: the failures after which a file must still
# hold what a write takes from it.
PRIVILEGE_CASES = [
    (TARGET, "capabilities", "error=EIO", ["cannot read file capabilities: Input/output error"], "unchanged"),
    (APART, "write table", "error=ENOSPC", ["could not write to file", CORRUPT], "header"),
    (APART, "write table", "retval=55", ["could not write to file", CORRUPT], "header"),
    (TARGET, "ftruncate", "error=EIO", ["could not resize file", CORRUPT], "header+table"),
]


def privileged(elfpare, files, pared, env):
    """Each file of PRIVILEGE_CASES alone with capabilities (set as root) or
    with both set-ID bits (run as nobody when this is root, who keeps them on
    a write): after each failure its lines, its bytes, and what the write
    took put back (the trace shows the call that did). Returns the
    failures."""
    kinds = []
    if os.geteuid() == 0 and shutil.which("setcap"):
        kinds.append("capabilities")
    else:
        print("skipped: a file with capabilities: setting them needs root and setcap (libcap2-bin)")
    user = None
    if os.geteuid() == 0:
        try:
            nobody = pwd.getpwnam("nobody")
            user = "nobody"
            kinds.append("set-ID bits")
        except KeyError:
            print("skipped: a file with set-ID bits: root keeps them on a write and there is no user nobody")
    else:
        kinds.append("set-ID bits")
    # A folder every user reaches, with a copy of the program.
    folder = tempfile.mkdtemp(prefix="elfpare-faults-")
    os.chmod(folder, 0o755)
    prog = shutil.copy(elfpare, os.path.join(folder, "elfpare"))
    log = os.path.join(folder, "trace.log")
    failures = []
    try:
        for kind in kinds:
            as_user = user if kind == "set-ID bits" else None
            restore = "fsetxattr" if kind == "capabilities" else "fchmod"
            for target in sorted({c[0] for c in PRIVILEGE_CASES}):
                original, _, turn_roles = files[target]
                path = os.path.join(folder, target)

                def privileges():
                    if kind == "capabilities":
                        return os.getxattr(path, "security.capability")
                    return stat.S_IMODE(os.stat(path).st_mode)

                def lay_out():
                    with open(path, "wb") as f:
                        f.write(original)
                    if kind == "capabilities":
                        os.chmod(path, 0o755)
                        subprocess.run(["setcap", "cap_net_raw+ep", path], check=True)
                    else:
                        if as_user:
                            os.chown(path, nobody.pw_uid, nobody.pw_gid)
                        os.chmod(path, 0o6755)
                    return privileges()

                def run(strace_args):
                    cmd = ["strace", "-o", log] + (["-u", as_user] if as_user else []) + strace_args + [prog, target]
                    return subprocess.run(cmd, cwd=folder, env=env, capture_output=True, text=True)

                before = lay_out()
                calls_traced = ",".join(SYSCALLS + ["fsetxattr", "fchmod"])
                res = run(["-e", "trace=" + calls_traced])
                calls = trace(log)
                turn = [calls[i] for i in turn_of(calls, target)]
                ok = (res.returncode == 0 and not res.stderr and open(path, "rb").read() == pared[target] and
                      privileges() == before and any(c[0] == restore for c in turn))
                print("%s %s, %s: a clean run pares the file and puts them back through %s" % (
                    "ok  " if ok else "FAIL", kind, target, restore))
                if not ok:
                    failures.append("%s, %s: clean run: %d %r" % (kind, target, res.returncode, res.stderr))
                    continue
                # The calls of the turn that are not the restoring ones, by role.
                roles = dict(zip([r for r, _ in turn_roles], [c for c in turn if c[0] in SYSCALLS]))
                for middle, role, inject, lines, after in PRIVILEGE_CASES:
                    if middle != target:
                        continue
                    meant = roles[role]
                    name = meant[0]
                    occurrence = sum(1 for c in calls[: calls.index(meant) + 1] if c[0] == name)
                    before = lay_out()
                    res = run(["-e", "trace=" + calls_traced, "-e",
                               "inject=%s:%s:when=%d" % (name, inject, occurrence)])
                    traced = trace(log)
                    hit = [c for c in traced if "(INJECTED)" in c[3]]
                    problems = []
                    if len(hit) != 1 or callkey(hit[0][3]) != callkey(meant[3]):
                        problems.append("injected at %r, meant %r" % ([c[3] for c in hit], meant[3]))
                    expect_err = "".join("%s: %s: %s\n" % (prog, target, l) for l in lines)
                    if res.stderr != expect_err or res.returncode != 1:
                        problems.append("status %d, stderr %r, expected %r" % (res.returncode, res.stderr,
                                                                              expect_err))
                    if open(path, "rb").read() != state(original, pared[target], after):
                        problems.append("the file is not in state %r" % after)
                    if privileges() != before:
                        problems.append("%s %r, before %r" % (kind, privileges(), before))
                    if after != "unchanged" and not any(c[0] == restore for c in traced):
                        problems.append("nothing put back through %s" % restore)
                    label = "%s, %s, %s %s" % (kind, target, role, inject)
                    print("%s %s: %s" % ("FAIL" if problems else "ok  ", label, "; ".join(problems) or "put back"))
                    if problems:
                        failures.append(label)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return failures


def hole_queries(elfpare, work, env):
    """A program whose last segment ends in a 1 MiB hole: the trimming skips
    the hole through lseek(SEEK_HOLE/SEEK_DATA) instead of reading it, and
    must give byte for byte the file it gives when the same zeros are written
    out, also when any one of those questions fails. Returns the failures."""
    base = bytearray(open(os.path.join(CORPUS, "real-x86_64-static"), "rb").read())
    phoff, = struct.unpack_from("<Q", base, 32)
    phnum, = struct.unpack_from("<H", base, 56)
    entries = [phoff + 56 * i for i in range(phnum) if struct.unpack_from("<I", base, phoff + 56 * i)[0] == 1]
    # The loadable entry that ends furthest: p_offset + p_filesz.
    last = max(entries, key=lambda at: struct.unpack_from("<Q", base, at + 8)[0]
               + struct.unpack_from("<Q", base, at + 32)[0])
    length = len(base) + (1 << 20)
    offset, = struct.unpack_from("<Q", base, last + 8)
    memsz, = struct.unpack_from("<Q", base, last + 40)
    struct.pack_into("<QQ", base, last + 32, length - offset, max(memsz, length - offset))
    sparse, dense = os.path.join(work, "sparse"), os.path.join(work, "dense")

    def lay_out():
        with open(dense, "wb") as f:
            f.write(base + bytes(length - len(base)))
        with open(sparse, "wb") as f:
            f.write(base)
            f.truncate(length)

    def pare(path, strace_args):
        log = os.path.join(work, "holes.log")
        res = subprocess.run(["strace", "-o", log] + strace_args + [elfpare, path], env=env,
                             capture_output=True, text=True)
        return res, open(path, "rb").read(), trace(log)

    lay_out()
    res, want, _ = pare(dense, ["-e", "trace=none"])
    if res.returncode != 0 or res.stderr or len(want) >= len(base):
        return ["the dense file was not pared: %d %r (%d bytes)" % (res.returncode, res.stderr, len(want))]
    res, got, calls = pare(sparse, ["-e", "trace=lseek,pread64"])
    failures = []
    if res.returncode != 0 or res.stderr or got != want:
        failures.append("the sparse file: status %d, printed %r, %s" % (
            res.returncode, res.stderr, "same bytes" if got == want else "%d bytes, not %d" % (len(got), len(want))))
    queries = [c for c in calls if c[0] == "lseek"]
    reads = [c for c in calls if c[0] == "pread64"]
    print("%s a 1 MiB hole at the end of the last segment: %d reads, %d hole questions, same bytes as written zeros"
          % ("FAIL" if failures else "ok  ", len(reads), len(queries)))
    if not any("SEEK_DATA" in c[3] for c in queries):
        print("skipped: failing hole questions: the file system under %s reports no holes" % work)
        return failures
    for n in range(1, len(queries) + 1):
        lay_out()
        res, got, calls = pare(sparse, ["-e", "trace=lseek", "-e", "inject=lseek:error=EIO:when=%d" % n])
        ok = res.returncode == 0 and not res.stderr and got == want
        hit = [c[3] for c in calls if "(INJECTED)" in c[3]]
        print("%s hole question %d fails (%s): same bytes" % ("ok  " if ok else "FAIL", n, hit[0] if hit else "?"))
        if not ok or len(hit) != 1:
            failures.append("hole question %d" % n)
    return failures


if __name__ == "__main__":
    main()
