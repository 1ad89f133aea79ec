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
Then the same failures on a file with capabilities (as root) and on one with
both set-ID bits (as a user a write clears them for): what the write took is
put back. Then a program whose last segment ends in a hole: the same bytes as
with the zeros written out, also when any one hole question fails.

strace counts `when=N` per system call over the whole process, so the
occurrence is taken from a clean traced run, and every injected run checks
from its own trace that the call it hit is the intended one.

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
# The middle file: a big-endian 64-bit program whose last segment ends in more
# than 1024 zero bytes, so the trimming reads a block of zeros, asks whether a
# hole ends there, and reads a second block.
TARGET = "real-ppc64-be-static"
NEIGHBOURS = ["real-x86_64-static", "real-i386-static"]
SYSCALLS = ["openat", "newfstatat", "read", "pread64", "lseek", "flock", "fgetxattr", "pwrite64", "ftruncate",
            "close"]
CORRUPT = "ELF file may have been corrupted!"

# The system calls of the middle file's turn, in order: role and call.
TURN = [("open", "openat"), ("fstat", "newfstatat"), ("read ident", "read"), ("read header", "read"),
        ("read table", "pread64"), ("read block 1", "pread64"), ("ask for a hole", "lseek"),
        ("read block 2", "pread64"), ("lock", "flock"), ("capabilities", "fgetxattr"), ("write header", "pwrite64"),
        ("write table", "pwrite64"), ("ftruncate", "ftruncate"), ("close", "close")]

# role, what strace does instead of the call, expected lines, expected state of
# the file, exit status. An injected call is not carried out, so a "short"
# read or write transfers nothing and only reports a count.
CASES = [
    ("open", "error=EACCES", ["Permission denied"], "unchanged", 1),
    ("open", "error=EMFILE", ["Too many open files"], "unchanged", 1),
    ("fstat", "error=EIO", ["Input/output error"], "unchanged", 1),
    ("fstat", "error=EOVERFLOW", ["Value too large for defined data type"], "unchanged", 1),
    ("read ident", "error=EIO", ["Input/output error"], "unchanged", 1),
    ("read ident", "retval=15", ["missing or incomplete ELF header."], "unchanged", 1),
    ("read header", "error=EIO", ["Input/output error"], "unchanged", 1),
    ("read header", "retval=47", ["missing or incomplete ELF header."], "unchanged", 1),
    ("read table", "error=EIO", ["Input/output error"], "unchanged", 1),
    ("read table", "error=EOVERFLOW", ["Value too large for defined data type"], "unchanged", 1),
    ("read table", "retval=56", ["missing or incomplete program segment header table."], "unchanged", 1),
    ("read block 1", "error=EIO", ["Input/output error"], "unchanged", 1),
    ("read block 1", "retval=1023", ["cannot read file contents"], "unchanged", 1),
    # A file system that cannot answer has no holes to skip: the blocks are
    # read instead, to the same result.
    ("ask for a hole", "error=EINVAL", [], "pared", 0),
    ("ask for a hole", "error=ENXIO", [], "pared", 0),
    ("read block 2", "error=EIO", ["Input/output error"], "unchanged", 1),
    ("read block 2", "retval=0", ["cannot read file contents"], "unchanged", 1),
    # A file system without locks is written unlocked; any other failure to
    # lock leaves the file alone.
    ("lock", "error=ENOLCK", [], "pared", 0),
    ("lock", "error=EINTR", ["cannot lock file: Interrupted system call"], "unchanged", 1),
    # Capabilities that cannot be read could not be put back: the file is
    # not written. A file system without them has none to put back.
    ("capabilities", "error=EIO", ["cannot read file capabilities: Input/output error"], "unchanged", 1),
    ("capabilities", "error=ENOMEM", ["cannot read file capabilities: Cannot allocate memory"], "unchanged", 1),
    ("capabilities", "error=EOPNOTSUPP", [], "pared", 0),
    ("write header", "error=ENOSPC", ["could not modify file"], "unchanged", 1),
    ("write header", "retval=63", ["could not modify file"], "unchanged", 1),
    ("write table", "error=ENOSPC", ["could not write to file", CORRUPT], "header", 1),
    ("write table", "retval=55", ["could not write to file", CORRUPT], "header", 1),
    ("ftruncate", "error=EIO", ["could not resize file", CORRUPT], "header+table", 1),
    ("ftruncate", "error=EPERM", ["could not resize file", CORRUPT], "header+table", 1),
    # A failing close is ignored.
    ("close", "error=EIO", [], "pared", 0),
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


def state(original, pared, ehsize, table, kind):
    """The bytes the middle file must hold after a failure at `kind`."""
    if kind == "unchanged":
        return original
    if kind == "pared":
        return pared
    out = bytearray(original)
    out[0:ehsize] = pared[0:ehsize]
    if kind == "header+table":
        out[table[0]:table[1]] = pared[table[0]:table[1]]
    return bytes(out)


def main():
    elfpare, work = os.path.abspath(sys.argv[1]), sys.argv[2]
    if not shutil.which("strace"):
        print("skipped: strace is not installed (tests/reliability/packages.txt)")
        sys.exit(77)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    names = [NEIGHBOURS[0], TARGET, NEIGHBOURS[1]]
    originals = {n: open(os.path.join(CORPUS, n), "rb").read() for n in names}
    env = dict(os.environ, LC_ALL="C")
    # LeakSanitizer cannot run while strace holds the process.
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"

    def lay_out():
        for n in names:
            with open(os.path.join(work, n), "wb") as f:
                f.write(originals[n])

    def run(strace_args, log):
        lay_out()
        cmd = ["strace", "-o", log] + strace_args + [elfpare] + names
        return subprocess.run(cmd, cwd=work, env=env, capture_output=True, text=True)

    # Clean traced run: the reference results and the occurrence of each call.
    clean = run(["-e", "trace=" + ",".join(SYSCALLS)], os.path.join(work, "clean.log"))
    if clean.returncode != 0 or clean.stderr:
        raise SystemExit("clean run failed: %d %s" % (clean.returncode, clean.stderr))
    pared = {n: open(os.path.join(work, n), "rb").read() for n in names}
    calls = trace(os.path.join(work, "clean.log"))
    turn = turn_of(calls, TARGET)
    if [calls[i][0] for i in turn] != [call for _, call in TURN]:
        for i in turn:
            print(calls[i][3])
        raise SystemExit("the turn's calls differ from the table's")
    points = {}
    for (role, _), i in zip(TURN, turn):
        name = calls[i][0]
        occurrence = sum(1 for c in calls[: i + 1] if c[0] == name)
        points[role] = (name, occurrence, calls[i][3])
    ehsize = 64 if originals[TARGET][4] == 2 else 52
    _, _, table_len, table_at = callkey(points["write table"][2])
    table = (int(table_at), int(table_at) + int(table_len))

    failures = []
    covered = set()
    for role, inject, lines, kind, status in CASES:
        name, occurrence, expected_call = points[role]
        log = os.path.join(work, "inject.log")
        injection = "inject=%s:%s:when=%d" % (name, inject, occurrence)
        res = run(["-e", "trace=" + name, "-e", injection], log)
        problems = []
        traced = trace(log)
        hit = [n for n, c in enumerate(traced, 1) if "(INJECTED)" in c[3]]
        # Exactly the intended call was hit: its occurrence and its arguments.
        if hit != [occurrence] or callkey(traced[occurrence - 1][3]) != callkey(expected_call):
            problems.append("injected at %r, meant call %d: %r" % (hit, occurrence, expected_call))
        expect_err = "".join("%s: %s: %s\n" % (elfpare, TARGET, l) for l in lines)
        if res.stderr != expect_err:
            problems.append("stderr %r, expected %r" % (res.stderr, expect_err))
        if res.returncode != status:
            problems.append("exit status %d, expected %d" % (res.returncode, status))
        for n in NEIGHBOURS:
            if open(os.path.join(work, n), "rb").read() != pared[n]:
                problems.append("neighbour %s not pared as in the clean run" % n)
        got = open(os.path.join(work, TARGET), "rb").read()
        if got != state(originals[TARGET], pared[TARGET], ehsize, table, kind):
            problems.append("middle file is not in state %r (%d bytes)" % (kind, len(got)))
        label = "%-16s %-14s %s" % (role, inject, injection)
        if problems:
            failures.append(label)
            print("FAIL", label)
            for p in problems:
                print("    ", p)
        else:
            covered.add(role)
            print("ok  ", label)
    print("fault points covered: %d of %d system calls of the turn; cases: %d passed, %d failed"
          % (len(covered), len(TURN), len(CASES) - len(failures), len(failures)))
    privilege_failures = privileged(elfpare, pared[TARGET], ehsize, table, env)
    hole_failures = hole_queries(elfpare, work, env)
    sys.exit(1 if failures or privilege_failures or hole_failures or len(covered) != len(TURN) else 0)


# role, the call and which of its kind in the turn, what strace does instead,
# expected lines, expected state of the file: the failures after which a
# file must still hold what a write takes from it.
PRIVILEGE_CASES = [
    ("capabilities", "fgetxattr", 1, "error=EIO", ["cannot read file capabilities: Input/output error"], "unchanged"),
    ("write table", "pwrite64", 2, "error=ENOSPC", ["could not write to file", CORRUPT], "header"),
    ("write table", "pwrite64", 2, "retval=55", ["could not write to file", CORRUPT], "header"),
    ("ftruncate", "ftruncate", 1, "error=EIO", ["could not resize file", CORRUPT], "header+table"),
]


def privileged(elfpare, pared, ehsize, table, env):
    """The middle file alone with capabilities (set as root) or with both
    set-ID bits (run as nobody when this is root, who keeps them on a write):
    after each failure of PRIVILEGE_CASES its lines, its bytes, and what the
    write took put back (the trace shows the call that did). Returns the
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
    original = open(os.path.join(CORPUS, TARGET), "rb").read()
    # A folder every user reaches, with a copy of the program.
    folder = tempfile.mkdtemp(prefix="elfpare-faults-")
    os.chmod(folder, 0o755)
    prog = shutil.copy(elfpare, os.path.join(folder, "elfpare"))
    path, log = os.path.join(folder, TARGET), os.path.join(folder, "trace.log")
    failures = []
    try:
        for kind in kinds:
            as_user = user if kind == "set-ID bits" else None
            restore = "fsetxattr" if kind == "capabilities" else "fchmod"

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
                cmd = ["strace", "-o", log] + (["-u", as_user] if as_user else []) + strace_args + [prog, TARGET]
                return subprocess.run(cmd, cwd=folder, env=env, capture_output=True, text=True)

            before = lay_out()
            calls_traced = ",".join(SYSCALLS + ["fsetxattr", "fchmod"])
            res = run(["-e", "trace=" + calls_traced])
            calls = trace(log)
            turn = [calls[i] for i in turn_of(calls, TARGET)]
            ok = (res.returncode == 0 and not res.stderr and open(path, "rb").read() == pared and
                  privileges() == before and any(c[0] == restore for c in turn))
            print("%s %s: a clean run pares the file and puts them back through %s" % (
                "ok  " if ok else "FAIL", kind, restore))
            if not ok:
                failures.append("%s: clean run: %d %r" % (kind, res.returncode, res.stderr))
                continue
            for role, name, nth, inject, lines, after in PRIVILEGE_CASES:
                meant = [c for c in turn if c[0] == name][nth - 1]
                occurrence = sum(1 for c in calls[: calls.index(meant) + 1] if c[0] == name)
                before = lay_out()
                res = run(["-e", "trace=" + calls_traced, "-e", "inject=%s:%s:when=%d" % (name, inject, occurrence)])
                traced = trace(log)
                hit = [c for c in traced if "(INJECTED)" in c[3]]
                problems = []
                if len(hit) != 1 or callkey(hit[0][3]) != callkey(meant[3]):
                    problems.append("injected at %r, meant %r" % ([c[3] for c in hit], meant[3]))
                expect_err = "".join("%s: %s: %s\n" % (prog, TARGET, l) for l in lines)
                if res.stderr != expect_err or res.returncode != 1:
                    problems.append("status %d, stderr %r, expected %r" % (res.returncode, res.stderr, expect_err))
                if open(path, "rb").read() != state(original, pared, ehsize, table, after):
                    problems.append("the file is not in state %r" % after)
                if privileges() != before:
                    problems.append("%s %r, before %r" % (kind, privileges(), before))
                if after != "unchanged" and not any(c[0] == restore for c in traced):
                    problems.append("nothing put back through %s" % restore)
                label = "%s, %s %s" % (kind, role, inject)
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
