#!/usr/bin/env python3
"""Same bytes as before, but where a read-only segment keeps its zeros.

Pares a copy of every ELF executable and shared object (ET_EXEC, ET_DYN)
under the given folders, searched recursively (symbolic links and second
hard links skipped), once with an earlier elfpare (OLD) and once with this
one (NEW), and compares what each leaves: the bytes, the exit status and the
diagnostics. Only a file whose last loadable segment (the PT_LOAD whose file
bytes end last) lacks write permission may differ, and there NEW may only
keep more bytes; every such file is listed with the bytes it now keeps.

    readonly-same-bytes.py OLD NEW [FOLDER...]

Without folders: /usr/bin, /usr/lib/<multiarch> and every cross sysroot
/usr/<triple>/lib that exists. Copies go to a folder under $TMPDIR (default
/tmp), one file at a time, and are deleted. Exit 0 when everything agrees as
said, 1 otherwise.
"""
import glob
import os
import shutil
import struct
import subprocess
import sys
import tempfile

PT_LOAD, PF_W = 1, 2


def elfinfo(path):
    """(e_type, the last PT_LOAD's flags or None, the ends of the file bytes
    of the PT_LOADs without PF_W) of an ELF file, or None."""
    try:
        with open(path, "rb") as f:
            head = f.read(64)
            if len(head) < 52 or head[:4] != b"\x7fELF" or head[4] not in (1, 2) or head[5] not in (1, 2):
                return None
            e = "<" if head[5] == 1 else ">"
            if head[4] == 1:
                e_type, = struct.unpack_from(e + "H", head, 16)
                phoff, = struct.unpack_from(e + "I", head, 28)
                phentsize, phnum = struct.unpack_from(e + "HH", head, 42)
                fmt, want = e + "IIIIIIII", 32
            else:
                if len(head) < 64:
                    return None
                e_type, = struct.unpack_from(e + "H", head, 16)
                phoff, = struct.unpack_from(e + "Q", head, 32)
                phentsize, phnum = struct.unpack_from(e + "HH", head, 54)
                fmt, want = e + "IIQQQQQQ", 56
            if e_type not in (2, 3):
                return None
            if phentsize != want or phnum == 0:
                return e_type, None, []
            f.seek(phoff)
            table = f.read(phentsize * phnum)
    except OSError:
        return None
    last, end, readonly = None, -1, []
    for i in range(len(table) // phentsize):
        p = struct.unpack_from(fmt, table, i * phentsize)
        if head[4] == 1:
            p_type, off, filesz, flags = p[0], p[1], p[4], p[6]
        else:
            p_type, flags, off, filesz = p[0], p[1], p[2], p[5]
        if p_type == PT_LOAD and off + filesz >= end:
            last, end = flags, off + filesz
        if p_type == PT_LOAD and not flags & PF_W and filesz:
            readonly.append(off + filesz)
    return e_type, last, readonly


def default_folders():
    multiarch = subprocess.run(["gcc", "-print-multiarch"], capture_output=True, text=True).stdout.strip() \
        if shutil.which("gcc") else ""
    folders = ["/usr/bin"] + (["/usr/lib/" + multiarch] if multiarch else [])
    return folders + sorted(d for d in glob.glob("/usr/*-linux-*/lib") if os.path.isdir(d))


def files(folders):
    seen = set()
    for top in folders:
        for base, dirs, names in os.walk(top):
            dirs.sort()
            for n in sorted(names):
                p = os.path.join(base, n)
                try:
                    st = os.lstat(p)
                except OSError:
                    continue
                if not os.path.isfile(p) or os.path.islink(p) or (st.st_dev, st.st_ino) in seen:
                    continue
                seen.add((st.st_dev, st.st_ino))
                yield top, p


def pare(program, src, dst):
    """Pares a copy of src at dst: (status, diagnostics without names, bytes left)."""
    shutil.copyfile(src, dst)
    r = subprocess.run([program, dst], capture_output=True, text=True, errors="replace")
    text = r.stdout + r.stderr
    text = text.replace(program + ": ", "").replace(dst + ": ", "")
    with open(dst, "rb") as f:
        data = f.read()
    os.unlink(dst)
    return r.returncode, text, data


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    old, new = (os.path.abspath(p) for p in sys.argv[1:3])
    folders = sys.argv[3:] or default_folders()
    scratch = tempfile.mkdtemp(prefix="elfpare-same-bytes-")
    count, size, readonly_last, same, listed, faults = {}, {}, 0, 0, [], []
    try:
        for top, path in files(folders):
            info = elfinfo(path)
            if not info:
                continue
            count[top] = count.get(top, 0) + 1
            size[top] = size.get(top, 0) + os.path.getsize(path)
            writable = info[1] is not None and info[1] & PF_W
            readonly_last += not writable
            a = pare(old, path, os.path.join(scratch, "a"))
            b = pare(new, path, os.path.join(scratch, "b"))
            if a == b:
                same += 1
                continue
            # A difference is the rule's only where the same run kept more,
            # and a read-only segment's file bytes reached past the old end.
            if a[:2] == b[:2] and len(b[2]) > len(a[2]) and any(e > len(a[2]) for e in info[2]):
                listed.append((path, info[1], len(a[2]), len(b[2])))
            else:
                faults.append((path, a[0], b[0], a[1], b[1], len(a[2]), len(b[2])))
    finally:
        shutil.rmtree(scratch, ignore_errors=True)

    total = sum(count.values())
    print("folders:")
    for top in folders:
        print("  %-32s %5d ELF files, %6.1f MiB" % (top, count.get(top, 0), size.get(top, 0) / 2**20))
    print("%d files, %d with a last loadable segment that is not writable; %d identical, %d differ"
          % (total, readonly_last, same, total - same))
    for title, rows in (("last loadable segment not writable", [r for r in listed if not r[1] & PF_W]),
                        ("last loadable segment writable, a read-only one ends in the zeros before it",
                         [r for r in listed if r[1] & PF_W])):
        if rows:
            print("differ, %s (bytes now kept):" % title)
        for path, flags, la, lb in rows:
            fl = "".join(c if flags & bit else "-" for c, bit in (("R", 4), ("W", 2), ("X", 1)))
            print("  %s  %s  %d -> %d bytes, keeps %d" % (path, fl, la, lb, lb - la))
    for path, sa, sb, ta, tb, la, lb in faults:
        print("FAULT %s: old status %d, %d bytes, %r; new status %d, %d bytes, %r"
              % (path, sa, la, ta.strip(), sb, lb, tb.strip()))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
