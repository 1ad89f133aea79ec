#!/usr/bin/env python3
"""Regenerates the fuzz seed corpus in corpus/: a few small real programs and
objects linked for several processors (both classes, both byte orders), and
crafted files that reach the corners of the header rewrite (found-* files are
inputs that fuzzing turned up, kept as they are). The files are kept
in the repository; run this only to rebuild them (needs gcc with 32-bit libc,
clang and lld)."""
import os
import struct
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus")

PROGRAM = r"""
int counter = 3;
char table[1500] = {1};          /* initialised data that ends in zeros */
static const char text[] = "seed";
int step(int x) { return x * counter + text[x & 3] + table[x & 1023]; }
"""

# Real files, each linked for one processor.
REAL = [
    # name, compiler command (source appended)
    ("x86_64-static", ["gcc", "-Os", "-nostdlib", "-static", "-Wl,-z,noseparate-code", "-Wl,-e,step"]),
    ("x86_64-shared.so", ["gcc", "-Os", "-nostdlib", "-shared", "-fPIC", "-Wl,-z,noseparate-code"]),
    ("i386-static", ["gcc", "-m32", "-Os", "-nostdlib", "-static", "-Wl,-z,noseparate-code", "-Wl,-e,step"]),
    ("x86_64-hello-pie", ["gcc", "-Os", "-Wl,-z,noseparate-code", "-x", "c", "-", "-x", "none"]),
    ("ppc64-be-static", ["clang", "--target=powerpc64-linux-gnu", "-O1", "-nostdlib", "-static",
                         "-fuse-ld=lld", "-Wl,-e,step"]),
    ("mips-be-static", ["clang", "--target=mips-linux-gnu", "-O1", "-nostdlib", "-static",
                        "-fuse-ld=lld", "-Wl,-e,step"]),
    ("aarch64-shared.so", ["clang", "--target=aarch64-linux-gnu", "-O1", "-nostdlib", "-shared",
                           "-fPIC", "-fuse-ld=lld"]),
    ("armhf-static", ["clang", "--target=armv7a-linux-gnueabihf", "-O1", "-nostdlib", "-static",
                      "-fuse-ld=lld", "-Wl,-e,step"]),
]

HELLO_MAIN = '#include <stdio.h>\nint step(int);\nint main(void){printf("%d\\n", step(2));return 0;}\n'


def build_real(tmp):
    src = os.path.join(tmp, "seed.c")
    with open(src, "w") as f:
        f.write(PROGRAM)
    for name, cmd in REAL:
        out = os.path.join(OUT, "real-" + name)
        if "-" in cmd:  # a main read from stdin goes with the seed source
            subprocess.run(cmd + [src, "-o", out], input=HELLO_MAIN.encode(), check=True)
        else:
            subprocess.run(cmd + [src, "-o", out], check=True)
    obj = os.path.join(OUT, "real-x86_64.o")
    subprocess.run(["gcc", "-c", "-Os", src, "-o", obj], check=True)


class Elf:
    """A crafted file: the header and table are laid out by hand so that each
    seed reaches one corner of the rewrite."""

    def __init__(self, cls, order):
        self.cls, self.order = cls, order
        self.e = "<" if order == 1 else ">"
        self.ehsize = 52 if cls == 1 else 64
        self.phentsize = 32 if cls == 1 else 56

    def ehdr(self, etype=2, phoff=None, phnum=0, shoff=0, shnum=0, shstrndx=0, shentsize=None):
        ident = b"\x7fELF" + bytes([self.cls, self.order, 1, 0]) + bytes(8)
        if shentsize is None:
            shentsize = 40 if self.cls == 1 else 64
        if self.cls == 1:
            rest = struct.pack(self.e + "HHIIIIIHHHHHH", etype, 3, 1, 0x8048000, phoff, shoff, 0,
                               52, 32, phnum, shentsize, shnum, shstrndx)
        else:
            rest = struct.pack(self.e + "HHIQQQIHHHHHH", etype, 62, 1, 0x400000, phoff, shoff, 0,
                               64, 56, phnum, shentsize, shnum, shstrndx)
        return ident + rest

    def phdr(self, ptype, offset, vaddr, filesz, memsz, align=0x1000, flags=5):
        if self.cls == 1:
            return struct.pack(self.e + "IIIIIIII", ptype, offset, vaddr, vaddr, filesz, memsz, flags, align)
        return struct.pack(self.e + "IIQQQQQQ", ptype, flags, offset, vaddr, vaddr, filesz, memsz, align)


def place(buf, offset, data):
    if len(buf) < offset + len(data):
        buf.extend(bytes(offset + len(data) - len(buf)))
    buf[offset:offset + len(data)] = data


def crafted():
    seeds = {}
    for cls in (1, 2):
        for order in (1, 2):
            tag = ("le" if order == 1 else "be") + ("32" if cls == 1 else "64")
            f = Elf(cls, order)
            ph = f.ehsize
            # A segment over header, table and code that ends in zeros, a
            # note inside it, a PT_NULL entry far beyond, a section header
            # table behind everything.
            buf = bytearray()
            content_end = 0x300
            phs = [f.phdr(1, 0, 0x10000, content_end + 0x180, content_end + 0x400),
                   f.phdr(4, 0x200, 0x10200, 0x20, 0x20, align=4),
                   f.phdr(0, 0x9000, 0, 0x10, 0x10)]
            place(buf, ph, b"".join(phs))
            place(buf, 0x200, b"NOTE" * 8)
            place(buf, content_end - 4, b"\xde\xad\xbe\xef")
            shoff = content_end + 0x200
            place(buf, shoff, bytes(range(1, 81)))
            place(buf, 0, f.ehdr(phoff=ph, phnum=len(phs), shoff=shoff, shnum=2, shstrndx=1))
            seeds["crafted-%s-basic" % tag] = bytes(buf)

            # A loadable segment whose content is all zeros at an aligned
            # offset behind the last non-zero byte: its offset must stay
            # congruent with its address.
            buf = bytearray()
            phs = [f.phdr(1, 0, 0x20000, 0x180, 0x180),
                   f.phdr(1, 0x1000, 0x21000, 0x100, 0x2000, flags=6)]
            place(buf, ph, b"".join(phs))
            place(buf, 0x170, b"code")
            place(buf, 0x1000, bytes(0x100))
            place(buf, 0, f.ehdr(etype=3, phoff=ph, phnum=len(phs)))
            seeds["crafted-%s-zeroload" % tag] = bytes(buf)

            # The table behind the segments: the new size ends inside it and
            # the file keeps the whole table.
            buf = bytearray()
            place(buf, f.ehsize, b"\x01" * 16)
            phoff = 0x100
            phs = [f.phdr(1, 0, 0x30000, 0x80, 0x80), f.phdr(6, phoff, 0x30100, 2 * f.phentsize, 2 * f.phentsize, align=8)]
            place(buf, phoff, b"".join(phs))
            place(buf, 0, f.ehdr(phoff=phoff, phnum=len(phs), shoff=0x40, shnum=1, shstrndx=0))
            seeds["crafted-%s-tablelast" % tag] = bytes(buf)

    f = Elf(1, 1)
    # Table overlapping the header: it is written after the header and wins.
    buf = bytearray(f.ehdr(phoff=20, phnum=2, shoff=0x400, shnum=3, shstrndx=2))
    place(buf, 20, f.phdr(1, 0, 0x8048000, 0x100, 0x100) + f.phdr(1, 0x100, 0x8049100, 0x80, 0x80))
    place(buf, 0x17f, b"\x7f")
    place(buf, 0x400, bytes(range(1, 121)))
    seeds["crafted-le32-overlap"] = bytes(buf)
    # Section header table between segments: its fields stay.
    f = Elf(2, 2)
    buf = bytearray()
    place(buf, 64, f.phdr(1, 0, 0x400000, 0x200, 0x200) + f.phdr(1, 0x400, 0x600400, 0x100, 0x100))
    place(buf, 0x200, bytes(range(1, 129)))
    place(buf, 0x4ff, b"\x01")
    place(buf, 0, f.ehdr(phoff=64, phnum=2, shoff=0x200, shnum=2, shstrndx=1))
    seeds["crafted-be64-shmiddle"] = bytes(buf)
    # Files that must be refused and left alone.
    seeds["bad-class3"] = b"\x7fELF\x03\x01\x01" + bytes(57)
    seeds["bad-not-elf"] = b"#!/bin/sh\necho not an ELF file\n"
    seeds["bad-le64-shorttable"] = Elf(2, 1).ehdr(phoff=64, phnum=4) + bytes(100)
    seeds["bad-be32-blank"] = bytes(Elf(1, 2).ehdr(phoff=52, phnum=1)) + Elf(1, 2).phdr(1, 0x100, 0, 0x100, 0x100) \
        + bytes(0x200)
    for name, data in seeds.items():
        with open(os.path.join(OUT, name), "wb") as out:
            out.write(data)


def main():
    os.makedirs(OUT, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        build_real(tmp)
    crafted()
    total = sum(os.path.getsize(os.path.join(OUT, n)) for n in os.listdir(OUT))
    print("corpus: %d files, %d bytes" % (len(os.listdir(OUT)), total))
    if total > 200 * 1024:
        sys.exit("corpus too large")


if __name__ == "__main__":
    main()
