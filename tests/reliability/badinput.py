#!/usr/bin/env python3
"""Inputs elfpare cannot handle, taken from real files and real file kinds.

Every case runs elfpare on one name and checks the exact line it prints, exit
status 1, and that the named thing is still there exactly as it was (bytes,
mode and kind; devices keep their device number; a missing name is not
created). Then all the refused regular files and a good program go through
one run together: every line in order, and the good program still pared.

The suite runs as root, so the file that may not be written is tried as the
user nobody.

Usage: badinput.py ELFPARE WORKDIR
"""
import hashlib
import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import time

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


class Feeder(threading.Thread):
    """Writes data into a FIFO once elfpare has opened it."""

    def __init__(self, fifo, data):
        super().__init__(daemon=True)
        self.fifo, self.data = fifo, data

    def run(self):
        try:
            with open(self.fifo, "wb") as f:
                f.write(self.data)
        except BrokenPipeError:
            pass  # elfpare stopped reading, as it should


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

    subprocess.run(["gcc", "-O2", src, "-o", path("prog64")], check=True)
    subprocess.run(["gcc", "-O2", "-m32", src, "-o", path("prog32")], check=True)
    subprocess.run(["gcc", "-c", "-O2", src, "-o", path("prog.o")], check=True)
    prog64, prog32 = open(path("prog64"), "rb").read(), open(path("prog32"), "rb").read()
    phoff64, tableend64, end64 = layout(prog64)
    phoff32, tableend32, end32 = layout(prog32)
    if not (phoff64 == 64 and tableend64 < end64 <= len(prog64)):
        raise SystemExit("unexpected layout of the 64-bit program: %r" % ((phoff64, tableend64, end64),))

    # name, how to make it, expected line (None: nothing), exit status
    cases = []

    def case(name, expect, status=1, feed=None, user=None, timeout=20):
        cases.append((name, expect, status, feed, user, timeout))

    # Truncated copies of real programs, at the edges of what each stage reads.
    for n, expect in [(0, HEADER), (1, HEADER), (15, HEADER), (16, HEADER), (40, HEADER), (63, HEADER),
                      (64, TABLE), (phoff64 + 56 * 2 + 7, TABLE), (tableend64 - 1, TABLE),
                      (tableend64, CONTENTS), ((tableend64 + end64) // 2, CONTENTS), (end64 - 1, CONTENTS)]:
        write("prog64.cut%d" % n, prog64[:n], 0o755)
        case("prog64.cut%d" % n, expect)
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
        print("note: no core file was written here (core_pattern: %s)"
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
    case(os.path.join(nobody_dir, "readonly"), "Permission denied", user="nobody")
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
        print("note: this file system has no immutable attribute")
    for n in ("fifo-empty", "fifo-text", "fifo-elf"):
        os.mkfifo(path(n))
    # Opened read-write, an empty FIFO never reports end of file: elfpare waits
    # in its first read for as long as nobody writes. This records what it does
    # now; it waits and prints nothing.
    case("fifo-empty", None, status="waits", timeout=2)
    case("fifo-text", "missing ELF signature.", feed=b"this is not an ELF file at all\n")
    # The ELF header comes through; the seek to the table cannot.
    case("fifo-elf", "Illegal seek", feed=prog64)
    case("/dev/null", HEADER)
    case("/dev/zero", "missing ELF signature.")
    case("/dev/full", "missing ELF signature.")

    failures = []
    running = subprocess.Popen([path("running"), "60"])
    time.sleep(0.2)
    try:
        for name, expect, status, feed, user, timeout in cases:
            target = name if name.startswith("/") else path(name)
            before = snapshot(target)
            if feed is not None:
                Feeder(target, feed).start()
            program = nobody_elfpare if user else elfpare
            cmd = [program, name]
            if user:
                cmd = ["setpriv", "--reuid=" + user, "--regid=nogroup", "--clear-groups"] + cmd
            try:
                res = subprocess.run(cmd, cwd=work, env=env, capture_output=True, text=True, timeout=timeout)
                got_status, err = res.returncode, res.stderr
            except subprocess.TimeoutExpired as e:
                got_status, err = "waits", (e.stderr or b"").decode()
            want = "%s: %s: %s\n" % (program, name, expect) if expect else ""
            problems = []
            if err != want:
                problems.append("printed %r, expected %r" % (err, want))
            if got_status != status:
                problems.append("status %r, expected %r" % (got_status, status))
            if snapshot(target) != before:
                problems.append("%s changed: %r -> %r" % (name, before, snapshot(target)))
            print("%s %-22s %s" % ("FAIL" if problems else "ok  ", name, want.strip() or "(waits, prints nothing)"))
            for p in problems:
                print("     ", p)
            if problems:
                failures.append(name)

        # All refused regular files and directories in one run, then a good
        # program: every line in order, nothing altered, the program pared.
        together = [c for c in cases if c[3] is None and c[4] is None and not c[0].startswith("/")
                    and not c[0].startswith("fifo")]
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
        if immutable:
            subprocess.run(["chattr", "-i", path("immutable")])
        os.remove(path("huge"))
        shutil.rmtree(nobody_dir)

    print("bad inputs: %d tried, %d failed" % (len(cases), len(failures)))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
