#!/usr/bin/env python3
"""System-call budget: elfpare may make no call beyond what paring a file needs.

Per file, on its descriptor and in this order:
  open, fstat (the size check), read of the identification bytes, read of the
  rest of the ELF header, lseek + read of the program header table,
  lseek + read per 1024-byte block of the trailing zeros (counted here from
  the file itself), lseek + write of the ELF header, lseek + write of the
  table, ftruncate, close.
Beyond that: the process start-up (measured on the usage path and held to a
stated count), the C library's one-time heap set-up on the first allocation,
and exit_group. Every file runs three times in one invocation, so a call added
per file shows up three times and a call added once shows up in the totals.

Exit 77 (skipped) when strace is missing or may not trace here.
"""
import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

# Start-up of a dynamically linked C program on Debian 12 (glibc 2.36):
# execve, the loader's brk/mmap/access/openat/read/pread64/fstat/close for
# ld.so.cache and libc.so.6, arch_prctl, set_tid_address, set_robust_list,
# rseq, mprotect x3, prlimit64, munmap = 29 calls. A new shared library
# dependency costs about 7 more and fails here.
STARTUP_BUDGET = 29
# glibc's first malloc: getrandom for the heap's tcache key, brk to find the
# break, brk to grow it. Later allocations of the same size reuse the chunk.
HEAP_SETUP_BUDGET = 3
BLOCK = 1024

FIXTURES = {
    # An ordinary program built the way developers build: optimised, with
    # debug information.
    "program": ("#include <stdio.h>\nint main(int c, char **v) { printf(\"%d %s\\n\", c, v[0]); return 0; }\n",
                ["-O2", "-g"]),
    # A zero-filled initialised array placed last in the data segment: the
    # trailing zeros span many blocks, each one lseek + read.
    "zero tail": ("char tail[9000] = {0};\nint main(int c, char **v) { return tail[c] + v[0][0]; }\n",
                  ["-O2", "-g", "-fno-zero-initialized-in-bss"]),
    # A shared object: another file type, same pipeline.
    "shared object": ("int answer(int x) { return x * 42; }\n", ["-O2", "-g", "-shared", "-fPIC"]),
}

LINE = re.compile(r"^(?:\d+\s+)?(\w+)\((.*)\)\s+=\s+(-?\d+|\?)")
FSTAT = {"fstat", "newfstatat", "fstat64", "statx"}


def parse(log):
    """strace -o output as [(name, [args], result)]."""
    calls = []
    with open(log) as f:
        for line in f:
            m = LINE.match(line)
            if not m:
                continue
            name, args, result = m.groups()
            name = "fstat" if name in FSTAT else "open" if name in ("open", "openat") else name
            calls.append((name, [a.strip() for a in args.split(",")], result))
    return calls


def trace(work, argv):
    log = os.path.join(work, "strace.log")
    r = subprocess.run(["strace", "-f", "-qq", "-o", log] + argv, capture_output=True, text=True)
    return r, parse(log)


def expected(path):
    """The calls paring this file takes, computed from the file: [(name, key argument)]."""
    data = open(path, "rb").read()
    assert data[:4] == b"\x7fELF", path
    is64 = data[4] == 2
    end = "<" if data[5] == 1 else ">"
    if is64:
        phoff, = struct.unpack_from(end + "Q", data, 32)
        phentsize, phnum = struct.unpack_from(end + "HH", data, 54)
        ehsize, fmt = 64, end + "IIQQQQQQ"
    else:
        phoff, = struct.unpack_from(end + "I", data, 28)
        phentsize, phnum = struct.unpack_from(end + "HH", data, 42)
        ehsize, fmt = 52, end + "IIIIIIII"
    size = max(ehsize, phoff + phnum * phentsize)
    for i in range(phnum):
        f = struct.unpack_from(fmt, data, phoff + i * phentsize)
        ptype, offset, filesz = (f[0], f[2], f[5]) if is64 else (f[0], f[1], f[4])
        if ptype != 0:
            size = max(size, offset + filesz)
    calls = [("open", None), ("fstat", None), ("read", 16), ("read", ehsize - 16), ("lseek", phoff),
             ("read", phnum * phentsize)]
    blocks = 0
    while size > 0:
        n = min(BLOCK, size)
        calls += [("lseek", size - n), ("read", n)]
        blocks += 1
        chunk = data[size - n:size]
        if chunk.rstrip(b"\0"):
            break
        size -= n
    calls += [("lseek", 0), ("write", ehsize), ("lseek", phoff), ("write", phnum * phentsize), ("ftruncate", None),
              ("close", None)]
    return calls, blocks


def keyarg(name, args):
    """The argument that the budget pins down for each call on the file."""
    if name == "lseek":
        return int(args[1])
    if name in ("read", "write"):
        return int(args[-1])
    return None


def fdcalls(calls, path):
    """The calls on the descriptor opened for path, from its open to its close, and their index range."""
    quoted = '"' + path + '"'
    for i, (name, args, result) in enumerate(calls):
        if name == "open" and quoted in args:
            fd = result
            seq = [("open", None)]
            for j in range(i + 1, len(calls)):
                n, a, _ = calls[j]
                if a and a[0] == fd:
                    seq.append((n, keyarg(n, a)))
                    if n == "close":
                        return seq, i, j
            return seq, i, len(calls) - 1
    return [], None, None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--elfpare", required=True)
    ap.add_argument("--cc", required=True)
    a = ap.parse_args()
    if not shutil.which("strace"):
        print("SKIP: strace is not installed")
        return 77
    failures = []

    def check(cond, what):
        if not cond:
            failures.append(what)
            print("FAIL:", what)

    with tempfile.TemporaryDirectory() as work:
        # The usage path opens no file: what it costs beyond its own output and
        # exit is the process start-up.
        r, calls = trace(work, [a.elfpare])
        if r.returncode != 0 and not calls:
            print("SKIP: strace cannot trace here:", r.stderr.strip())
            return 77
        # Its stdout buffer is the first allocation, so the heap set-up falls here too.
        startup = [c for c in calls if c[0] != "exit_group" and not (c[1] and c[1][0] == "1")]
        usage_budget = STARTUP_BUDGET + HEAP_SETUP_BUDGET
        print(f"usage path: {len(calls)} calls, {len(startup)} of them start-up and heap set-up "
              f"(budget {usage_budget})")
        check(len(startup) <= usage_budget,
              f"start-up and heap set-up take {len(startup)} calls, budget {usage_budget}: {[c[0] for c in startup]}")

        for label, (source, flags) in FIXTURES.items():
            src = os.path.join(work, "fixture.c")
            with open(src, "w") as f:
                f.write(source)
            built = os.path.join(work, "built")
            subprocess.run([a.cc] + flags + [src, "-o", built], check=True)
            want, blocks = expected(built)
            copies = [os.path.join(work, f"copy{i}") for i in range(3)]
            for c in copies:
                shutil.copy(built, c)
            r, calls = trace(work, [a.elfpare] + copies)
            check(r.returncode == 0, f"{label}: elfpare exited {r.returncode}: {r.stderr.strip()}")
            print(f"{label}: {blocks} block(s) of trailing bytes, {len(want)} calls per file expected; "
                  f"{len(calls)} calls in all for {len(copies)} files")

            spans = []
            for c in copies:
                got, first, last = fdcalls(calls, c)
                check(got == want, f"{label}: calls on {os.path.basename(c)}'s descriptor\n  got  {got}\n  want {want}")
                check(os.path.getsize(c) < os.path.getsize(built), f"{label}: {c} was not shortened")
                spans.append((first, last))
            if any(s[0] is None for s in spans):
                continue
            before = calls[:spans[0][0]]
            check(len(before) <= STARTUP_BUDGET, f"{label}: {len(before)} calls before the first open, budget "
                  f"{STARTUP_BUDGET}: {[c[0] for c in before]}")
            # Calls during a file's turn that are not on its descriptor.
            for k, (first, last) in enumerate(spans):
                stray = [c[0] for c in calls[first + 1:last + 1] if not (c[1] and c[1][0] == calls[first][2])]
                budget = HEAP_SETUP_BUDGET if k == 0 else 0
                check(len(stray) <= budget, f"{label}: file {k + 1} made {len(stray)} calls off its descriptor "
                      f"(budget {budget}): {stray}")
            between = [c[0] for s, t in zip(spans, spans[1:]) for c in calls[s[1] + 1:t[0]]]
            check(not between, f"{label}: calls between files: {between}")
            after = [c[0] for c in calls[spans[-1][1] + 1:]]
            check(after == ["exit_group"], f"{label}: calls after the last file: {after}")
            total = STARTUP_BUDGET + HEAP_SETUP_BUDGET + len(copies) * len(want) + 1
            check(len(calls) <= total, f"{label}: {len(calls)} calls in all, budget {total}")

    if failures:
        print(f"{len(failures)} budget check(s) failed")
        return 1
    print("system-call budget held")
    return 0


if __name__ == "__main__":
    sys.exit(main())
