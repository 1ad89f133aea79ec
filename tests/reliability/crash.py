#!/usr/bin/env python3
"""Crash consistency of the write-back on real programs.

Four programs (x86-64 and i386, each dynamically linked and static) are built
here. elfpare is killed with SIGKILL at a chosen system call of the
write-back, through strace (the call is not carried out), and the file it
leaves must still run and print what the original printed:
  - killed at the seek to the program header table: the new header is
    written, the table and the length are the old ones;
  - killed at the length change: the new header and the new table are
    written, the length is the old one. Nothing runs between the table write
    and the length change, so this is also the state right after the table
    write.
The finished result must run the same as well. The program keeps a 3000-byte
array whose tail is zeros in its data segment, so paring shortens the last
segment's p_filesz and the table really changes between the two states.

Usage: crash.py ELFPARE WORKDIR
"""
import os
import shutil
import subprocess
import sys

sys.dont_write_bytecode = True  # keep the source tree clean
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from faults import CALL, callkey, trace, turn_of  # noqa: E402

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

# (state, the call at which elfpare is killed: index in the write-back's
# calls lseek(0), write(header), lseek(table), write(table), ftruncate)
STATES = [
    ("new header, old table, old length", 2),
    ("new header, new table, old length", 4),
]


def run_program(path):
    res = subprocess.run([path, "x"], capture_output=True, text=True, timeout=20)
    return res.returncode, res.stdout, res.stderr


def main():
    elfpare, work = os.path.abspath(sys.argv[1]), sys.argv[2]
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    src = os.path.join(work, "prog.c")
    with open(src, "w") as f:
        f.write(SOURCE)
    env = dict(os.environ, LC_ALL="C")
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":detect_leaks=0"

    failures, ran, total = [], 0, 0
    for name, flags in PROGRAMS:
        original_path = os.path.join(work, name)
        subprocess.run(["gcc"] + flags + [src, "-o", original_path], check=True)
        original = open(original_path, "rb").read()
        reference = run_program(original_path)
        if reference[0] != 3 or "sum=" not in reference[1]:
            raise SystemExit("%s does not run: %r" % (name, reference))
        total += len(STATES) + 1

        # A clean, traced turn: the finished result and where its calls are.
        pared_path = os.path.join(work, name + ".pared")
        shutil.copyfile(original_path, pared_path)
        os.chmod(pared_path, 0o755)
        log = os.path.join(work, name + ".log")
        res = subprocess.run(["strace", "-o", log, "-e", "trace=openat,lseek,write,ftruncate,close",
                              elfpare, pared_path], env=env, capture_output=True, text=True)
        if res.returncode != 0 or res.stderr:
            raise SystemExit("%s: clean run failed: %r" % (name, res.stderr))
        pared = open(pared_path, "rb").read()
        calls = trace(log)
        # Indexes into calls: the seek that reads the table has the same
        # arguments as the one that writes it back.
        writeback = [i for i in turn_of(calls, pared_path) if calls[i][0] in ("lseek", "write", "ftruncate")][-5:]
        if [calls[i][0] for i in writeback] != ["lseek", "write", "lseek", "write", "ftruncate"]:
            raise SystemExit("%s: unexpected write-back %r" % (name, writeback))
        ehsize = 64 if original[4] == 2 else 52
        table_at = int(calls[writeback[2]][3].split(",")[1])
        table_end = table_at + int(calls[writeback[3]][2])
        if pared[table_at:table_end] == original[table_at:table_end] or len(pared) >= len(original):
            raise SystemExit("%s: paring changed no table entry; the states would not differ" % name)

        outcomes = [("pared", pared_path, pared)]
        for state, step in STATES:
            target = calls[writeback[step]]
            syscall = target[0]
            when = sum(1 for c in calls[: writeback[step] + 1] if c[0] == syscall)
            path = os.path.join(work, "%s.killed-%d" % (name, step))
            shutil.copyfile(original_path, path)
            os.chmod(path, 0o755)
            klog = path + ".log"
            res = subprocess.run(["strace", "-o", klog, "-e", "trace=" + syscall, "-e",
                                  "inject=%s:error=EIO:signal=KILL:when=%d" % (syscall, when),
                                  elfpare, path], env=env, capture_output=True, text=True)
            traced = trace(klog)
            # The process died inside the intended call, which never ran.
            if res.returncode not in (-9, 137) or len(traced) != when or traced[-1][2] != "?" \
                    or callkey(traced[-1][3]) != callkey(target[3]):
                failures.append("%s: %s: elfpare was not killed at %s (status %d, last call %s)"
                                % (name, state, target[3], res.returncode, traced[-1][3]))
                continue
            expect = bytearray(original)
            expect[0:ehsize] = pared[0:ehsize]
            if step == 4:
                expect[table_at:table_end] = pared[table_at:table_end]
            if open(path, "rb").read() != bytes(expect):
                failures.append("%s: %s: the file is not in that state" % (name, state))
                continue
            outcomes.append((state, path, None))

        for state, path, _ in outcomes:
            got = run_program(path)
            if got == reference:
                ran += 1
                print("ok   %-15s %s: %s" % (name, state, got[1].strip()))
            else:
                failures.append("%s: %s: runs as %r, the original as %r" % (name, state, got, reference))
    for f in failures:
        print("FAIL", f)
    print("crash states that run as the original: %d of %d" % (ran, total))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
