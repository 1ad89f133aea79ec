"""Builds ELF files whose one PT_LOAD covers the whole file and ends in zeros,
written or left as holes, and checks the length elfpare leaves.

tailfile.py make OUT SIZE PIECE...
    An ELF64 executable of SIZE bytes (a little-endian header and one PT_LOAD
    at offset 0 with p_filesz SIZE and p_align 1, writable, so that its
    zeros may be trimmed). PIECE is one of
      data:OFF:LEN   LEN bytes of 0xab written at OFF
      zero:OFF:LEN   LEN zero bytes written at OFF
      byte:OFF:HEX   one byte written at OFF
    and every byte that no piece writes is never written: the file is grown
    to SIZE with truncate, so the file system keeps it as a hole. The header
    is written over the first 120 bytes. The length elfpare should leave,
    just past the last non-zero byte, is worked out from the pieces; for a
    file of at most 64 MiB it is also found by reading the file back, and the
    two must agree. It goes to OUT.want.

tailfile.py check OUT...
    For each file: "OUT holes=yes|no want=W got=LENGTH filesz=P_FILESZ",
    where holes tells whether the file system reported a hole in the file
    before elfpare ran (kept in OUT.want too).
"""
import os
import struct
import sys

EHSIZE, PHSIZE = 64, 56
READBACK_LIMIT = 64 << 20


def header(size):
    ident = b"\x7fELF" + bytes([2, 1, 1]) + bytes(9)
    ehdr = ident + struct.pack("<HHIQQQIHHHHHH", 2, 62, 1, 0x400000, EHSIZE, 0, 0, EHSIZE, PHSIZE, 1, 64, 0, 0)
    phdr = struct.pack("<IIQQQQQQ", 1, 6, 0, 0x400000, 0x400000, size, size, 1)
    return ehdr + phdr


def hasholes(fd, size):
    try:
        return os.lseek(fd, 0, os.SEEK_HOLE) < size
    except OSError:
        return False


def make(out, size, pieces):
    writes = []
    for p in pieces:
        kind, off, arg = p.split(":")
        off = int(off, 0)
        if kind == "data":
            writes.append((off, int(arg, 0), 0xab))
        elif kind == "zero":
            writes.append((off, int(arg, 0), 0))
        elif kind == "byte":
            writes.append((off, 1, int(arg, 16)))
        else:
            sys.exit(f"unknown piece {p}")
    hdr = header(size)
    # The header goes on last, over whatever the pieces put there.
    writes.append((0, len(hdr), None))
    # Later writes win; holes read as zeros. The new length ends at the
    # highest byte of a non-zero piece that no later write covers.
    want = len(hdr.rstrip(b"\0"))
    for i, (off, length, value) in enumerate(writes[:-1]):
        if not value:
            continue
        hi = min(off + length, size)
        moved = True
        while moved and hi > off:
            moved = False
            for o, n, _ in writes[i + 1:]:
                if o < hi <= o + n:
                    hi, moved = o, True
        if hi > off:
            want = max(want, hi)
    with open(out, "wb") as f:
        for off, length, value in writes:
            f.seek(off)
            f.write(hdr if value is None else bytes([value]) * max(0, min(length, size - off)))
        f.truncate(size)
    if size <= READBACK_LIMIT:
        with open(out, "rb") as f:
            found = len(f.read().rstrip(b"\0"))
        if found != want:
            sys.exit(f"{out}: the pieces say the last non-zero byte ends at {want}, the file says {found}")
    fd = os.open(out, os.O_RDONLY)
    holes = hasholes(fd, size)
    os.close(fd)
    with open(out + ".want", "w") as f:
        f.write(f"{want} {'yes' if holes else 'no'}\n")


def check(paths):
    for path in paths:
        want, holes = open(path + ".want").read().split()
        with open(path, "rb") as f:
            head = f.read(EHSIZE + PHSIZE)
        filesz, = struct.unpack_from("<Q", head, EHSIZE + 32)
        print(f"{os.path.basename(path)} holes={holes} want={want} got={os.path.getsize(path)} filesz={filesz}")


def main():
    if sys.argv[1] == "make":
        make(sys.argv[2], int(sys.argv[3], 0), sys.argv[4:])
    elif sys.argv[1] == "check":
        check(sys.argv[2:])
    else:
        sys.exit(__doc__)


main()
