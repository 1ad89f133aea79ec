#!/usr/bin/env python3
"""Libraries for Android's loader keep their section headers.

Libraries and executables built here with Debian's cross compilers for
AArch64 (newer NDK note, 132-byte descriptor), ARM and big-endian MIPS
(older 4-byte form), each carrying the "Android" ident note the way the
NDK's start files add it (note.S), in a PT_NOTE segment:

- a library with the note: elfpare refuses it (status 1, one line, the file
  untouched), also beside files it pares in the same run, and wherever the
  note lies in the segment (first, behind the build ID, past the first
  4 KiB of the file); elfpare-tree
  leaves it as it is (its line, its -v line, counted, status 0);
- an executable with PT_INTERP /system/bin/linker64 or linker: pared;
- the same library without the note: pared;
- files that look like the mark but are not (the note outside every
  PT_NOTE segment, owner type other than 1, a descriptor too short for the
  API level, a note that runs past its segment, a PT_NOTE entry that runs
  past the end of the file, a header that fails its checks before the notes
  are looked at): each gets what its twin gets, the same file
  with the note's owner renamed "Bndroid" (same status, same messages, the
  same bytes but for that one), from elfpare and from elfpare-tree.

Usage: android_test.py ELFPARE_TREE ELFPARE WORKDIR [--reference OLD]
With --reference, every file that is not the mark must also get from
ELFPARE exactly what it gets from OLD (an elfpare built before the rule).
A processor whose cross compiler is missing says "skipped: reason"; with
none at all the run exits 77.
"""
import argparse
import os
import re
import shutil
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
from checks import check, failures, skipped  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SKIP = 77
REFUSED = "not pared: Android's loader needs the section headers"
LEFT = "left as it is: a library for Android's loader, which needs its section headers"
SUMMARY = re.compile(r"elfpare-tree: (\d+) files looked at, (\d+) ELF files pared, (\d+) already pared, "
                     r"(\d+) left as they are, (\d+) failed;")
PT_INTERP, PT_NOTE = 3, 4

# Processor, compiler, the executables' loader, extra assembler definitions.
TARGETS = [
    ("aarch64", "aarch64-linux-gnu-gcc", "/system/bin/linker64", ["-DNDK_STRINGS"]),
    ("arm", "arm-linux-gnueabihf-gcc", "/system/bin/linker", []),
    ("mips", "mips-linux-gnu-gcc", "/system/bin/linker", []),
]
COMMON = ["-O2", "-nostdlib", "-fno-asynchronous-unwind-tables"]


def run(cmd, **kw):
    kw.setdefault("timeout", 300)
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


class Elf:
    """The program header table of a file, and its notes."""

    def __init__(self, path):
        self.path = path
        self.data = bytearray(open(path, "rb").read())
        d = self.data
        self.wide = d[4] == 2
        self.e = "<" if d[5] == 1 else ">"
        if self.wide:
            self.phoff, self.shoff = struct.unpack_from(self.e + "QQ", d, 0x20)
            self.phentsize, self.phnum, _, self.shnum = struct.unpack_from(self.e + "HHHH", d, 0x36)
        else:
            self.phoff, self.shoff = struct.unpack_from(self.e + "II", d, 0x1c)
            self.phentsize, self.phnum, _, self.shnum = struct.unpack_from(self.e + "HHHH", d, 0x2a)

    def phdr(self, i):
        """(type, offset, filesz, where the entry's filesz field is)."""
        at = self.phoff + i * self.phentsize
        if self.wide:
            ptype, _, off = struct.unpack_from(self.e + "IIQ", self.data, at)
            return ptype, off, struct.unpack_from(self.e + "Q", self.data, at + 32)[0], at + 32
        ptype, off = struct.unpack_from(self.e + "II", self.data, at)
        return ptype, off, struct.unpack_from(self.e + "I", self.data, at + 16)[0], at + 16

    def types(self):
        return [self.phdr(i)[0] for i in range(self.phnum)]

    def android(self):
        """The Android note: (PT_NOTE index, offset of its header), or None."""
        for i in range(self.phnum):
            ptype, off, size, _ = self.phdr(i)
            at = off
            while ptype == PT_NOTE and at + 12 <= off + size:
                namesz, descsz, ntype = struct.unpack_from(self.e + "III", self.data, at)
                if self.data[at + 12:at + 12 + namesz] == b"Android\0":
                    return i, at
                at += 12 + (namesz + 3) // 4 * 4 + (descsz + 3) // 4 * 4
        return None

    def put(self, offset, fmt, value):
        struct.pack_into(self.e + fmt, self.data, offset, value)

    def save(self, path):
        with open(path, "wb") as f:
            f.write(self.data)


def build(target, folder):
    """The files of one processor: {name: kind}, kind being "mark",
    "pared" or "not-mark"."""
    proc, cc, linker, defs = target
    src = lambda name: os.path.join(HERE, name)  # noqa: E731
    out = lambda name: os.path.join(folder, f"{proc}-{name}")  # noqa: E731
    lib = [cc] + COMMON + ["-fPIC", "-shared"]
    steps = {
        "lib.so": lib + defs + ["-o", out("lib.so"), src("lib.c"), src("note.S")],
        # The note alone in its segment, first thing after the table.
        "lib-alone.so": lib + defs + ["-Wl,--build-id=none", "-o", out("lib-alone.so"), src("lib.c"),
                                      src("note.S")],
        "exe": [cc] + COMMON + defs + ["-fPIE", "-pie", f"-Wl,--dynamic-linker={linker}", "-o", out("exe"),
                                       src("start.c"), src("note.S")],
        "plain.so": lib + ["-o", out("plain.so"), src("lib.c")],
        "unallocated.so": lib + defs + ["-DUNALLOCATED", "-o", out("unallocated.so"), src("lib.c"),
                                        src("note.S")],
    }
    for name, cmd in steps.items():
        r = run(cmd)
        if r.returncode != 0:
            raise RuntimeError(f"{' '.join(cmd)}: {r.stderr.strip()}")
    # The note moved behind another owner's to start 64 bytes past the first
    # 4 KiB of the file, out of the block a turn reads first.
    padding = (4096 + 64 - Elf(out("lib.so")).android()[1] - 20 + 3) // 4 * 4
    cmd = lib + defs + [f"-DPADDING={padding}", "-o", out("lib-far.so"), src("lib.c"), src("note.S")]
    r = run(cmd)
    if r.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)}: {r.stderr.strip()}")
    # Behind an 8 KiB note of another owner: past the first window of notes
    # read from a segment, so the chain of notes is followed further.
    cmd = lib + defs + ["-DPADDING=8192", "-o", out("lib-deep.so"), src("lib.c"), src("note.S")]
    r = run(cmd)
    if r.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd)}: {r.stderr.strip()}")
    if not Elf(out("lib-deep.so")).android() or Elf(out("lib-deep.so")).android()[1] < 8192:
        raise RuntimeError(f"{out('lib-deep.so')}: the note is not 8 KiB into the file")
    kinds = {"lib.so": "mark", "lib-alone.so": "mark", "lib-far.so": "mark", "lib-deep.so": "mark", "exe": "pared",
             "plain.so": "pared", "unallocated.so": "not-mark"}

    # The shape the tests rely on: the note in a PT_NOTE segment of the
    # library and the executable, in none of the unallocated one.
    for name in ("lib.so", "lib-alone.so", "lib-far.so", "exe"):
        elf = Elf(out(name))
        if not elf.android() or (name == "lib-far.so") != (elf.android()[1] >= 4096) or (PT_INTERP in elf.types()) != (name == "exe") or elf.shnum == 0:
            raise RuntimeError(f"{out(name)}: not the shape expected (note, PT_INTERP, section headers)")
    if Elf(out("unallocated.so")).android() or Elf(out("plain.so")).android():
        raise RuntimeError(f"{proc}: a note named Android in a PT_NOTE segment where none should be")
    if b"Android\0" not in open(out("unallocated.so"), "rb").read():
        raise RuntimeError(f"{out('unallocated.so')}: the note is missing")

    # Near misses, patched from the library with the note.
    base = Elf(out("lib.so"))
    index, at = base.android()
    _, poff, psize, pfield = base.phdr(index)
    descsz = struct.unpack_from(base.e + "I", base.data, at + 4)[0]
    end = at + 12 + 8 + descsz
    patches = {
        "type3.so": [(at + 8, "I", 3)],
        "desc0.so": [(at + 4, "I", 0)],
        # The descriptor runs 4 bytes past the segment.
        "desc-long.so": [(at + 4, "I", poff + psize - (at + 20) + 4)],
        # The segment ends inside the descriptor, then inside the name.
        "cut-desc.so": [(pfield, "Q" if base.wide else "I", end - 2 - poff)],
        "cut-name.so": [(pfield, "Q" if base.wide else "I", at + 12 + 5 - poff)],
        # The segment reaches 16 bytes past the end of the file.
        "past-end.so": [(pfield, "Q" if base.wide else "I", len(base.data) - poff + 16)],
        # A program header size of the other class: the header check
        # comes first.
        "phentsize.so": [(0x36 if base.wide else 0x2a, "H", 32 if base.wide else 56)],
    }
    for name, edits in patches.items():
        elf = Elf(out("lib.so"))
        for offset, fmt, value in edits:
            elf.put(offset, fmt, value)
        elf.save(out(name))
        kinds[name] = "not-mark"
    return {f"{proc}-{n}": k for n, k in kinds.items()}


def twin(path, dest):
    """The file with its note's owner named "Bndroid" (every copy of the
    name, in or out of a segment); the offsets changed."""
    data = bytearray(open(path, "rb").read())
    spots = [m.start() for m in re.finditer(re.escape(b"Android\0"), data)]
    for at in spots:
        data[at] = ord("B")
    with open(dest, "wb") as f:
        f.write(data)
    return spots


def look(path):
    if not os.path.exists(path):
        return None
    return open(path, "rb").read()


def same_but(a, b, spots):
    """a and b are the same bytes, but for the owner's first letter at spots."""
    if a is None or b is None or len(a) != len(b):
        return False
    a, b = bytearray(a), bytearray(b)
    for at in spots:
        if at < len(a):
            a[at] = b[at] = 0
    return a == b


def elfpare(program, args, cwd):
    # argv[0] is the name in its messages: the same for every build.
    r = subprocess.run(["elfpare"] + args, executable=program, cwd=cwd, capture_output=True, text=True,
                       timeout=300)
    return r.returncode, r.stderr, r.stdout


def fresh(src, dst, names):
    if os.path.exists(dst):
        shutil.rmtree(dst)
    os.makedirs(dst)
    for n in names:
        shutil.copy2(os.path.join(src, n), os.path.join(dst, n))


def sections(path):
    elf = Elf(path)
    return elf.shoff, elf.shnum


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("tree")
    ap.add_argument("elfpare")
    ap.add_argument("work")
    ap.add_argument("--reference", help="an elfpare built before the rule")
    a = ap.parse_args()
    os.environ["LC_ALL"] = "C"
    tree, program = os.path.abspath(a.tree), os.path.abspath(a.elfpare)
    work = os.path.abspath(a.work)
    if os.path.exists(work):
        shutil.rmtree(work)
    made = os.path.join(work, "made")
    twins = os.path.join(work, "twins")
    os.makedirs(made)
    os.makedirs(twins)

    kinds = {}
    for target in TARGETS:
        if not shutil.which(target[1]):
            skipped(target[0], f"{target[1]} not installed")
            continue
        try:
            kinds.update(build(target, made))
        except RuntimeError as e:
            check(False, f"{target[0]}: the fixtures could not be built: {e}")
    if not kinds:
        if failures:
            return 1
        print("skipped: no cross compiler for AArch64, ARM or MIPS is installed")
        return SKIP
    if not any(n.startswith(("aarch64-", "arm-")) for n in kinds):
        skipped("AArch64 and ARM", "neither cross compiler is installed")
    spots = {n: twin(os.path.join(made, n), os.path.join(twins, n)) for n in kinds}
    names = sorted(kinds)
    marked = [n for n in names if kinds[n] == "mark"]
    print(f"{len(names)} files: {', '.join(names)}")

    # --- elfpare, one file per run ------------------------------------------
    alone = {}
    for side, src in (("file", made), ("twin", twins)):
        here = os.path.join(work, "alone-" + side)
        fresh(src, here, names)
        for n in names:
            before = os.stat(os.path.join(here, n))
            status, err, out = elfpare(program, [n], here)
            after = os.stat(os.path.join(here, n))
            alone[side, n] = (status, err, out, look(os.path.join(here, n)),
                              (before.st_ino, before.st_mtime_ns) == (after.st_ino, after.st_mtime_ns))

    for n in names:
        status, err, out, data, kept = alone["file", n]
        original = look(os.path.join(made, n))
        tstatus, terr, tout, tdata, _ = alone["twin", n]
        if kinds[n] == "mark":
            check(status == 1 and err == f"elfpare: {n}: {REFUSED}\n" and out == "",
                  f"{n}: elfpare refuses it with one line and status 1; got {status}, {err!r}")
            check(data == original and kept, f"{n}: left byte for byte, not written")
            # Its twin, without the mark, is pared: the note decided.
            check(tstatus == 0 and len(tdata) < len(original), f"{n}: its twin is pared ({tstatus}, {terr!r})")
        elif kinds[n] == "pared":
            shoff, shnum = sections(os.path.join(work, "alone-file", n))
            check(status == 0 and err == "" and len(data) < len(original) and (shoff, shnum) == (0, 0),
                  f"{n}: pared to fewer bytes and no section headers; got {status}, {err!r}, "
                  f"{len(original)} -> {len(data)} bytes, e_shoff {shoff:#x}, e_shnum {shnum}")
        if kinds[n] != "mark":
            check((status, err, out) == (tstatus, terr, tout) and same_but(data, tdata, spots[n]),
                  f"{n}: gets what its twin gets: {status} {err!r} against {tstatus} {terr!r}, "
                  f"{len(data or b'')} against {len(tdata or b'')} bytes")

    # The executables still name their loader and keep their notes.
    for n in names:
        if n.endswith("-exe"):
            r = run(["readelf", "-lnW", os.path.join(work, "alone-file", n)])
            loader = "linker64" if n.startswith("aarch64") else "linker"
            check(r.returncode == 0 and f"[Requesting program interpreter: /system/bin/{loader}]" in r.stdout
                  and re.search(r"Android\s+0x0000", r.stdout) is not None,
                  f"{n}: pared, it still names /system/bin/{loader} and carries the Android note")

    # --- elfpare, every file in one run ----------------------------------------
    here = os.path.join(work, "batch")
    fresh(made, here, names)
    status, err, out = elfpare(program, names, here)
    expected = "".join(f"elfpare: {n}: {REFUSED}\n" if kinds[n] == "mark" else alone["file", n][1]
                       for n in names)
    check(status == 1 and err == expected and out == "",
          f"one run over every file: status 1 and each file's own line; got {status}:\n{err}")
    for n in names:
        check(look(os.path.join(here, n)) == alone["file", n][3], f"{n}: the same bytes in one run as alone")

    # --- the earlier elfpare, where given ----------------------------------------
    if a.reference:
        here = os.path.join(work, "reference")
        fresh(made, here, names)
        for n in names:
            if kinds[n] == "mark":
                continue
            got = elfpare(os.path.abspath(a.reference), [n], here)
            mine = alone["file", n]
            check(got == mine[:3] and look(os.path.join(here, n)) == mine[3],
                  f"{n}: as the earlier elfpare: {got[0]} {got[1]!r} against {mine[0]} {mine[1]!r}")

    # --- elfpare-tree -------------------------------------------------------------
    # The files it pares or leaves (the files that fail go to the next part).
    good = [n for n in names if kinds[n] != "not-mark" or alone["file", n][0] == 0]
    for verbose in (False, True):
        root = os.path.join(work, "tree-v" if verbose else "tree")
        fresh(made, root, good)
        r = run([tree] + (["-v"] if verbose else []) + [root])
        lines = [line for line in r.stderr.splitlines() if not SUMMARY.match(line)]
        want = sorted(f"elfpare-tree: {os.path.join(root, n)}: {LEFT}" for n in good if kinds[n] == "mark")
        check(r.returncode == 0 and sorted(lines) == want,
              f"elfpare-tree{' -v' if verbose else ''}: status 0 and one line for each library with the note; "
              f"got {r.returncode}:\n{r.stderr}")
        m = SUMMARY.search(r.stderr)
        check(m is not None and m.groups() == (str(len(good)), str(len(good) - len(marked)), "0",
                                               str(len(marked)), "0"),
              f"elfpare-tree: the summary counts {len(marked)} left as they are, {len(good) - len(marked)} pared: "
              f"{r.stderr.strip().splitlines()[-1:]}")
        for n in good:
            data = look(os.path.join(root, n))
            if kinds[n] == "mark":
                check(data == look(os.path.join(made, n)), f"elfpare-tree: {n} left byte for byte")
            else:
                check(data == alone["file", n][3], f"elfpare-tree: {n} pared as elfpare pares it")
        if verbose:
            for n in good:
                size = os.path.getsize(os.path.join(made, n))
                path = os.path.join(root, n)
                line = f"{path}\t{size}\t{size}\t{LEFT}" if kinds[n] == "mark" else None
                got = [x for x in r.stdout.splitlines() if x.split("\t")[0] == path]
                if line:
                    check(got == [line], f"elfpare-tree -v: {n}: {line!r}; got {got}")
                else:
                    check(len(got) == 1 and LEFT not in got[0], f"elfpare-tree -v: {n}: a line of a pared file; got {got}")

    # Each near miss as its twin, one tree each (a failed file fails the tree).
    for n in names:
        if kinds[n] != "not-mark":
            continue
        got = {}
        for side, src in (("file", made), ("twin", twins)):
            root = os.path.join(work, "tree-" + side)
            fresh(src, root, [n])
            r = run([tree, "-v", "tree-" + side], cwd=work)
            got[side] = (r.returncode, r.stderr.replace("tree-" + side, "ROOT"),
                         r.stdout.replace("tree-" + side, "ROOT"), look(os.path.join(root, n)))
        f, t = got["file"], got["twin"]
        check(f[:3] == t[:3] and same_but(f[3], t[3], spots[n]) and LEFT not in f[1],
              f"elfpare-tree: {n} as its twin: {f[0]} {f[1]!r} against {t[0]} {t[1]!r}")

    if failures:
        print(f"FAILED: {len(failures)} checks")
        return 1
    print("ok")
    return 0


if __name__ == "__main__":
    sys.exit(main())
