"""Builds or dumps small crafted ELF files for the tests.

mkelf.py make OUT --class 32|64 --endian le|be [--type N] [--phoff N] [--shoff N]
                  [--size N] [--fill OFF:LEN:BYTE]... [--ph TYPE:OFFSET:FILESZ[:VADDR[:ALIGN[:FLAGS]]]]...
                  [--sh TYPE:OFFSET:SIZE]... [--shnum N] [--shentsize N]
    Header and program header table as given (the table at --phoff, default
    right behind the header); every other byte up to --size is 0xab unless a
    --fill says otherwise. The section header fields hold 3 entries of the
    standard size with string table index 2, so clearing them shows. TYPE may
    be a number or LOAD, NULL, DYNAMIC, NOTE, PHDR. p_memsz is p_filesz + 0x1000 (wrapped to the class's width).
    VADDR defaults to 0x10000 + OFFSET, ALIGN to 1, and an empty field takes
    the default. FLAGS are the letters of p_flags, any of r, w and x, or -
    for none; the default is rx, a read-only segment whose trailing zeros
    stay, so a case about trimming them asks for w.
    With --sh, a section header table of those entries (TYPE a number or
    NULL, PROGBITS, NOBITS, SYMTAB, STRTAB) is written at --shoff before the
    fills, e_shnum is their count unless --shnum says otherwise, and
    --shentsize overrides the standard entry size in the header.

mkelf.py dump FILE
    Prints the file's length, the section header fields and every program
    header, decoded in the file's byte order.

mkelf.py loads FILE
    Prints, for every PT_LOAD entry, whether p_offset and p_vaddr agree
    modulo p_align (as every loader requires), and its file size.
"""
import argparse
import struct
import sys

TYPES = {"NULL": 0, "LOAD": 1, "DYNAMIC": 2, "INTERP": 3, "NOTE": 4, "PHDR": 6}
SHTYPES = {"NULL": 0, "PROGBITS": 1, "SYMTAB": 2, "STRTAB": 3, "NOBITS": 8}


def layout(cls):
    # ehdr tail after e_ident, phdr, sizes
    if cls == 32:
        return "HHIIIIIHHHHHH", "IIIIIIII", 52, 32, 40
    return "HHIQQQIHHHHHH", "IIQQQQQQ", 64, 56, 64


def num(s):
    return int(s, 0)


def kind(name, names):
    """A type given by name (LOAD, SYMTAB, ...) or as a number."""
    return names[name.upper()] if name.upper() in names else num(name)


def pflags(letters):
    """p_flags from letters: x is PF_X (1), w PF_W (2), r PF_R (4); - is none."""
    if letters == "-":
        return 0
    if not letters or set(letters) - set("rwx"):
        sys.exit(f"flags must be letters of rwx or -, not {letters!r}")
    return sum({"x": 1, "w": 2, "r": 4}[c] for c in set(letters))


def make(a):
    ehfmt, phfmt, ehsize, phsize, shentsize = layout(a.cls)
    e = "<" if a.endian == "le" else ">"
    phoff = ehsize if a.phoff is None else a.phoff
    phs = []
    for entry in a.ph:
        parts = entry.split(":")
        ptype = kind(parts[0], TYPES)
        off, filesz = num(parts[1]), num(parts[2])
        vaddr = num(parts[3]) if len(parts) > 3 and parts[3] else 0x10000 + off
        align = num(parts[4]) if len(parts) > 4 and parts[4] else 1
        flags = pflags(parts[5]) if len(parts) > 5 else 5
        memsz = (filesz + 0x1000) % (1 << a.cls)
        if a.cls == 32:
            phs.append(struct.pack(e + phfmt, ptype, off, vaddr, vaddr, filesz, memsz, flags, align))
        else:
            phs.append(struct.pack(e + phfmt, ptype, flags, off, vaddr, vaddr, filesz, memsz, align))
    table = b"".join(phs)
    size = a.size if a.size is not None else phoff + len(table) + 64
    body = bytearray(b"\xab" * size)
    shnum = 3
    if a.sh:
        shs = []
        for entry in a.sh:
            name, soff, ssize = entry.split(":")
            stype, soff, ssize = kind(name, SHTYPES), num(soff), num(ssize)
            if a.cls == 32:  # name type flags addr offset size link info addralign entsize
                shs.append(struct.pack(e + "10I", 1, stype, 0, 0, soff, ssize, 0, 0, 1, 0))
            else:
                shs.append(struct.pack(e + "IIQQQQIIQQ", 1, stype, 0, 0, soff, ssize, 0, 0, 1, 0))
        body[a.shoff:a.shoff + shentsize * len(shs)] = b"".join(shs)
        shnum = len(shs)
    for f in a.fill:
        off, length, byte = (num(x) for x in f.split(":"))
        body[off:off + length] = bytes([byte]) * length
    shnum = shnum if a.shnum is None else a.shnum
    shentsize = shentsize if a.shentsize is None else a.shentsize
    ident = b"\x7fELF" + bytes([1 if a.cls == 32 else 2, 1 if a.endian == "le" else 2, 1]) + bytes(9)
    hdr = ident + struct.pack(e + ehfmt, a.type, 0, 1, 0x10000, phoff, a.shoff, 0, ehsize, phsize,
                              len(phs) if a.phnum is None else a.phnum, shentsize, shnum, 2)
    body[0:ehsize] = hdr
    if 0 < phoff < size:  # a table at 0 or past the end is only claimed
        body[phoff:phoff + len(table)] = table
    del body[size:]
    open(a.out, "wb").write(bytes(body))


def header(path):
    """The file's bytes, class, struct byte-order prefix and header fields after e_ident."""
    data = open(path, "rb").read()
    cls = 32 if data[4] == 1 else 64
    e = "<" if data[5] == 1 else ">"
    ehfmt, _, ehsize, _, _ = layout(cls)
    return data, cls, e, struct.unpack(e + ehfmt, data[16:ehsize])


def entries(path):
    data, cls, e, f = header(path)
    _, phfmt, _, phsize, _ = layout(cls)
    phoff, phnum = f[4], f[9]
    for i in range(phnum):
        p = struct.unpack(e + phfmt, data[phoff + i * phsize:phoff + (i + 1) * phsize])
        if cls == 32:
            ptype, off, vaddr, paddr, filesz, memsz, flags, align = p
        else:
            ptype, flags, off, vaddr, paddr, filesz, memsz, align = p
        yield dict(type=ptype, offset=off, vaddr=vaddr, filesz=filesz, memsz=memsz, align=align, flags=flags)


def loads(path):
    for i, p in enumerate(entries(path)):
        if p["type"] == 1:
            ok = p["align"] <= 1 or p["offset"] % p["align"] == p["vaddr"] % p["align"]
            print(f"load{i} {'congruent' if ok else 'MISALIGNED'} filesz={p['filesz']:#x}")


def dump(path):
    data, _, _, f = header(path)
    print(f"length={len(data)} shoff={f[5]} shentsize={f[10]} shnum={f[11]} shstrndx={f[12]}")
    for i, p in enumerate(entries(path)):
        print(f"ph{i} type={p['type']} offset={p['offset']:#x} filesz={p['filesz']:#x} memsz={p['memsz']:#x} "
              f"vaddr={p['vaddr']:#x} align={p['align']:#x} flags={p['flags']}")


def main():
    if sys.argv[1] == "dump":
        dump(sys.argv[2])
        return
    if sys.argv[1] == "loads":
        loads(sys.argv[2])
        return
    p = argparse.ArgumentParser()
    p.add_argument("cmd")
    p.add_argument("out")
    p.add_argument("--class", dest="cls", type=int, default=64)
    p.add_argument("--endian", default="le")
    p.add_argument("--type", type=num, default=2)
    p.add_argument("--phoff", type=num)
    p.add_argument("--phnum", type=num)
    p.add_argument("--shoff", type=num, default=0)
    p.add_argument("--size", type=num)
    p.add_argument("--fill", action="append", default=[])
    p.add_argument("--ph", action="append", default=[])
    p.add_argument("--sh", action="append", default=[])
    p.add_argument("--shnum", type=num)
    p.add_argument("--shentsize", type=num)
    make(p.parse_args())


main()
