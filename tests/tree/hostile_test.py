#!/usr/bin/env python3
"""elfpare-tree over trees made by someone who wants it to misbehave.

Parts, each on a tree of its own:
  races     names swapped for a FIFO, a device node or a symbolic link while
            strace holds the program just after the directory read, and just
            after a name's O_PATH open; the trace shows that nothing but
            O_PATH ever opens them, with one "not a regular file." line each
  names     file names with newline, CR, ESC, DEL, a C1 control and a stray
            C1 byte print quoted, one per line, and cannot forge a summary;
            ordinary names print as they are
  deep      100,000 levels with a program at the bottom and one after the
            branch, under 1,024 descriptors and under a high limit with a
            1 MiB stack
  privileges  capabilities (root) and set-ID bits (as another user) when the
            capability read, the table write or the resize fails, and two
            runs over one file at once
  reads     the read after the head (the last block with the section header
            table behind it) failing once, short, and failing from then on
  smaller   the class byte changed between the look and the turn, an empty
            argument, a FIFO or device as argument, a bind mount inside the
            tree, a read-only bind mount and an immutable file already pared,
            overlayfs with a hard-linked program (index=on and index=off)

Usage: hostile_test.py ELFPARE_TREE ELFPARE WORKDIR [PART...]
A part that needs root, strace, a tool or a kernel feature this machine
lacks prints "skipped: reason" and the others go on.
"""
import os
import pwd
import re
import resource
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import time
import traceback
from collections import namedtuple

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
from checks import check, failures, skipped  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
CORPUS = os.path.join(TESTS, "reliability", "corpus")
MKELF = os.path.join(TESTS, "lit", "Inputs", "mkelf.py")
PROGRAM = "real-x86_64-static"  # little-endian, 64-bit: its header read below
OTHER = "real-i386-static"
SUMMARY = re.compile(rb"elfpare-tree: (\d+) files? looked at, (\d+) ELF files? pared, (\d+) already pared, "
                     rb"(?:(\d+) left as (?:they are|it is), )?(\d+) failed; (\d+) -> (\d+) bytes \(\d+\.\d% saved\)")
CORRUPT = "ELF file may have been corrupted!"
IS_ROOT = os.geteuid() == 0
STRACE = shutil.which("strace")


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, **kw)


def summary(stderr):
    """(looked, pared, already, failed) of the one summary line, or None."""
    found = [SUMMARY.fullmatch(line) for line in stderr.split(b"\n")]
    found = [m for m in found if m]
    if len(found) != 1:
        return None
    m = found[0]
    return int(m.group(1)), int(m.group(2)), int(m.group(3)), int(m.group(5))


def lines_before_summary(stderr):
    return [line for line in stderr.split(b"\n") if line and not SUMMARY.fullmatch(line)]


def read(path):
    fd = os.open(path, os.O_RDONLY | os.O_NOATIME | os.O_NOFOLLOW)
    with os.fdopen(fd, "rb") as f:
        return f.read()


def write(path, data, mode=0o755):
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


# --- strace ------------------------------------------------------------------
Call = namedtuple("Call", "ts name args ret rest dur line")
CALL = re.compile(r"^(?:\d+\s+)?(\d+\.\d+)\s+(\w+)\((.*)\)\s+=\s+(-?\d+|\?|0x[0-9a-f]+)(.*?)(?:\s+<([\d.]+)>)?$")
OPENAT = re.compile(r'^(\S+), "((?:[^"\\]|\\.)*)"(?:\.\.\.)?, ([A-Z0-9_|]+)')


def parse(line):
    m = CALL.match(line.rstrip("\n"))
    if not m:
        return None
    ts, name, args, ret, rest, dur = m.groups()
    return Call(float(ts), name, args, ret, rest, float(dur) if dur else 0.0, line.rstrip("\n"))


def traced(cmd, log, calls, injects=(), watch=None, user=None, path=None):
    """Runs cmd under strace (-ttt -T, the given calls, the given injections,
    only the calls on path where given);
    watch(call) is called for each call as soon as strace logs it, which for
    a delayed call is before the delay ends. Returns (status, stdout,
    stderr, [Call])."""
    argv = ["strace", "-f", "-qq", "-ttt", "-T", "-s", "4096", "-o", log, "-e", "trace=" + calls]
    for i in injects:
        argv += ["-e", "inject=" + i]
    if user:
        argv += ["-u", user]
    if path:
        argv += ["-P", path]
    if os.path.exists(log):
        os.unlink(log)
    env = dict(os.environ, LC_ALL="C")
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
    p = subprocess.Popen(argv + cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
    if watch:
        pending, f = "", None
        while True:
            done = p.poll() is not None
            if f is None and os.path.exists(log):
                f = open(log)
            if f:
                pending += f.read()
                *complete, pending = pending.split("\n")
                for line in complete:
                    c = parse(line)
                    if c:
                        watch(c)
            if done:
                break
            time.sleep(0.003)
        if f:
            f.close()
    out, err = p.communicate()
    with open(log) as f:
        parsed = [c for c in (parse(line) for line in f) if c]
    return p.returncode, out, err, parsed


def opened(call):
    """(path, flags) of an openat call."""
    m = OPENAT.match(call.args)
    return (m.group(2), m.group(3)) if m else (None, "")


def after(calls, call):
    """The first call logged after call, which starts only once its delay is over."""
    i = calls.index(call)
    return calls[i + 1] if i + 1 < len(calls) else None


def opens_of(calls, name):
    """Every open* call of the file with this last path component, and every
    reopen through /proc/self/fd of the descriptor an O_PATH open of it
    gave, while that descriptor was open."""
    hits, held = [], set()
    for c in calls:
        if c.name in ("open", "openat", "openat2"):
            path, flags = opened(c) if c.name != "open" else (c.args.split('"')[1], c.args)
            if path is None:
                continue
            if path == name or path.endswith("/" + name):
                hits.append(c)
                if "O_PATH" in flags and c.ret.isdigit():
                    held.add(c.ret)
            elif path.startswith("/proc/self/fd/") and path[len("/proc/self/fd/"):] in held:
                hits.append(c)
        elif c.name == "close" and c.args.strip() in held:
            held.discard(c.args.strip())
        elif c.name == "close_range":  # a file's two descriptors at once
            low, high = (int(x) for x in c.args.split(",")[:2])
            held -= {str(fd) for fd in range(low, high + 1)}
    return hits


# --- Fixtures ----------------------------------------------------------------
ORIGINAL = {}
PARED = {}


def fixtures(elfpare, work):
    for name in (PROGRAM, OTHER):
        ORIGINAL[name] = open(os.path.join(CORPUS, name), "rb").read()
        copy = os.path.join(work, "pared-" + name)
        write(copy, ORIGINAL[name])
        subprocess.run([elfpare, copy], check=True)
        PARED[name] = read(copy)
        assert len(PARED[name]) < len(ORIGINAL[name])
    # A program elfpare refuses with a line: no program header table.
    broken = os.path.join(work, "broken")
    subprocess.run([sys.executable, MKELF, "make", broken, "--class", "64", "--type", "2", "--phoff", "0",
                    "--ph", "LOAD:0:0x80", "--size", "0x100"], check=True)
    ORIGINAL["broken"] = read(broken)


def fresh(path):
    if os.path.lexists(path):
        if shutil.which("chattr"):  # an immutable file left by a run that was stopped
            subprocess.run(["chattr", "-R", "-i", path], capture_output=True)
        shutil.rmtree(path)
    os.makedirs(path)
    return path


# --- Races -------------------------------------------------------------------
def races(tree, _elfpare, work):
    """Two windows, held open by strace: after the directory was read (a name
    listed as a regular file is swapped for a FIFO, a device or a link), and
    after a name's O_PATH open (the name is swapped, the file it opened is
    moved away). Files listed as FIFO or device from the start too."""
    if not STRACE:
        return skipped("races", "strace is not installed (tests/tree/packages.txt)")
    base = fresh(os.path.join(work, "races"))
    root, keep = os.path.join(base, "tree"), os.path.join(base, "keep")
    os.makedirs(root)
    os.makedirs(keep)
    # name: (window, what replaces it); a device only as root.
    victims = {"w1-fifo": (1, "fifo"), "w1-link": (1, "link"), "w2-fifo": (2, "fifo")}
    if IS_ROOT:
        victims.update({"w1-dev": (1, "dev"), "w2-dev": (2, "dev")})
    else:
        skipped("races: device nodes", "mknod needs root")
    for name in ["a-plain", "z-plain"] + list(victims):
        write(os.path.join(root, name), ORIGINAL[PROGRAM])
    write(os.path.join(keep, "target"), ORIGINAL[OTHER])
    os.mkfifo(os.path.join(root, "fifo-listed"))
    listed = ["fifo-listed"]
    if IS_ROOT:
        os.mknod(os.path.join(root, "null-listed"), 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        listed.append("null-listed")
    for name, (_, kind) in victims.items():
        spare = os.path.join(keep, "new-" + name)
        if kind == "fifo":
            os.mkfifo(spare)
        elif kind == "dev":
            os.mknod(spare, 0o666 | stat.S_IFCHR, os.makedev(1, 3))
        else:
            os.symlink(os.path.join(keep, "target"), spare)

    def swap(name):
        os.rename(os.path.join(root, name), os.path.join(keep, "old-" + name))
        os.rename(os.path.join(keep, "new-" + name), os.path.join(root, name))

    held = {}  # window -> (the delayed call, when its swaps were done)

    def watch(c):
        if c.name == "getdents64" and "DELAYED" in c.rest and 1 not in held:
            for name, (window, _) in victims.items():
                if window == 1:
                    swap(name)
            held[1] = (c, time.time())
        elif c.name == "openat" and "DELAYED" in c.rest and "O_PATH" in opened(c)[1]:
            name = os.path.basename(opened(c)[0])
            if victims.get(name, (0,))[0] == 2 and name not in held:
                swap(name)
                held[name] = (c, time.time())

    # The first directory read is the tree's; every open is held a little,
    # which leaves time to swap a name right after its O_PATH open.
    status, _, err, calls = traced([tree, root], os.path.join(base, "strace.log"),
                                   "open,openat,openat2,close,close_range,getdents64",
                                   ["getdents64:delay_exit=1000000:when=1", "openat:delay_exit=150000"], watch)
    print("races:", err.decode(errors="replace").strip().replace("\n", " | "))
    swapped = [n for n, (w, _) in victims.items() if (w == 1 and 1 in held) or n in held]
    check(sorted(swapped) == sorted(victims), f"races: swapped {swapped}, meant {sorted(victims)}")
    # Each swap was over before the program went on from the held call.
    for key, (call, done) in held.items():
        nxt = after(calls, call)
        check(nxt is not None and done < nxt.ts,
              f"races: the swap at {call.line!r} ended at {done:.6f}, the program went on at "
              f"{nxt.ts if nxt else '?'}")
    want = sorted(b"elfpare-tree: %s/%s: not a regular file." % (root.encode(), n.encode())
                  for n, (w, kind) in victims.items() if w == 1 and kind != "link")
    check(lines_before_summary(err) == want, f"races: lines {lines_before_summary(err)}, expected {want}")
    pared = 2 + sum(1 for w, _ in victims.values() if w == 2)
    s = summary(err)
    check(status == 1 and s is not None and s[1] == pared and s[3] == len(want),
          f"races: status {status}, summary {s}, expected {pared} pared and {len(want)} failed")
    # Nothing that is not a regular file was opened but with O_PATH.
    for name in listed + [n for n, (_, kind) in victims.items() if kind != "link"]:
        window = victims.get(name, (0,))[0]
        opens = opens_of(calls, name)
        for c in opens:
            path, flags = opened(c)
            if window == 2 and path.startswith("/proc/self/fd/"):
                continue  # the regular file that O_PATH open held, moved away since
            check("O_PATH" in flags and "O_NOFOLLOW" in flags and not path.startswith("/proc/"),
                  f"races: {name} (a FIFO or device) opened: {c.line}")
        by_path = sum(1 for c in opens if "O_PATH" in opened(c)[1])
        through_proc = sum(1 for c in opens if opened(c)[0].startswith("/proc/"))
        print(f"races: {name}: {by_path} O_PATH open(s), {through_proc} reopen(s) through /proc"
              f"{' of the file held before the swap' if window == 2 else ''}, "
              f"{len(opens) - by_path - through_proc} other")
    # The files the names held before: untouched in window 1, pared in window
    # 2 (the reopen through /proc reaches the file held, not the name).
    for name, (window, kind) in victims.items():
        moved = os.path.join(keep, "old-" + name)
        got = read(moved) if os.path.exists(moved) else None
        check(got == (PARED[PROGRAM] if window == 2 else ORIGINAL[PROGRAM]),
              f"races: the file {name} named before the swap is {'not ' if window == 2 else ''}pared")
    check(read(os.path.join(keep, "target")) == ORIGINAL[OTHER], "races: the link's target was written")
    for name in ("a-plain", "z-plain"):
        check(read(os.path.join(root, name)) == PARED[PROGRAM], f"races: {name} not pared")


# --- Names -------------------------------------------------------------------
FORGED = b"elfpare-tree: 9 files looked at, 9 ELF files pared, 0 already pared, 0 left as they are, 0 failed; " \
         b"9 -> 1 bytes (88.9% saved)"
# A name and how the message shows it, or None where it shows as it is.
NAMES = [
    (b"x\n" + FORGED, b"x\\n" + FORGED),
    (b"cr\rhidden", b"cr\\rhidden"),
    (b"esc\x1b[1A\x1b[2Kup", b"esc\\E[1A\\E[2Kup"),
    (b"bell\x07x", b"bell\\x07x"),
    (b"del\x7fx", b"del\\x7fx"),
    (b"nel\xc2\x85x", b"nel\\xc2\\x85x"),
    (b"csi\xc2\x9b2Jx", b"csi\\xc2\\x9b2Jx"),
    (b"stray\x9bx", b"stray\\x9bx"),
    (b"tab\tq'uote\\back", b"tab\\tq\\'uote\\\\back"),
    (b"with space", None),
    (b"q'uote\\back", None),
    ("utf8-\u00e9\u65e5\u672c".encode(), None),
    (b"nbsp\xc2\xa0x", None),
    (b"latin1-\xe9x", None),
]


def names(tree, _elfpare, work):
    base = fresh(os.path.join(work, "names"))
    root = os.path.join(base, "tree").encode()
    os.makedirs(root)
    sub = os.path.join(root, b"sub\ndir")
    os.makedirs(sub)
    for name, _ in NAMES:
        write(os.path.join(root, name), ORIGINAL["broken"])
    write(os.path.join(sub, b"broken"), ORIGINAL["broken"])
    # A program with such a name is pared without a word.
    write(os.path.join(root, b"prog\x1b]0;title\x07"), ORIGINAL[PROGRAM])
    shown_root = root.replace(b"\\", b"\\\\").replace(b"'", b"\\'")
    tail = b": ELF file has no program header table."
    want = [b"elfpare-tree: $'" + shown_root + b"/" + shown + b"'" + tail if shown else
            b"elfpare-tree: " + root + b"/" + name + tail for name, shown in NAMES]
    want.append(b"elfpare-tree: $'" + shown_root + b"/sub\\ndir/broken'" + tail)
    p = run([tree, root])
    got = lines_before_summary(p.stderr)
    check(sorted(got) == sorted(want), "names: the lines differ:\n  " +
          "\n  ".join(repr(x) for x in sorted(set(got) ^ set(want))))
    count = p.stderr.count(b"\n")
    check(count == len(want) + 1, f"names: {count} lines on stderr, expected {len(want) + 1}")
    for byte, label in ((b"\r", "CR"), (b"\x1b", "ESC"), (b"\x7f", "DEL"), (b"\xc2\x85", "NEL"),
                        (b"\xc2\x9b", "CSI"), (b"\x07", "BEL")):
        check(byte not in p.stderr, f"names: a raw {label} on stderr")
    s = summary(p.stderr)
    check(p.returncode == 1 and s is not None and s[1:] == (1, 0, len(want)),
          f"names: status {p.returncode}, summary {s} (exactly one expected, 1 pared, {len(want)} failed)")
    check(read(os.path.join(root, b"prog\x1b]0;title\x07")) == PARED[PROGRAM], "names: the program not pared")
    print(f"names: {len(want)} lines, {sum(1 for _, s in NAMES if s) + 1} of them quoted, one summary")


# --- Deep trees ----------------------------------------------------------------
DEPTH = 100_000


def descend(top, depth, create=False):
    """A descriptor of the directory depth levels of "d" below top."""
    fd = os.open(top, os.O_RDONLY | os.O_DIRECTORY)
    for _ in range(depth):
        if create:
            os.mkdir("d", dir_fd=fd)
        nfd = os.open("d", os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW, dir_fd=fd)
        os.close(fd)
        fd = nfd
    return fd


def put(dirfd, name, data):
    fd = os.open(name, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o755, dir_fd=dirfd)
    os.write(fd, data)
    os.close(fd)


def get(dirfd, name):
    fd = os.open(name, os.O_RDONLY, dir_fd=dirfd)
    data = b""
    while chunk := os.read(fd, 1 << 16):
        data += chunk
    os.close(fd)
    return data


def remove_deep(top, depth):
    """Removes the chain of "d" below top from the bottom up, through "..",
    since its paths are far beyond PATH_MAX."""
    fd = descend(top, depth)
    for name in os.listdir(fd):
        os.unlink(name, dir_fd=fd)
    for _ in range(depth):
        up = os.open("..", os.O_RDONLY | os.O_DIRECTORY, dir_fd=fd)
        os.close(fd)
        os.rmdir("d", dir_fd=up)
        fd = up
    os.close(fd)


def deep(tree, _elfpare, work):
    # On a tmpfs: a disk that discards freed blocks takes milliseconds for
    # each of the 100,000 directories removed. As root a tmpfs of its own,
    # which goes at once when unmounted.
    base = fresh(os.path.join(work, "deep"))
    mounted = IS_ROOT and mount("-t", "tmpfs", "-o", "mode=0755", "tmpfs", base).returncode == 0
    if not mounted and os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK):
        base = tempfile.mkdtemp(prefix="elfpare-deep-", dir="/dev/shm")
    top = os.path.join(base, "tree")
    os.makedirs(os.path.join(top, "deep"))
    start = time.monotonic()
    fd = descend(os.path.join(top, "deep"), DEPTH, create=True)
    os.close(fd)
    print(f"deep: {DEPTH} levels made in {time.monotonic() - start:.1f} s")
    # The high limit: 1,048,576 where it may be raised so far, else the hard
    # limit, which with a 1 MiB stack is still far more descriptors than a
    # walk that recursed on the C stack could use before the stack ran out.
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, 1 << 20))
        high = 1 << 20
    except (ValueError, OSError):
        high = hard if hard == resource.RLIM_INFINITY or hard >= 4096 else None
    limits = [("1024 descriptors", 1024, None), (f"{high} descriptors, 1 MiB stack", high, 1 << 20)]
    try:
        for label, files, stack in limits:
            if files is None:
                skipped(f"deep: {label}", f"the hard limit of open files is {hard}")
                continue
            fd = descend(os.path.join(top, "deep"), DEPTH)
            put(fd, "prog", ORIGINAL[PROGRAM])
            write(os.path.join(top, "zz-after"), ORIGINAL[OTHER])

            def limit(files=files, stack=stack):
                resource.setrlimit(resource.RLIMIT_NOFILE, (files, files))
                if stack:
                    resource.setrlimit(resource.RLIMIT_STACK, (stack, resource.getrlimit(resource.RLIMIT_STACK)[1]))

            start = time.monotonic()
            p = run([tree, top], preexec_fn=limit, timeout=600)
            took = time.monotonic() - start
            s = summary(p.stderr)
            print(f"deep, {label}: status {p.returncode} in {took:.1f} s: {p.stderr.decode(errors='replace')[-300:]}")
            check(p.returncode == 0 and s is not None and s[1] == 2 and s[3] == 0 and
                  not lines_before_summary(p.stderr),
                  f"deep, {label}: status {p.returncode}, summary {s}, {lines_before_summary(p.stderr)[:3]}")
            check(get(fd, "prog") == PARED[PROGRAM], f"deep, {label}: the program at the bottom is not pared")
            check(read(os.path.join(top, "zz-after")) == PARED[OTHER],
                  f"deep, {label}: the program after the deep branch is not pared")
            os.close(fd)
    finally:
        if mounted:
            mount_off(base)
        else:
            remove_deep(os.path.join(top, "deep"), DEPTH)
            shutil.rmtree(base)


# --- Capabilities and set-ID bits -----------------------------------------------
CAPS = "cap_net_raw+ep"


def table_of(data):
    """(e_phoff, table bytes) of a little-endian 64-bit ELF file."""
    phoff, = struct.unpack_from("<Q", data, 32)
    phentsize, phnum = struct.unpack_from("<HH", data, 54)
    return phoff, phentsize * phnum


def state(kind):
    """The file after a failure at kind, as the fault table of elfpare says."""
    original, pared = ORIGINAL[PROGRAM], PARED[PROGRAM]
    if kind == "unchanged":
        return original
    out = bytearray(original)
    out[:64] = pared[:64]
    if kind == "header+table":
        phoff, size = table_of(original)
        out[phoff:phoff + size] = pared[phoff:phoff + size]
    return bytes(out)


# what fails, the call and its occurrence, the injection, its lines, the file after
FAULTS = [
    ("capability read", "fgetxattr", 1, "error=EIO", ["cannot read file capabilities: Input/output error"],
     "unchanged"),
    ("capability read", "fgetxattr", 1, "error=ENOMEM", ["cannot read file capabilities: Cannot allocate memory"],
     "unchanged"),
    # Header and table go in one write when the table follows the header; a
    # count that stops inside the table says the table write failed. (An
    # injected call is not carried out: the file keeps its bytes.)
    ("table write", "pwrite64", 1, "retval={short}", ["could not write to file", CORRUPT], "unchanged"),
    ("resize", "ftruncate", 1, "error=EIO", ["could not resize file", CORRUPT], "header+table"),
]


def privileges(tree, elfpare, work):
    if not STRACE:
        return skipped("privileges", "strace is not installed (tests/tree/packages.txt)")
    # Under root: a file with capabilities; as another user (nobody, when
    # this is root), a file with both set-ID bits, which a write clears.
    kinds = []
    if IS_ROOT and shutil.which("setcap"):
        kinds.append("capabilities")
    else:
        skipped("privileges: capabilities", "setcap needs root and libcap2-bin")
    user = None
    if IS_ROOT:
        try:
            nobody = pwd.getpwnam("nobody")
            user = "nobody"
            kinds.append("set-ID bits")
        except KeyError:
            skipped("privileges: set-ID bits", "no user nobody to run as")
    else:
        kinds.append("set-ID bits")
    # A folder every user reaches, holding copies of the program too.
    base = tempfile.mkdtemp(prefix="elfpare-hostile-")
    try:
        os.chmod(base, 0o755)
        prog = shutil.copy(tree, os.path.join(base, "elfpare-tree"))
        single = shutil.copy(elfpare, os.path.join(base, "elfpare"))
        for kind in kinds:
            folder = os.path.join(base, kind.replace(" ", "-"))
            path = os.path.join(folder, "prog")
            as_user = user if kind == "set-ID bits" else None

            def lay_out():
                fresh(folder)
                write(path, ORIGINAL[PROGRAM], 0o6755 if kind == "set-ID bits" else 0o755)
                if kind == "capabilities":
                    subprocess.run(["setcap", CAPS, path], check=True)
                elif as_user:
                    os.chown(folder, nobody.pw_uid, nobody.pw_gid)
                    os.chown(path, nobody.pw_uid, nobody.pw_gid)
                    os.chmod(path, 0o6755)
                return privs()

            def privs():
                if kind == "capabilities":
                    try:
                        return os.getxattr(path, "security.capability")
                    except OSError:
                        return None
                return stat.S_IMODE(os.stat(path).st_mode)

            for what, call, when, inject, lines, after_state in FAULTS:
                label = f"privileges: {kind}, {what} fails ({inject})"
                known = len(failures)
                before = lay_out()
                phoff, tablesize = table_of(ORIGINAL[PROGRAM])
                inject = inject.format(short=phoff + tablesize - 1)
                label = f"privileges: {kind}, {what} fails ({inject})"
                status, _, err, calls = traced([prog, folder], os.path.join(base, "strace.log"),
                                               "flock,fgetxattr,fsetxattr,pwrite64,ftruncate,fchmod",
                                               [f"{call}:{inject}:when={when}"], user=as_user)
                hit = [c for c in calls if "INJECTED" in c.rest]
                meant = {"fgetxattr": '"security.capability"',
                         "pwrite64": "%d, 0" % (phoff + tablesize),
                         "ftruncate": str(len(PARED[PROGRAM]))}[call]
                check(len(hit) == 1 and hit[0].name == call and meant in hit[0].args,
                      f"{label}: injected at {[c.line for c in hit]}, meant {call}(... {meant} ...)")
                want = [b"elfpare-tree: %s: %s" % (path.encode(), line.encode()) for line in lines]
                s = summary(err)
                check(status == 1 and lines_before_summary(err) == want and s is not None and s[3] == 1,
                      f"{label}: status {status}, lines {lines_before_summary(err)}, summary {s}")
                check(read(path) == state(after_state), f"{label}: the file is not {after_state}")
                check(privs() == before, f"{label}: {kind} {privs()!r} after, {before!r} before")
                # After a write they were gone and were put back.
                restore = "fsetxattr" if kind == "capabilities" else "fchmod"
                check(after_state == "unchanged" or any(c.name == restore for c in calls),
                      f"{label}: no {restore} after the write")
                # Then elfpare completes the paring and keeps them. (elfpare-tree
                # leaves a half-written file alone: the trailing bytes look
                # like an appended archive once the header no longer
                # describes them.)
                again = [single, path]
                if as_user:
                    again = ["setpriv", f"--reuid={user}", f"--regid={nobody.pw_gid}", "--clear-groups"] + again
                p = run(again)
                check(p.returncode == 0 and read(path) == PARED[PROGRAM] and privs() == before,
                      f"{label}, then a clean run: status {p.returncode}, {p.stderr[-200:]!r}, "
                      f"{kind} {privs()!r}")
                print(f"{'ok  ' if len(failures) == known else 'FAIL'} {label}")
        if "capabilities" in kinds:
            concurrent(prog, single, base)
    finally:
        shutil.rmtree(base, ignore_errors=True)


# The read after the head, which takes the trimming's last block and the
# section header table behind it in one, fails or comes up short: nothing of
# it is kept, the reads go to the file one by one and fail there, if they
# do, as they would have. (injection of pread64, lines, the file after)
READ_FAULTS = [
    ("error=EIO:when=2", [], "pared"),
    ("retval=100:when=2", [], "pared"),
    ("error=EIO:when=2+", ["Input/output error"], "unchanged"),
]


def reads(tree, elfpare, work):
    if not STRACE:
        return skipped("reads", "strace is not installed (tests/tree/packages.txt)")
    folder = fresh(os.path.join(work, "reads"))
    path = os.path.join(folder, "prog")
    size = len(ORIGINAL[PROGRAM])
    for inject, lines, after_state in READ_FAULTS:
        label = f"reads: the read after the head, {inject}"
        write(path, ORIGINAL[PROGRAM])
        status, _, err, calls = traced([tree, folder], os.path.join(work, "strace.log"), "pread64",
                                       ["pread64:" + inject], path=path)
        ahead = [c for c in calls if c.name == "pread64"][1]
        at, count = (int(x) for x in ahead.args.split(", ")[-2:])
        # The one read reaches from the trimming's block to the end of the file.
        check("INJECTED" in ahead.rest and at + count == size and at < len(PARED[PROGRAM]),
              f"{label}: the second read is {ahead.line!r}")
        want = [b"elfpare-tree: %s: %s" % (path.encode(), line.encode()) for line in lines]
        s = summary(err)
        pared = after_state == "pared"
        check(status == (0 if pared else 1) and lines_before_summary(err) == want and s is not None and
              s[1:] == ((1, 0, 0) if pared else (0, 0, 1)),
              f"{label}: status {status}, lines {lines_before_summary(err)}, summary {s}")
        check(read(path) == (PARED[PROGRAM] if pared else ORIGINAL[PROGRAM]), f"{label}: the file is not {after_state}")
        print(f"{'ok  ' if not failures else 'FAIL'} {label}")


def concurrent(tree, elfpare, base):
    """Two runs over one file with capabilities: the first held by strace
    right after it saved them (holding the lock), the second started then,
    so that it plans while the first is held and wants to write while the
    first writes (when the file has no capabilities); and rounds of both
    started together."""
    folder = fresh(os.path.join(base, "concurrent"))
    path = os.path.join(folder, "prog")

    def lay_out():
        write(path, ORIGINAL[PROGRAM])
        subprocess.run(["setcap", CAPS, path], check=True)
        return os.getxattr(path, "security.capability")

    for first, second in (("elfpare-tree", "elfpare"), ("elfpare", "elfpare-tree")):
        label = f"concurrent: {second} while {first} writes"
        caps = lay_out()
        argv = {"elfpare-tree": [tree, folder], "elfpare": [elfpare, path]}
        started = {}

        def watch(c):
            if c.name == "fgetxattr" and "DELAYED" in c.rest and not started:
                started["p"] = subprocess.Popen(
                    ["strace", "-qq", "-ttt", "-T", "-o", os.path.join(base, "second.log"),
                     "-e", "trace=flock,fgetxattr,fsetxattr,pwrite64,ftruncate"] + argv[second],
                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                started["at"] = time.time()

        status, _, err, calls = traced(argv[first], os.path.join(base, "first.log"),
                                       "flock,fgetxattr,fsetxattr,pwrite64,ftruncate",
                                       ["fgetxattr:delay_exit=700000:when=1"], watch)
        if not check("p" in started, f"{label}: the first run was never held"):
            continue
        out2, err2 = started["p"].communicate()
        with open(os.path.join(base, "second.log")) as f:
            calls2 = [c for c in (parse(line) for line in f) if c]
        put_back = [c for c in calls if c.name == "fsetxattr"]
        writes = [c for c in calls if c.name == "pwrite64"]
        lock2 = [c for c in calls2 if c.name == "flock"]
        read2 = [c for c in calls2 if c.name == "fgetxattr"]
        check(status == 0 and started["p"].returncode == 0,
              f"{label}: statuses {status} and {started['p'].returncode}: {err!r} {err2!r}")
        # The second asked for the lock before the first wrote, got it only
        # after the first had put the capabilities back, then found them and
        # put them back in its turn. Its capability read, the next call after
        # the lock, stands for the moment it got the lock: entry times come
        # from one clock, while adding -T's duration mixes in another, which
        # may drift by a fraction of a millisecond over the wait.
        check(put_back and writes and lock2 and read2 and lock2[0].ts < writes[0].ts and
              read2[0].ts >= put_back[-1].ts,
              f"{label}: second's lock {lock2[:1]}, first's writes from {writes[:1]} to its fsetxattr {put_back[-1:]}")
        check(read2 and read2[0].ret == str(len(caps)),
              f"{label}: the second run read {read2[:1]}, not the {len(caps)} bytes of capabilities")
        check(read(path) == PARED[PROGRAM] and os.getxattr(path, "security.capability") == caps,
              f"{label}: the file is not pared with its capabilities")
        print(f"concurrent: {second} waited {lock2[0].dur if lock2 else 0:.2f} s for the lock while {first} "
              f"was held; capabilities kept")
    # Reading is not under the lock (a file with nothing to cut costs no
    # call for it), so a run may read while the other writes: it may then
    # fail, with its line, but nothing may be lost.
    rounds, lost, failed = 50, [], []
    for n in range(rounds):
        caps = lay_out()
        ps = [subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
              for cmd in ([tree, folder], [elfpare, path])]
        statuses = [p.wait() for p in ps]
        texts = [p.stderr.read().decode(errors="replace") for p in ps]
        try:
            now = os.getxattr(path, "security.capability")
        except OSError:
            now = None
        silent = any(status != 0 and not lines_before_summary(text.encode()) for status, text in zip(statuses, texts))
        if now != caps or read(path) != PARED[PROGRAM] or silent:
            lost.append((n, statuses, now == caps, texts))
        elif statuses != [0, 0]:
            failed.extend(texts)
    check(not lost, f"concurrent: {len(lost)} of {rounds} rounds lost the capabilities, left the file unpared "
          f"or failed without a line: {lost[:3]}")
    # elfpare-tree plans a file again under a shared lock when its first
    # reading failed, so a write beside it never fails it; elfpare, named
    # the file, reports what it read.
    tree_failed = [t for t in failed if t.startswith("elfpare-tree: ") and " failed;" in t and " 0 failed;" not in t]
    check(not tree_failed, f"concurrent: elfpare-tree failed in {len(tree_failed)} rounds: {tree_failed[:2]}")
    print(f"concurrent: {rounds} rounds of elfpare-tree and elfpare started together: {rounds - len(lost)} kept "
          f"the capabilities and pared the file; in {len(failed)} a run that read while the other wrote failed "
          f"with a line: {sorted(set(l for t in failed for l in t.splitlines() if not SUMMARY.fullmatch(l.encode())))}")


# --- Smaller ones ------------------------------------------------------------------
def class_byte(tree, _elfpare, work):
    """The class byte turns to 3 right after elfpare-tree read the header.
    The look and the turn share that one read of the whole header, so the
    turn goes on with the class it read, and its header write puts that
    class back: no window in which the two can disagree."""
    if not STRACE:
        return skipped("class byte", "strace is not installed")
    base = fresh(os.path.join(work, "class"))
    path = os.path.join(base, "prog")
    write(path, ORIGINAL[PROGRAM])
    done = []

    def watch(c):
        # The one read of the head of the file: 4096 bytes at 0.
        if c.name == "pread64" and "DELAYED" in c.rest and c.args.endswith(", 4096, 0") and not done:
            fd = os.open(path, os.O_WRONLY)
            os.pwrite(fd, b"\x03", 4)
            os.close(fd)
            done.append(c)

    status, _, err, calls = traced([tree, base], os.path.join(work, "class.log"), "pread64,read",
                                   ["pread64:delay_exit=300000"], watch)
    check(done, "class byte: no read of 4096 bytes at 0 was seen")
    check(not [c for c in calls if c.name == "read" and c.args.endswith(", 16")],
          "class byte: the identification was read again by the turn")
    got = lines_before_summary(err)
    s = summary(err)
    check(status == 0 and got == [] and s is not None and s[1] == 1 and read(path) == PARED[PROGRAM],
          f"class byte: status {status}, lines {got}, summary {s}")
    print("class byte: changed after the one read of the header; pared as read, class put back")


def arguments(tree, _elfpare, work):
    base = fresh(os.path.join(work, "arguments"))
    fifo = os.path.join(base, "fifo")
    os.mkfifo(fifo)
    cases = [("", b"elfpare-tree: : No such file or directory"),
             (fifo, b"elfpare-tree: %s: not a regular file." % fifo.encode()),
             ("/dev/null", b"elfpare-tree: /dev/null: not a regular file.")]
    for arg, line in cases:
        if STRACE:
            status, _, err, calls = traced([tree, arg], os.path.join(base, "strace.log"), "open,openat,openat2")
            opens = [c for c in calls if arg and opened(c)[0] == arg]
            check(all("O_PATH" in opened(c)[1] for c in opens), f"argument {arg!r} opened: {opens}")
        else:
            p = run([tree, arg])
            status, err = p.returncode, p.stderr
        s = summary(err)
        check(status == 1 and lines_before_summary(err) == [line] and s is not None and s[3] == 1,
              f"argument {arg!r}: status {status}, {err!r}")
    print(f"arguments: {len(cases)} cases")


def mount(*args):
    return run(["mount", *args])


def mounts(tree, _elfpare, work):
    """Mount points inside the tree, read-only mounts, immutable files,
    overlayfs and a mount namespace without /proc: all need root."""
    if not IS_ROOT:
        return skipped("bind mounts, immutable file, overlayfs, no /proc", "mounting and chattr +i need root")
    base = fresh(os.path.join(work, "mounts"))

    # Without /proc (a bare chroot) files are reopened by name from their
    # directory: still pared, at any depth the path allows.
    noproc = os.path.join(base, "noproc")
    os.makedirs(os.path.join(noproc, "a/b"))
    write(os.path.join(noproc, "a/b/prog"), ORIGINAL[PROGRAM])
    write(os.path.join(noproc, "prog"), ORIGINAL[PROGRAM])
    q = run(["unshare", "-m", "sh", "-c", 'umount -l /proc && exec "$0" "$1"', tree, noproc])
    if q.returncode != 0 and b"umount" in q.stderr:
        skipped("no /proc", q.stderr.decode().strip())
    else:
        s = summary(q.stderr)
        check(q.returncode == 0 and s is not None and s[:2] == (2, 2) and
              read(os.path.join(noproc, "a/b/prog")) == PARED[PROGRAM] and
              read(os.path.join(noproc, "prog")) == PARED[PROGRAM],
              f"no /proc: status {q.returncode}, {q.stderr!r}")
        print("no /proc: both programs pared")

    # A bind mount of a folder of the same file system, inside the tree.
    root, host = os.path.join(base, "tree"), os.path.join(base, "host")
    os.makedirs(os.path.join(root, "bound"))
    os.makedirs(host)
    write(os.path.join(root, "prog"), ORIGINAL[PROGRAM])
    write(os.path.join(host, "prog"), ORIGINAL[PROGRAM])
    p = mount("--bind", host, os.path.join(root, "bound"))
    if p.returncode != 0:
        skipped("bind mounts", p.stderr.decode().strip())
    else:
        try:
            q = run([tree, root])
            s = summary(q.stderr)
            check(q.returncode == 0 and s is not None and s[:2] == (1, 1),
                  f"bind mount inside: status {q.returncode}, {q.stderr!r}")
            check(read(os.path.join(host, "prog")) == ORIGINAL[PROGRAM], "bind mount inside: it was entered")
            check(read(os.path.join(root, "prog")) == PARED[PROGRAM], "bind mount inside: the tree's program")
            print("bind mount inside the tree: not entered")
        finally:
            mount_off(os.path.join(root, "bound"))

        # A read-only bind mount of an already pared tree.
        src, ro = os.path.join(base, "pared"), os.path.join(base, "ro")
        os.makedirs(os.path.join(src, "bin"))
        os.makedirs(ro)
        write(os.path.join(src, "bin/a"), ORIGINAL[PROGRAM])
        os.link(os.path.join(src, "bin/a"), os.path.join(src, "b"))
        write(os.path.join(src, "bin/c"), ORIGINAL[OTHER])
        write(os.path.join(src, "text"), b"plain text\n", 0o644)
        check(run([tree, src]).returncode == 0, "read-only mount: paring the tree first failed")
        before = snapshot(src)
        if mount("--bind", src, ro).returncode == 0:
            try:
                p = mount("-o", "remount,bind,ro", ro)
                if p.returncode != 0:
                    skipped("read-only bind mount", p.stderr.decode().strip())
                else:
                    readonly(tree, ro, work, "read-only bind mount", already=2)
            finally:
                mount_off(ro)
        check(snapshot(src) == before, "read-only bind mount: the tree changed")

    # An immutable file already pared.
    folder = os.path.join(base, "immutable")
    os.makedirs(folder)
    write(os.path.join(folder, "prog"), PARED[PROGRAM])
    if not shutil.which("chattr"):
        skipped("immutable file", "chattr is missing (e2fsprogs)")
    elif (p := run(["chattr", "+i", os.path.join(folder, "prog")])).returncode != 0:
        skipped("immutable file", p.stderr.decode().strip())
    else:
        try:
            before = snapshot(folder)
            readonly(tree, folder, work, "immutable file", already=1)
            check(snapshot(folder) == before, "immutable file: changed")
        finally:
            run(["chattr", "-i", os.path.join(folder, "prog")])

    overlay(tree, base)


def readonly(tree, root, work, label, already):
    """An already pared tree where nothing can be written: status 0, and no
    file opened for writing."""
    if STRACE:
        status, _, err, calls = traced([tree, root], os.path.join(work, "ro.log"), "open,openat,openat2")
        writing = [c.line for c in calls if re.search(r"O_RDWR|O_WRONLY", opened(c)[1])]
        check(not writing, f"{label}: opened for writing: {writing}")
    else:
        p = run([tree, root])
        status, err = p.returncode, p.stderr
    s = summary(err)
    check(status == 0 and s is not None and s[1:] == (0, already, 0), f"{label}: status {status}, {err!r}")
    print(f"{label}: status {status}, {already} already pared, nothing opened for writing")


def snapshot(root):
    out = {}
    for folder, dirs, files in os.walk(root):
        for name in files:
            p = os.path.join(folder, name)
            st = os.lstat(p)
            out[os.path.relpath(p, root)] = (read(p), st.st_mtime_ns, st.st_ctime_ns, st.st_mode)
    return out


def mount_off(path):
    p = run(["umount", path])
    if p.returncode != 0:
        run(["umount", "-l", path])


def overlay(tree, base):
    """A lower layer with a program under two names: every name pared, status
    0, with the index on (the copy-up keeps the link) and off (it splits it)."""
    for index in ("on", "off"):
        label = f"overlayfs, index={index}"
        o = fresh(os.path.join(base, "overlay-" + index))
        lower, upper, wd, merged = (os.path.join(o, d) for d in ("lower", "upper", "work", "merged"))
        for d in (lower + "/bin", lower + "/sbin", upper, wd, merged):
            os.makedirs(d)
        write(os.path.join(lower, "bin/prog"), ORIGINAL[PROGRAM])
        os.link(os.path.join(lower, "bin/prog"), os.path.join(lower, "sbin/prog"))
        write(os.path.join(lower, "bin/other"), ORIGINAL[OTHER])
        p = mount("-t", "overlay", "overlay", "-o",
                  f"lowerdir={lower},upperdir={upper},workdir={wd},index={index}", merged)
        if p.returncode != 0:
            skipped(label, p.stderr.decode().strip())
            continue
        try:
            q = run([tree, merged])
            s = summary(q.stderr)
            print(f"{label}: status {q.returncode}: {q.stderr.decode(errors='replace').strip()}")
            check(q.returncode == 0 and s is not None and s[3] == 0, f"{label}: status {q.returncode}")
            for name, src in (("bin/prog", PROGRAM), ("sbin/prog", PROGRAM), ("bin/other", OTHER)):
                check(read(os.path.join(merged, name)) == PARED[src], f"{label}: {name} not pared")
            q = run([tree, merged])
            s = summary(q.stderr)
            check(q.returncode == 0 and s is not None and s[1] == 0, f"{label}, again: status {q.returncode}, {s}")
        finally:
            mount_off(merged)


def main():
    tree, elfpare, work = sys.argv[1:4]
    tree, elfpare, work = os.path.abspath(tree), os.path.abspath(elfpare), os.path.abspath(work)
    fresh(work)
    fixtures(elfpare, work)
    # Further arguments name the parts to run, all by default.
    chosen = sys.argv[4:]
    for part in (races, names, class_byte, arguments, mounts, deep, privileges, reads):
        if chosen and part.__name__ not in chosen:
            continue
        start = time.monotonic()
        try:
            part(tree, elfpare, work)
        except Exception as e:  # one part's surprise does not stop the others
            traceback.print_exc()
            check(False, f"{part.__name__}: {e!r}")
        print(f"-- {part.__name__}: {time.monotonic() - start:.1f} s")
    print(f"{len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
