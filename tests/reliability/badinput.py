#!/usr/bin/env python3
"""Inputs elfpare cannot handle, taken from real files and real file kinds.

Every case runs elfpare on one name and checks the exact line it prints, exit
status 1, and that the named thing is still there exactly as it was (bytes,
mode and kind; devices keep their device number; a missing name is not
created). Then all the refused regular files and a good program go through
one run together: every line in order, and the good program still pared.

What is not a regular file (FIFOs, with and without a writer; character
devices; a socket; a block device where a loop device can be set up) is
refused without a hang, and the next file on the command line is still
pared; the trace of its turn shows nothing read from it or written to it, a
FIFO still holds exactly what its writer put in, and the block device's bytes
are what they were.

The suite runs as root, so the file that may not be written is tried as the
user nobody. A part that needs what this machine lacks says "skipped:" and
why.

Usage: badinput.py ELFPARE WORKDIR
"""
import hashlib
import os
import shutil
import signal
import socket
import stat
import struct
import subprocess
import sys
import tempfile
import time

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from faults import trace  # noqa: E402

SOURCE = r"""
#include <stdio.h>
char data[3000] = {7, 1, 2, 3};
int main(void) { printf("%d\n", data[0]); return 0; }
"""
CRASH = "#include <signal.h>\nint main(void) { raise(SIGSEGV); return 0; }\n"

HEADER = "missing or incomplete ELF header."
TABLE = "missing or incomplete program segment header table."
CONTENTS = "cannot read file contents"


def layout(data):
    """phoff, table end and the end of the furthest entry in use."""
    is64, big = data[4] == 2, data[5] == 2
    e = ">" if big else "<"
    if is64:
        phoff, = struct.unpack_from(e + "Q", data, 32)
        phnum, = struct.unpack_from(e + "H", data, 56)
        size, fmt, off, fsz = 56, e + "IIQQQQQQ", 2, 5
    else:
        phoff, = struct.unpack_from(e + "I", data, 28)
        phnum, = struct.unpack_from(e + "H", data, 44)
        size, fmt, off, fsz = 32, e + "IIIIIIII", 1, 4
    end = 0
    for i in range(phnum):
        ph = struct.unpack_from(fmt, data, phoff + i * size)
        if ph[0] != 0:
            end = max(end, ph[off] + ph[fsz])
    return phoff, phoff + phnum * size, end


def snapshot(path):
    """What must not change: kind, mode, device number, and the bytes of a
    regular file or the names in a directory."""
    try:
        st = os.lstat(path)
    except FileNotFoundError:
        return "absent"
    kind = stat.S_IFMT(st.st_mode)
    shot = [kind, stat.S_IMODE(st.st_mode), st.st_size if stat.S_ISREG(st.st_mode) else 0]
    if stat.S_ISREG(st.st_mode):
        # Any write or change of length moves the change time; the bytes are
        # compared too, all of them but for the sparse 2 GiB file.
        shot.append(st.st_ctime_ns)
        with open(path, "rb") as f:
            shot.append(hashlib.sha256(f.read(1 << 24)).hexdigest())
    elif stat.S_ISDIR(st.st_mode):
        shot.append(sorted(os.listdir(path)))
    elif stat.S_ISCHR(st.st_mode) or stat.S_ISBLK(st.st_mode):
        shot.append(st.st_rdev)
    return shot


def device_bytes(dev):
    with open(dev, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def turn_calls(log, name):
    """The system calls of one name's turn: its open, then every call on the
    descriptor that open gave, up to the close."""
    calls = trace(log)
    start = next(i for i, c in enumerate(calls) if c[0] == "openat" and '"%s"' % name in c[3])
    fd = calls[start][2]
    if fd.startswith("-"):
        return [calls[start]]
    turn = [calls[start]]
    for c in calls[start + 1:]:
        if c[1] == fd:
            turn.append(c)
            if c[0] == "close":
                break
    return turn


def main():
    elfpare, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    os.chmod(work, 0o755)  # nobody must reach the read-only file
    env = dict(os.environ, LC_ALL="C")
    src = os.path.join(work, "prog.c")
    with open(src, "w") as f:
        f.write(SOURCE)

    def path(name):
        return os.path.join(work, name)

    def write(name, data, mode=0o644):
        with open(path(name), "wb") as f:
            f.write(data)
        os.chmod(path(name), mode)
        return path(name)

    skipped = []
    subprocess.run(["gcc", "-O2", src, "-o", path("prog64")], check=True)
    build32 = subprocess.run(["gcc", "-O2", "-m32", src, "-o", path("prog32")], capture_output=True, text=True)
    if build32.returncode != 0:
        skipped.append("the 32-bit cases: gcc -m32 cannot build (install libc6-dev-i386 and lib32gcc-12-dev): "
                       + (build32.stderr.strip().splitlines() or [""])[-1])
    subprocess.run(["gcc", "-c", "-O2", src, "-o", path("prog.o")], check=True)
    prog64 = open(path("prog64"), "rb").read()
    phoff64, tableend64, end64 = layout(prog64)
    if not (phoff64 == 64 and tableend64 < end64 <= len(prog64)):
        raise SystemExit("unexpected layout of the 64-bit program: %r" % ((phoff64, tableend64, end64),))

    # name, expected line, user to run as, and for what is not a regular
    # file: the kind of check after the run ("fifo", "device", "other").
    cases = []

    def case(name, expect, user=None, special=None):
        cases.append((name, expect, user, special))

    # Truncated copies of real programs, at the edges of what each stage reads.
    for n, expect in [(0, HEADER), (1, HEADER), (15, HEADER), (16, HEADER), (40, HEADER), (63, HEADER),
                      (64, TABLE), (phoff64 + 56 * 2 + 7, TABLE), (tableend64 - 1, TABLE),
                      (tableend64, CONTENTS), ((tableend64 + end64) // 2, CONTENTS), (end64 - 1, CONTENTS)]:
        write("prog64.cut%d" % n, prog64[:n], 0o755)
        case("prog64.cut%d" % n, expect)
    if build32.returncode == 0:
        prog32 = open(path("prog32"), "rb").read()
        _, tableend32, end32 = layout(prog32)
        for n, expect in [(51, HEADER), (52, TABLE), (tableend32 - 1, TABLE), (end32 - 1, CONTENTS)]:
            write("prog32.cut%d" % n, prog32[:n], 0o755)
            case("prog32.cut%d" % n, expect)
    # A relocatable object has no program header table; its entry size of 0
    # is what the header check meets first.
    case("prog.o", "unrecognized program segment header size.")

    # A core file, where the system writes one into the working directory.
    subprocess.run(["gcc", "-O2", "-x", "c", "-", "-o", path("crasher")], input=CRASH.encode(), check=True)
    subprocess.run(["sh", "-c", "ulimit -c unlimited; exec ./crasher"], cwd=work, capture_output=True)
    cores = [n for n in os.listdir(work) if n.startswith("core")]
    if cores:
        os.rename(path(cores[0]), path("core"))
        case("core", "not an executable or shared-object library.")
    else:
        skipped.append("core file: none was written here (core_pattern: %s)"
                       % open("/proc/sys/kernel/core_pattern").read().strip())

    os.mkdir(path("dir"))
    write(os.path.join("dir", "inside"), b"x")
    case("dir", "Is a directory")
    case("missing", "No such file or directory")
    # nobody must reach both the program and the file, wherever the build
    # tree lies: both go into a directory of their own under /tmp.
    nobody_dir = tempfile.mkdtemp(prefix="elfpare-nobody-")
    os.chmod(nobody_dir, 0o755)
    nobody_elfpare = os.path.join(nobody_dir, "elfpare")
    shutil.copy2(elfpare, nobody_elfpare)
    write(os.path.join(nobody_dir, "readonly"), prog64, 0o444)
    if os.geteuid() == 0:
        case(os.path.join(nobody_dir, "readonly"), "Permission denied", user="nobody")
    else:
        skipped.append("read-only file: trying it as another user needs root")
    # A program that is running may not be opened for writing.
    shutil.copyfile("/bin/sleep", path("running"))
    os.chmod(path("running"), 0o755)
    case("running", "Text file busy")
    # 2^31 bytes is beyond a 32-bit offset; the file is sparse.
    with open(path("huge"), "wb") as f:
        f.write(prog64)
        f.truncate(1 << 31)
    case("huge", "Value too large for defined data type")
    # An immutable file, where the file system has the attribute.
    write("immutable", prog64, 0o755)
    immutable = subprocess.run(["chattr", "+i", path("immutable")], capture_output=True).returncode == 0
    if immutable:
        case("immutable", "Operation not permitted")
    else:
        skipped.append("immutable file: chattr +i does not work here (no such attribute, or not root)")
    # What is not a regular file. elfpare opens it read-write and without
    # waiting, then refuses it: an empty FIFO it opened read-write would
    # otherwise block its first read for ever.
    NOTREG = "not a regular file."
    for n in ("fifo-empty", "fifo-writer"):
        os.mkfifo(path(n))
        case(n, NOTREG, special="fifo")
    for dev in ("/dev/null", "/dev/zero", "/dev/full", "/dev/ptmx"):
        case(dev, NOTREG, special="device")
    # A socket cannot even be opened; the open says so.
    sock = socket.socket(socket.AF_UNIX)
    sock.bind(path("socket"))
    sock.listen()
    case("socket", "No such device or address", special="other")
    # A loop device over a program padded to 1 MiB: its header and table
    # could be written, but not its length, so it must be refused before any
    # write.
    loop = None
    if os.geteuid() != 0:
        skipped.append("block device: setting up a loop device needs root")
    elif not shutil.which("losetup"):
        skipped.append("block device: losetup is not installed (mount)")
    else:
        write("loop.img", prog64 + bytes((1 << 20) - len(prog64)))
        res = subprocess.run(["losetup", "--find", "--show", path("loop.img")], capture_output=True, text=True)
        if res.returncode == 0 and res.stdout.strip():
            loop = res.stdout.strip()
            case(loop, NOTREG, special="device")
        else:
            skipped.append("block device: losetup cannot set up a loop device here: " + res.stderr.strip())
    tracer = shutil.which("strace")
    if not tracer:
        skipped.append("nothing read or written from what is not a regular file: strace is not installed")

    failures = []
    running = subprocess.Popen([path("running"), "60"])
    time.sleep(0.2)
    try:
        for name, expect, user, special in cases:
            target = name if name.startswith("/") else path(name)
            before = snapshot(target)
            program = nobody_elfpare if user else elfpare
            cmd = [program, name]
            if user:
                cmd = ["setpriv", "--reuid=" + user, "--regid=nogroup", "--clear-groups"] + cmd
            problems = []
            fifo = fed = None
            if special:
                # The next file on the command line is still pared.
                shutil.copyfile(path("prog64"), path("next"))
                cmd.append("next")
                if tracer:
                    # LeakSanitizer cannot run while strace holds the process.
                    cmd = ["env", "ASAN_OPTIONS=%s:detect_leaks=0" % env.get("ASAN_OPTIONS", ""),
                           tracer, "-o", path("turn.log")] + cmd
                if special == "fifo":
                    # Held open for reading, the FIFO keeps whatever is
                    # written into it; the writer's bytes must all be there.
                    fifo = os.open(target, os.O_RDONLY | os.O_NONBLOCK)
                    if name == "fifo-writer":
                        fed = os.open(target, os.O_WRONLY | os.O_NONBLOCK)
                        os.write(fed, prog64[:4096])
                elif loop and name == loop:
                    before.append(device_bytes(loop))
            # A session of its own, so that a run that hangs is killed with
            # its tracer and nothing is left behind.
            proc = subprocess.Popen(cmd, cwd=work, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                    text=True, start_new_session=True)
            try:
                _, err = proc.communicate(timeout=20)
                got_status = proc.returncode
            except subprocess.TimeoutExpired:
                os.killpg(proc.pid, signal.SIGKILL)
                _, err = proc.communicate()
                got_status = "hangs"
            want = "%s: %s: %s\n" % (program, name, expect)
            if err != want:
                problems.append("printed %r, expected %r" % (err, want))
            if got_status != 1:
                problems.append("status %r, expected 1" % (got_status,))
            after = snapshot(target)
            if loop and name == loop:
                after.append(device_bytes(loop))
            if after != before:
                problems.append("%s changed: %r -> %r" % (name, before, after))
            if fifo is not None:
                held = b""
                try:
                    while True:
                        chunk = os.read(fifo, 65536)
                        if not chunk:
                            break
                        held += chunk
                except BlockingIOError:
                    pass
                if held != (prog64[:4096] if fed is not None else b""):
                    problems.append("the FIFO holds %d bytes, not what its writer put in" % len(held))
                os.close(fifo)
                if fed is not None:
                    os.close(fed)
            if special:
                if len(open(path("next"), "rb").read()) >= len(prog64):
                    problems.append("the next file on the command line was not pared")
                if tracer and got_status != "hangs":
                    touched = [c[3] for c in turn_calls(path("turn.log"), name)
                               if c[0] not in ("openat", "newfstatat", "fstat", "close")]
                    if touched:
                        problems.append("read, wrote or moved in it: %r" % touched)
            print("%s %-22s %s" % ("FAIL" if problems else "ok  ", name, want.strip()))
            for p in problems:
                print("     ", p)
            if problems:
                failures.append(name)

        # All refused regular files and directories in one run, then a good
        # program: every line in order, nothing altered, the program pared.
        together = [c for c in cases if c[2] is None and c[3] is None]
        shutil.copyfile(path("prog64"), path("good"))
        names = [c[0] for c in together] + ["good"]
        before = {n: snapshot(path(n)) for n in names[:-1]}
        res = subprocess.run([elfpare] + names, cwd=work, env=env, capture_output=True, text=True, timeout=60)
        want = "".join("%s: %s: %s\n" % (elfpare, c[0], c[1]) for c in together)
        good = open(path("good"), "rb").read()
        problems = []
        if res.stderr != want or res.returncode != 1:
            problems.append("status %d, printed %r" % (res.returncode, res.stderr))
        if [n for n in before if snapshot(path(n)) != before[n]]:
            problems.append("altered: %r" % [n for n in before if snapshot(path(n)) != before[n]])
        if not (tableend64 <= len(good) <= end64 and good[:16] == prog64[:16]):
            problems.append("the good program was not pared (%d bytes)" % len(good))
        print("%s %d bad names and a good program in one run" % ("FAIL" if problems else "ok  ", len(together)))
        for p in problems:
            print("     ", p)
        if problems:
            failures.append("together")
    finally:
        running.kill()
        running.wait()
        sock.close()
        if loop:
            subprocess.run(["losetup", "--detach", loop])
        if immutable:
            subprocess.run(["chattr", "-i", path("immutable")])
        os.remove(path("huge"))
        shutil.rmtree(nobody_dir)

    for why in skipped:
        print("skipped:", why)
    print("bad inputs: %d tried, %d failed, %d parts skipped" % (len(cases), len(failures), len(skipped)))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
