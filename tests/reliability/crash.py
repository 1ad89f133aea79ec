#!/usr/bin/env python3
"""Crash consistency of the write-back on real programs.

Four programs (x86-64 and i386, each dynamically linked and static) are built
here. Their program header table follows the ELF header, and elfpare writes
both back in one call. elfpare is killed with SIGKILL at a chosen system
call of the write-back, through strace (the call is not carried out), and
the file it leaves must still run and print what the original printed:
  - killed at the write of header and table: nothing is written yet;
  - killed at the length change: the new header and the new table are
    written, the length is the old one. Nothing runs between the write and
    the length change, so this is also the state right after the write.
A write cut short after the header (or a table written apart from the
header and not yet written) leaves the new header with the old table and the
old length; that state is laid out from the bytes and must run as well.
Running elfpare again over any of these states must finish the job: status
0, no output, and byte for byte the file that an uninterrupted run gives,
which must run the same as well. The program keeps a 3000-byte array whose tail is
zeros in its data segment, so paring shortens the last segment's p_filesz
and the table really changes between the two states.

i386 programs run natively where the kernel runs them, under qemu-i386
elsewhere, and are skipped with the reason where neither can.
ELFPARE_TEST_NO_NATIVE_I386=1 acts as if the kernel could not.

Usage: crash.py ELFPARE WORKDIR   (exit 77: the whole test is skipped)
"""
import errno
import os
import shutil
import subprocess
import sys

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from faults import callkey, layout, trace, turn_of  # noqa: E402

SOURCE = r"""
#include <stdio.h>
#include <string.h>
char data[3000] = {7, 1, 2, 3};   /* the file holds its zeros; paring cuts them */
static const char *greeting = "crash-consistency";
int main(int argc, char **argv) {
  unsigned sum = 0;
  for (unsigned i = 0; i < sizeof data; ++i)
    sum = sum * 31 + (unsigned char)data[i];
  printf("%s argc=%d sum=%u len=%zu\n", greeting, argc, sum, strlen(greeting));
  return 3;
}
"""

PROGRAMS = [
    ("x86_64-dynamic", ["-O2"]),
    ("x86_64-static", ["-O2", "-static"]),
    ("i386-dynamic", ["-O2", "-m32"]),
    # Static-pie: in the classic i386 static layout the data segment ends in
    # a non-zero pointer, and paring would leave the table alone.
    ("i386-static-pie", ["-O2", "-m32", "-static-pie"]),
]

# The write-back's calls: fgetxattr (capabilities), pwrite64 (header and
# table), ftruncate.
WRITEBACK = ["fgetxattr", "pwrite64", "ftruncate"]
# (state, index in WRITEBACK of the call at which elfpare is killed, or None
# for a state laid out from the bytes, what of the pared file it holds)
STATES = [
    ("old header, old table, old length", 1, ()),
    ("new header, old table, old length", None, ("header",)),
    ("new header, new table, old length", 2, ("header", "table")),
]


def works(res):
    return res.returncode == 3 and "sum=" in res.stdout


def find_runner(name, path):
    """The command prefix that runs this program here, or (None, reason)."""
    if not name.startswith("i386"):
        return [], None
    reasons = []
    if os.environ.get("ELFPARE_TEST_NO_NATIVE_I386") == "1":
        reasons.append("native i386 runs are turned off (ELFPARE_TEST_NO_NATIVE_I386=1)")
    else:
        try:
            subprocess.run([path, "x"], capture_output=True, timeout=20)
            return [], None  # runs natively; whether it works is checked later
        except OSError as e:
            if e.errno != errno.ENOEXEC:
                raise
            reasons.append("this kernel does not run i386 code (%s)" % e.strerror)
    qemu = shutil.which("qemu-i386")
    if not qemu:
        reasons.append("qemu-i386 is not installed")
        return None, "; ".join(reasons)
    try:
        res = subprocess.run([qemu, path, "x"], capture_output=True, text=True, timeout=20)
        if works(res):
            return [qemu], None
        reasons.append("qemu-i386 does not run it (status %d: %s)" % (res.returncode, res.stderr.strip()[:200]))
    except subprocess.TimeoutExpired:
        reasons.append("qemu-i386 does not finish it in 20 s")
    return None, "; ".join(reasons)


def run_program(runner, path):
    res = subprocess.run(runner + [path, "x"], capture_output=True, text=True, timeout=20)
    return res.returncode, res.stdout, res.stderr


def main():
    elfpare, work = os.path.abspath(sys.argv[1]), sys.argv[2]
    if not shutil.which("strace"):
        print("skipped: strace is not installed (tests/reliability/packages.txt)")
        sys.exit(77)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    src = os.path.join(work, "prog.c")
    with open(src, "w") as f:
        f.write(SOURCE)
    env = dict(os.environ, LC_ALL="C")
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"

    failures, skipped, ran, total = [], [], 0, 0
    for name, flags in PROGRAMS:
        original_path = os.path.join(work, name)
        build = subprocess.run(["gcc"] + flags + [src, "-o", original_path], capture_output=True, text=True)
        if build.returncode != 0:
            if "-m32" not in flags:
                raise SystemExit("%s does not build: %s" % (name, build.stderr))
            skipped.append("%s: gcc -m32 cannot build it (install libc6-dev-i386 and lib32gcc-12-dev): %s"
                           % (name, build.stderr.strip().splitlines()[-1:]))
            continue
        runner, why = find_runner(name, original_path)
        if runner is None:
            skipped.append("%s: %s" % (name, why))
            continue
        via = " (via %s)" % os.path.basename(runner[0]) if runner else ""
        original = open(original_path, "rb").read()
        reference = run_program(runner, original_path)
        if reference[0] != 3 or "sum=" not in reference[1]:
            raise SystemExit("%s does not run: %r" % (name, reference))
        total += len(STATES) + 1

        # A clean, traced turn: the finished result and where its calls are.
        pared_path = os.path.join(work, name + ".pared")
        shutil.copyfile(original_path, pared_path)
        os.chmod(pared_path, 0o755)
        log = os.path.join(work, name + ".log")
        res = subprocess.run(["strace", "-o", log, "-e", "trace=openat,fgetxattr,pwrite64,ftruncate,close",
                              elfpare, pared_path], env=env, capture_output=True, text=True)
        if res.returncode != 0 or res.stderr:
            raise SystemExit("%s: clean run failed: %r" % (name, res.stderr))
        pared = open(pared_path, "rb").read()
        calls = trace(log)
        writeback = [i for i in turn_of(calls, pared_path) if calls[i][0] in WRITEBACK]
        if [calls[i][0] for i in writeback] != WRITEBACK:
            raise SystemExit("%s: unexpected write-back %r" % (name, [calls[i][3] for i in writeback]))
        ehsize, (table_at, table_end) = layout(original)
        # One write from offset 0 through the end of the table.
        if callkey(calls[writeback[1]][3])[2:] != (str(table_end), "0") or table_at != ehsize:
            raise SystemExit("%s: header and table are not written in one call: %s"
                             % (name, calls[writeback[1]][3]))
        if pared[table_at:table_end] == original[table_at:table_end] or len(pared) >= len(original):
            raise SystemExit("%s: paring changed no table entry; the states would not differ" % name)

        outcomes = [("pared", pared_path)]
        for n, (state, step, written) in enumerate(STATES):
            path = os.path.join(work, "%s.state-%d" % (name, n))
            shutil.copyfile(original_path, path)
            os.chmod(path, 0o755)
            expect = bytearray(original)
            if "header" in written:
                expect[0:ehsize] = pared[0:ehsize]
            if "table" in written:
                expect[table_at:table_end] = pared[table_at:table_end]
            if step is None:
                with open(path, "r+b") as f:
                    f.write(expect)
                outcomes.append((state, path))
                continue
            target = calls[writeback[step]]
            syscall = target[0]
            when = sum(1 for i in writeback[: step + 1] if calls[i][0] == syscall)
            klog = path + ".log"
            res = subprocess.run(["strace", "-o", klog, "-e", "trace=" + syscall, "-e",
                                  "inject=%s:error=EIO:signal=KILL:when=%d" % (syscall, when),
                                  elfpare, path], env=env, capture_output=True, text=True)
            traced = trace(klog)
            # The process died inside the intended call, which never ran.
            if res.returncode not in (-9, 137) or len(traced) != when or traced[-1][2] != "?" \
                    or callkey(traced[-1][3]) != callkey(target[3]):
                failures.append("%s: %s: elfpare was not killed at %s (status %d, last call %s)"
                                % (name, state, target[3], res.returncode, traced[-1][3] if traced else None))
                continue
            if open(path, "rb").read() != bytes(expect):
                failures.append("%s: %s: the file is not in that state" % (name, state))
                continue
            outcomes.append((state, path))

        for state, path in outcomes:
            got = run_program(runner, path)
            if got != reference:
                failures.append("%s: %s: runs as %r, the original as %r" % (name, state, got, reference))
                continue
            if path == pared_path:
                ran += 1
                print("ok   %-15s %s: %s%s" % (name, state, got[1].strip(), via))
                continue
            # A second run finishes the job, exactly as an uninterrupted one.
            res = subprocess.run([elfpare, path], env=env, capture_output=True, text=True)
            again = open(path, "rb").read()
            if res.returncode != 0 or res.stderr or again != pared:
                failures.append("%s: %s: a second run gave status %d, printed %r, %s"
                                % (name, state, res.returncode, res.stderr,
                                   "the same file" if again == pared else
                                   "%d bytes unlike the uninterrupted run's %d" % (len(again), len(pared))))
                continue
            ran += 1
            print("ok   %-15s %s: %s%s; a second run gives the pared file" % (name, state, got[1].strip(), via))
    for s in skipped:
        print("skipped:", s)
    for f in failures:
        print("FAIL", f)
    print("crash states that run as the original and re-pare to the pared file: %d of %d; programs skipped: %d"
          % (ran, total, len(skipped)))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
