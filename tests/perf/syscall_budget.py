#!/usr/bin/env python3
"""System-call budget: elfpare may make no call beyond what paring a file needs.

Per file, on its descriptor and in this order:
  open, fstat (the file's kind and size), pread of the head (the first 4096
  bytes, which in the usual layout hold the ELF header, the program header
  table and the notes); only what the head lacks is read where it lies,
  unless the head holds the whole file: 16 identification bytes at 0 and the
  rest of the ELF header at 16 when the head is shorter, the program header
  table when it does not lie within the head, and, for a shared object without PT_INTERP, the notes of its PT_NOTE
  segments outside the head (a library for Android's loader, which needs
  the section headers, is refused there without a write; the fixtures here
  keep their notes in the head); then pread of the
  trailing blocks (1024 bytes, then 2048, 4096, ... up to 262144, each ending
  where the last one began, until one holds a non-zero byte or the end of the
  file bytes of a read-only segment is reached, which stay; counted here from
  the file itself), and before each block after the first all-zero one an
  lseek(SEEK_DATA) asking whether the byte below is data (on a file without
  holes it is);
  then, when something changes: flock (so that another run over the file
  waits until this one has put back what its write took), fgetxattr (the
  file's capabilities, to put back after the write), one pwrite of header
  and table together when the table follows the header (else one of the
  header and one of the table), ftruncate; and close.
An already pared file costs the same without the flock, the fgetxattr and the
writes. Each file kind has its count: a written program 9 calls, an already
pared one 5, a file that is not ELF 4, a program whose table lies apart from
its header one write more (and one read more when the table lies past the
head), a library for Android's loader 4.
Nothing else happens during a file's turn: no heap set-up (brk, mmap,
getrandom), so the first file of a run costs what every other one does.

Beyond the files: the process start-up (before the first open, held to a
stated count) and exit_group. Every file runs three times in one invocation,
so a call added per file shows up three times and one added once shows up in
the totals.

A file whose tail is a hole (where the file system reports holes) is also
traced: the hole is found by a few lseek calls that grow with the logarithm
of its length, and is not read.

With --tree, elfpare-tree over a folder of three files of each kind: the
calls from a file's O_PATH open to the close of that descriptor (most
often a close_range that closes the descriptor opened through it as well),
which are what a file costs beside the walk (TREE_KINDS): a file that is not
ELF 5, a file too short to be a program 3 (it is not opened), a program
pared 10 (12 on an overlay, where it is read before it is opened for
writing, and for a file with neither execute bits nor a shared object's name
anywhere), one already pared 6, one left alone by a rule 8 (its line
included). The first file costs as much as the others. They are checked on the mount the work folder is on and, as root, on an overlay
or a tmpfs mounted for the purpose.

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
HEAD = 4096
FIRST_BLOCK, LAST_BLOCK = 1024, 256 * 1024
COPIES = 3
PT_LOAD, PT_INTERP, PT_NOTE, ET_DYN = 1, 3, 4, 3
ANDROID = "not pared: Android's loader needs the section headers"
ELFPARE = None  # set from the command line

PROGRAM = "#include <stdio.h>\nint main(int c, char **v) { printf(\"%d %s\\n\", c, v[0]); return 0; }\n"
LIBRARY = "int answer(int x) { return x * 42; }\n"
# The ident note the NDK's start files link into every library for
# Android's loader: owner "Android", type 1, the API level.
ANDROID_NOTE = ('\t.section .note.android.ident,"a",%note\n\t.balign 4\n\t.long 8\n\t.long 4\n\t.long 1\n'
                '\t.ascii "Android\\0"\n\t.long 24\n\t.section .note.GNU-stack,"",%progbits\n')


def compiled(sources, flags):
    """A maker for a file that cc builds from sources ({suffix: text})."""
    def make(path, cc, work):
        files = []
        for suffix, text in sources.items():
            files.append(os.path.join(work, "fixture" + suffix))
            with open(files[-1], "w") as f:
                f.write(text)
        subprocess.run([cc] + flags + files + ["-o", path], check=True)
    return make


def crafted(path, size, datalen, phoff=64, hole=False):
    """An ELF64 program of size bytes with its table at phoff: one writable
    PT_LOAD over all of it (a read-only one keeps its zeros), datalen bytes
    of 0xab around header and table, and zeros after them, written out or
    left a hole."""
    ehdr = b"\x7fELF\x02\x01\x01" + bytes(9) + struct.pack("<HHIQQQIHHHHHH", 2, 62, 1, 0x400000, phoff, 0, 0, 64,
                                                           56, 1, 64, 0, 0)
    phdr = struct.pack("<IIQQQQQQ", 1, 6, 0, 0x400000, 0x400000, size, size, 1)
    body = bytearray(b"\xab" * datalen)
    body[0:64], body[phoff:phoff + 56] = ehdr, phdr
    with open(path, "wb") as f:
        f.write(body)
        if hole:
            f.truncate(size)
        else:
            f.write(bytes(size - datalen))


def written(data):
    def make(path, cc, work):
        with open(path, "wb") as f:
            f.write(data)
    return make


# Each kind of file: how to make it, what elfpare says of it (None: pared,
# status 0, and then traced once more as an already pared file), and the
# calls from its open to its close, on the first run and on the pared file
# (None: as many as its tail blocks take).
KINDS = [
    # An ordinary program built the way developers build: optimised, with
    # debug information.
    ("program", compiled({".c": PROGRAM}, ["-O2", "-g"]), None, 9, 5),
    # A zero-filled initialised array placed last in the data segment: the
    # trailing zeros span several growing blocks.
    ("zero tail", compiled({".c": "char tail[9000] = {0};\nint main(int c, char **v) { return tail[c] + v[0][0]; }\n"},
                           ["-O2", "-g", "-fno-zero-initialized-in-bss"]), None, None, 5),
    # The same with 600 KiB of zeros: blocks of the largest size, more than once.
    ("long zero tail",
     compiled({".c": "char tail[600 << 10] = {0};\nint main(int c, char **v) { return tail[c] + v[0][0]; }\n"},
              ["-O2", "-g", "-fno-zero-initialized-in-bss"]), None, None, 5),
    # A shared object: another file type, same pipeline, and its notes are
    # looked at in the head (no PT_INTERP).
    ("shared object", compiled({".c": LIBRARY}, ["-O2", "-g", "-shared", "-fPIC"]), None, 9, 5),
    # Program header tables apart from the header: two writes, and one read
    # more where the table lies past the head.
    ("table apart, in the head", lambda path, cc, work: crafted(path, 9700, 9000, phoff=256), None, 10, 5),
    ("table past the head", lambda path, cc, work: crafted(path, 9700, 9000, phoff=8192), None, 11, 6),
    # Not ELF: the head tells.
    ("not ELF", written(b"".join(b"%d\n" % i for i in range(1000))), "missing ELF signature.", 4, None),
    # A head that holds the whole file, shorter than the identification:
    # nothing more to read.
    ("ten bytes", written(bytes(10)), "missing or incomplete ELF header.", 4, None),
    # A library for Android's loader: its note lies in the head, and it is
    # refused without a write.
    ("Android library", compiled({".c": LIBRARY, ".S": ANDROID_NOTE}, ["-O2", "-g", "-shared", "-fPIC"]), ANDROID,
     4, None),
]

def appended(path, cc, work):
    """A program with an archive appended past its sections, as
    self-extracting installers are made."""
    compiled({".c": PROGRAM}, ["-O2", "-g"])(path, cc, work)
    with open(path, "ab") as f:
        f.write(b"PK\x03\x04" + bytes(range(256)) * 8)


def pared_program(path, cc, work):
    compiled({".c": PROGRAM}, ["-O2", "-g"])(path, cc, work)
    subprocess.run([ELFPARE, path], check=True)


def unexecutable(path, cc, work):
    """A program without execute bits, as shared libraries are installed."""
    compiled({".c": PROGRAM}, ["-O2", "-g"])(path, cc, work)
    os.chmod(path, 0o644)


# elfpare-tree over a folder of three copies of one kind of file: how to
# make it, what the summary counts of them (pared, already pared, left as
# they are), and the calls from the O_PATH open of a file to the close of
# that descriptor (what a file costs beside the walk), on a mount that
# cannot copy a file up and on an overlay, where a file is opened for
# writing only once it is known to need it.
TREE_KINDS = [
    ("not ELF", written(b"".join(b"%d\n" % i for i in range(1000))), (0, 0, 0), 5, 5),
    # Too short to be a program: not opened.
    ("ten bytes", written(bytes(10)), (0, 0, 0), 3, 3),
    # The section header table lies close behind the segments: read with the
    # trimming's block.
    ("program pared", compiled({".c": PROGRAM}, ["-O2", "-g"]), (3, 0, 0), 10, 12),
    ("program already pared", pared_program, (0, 3, 0), 6, 6),
    # Left as it is by a rule: its line is one write to stderr.
    ("program left alone", appended, (0, 0, 3), 8, 8),
    # Read first, then opened for writing.
    ("program without execute bits pared", unexecutable, (3, 0, 0), 12, 12),
    # A shared object's name makes up for the missing execute bits.
    ("library pared", unexecutable, (3, 0, 0), 10, 12),
]


def kindnames(label):
    """The names of the copies of one kind in its folder."""
    return [f"lib{i}.so.1" if label.startswith("library") else f"f{i}" for i in range(COPIES)]
OVERLAY_MAGIC = "794c7630"
SUMMARY = re.compile(r"elfpare-tree: (\d+) files looked at, (\d+) ELF files pared, (\d+) already pared, "
                     r"(\d+) left as they are, (\d+) failed;")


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


def closes(call, fd):
    """Whether call closes descriptor fd: close, or close_range over it."""
    name, args, _ = call
    if name == "close":
        return args[0] == fd
    return name == "close_range" and int(args[0]) <= int(fd) <= int(args[1])


def trace(work, argv):
    log = os.path.join(work, "strace.log")
    r = subprocess.run(["strace", "-f", "-qq", "-o", log] + argv, capture_output=True, text=True)
    return r, parse(log)


def headers(data):
    """(ELF header size, e_phoff, table bytes, size the headers claim, the
    end of the file bytes of read-only loadable segments within it, the
    entries as (p_type, p_flags, p_offset, p_filesz, p_align), byte order) of
    an ELF file's bytes."""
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
        entries.append((f[0], f[1], f[2], f[5], f[7]) if data[4] == 2 else (f[0], f[6], f[1], f[4], f[7]))
    for ptype, _, offset, filesz, _ in entries:
        if ptype != 0:
            size = max(size, offset + filesz)
    floor = max([min(offset + filesz, size) for ptype, flags, offset, filesz, _ in entries
                 if ptype == PT_LOAD and not flags & 2 and filesz], default=0)
    return ehsize, phoff, phnum * phentsize, size, floor, entries, end


def androidnote(notes, end, align):
    """Whether these note bytes hold the ident note of Android's loader
    (owner "Android", type 1, a descriptor of at least 4 bytes)."""
    at = 0
    while len(notes) - at >= 12:
        namesz, descsz, ntype = struct.unpack_from(end + "III", notes, at)
        name, desc = -(-namesz // align) * align, -(-descsz // align) * align
        if name + desc > len(notes) - at - 12:
            return False
        if ntype == 1 and namesz == 8 and descsz >= 4 and notes[at + 12:at + 20] == b"Android\0":
            return True
        at += 12 + name + desc
    return False


def expected(path, writes):
    """The calls paring this file takes, computed from its bytes, assuming it
    has no holes: ([(name, key arguments)], number of tail blocks)."""
    data = open(path, "rb").read()
    head = data[:HEAD]
    calls = [("open", None), ("fstat", None), ("pread", (HEAD, 0))]
    if len(head) < 16:
        # The head holds the whole file: nothing more to read.
        return calls + [("close", None)], 0
    if head[:4] != b"\x7fELF":
        return calls + [("close", None)], 0
    ehsize, phoff, tablebytes, size, floor, entries, end = headers(data)
    assert len(head) >= ehsize
    if phoff + tablebytes > len(head):
        calls.append(("pread", (tablebytes, phoff)))
    etype, = struct.unpack_from(end + "H", data, 16)
    if etype == ET_DYN and not any(e[0] == PT_INTERP for e in entries):
        for ptype, _, offset, filesz, align in entries:
            if ptype != PT_NOTE or not filesz or offset + filesz > len(data):
                continue
            # Notes past the head are read in windows, note by note: no
            # fixture here has any.
            assert offset + filesz <= len(head), f"{path}: notes past the head"
            if androidnote(data[offset:offset + filesz], end, 8 if align >= 8 else 4):
                return calls + [("close", None)], 0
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
        calls += [("flock", ("LOCK_EX",)), ("fgetxattr", ('"security.capability"',))]
        if phoff == ehsize:
            calls.append(("pwrite", (ehsize + tablebytes, 0)))
        else:
            calls += [("pwrite", (ehsize, 0)), ("pwrite", (tablebytes, phoff))]
        calls.append(("ftruncate", None))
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


def tree_kinds(tree, work, check, root, originals, overlay):
    """elfpare-tree over a folder of three files of each kind of TREE_KINDS
    under root: the summary's counts, the files' bytes, and the calls of each
    file's turn from its O_PATH open to the close of that descriptor."""
    where = "an overlay" if overlay else "a mount that cannot copy up"
    for label, _, (pared, already, left), plain, on_overlay in TREE_KINDS:
        count = on_overlay if overlay else plain
        folder = os.path.join(root, label.replace(" ", "-"))
        original = originals[label][1]
        names = kindnames(label)
        r, calls = trace(work, [tree, folder])
        m = SUMMARY.search(r.stderr)
        summary = tuple(int(x) for x in m.groups()) if m else None
        check(r.returncode == 0 and summary == (COPIES, pared, already, left, 0),
              f"tree, {label}: status {r.returncode}, summary {summary}, want {(COPIES, pared, already, left, 0)}")
        check(r.stderr.count("left as it is") == left, f"tree, {label}: {r.stderr!r}")
        for n in names:
            got = open(os.path.join(folder, n), "rb").read()
            check((len(got) < len(original)) if pared else got == original,
                  f"tree, {label}: {n} {'not shortened' if pared else 'changed'}")
        spans = []
        for n in names:
            start = next((i for i, c in enumerate(calls) if c[0] == "open" and f'"{n}"' in c[1] and
                          any("O_PATH" in x for x in c[1])), None)
            end = None if start is None else next((j for j in range(start + 1, len(calls))
                                                   if closes(calls[j], calls[start][2])), None)
            check(end is not None, f"tree, {label}: no O_PATH open and close of {n}")
            if end is not None:
                spans.append((start, [c[0] for c in calls[start:end + 1]]))
        spans.sort()
        print(f"tree on {where}, {label}: calls per file {[len(s) for _, s in spans]} (in the order taken), "
              f"budget {count}")
        for k, (_, seq) in enumerate(spans):
            check(len(seq) == count, f"tree on {where}, {label}: file {k + 1} of the walk costs {len(seq)} calls, "
                  f"want {count}: {seq}")


def lay_out(root, originals):
    """Three copies of each kind (originals: label -> (path, bytes)) in a
    folder of its own under root."""
    for label, _, _, _, _ in TREE_KINDS:
        folder = os.path.join(root, label.replace(" ", "-"))
        os.makedirs(folder)
        for name in kindnames(label):
            shutil.copy(originals[label][0], os.path.join(folder, name))


def tree_budget(tree, cc, work, check):
    """The tree's calls per file kind on the mount the work folder is on
    and, as root, on the other kind of mount, made for the purpose: an
    overlay (or a tmpfs where the work folder is on an overlay, which cannot
    hold another's upper layer)."""
    kind = subprocess.run(["stat", "-f", "-c", "%t", work], capture_output=True, text=True).stdout.strip()
    here = kind == OVERLAY_MAGIC
    originals = {}
    for label, make, _, _, _ in TREE_KINDS:
        built = os.path.join(work, "kind-" + label.replace(" ", "-"))
        make(built, cc, work)
        originals[label] = built, open(built, "rb").read()
    root = os.path.join(work, "tree")
    lay_out(root, originals)
    tree_kinds(tree, work, check, root, originals, here)
    if os.geteuid() != 0:
        print(f"tree on {'a mount that cannot copy up' if here else 'an overlay'}: skipped: mounting one needs root")
        return
    mnt = os.path.join(work, "mnt")
    os.makedirs(mnt)
    if here:
        mount = ["mount", "-t", "tmpfs", "tmpfs", mnt]
    else:
        lower, upper, scratch = (os.path.join(work, d) for d in ("lower", "upper", "scratch"))
        for d in (lower, upper, scratch):
            os.makedirs(d)
        mount = ["mount", "-t", "overlay", "overlay", "-o", f"lowerdir={lower},upperdir={upper},workdir={scratch}",
                 mnt]
    if not here:
        lay_out(lower, originals)  # in the lower layer: every write copies a file up
    r = subprocess.run(mount, capture_output=True, text=True)
    if r.returncode != 0:
        print(f"tree on {'a tmpfs' if here else 'an overlay'}: skipped: {' '.join(mount[:4])}: {r.stderr.strip()}")
        return
    try:
        if here:
            lay_out(mnt, originals)
        tree_kinds(tree, work, check, mnt, originals, not here)
    finally:
        subprocess.run(["umount", mnt], check=True)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--elfpare", required=True)
    ap.add_argument("--cc", required=True)
    ap.add_argument("--tree", help="elfpare-tree, whose calls per file are checked too")
    a = ap.parse_args()
    global ELFPARE
    ELFPARE = a.elfpare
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

        for label, make, refusal, count, pared_count in KINDS:
            built = os.path.join(work, "built")
            make(built, a.cc, work)
            original = open(built, "rb").read()
            want, blocks = expected(built, writes=refusal is None)
            copies = [os.path.join(work, f"copy{i}") for i in range(COPIES)]
            for c in copies:
                shutil.copy(built, c)
            r, calls = trace(work, [a.elfpare] + copies)
            # A refused file's one line is a write to stderr during its turn.
            lines = 0 if refusal is None else 1
            if refusal is None:
                check(r.returncode == 0 and not r.stderr, f"{label}: elfpare exited {r.returncode}: {r.stderr.strip()}")
            else:
                said = "".join(f"{a.elfpare}: {c}: {refusal}\n" for c in copies)
                check(r.returncode == 1 and r.stderr == said,
                      f"{label}: status {r.returncode}, printed {r.stderr!r}; want 1 and {said!r}")
            print(f"{label}: {blocks} tail block(s), {len(want)} calls per file expected; "
                  f"{len(calls)} calls in all for {len(copies)} files")
            if count is not None:
                check(len(want) == count, f"{label}: {len(want)} calls per file, the kind's count is {count}: "
                      f"{[w[0] for w in want]}")

            spans = turns(calls, copies)
            for c, (got, first, last) in zip(copies, spans):
                check(got == want, f"{label}: calls on {os.path.basename(c)}'s descriptor\n  got  {got}\n  want {want}")
                if refusal is None:
                    check(os.path.getsize(c) < len(original), f"{label}: {c} was not shortened")
                else:
                    check(open(c, "rb").read() == original, f"{label}: {c} changed")
            if any(s[1] is None or s[2] is None for s in spans):
                continue
            before = calls[:spans[0][1]]
            check(len(before) <= STARTUP_BUDGET, f"{label}: {len(before)} calls before the first open, budget "
                  f"{STARTUP_BUDGET}: {[c[0] for c in before]}")
            # Calls during a file's turn that are not on its descriptor: none
            # but its lines, the first file included (no heap set-up).
            for k, (_, first, last) in enumerate(spans):
                off = [c for c in calls[first + 1:last + 1] if not (c[1] and c[1][0] == calls[first][2])]
                stray = [c[0] for c in off if not (c[0] == "write" and c[1][0] == "2")]
                check(not stray and len(off) == lines,
                      f"{label}: file {k + 1} made calls off its descriptor: {[c[0] for c in off]}, want "
                      f"{lines} write(s) to stderr")
            heap = [c[0] for c in calls[spans[0][1]:] if c[0] in HEAP]
            check(not heap, f"{label}: heap calls after the first open: {heap}")
            between = [c[0] for s, t in zip(spans, spans[1:]) for c in calls[s[2] + 1:t[1]]]
            check(not between, f"{label}: calls between files: {between}")
            after = [c[0] for c in calls[spans[-1][2] + 1:]]
            check(after == ["exit_group"], f"{label}: calls after the last file: {after}")
            total = STARTUP_BUDGET + len(copies) * (len(want) + lines) + 1
            check(len(calls) <= total, f"{label}: {len(calls)} calls in all, budget {total}")
            if refusal is not None:
                continue

            # Again on the pared copies: the same reads, no write.
            pared = [open(c, "rb").read() for c in copies]
            again, _ = expected(copies[0], writes=False)
            r, calls = trace(work, [a.elfpare] + copies)
            check(r.returncode == 0, f"{label}, pared: elfpare exited {r.returncode}: {r.stderr.strip()}")
            for c, before_bytes, (got, _, _) in zip(copies, pared, turns(calls, copies)):
                check(got == again, f"{label}, pared: calls on {os.path.basename(c)}'s descriptor\n  got  {got}\n"
                      f"  want {again}")
                check(open(c, "rb").read() == before_bytes, f"{label}, pared: {c} changed")
            if pared_count is not None:
                check(len(again) == pared_count, f"{label}, pared: {len(again)} calls per file, the kind's count "
                      f"is {pared_count}: {[w[0] for w in again]}")
            print(f"{label}, already pared: {len(again)} calls per file expected")

        # A tail that is one hole: a few lseek calls, growing with the
        # logarithm of the hole's length, and no reading of it.
        for hole_mib in (64, 1024):
            path = os.path.join(work, f"sparse{hole_mib}")
            crafted(path, hole_mib << 20, 5000, hole=True)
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
            # Past open, fstat and the head (which holds header and table).
            check(got[:3] == [("open", None), ("fstat", None), ("pread", (HEAD, 0))],
                  f"hole of {hole_mib} MiB: the turn begins {got[:3]}")
            readbytes = sum(k[0] for n, k in got[3:] if n == "pread")
            # One lseek per doubling of the step from 256 KiB to the hole's
            # length, and a few to find where the data ends.
            doublings = max(1, ((hole_mib << 20) // LAST_BLOCK).bit_length())
            print(f"hole of {hole_mib} MiB: {len(got)} calls, {seeks} lseek, {readbytes} bytes of tail read")
            check(seeks <= doublings + 6, f"hole of {hole_mib} MiB: {seeks} lseek calls, budget {doublings + 6}")
            check(readbytes <= 4 * LAST_BLOCK, f"hole of {hole_mib} MiB: {readbytes} bytes of the tail read")
            stray = [c[0] for c in calls[first + 1:last + 1] if not (c[1] and c[1][0] == calls[first][2])]
            check(not stray, f"hole of {hole_mib} MiB: calls off the descriptor: {stray}")

        if a.tree:
            tree_budget(a.tree, a.cc, work, check)

    if failures:
        print(f"{len(failures)} budget check(s) failed")
        return 1
    print("system-call budget held")
    return 0


if __name__ == "__main__":
    sys.exit(main())
