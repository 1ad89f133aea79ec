#!/usr/bin/env python3
"""System-call budget: elfpare may make no call beyond what paring a file needs.

Per file, on its descriptor and in this order:
  open, fstat (the file's kind and size), read of the identification bytes,
  read of the rest of the ELF header, pread of the program header table,
  pread of the trailing blocks (1024 bytes, then 2048, 4096, ... up to
  262144, each ending where the last one began, until one holds a non-zero
  byte or the end of the file bytes of a read-only segment is reached, which
  stay; counted here from the file itself), and before each block after the
  first all-zero one an lseek(SEEK_DATA) asking whether the byte below is
  data (on a file without holes it is);
  then, when something changes: flock (so that another run over the file
  waits until this one has put back what its write took), fgetxattr (the
  file's capabilities, to put back after the write), pwrite of the ELF
  header, pwrite of the table, ftruncate; and close.
An already pared file costs the same without the flock, the fgetxattr and the
writes.
Nothing else happens during a file's turn: no heap set-up (brk, mmap,
getrandom), so the first file of a run costs what every other one does. An
ordinary program costs at most TYPICAL_BUDGET calls.

Beyond the files: the process start-up (before the first open, held to a
stated count) and exit_group. Every file runs three times in one invocation,
so a call added per file shows up three times and one added once shows up in
the totals.

A file whose tail is a hole (where the file system reports holes) is also
traced: the hole is found by a few lseek calls that grow with the logarithm
of its length, and is not read.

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
# The usage text is the one thing written through stdio: its buffer is the
# only allocation, and glibc's first one costs getrandom, brk, brk.
USAGE_HEAP_BUDGET = 3
# open, fstat, 2 header reads, the table, one tail block, flock, fgetxattr,
# 2 writes, ftruncate, close.
TYPICAL_BUDGET = 12
FIRST_BLOCK, LAST_BLOCK = 1024, 256 * 1024
COPIES = 3

FIXTURES = {
    # An ordinary program built the way developers build: optimised, with
    # debug information.
    "program": ("#include <stdio.h>\nint main(int c, char **v) { printf(\"%d %s\\n\", c, v[0]); return 0; }\n",
                ["-O2", "-g"]),
    # A zero-filled initialised array placed last in the data segment: the
    # trailing zeros span several growing blocks.
    "zero tail": ("char tail[9000] = {0};\nint main(int c, char **v) { return tail[c] + v[0][0]; }\n",
                  ["-O2", "-g", "-fno-zero-initialized-in-bss"]),
    # The same with 600 KiB of zeros: blocks of the largest size, more than once.
    "long zero tail": ("char tail[600 << 10] = {0};\nint main(int c, char **v) { return tail[c] + v[0][0]; }\n",
                       ["-O2", "-g", "-fno-zero-initialized-in-bss"]),
    # A shared object: another file type, same pipeline.
    "shared object": ("int answer(int x) { return x * 42; }\n", ["-O2", "-g", "-shared", "-fPIC"]),
}

LINE = re.compile(r"^(?:\d+\s+)?(\w+)\((.*)\)\s+=\s+(-?\d+|\?)")
FSTAT = {"fstat", "newfstatat", "fstat64", "statx"}
HEAP = {"brk", "mmap", "mmap2", "munmap", "mremap", "getrandom"}


def parse(log):
    """strace -o output as [(name, [args], result)]."""
    calls = []
    with open(log) as f:
        for line in f:
            m = LINE.match(line)
            if not m:
                continue
            name, args, result = m.groups()
            name = {"pread64": "pread", "pwrite64": "pwrite", "openat": "open"}.get(name, name)
            name = "fstat" if name in FSTAT else name
            calls.append((name, [a.strip() for a in args.split(",")], result))
    return calls


def trace(work, argv):
    log = os.path.join(work, "strace.log")
    r = subprocess.run(["strace", "-f", "-qq", "-o", log] + argv, capture_output=True, text=True)
    return r, parse(log)


def headers(data):
    """(ELF header size, e_phoff, table bytes, size the headers claim, the
    end of the file bytes of read-only loadable segments within it) of an
    ELF file's bytes."""
    assert data[:4] == b"\x7fELF"
    end = "<" if data[5] == 1 else ">"
    if data[4] == 2:
        phoff, = struct.unpack_from(end + "Q", data, 32)
        phentsize, phnum = struct.unpack_from(end + "HH", data, 54)
        ehsize, fmt = 64, end + "IIQQQQQQ"
    else:
        phoff, = struct.unpack_from(end + "I", data, 28)
        phentsize, phnum = struct.unpack_from(end + "HH", data, 42)
        ehsize, fmt = 52, end + "IIIIIIII"
    size = max(ehsize, phoff + phnum * phentsize)
    entries = []
    for i in range(phnum):
        f = struct.unpack_from(fmt, data, phoff + i * phentsize)
        entries.append((f[0], f[1], f[2], f[5]) if data[4] == 2 else (f[0], f[6], f[1], f[4]))
    for ptype, _, offset, filesz in entries:
        if ptype != 0:
            size = max(size, offset + filesz)
    floor = max([min(offset + filesz, size) for ptype, flags, offset, filesz in entries
                 if ptype == 1 and not flags & 2 and filesz], default=0)
    return ehsize, phoff, phnum * phentsize, size, floor


def expected(path, writes):
    """The calls paring this file takes, computed from its bytes, assuming it
    has no holes: ([(name, key arguments)], number of tail blocks)."""
    data = open(path, "rb").read()
    ehsize, phoff, tablebytes, size, floor = headers(data)
    calls = [("open", None), ("fstat", None), ("read", (16,)), ("read", (ehsize - 16,)),
             ("pread", (tablebytes, phoff))]
    blocks, n = 0, FIRST_BLOCK
    while size > 0:
        m = min(n, size)
        if blocks:
            if size <= floor:
                break
            calls.append(("lseek", (size - 1, "SEEK_DATA")))
            m = min(n, size - floor)
        calls.append(("pread", (m, size - m)))
        blocks += 1
        kept = len(data[size - m:size].rstrip(b"\0"))
        if kept or size - m < floor:
            break
        size -= m
        n = min(2 * n, LAST_BLOCK)
    if writes:
        calls += [("flock", ("LOCK_EX",)), ("fgetxattr", ('"security.capability"',)), ("pwrite", (ehsize, 0)),
                  ("pwrite", (tablebytes, phoff)), ("ftruncate", None)]
    calls.append(("close", None))
    return calls, blocks


def keyarg(name, args):
    """The arguments that the budget pins down for each call on the file."""
    if name == "lseek":
        return int(args[1]), args[2]
    if name in ("read", "write"):
        return (int(args[-1]),)
    if name in ("pread", "pwrite"):
        return int(args[-2]), int(args[-1])
    if name in ("fgetxattr", "flock"):
        return (args[1],)
    return None


def turns(calls, paths):
    """For each path, the calls on the descriptor opened for it, from its open
    to its close, and the index range of that turn in calls."""
    out = []
    start = 0
    for path in paths:
        quoted = '"' + path + '"'
        seq, first, last = [], None, None
        for i in range(start, len(calls)):
            name, args, result = calls[i]
            if name == "open" and quoted in args:
                first, fd, seq = i, result, [("open", None)]
                for j in range(i + 1, len(calls)):
                    n, a, _ = calls[j]
                    if a and a[0] == fd:
                        seq.append((n, keyarg(n, a)))
                        if n == "close":
                            last = j
                            break
                break
        out.append((seq, first, last))
        if last is not None:
            start = last + 1
    return out


def sparsefile(path, size, datalen):
    """An ELF64 file of size bytes, one writable PT_LOAD over all of it (a
    read-only one keeps its zeros), datalen bytes of 0xab and the rest a
    hole."""
    ehdr = b"\x7fELF\x02\x01\x01" + bytes(9) + struct.pack("<HHIQQQIHHHHHH", 2, 62, 1, 0x400000, 64, 0, 0, 64,
                                                           56, 1, 64, 0, 0)
    phdr = struct.pack("<IIQQQQQQ", 1, 6, 0, 0x400000, 0x400000, size, size, 1)
    with open(path, "wb") as f:
        f.write(ehdr + phdr + b"\xab" * (datalen - 120))
        f.truncate(size)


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
        startup = [c for c in calls if c[0] != "exit_group" and not (c[1] and c[1][0] == "1")]
        usage_budget = STARTUP_BUDGET + USAGE_HEAP_BUDGET
        print(f"usage path: {len(calls)} calls, {len(startup)} of them start-up and the output buffer "
              f"(budget {usage_budget})")
        check(len(startup) <= usage_budget,
              f"start-up and output buffer take {len(startup)} calls, budget {usage_budget}: "
              f"{[c[0] for c in startup]}")

        for label, (source, flags) in FIXTURES.items():
            src = os.path.join(work, "fixture.c")
            with open(src, "w") as f:
                f.write(source)
            built = os.path.join(work, "built")
            subprocess.run([a.cc] + flags + [src, "-o", built], check=True)
            want, blocks = expected(built, writes=True)
            copies = [os.path.join(work, f"copy{i}") for i in range(COPIES)]
            for c in copies:
                shutil.copy(built, c)
            r, calls = trace(work, [a.elfpare] + copies)
            check(r.returncode == 0, f"{label}: elfpare exited {r.returncode}: {r.stderr.strip()}")
            print(f"{label}: {blocks} tail block(s), {len(want)} calls per file expected; "
                  f"{len(calls)} calls in all for {len(copies)} files")
            if label == "program":
                check(len(want) <= TYPICAL_BUDGET,
                      f"{label}: {len(want)} calls per file, budget {TYPICAL_BUDGET}: {[w[0] for w in want]}")

            spans = turns(calls, copies)
            for c, (got, first, last) in zip(copies, spans):
                check(got == want, f"{label}: calls on {os.path.basename(c)}'s descriptor\n  got  {got}\n  want {want}")
                check(os.path.getsize(c) < os.path.getsize(built), f"{label}: {c} was not shortened")
            if any(s[1] is None or s[2] is None for s in spans):
                continue
            before = calls[:spans[0][1]]
            check(len(before) <= STARTUP_BUDGET, f"{label}: {len(before)} calls before the first open, budget "
                  f"{STARTUP_BUDGET}: {[c[0] for c in before]}")
            # Calls during a file's turn that are not on its descriptor: none,
            # the first file included (no heap set-up).
            for k, (_, first, last) in enumerate(spans):
                stray = [c[0] for c in calls[first + 1:last + 1] if not (c[1] and c[1][0] == calls[first][2])]
                check(not stray, f"{label}: file {k + 1} made calls off its descriptor: {stray}")
            heap = [c[0] for c in calls[spans[0][1]:] if c[0] in HEAP]
            check(not heap, f"{label}: heap calls after the first open: {heap}")
            between = [c[0] for s, t in zip(spans, spans[1:]) for c in calls[s[2] + 1:t[1]]]
            check(not between, f"{label}: calls between files: {between}")
            after = [c[0] for c in calls[spans[-1][2] + 1:]]
            check(after == ["exit_group"], f"{label}: calls after the last file: {after}")
            total = STARTUP_BUDGET + len(copies) * len(want) + 1
            check(len(calls) <= total, f"{label}: {len(calls)} calls in all, budget {total}")

            # Again on the pared copies: the same reads, no write.
            pared = [open(c, "rb").read() for c in copies]
            again, _ = expected(copies[0], writes=False)
            r, calls = trace(work, [a.elfpare] + copies)
            check(r.returncode == 0, f"{label}, pared: elfpare exited {r.returncode}: {r.stderr.strip()}")
            for c, before_bytes, (got, _, _) in zip(copies, pared, turns(calls, copies)):
                check(got == again, f"{label}, pared: calls on {os.path.basename(c)}'s descriptor\n  got  {got}\n"
                      f"  want {again}")
                check(open(c, "rb").read() == before_bytes, f"{label}, pared: {c} changed")
            print(f"{label}, already pared: {len(again)} calls per file expected")

        # A tail that is one hole: a few lseek calls, growing with the
        # logarithm of the hole's length, and no reading of it.
        for hole_mib in (64, 1024):
            path = os.path.join(work, f"sparse{hole_mib}")
            sparsefile(path, hole_mib << 20, 5000)
            fd = os.open(path, os.O_RDONLY)
            holes = os.lseek(fd, 0, os.SEEK_HOLE) < os.fstat(fd).st_size
            os.close(fd)
            if not holes:
                print(f"hole of {hole_mib} MiB: skipped: the file system here reports no holes")
                continue
            r, calls = trace(work, [a.elfpare, path])
            check(r.returncode == 0 and os.path.getsize(path) == 5000,
                  f"hole of {hole_mib} MiB: status {r.returncode}, size {os.path.getsize(path)}, want 5000")
            (got, first, last), = turns(calls, [path])
            seeks = sum(1 for n, _ in got if n == "lseek")
            readbytes = sum(k[0] for n, k in got[5:] if n == "pread")
            # One lseek per doubling of the step from 256 KiB to the hole's
            # length, and a few to find where the data ends.
            doublings = max(1, ((hole_mib << 20) // LAST_BLOCK).bit_length())
            print(f"hole of {hole_mib} MiB: {len(got)} calls, {seeks} lseek, {readbytes} bytes of tail read")
            check(seeks <= doublings + 6, f"hole of {hole_mib} MiB: {seeks} lseek calls, budget {doublings + 6}")
            check(readbytes <= 4 * LAST_BLOCK, f"hole of {hole_mib} MiB: {readbytes} bytes of the tail read")
            stray = [c[0] for c in calls[first + 1:last + 1] if not (c[1] and c[1][0] == calls[first][2])]
            check(not stray, f"hole of {hole_mib} MiB: calls off the descriptor: {stray}")

    if failures:
        print(f"{len(failures)} budget check(s) failed")
        return 1
    print("system-call budget held")
    return 0


if __name__ == "__main__":
    sys.exit(main())
