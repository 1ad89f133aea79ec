#!/usr/bin/env python3
"""Same answers on every host: pares one set of files with a native elfpare
and with elfpare built for other processors (run under qemu-user), and
requires byte-identical files, identical messages (the program's name aside)
and identical exit statuses.

compare.py --reference PATH --host NAME=COMMAND [--host ...] [--work DIR] [--junit FILE]

COMMAND runs the other build, e.g. "qemu-s390x -L /usr/s390x-linux-gnu
build-cross-s390x/elfpare"; its last word is the program, which is what the
program sees as its name. The set: every kind of crafted file the lit suite
makes (both classes, both byte orders, every refusal), the reliability corpus,
programs built here with every cross compiler present, and the Android-shaped
libraries and executables of tests/android with their near misses. Each
build pares the set in one run (the file loop), then again (already pared),
then one file per run. Exit status 0 when every host agreed with the reference, 1 when
one did not, 77 when there was nothing to compare.
"""
import argparse
import concurrent.futures
import difflib
import hashlib
import os
import shlex
import shutil
import struct
import subprocess
import sys
from xml.sax.saxutils import quoteattr

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(TESTS, "android"))
import android_test  # noqa: E402  (its fixtures: libraries for Android's loader, executables, near misses)
INPUTS = os.path.join(TESTS, "lit", "Inputs")
CORPUS = os.path.join(TESTS, "reliability", "corpus")
SKIP = 77

# Identification failures and a file that is not ELF, as raw bytes.
RAW = {
    "empty": b"",
    "short": b"\x7fELF\x01\x01",
    "badmagic": b"\x7fELG\x01\x03\x01" + bytes(9),
    "notelf": b"MZ\x90\x00\x03\x00\x00\x00\x04\x00\x00\x00\xff\xff\x00\x00\xb8\x00",
    "text": b"this is plain text, not an ELF file",
    "data0": b"\x7fELF\x01\x00\x01" + bytes(9),
    "data3": b"\x7fELF\x02\x03\x01" + bytes(9),
    "class0": b"\x7fELF\x00\x01\x01" + bytes(9),
    "class3": b"\x7fELF\x03\x02\x01" + bytes(9),
    "class255": b"\x7fELF\xff\x01\x01" + bytes(9),
    "only16": b"\x7fELF\x01\x01\x01" + bytes(9),
    # A 32-bit header whose table starts inside it, 4 bytes in.
    "overlap": b"\x7fELF\x01\x01\x01" + bytes(9)
    + struct.pack("<HHIIIIIHHHHHH", 2, 3, 1, 0x8048000, 4, 0, 0, 52, 32, 1, 0, 0, 0) + bytes(40),
}

# yaml2obj over Inputs/simple.yaml: name, -D definitions, then (offset, hex
# bytes) to overwrite and a length to cut to.
YAML = [
    ("y-le32", ["BITS=32", "ENDIAN=LSB"], None, None),
    ("y-be32", ["BITS=32", "ENDIAN=MSB", "MACHINE=EM_MIPS"], None, None),
    ("y-le64", ["BITS=64", "ENDIAN=LSB"], None, None),
    ("y-be64", ["BITS=64", "ENDIAN=MSB", "MACHINE=EM_S390"], None, None),
    ("y-be32-ehsize", ["BITS=32", "ENDIAN=MSB"], (40, "0034"), None),
    ("y-le32-ehsize", ["BITS=32", "ENDIAN=LSB"], (40, "0034"), None),
    ("y-le64-ehsize", ["BITS=64", "ENDIAN=LSB"], (52, "3400"), None),
    ("y-be64-phent-rel", ["BITS=64", "ENDIAN=MSB", "PHENTSIZE=0", "TYPE=ET_REL"], None, None),
    ("y-le32-phent56", ["BITS=32", "ENDIAN=LSB", "PHENTSIZE=56"], None, None),
    ("y-le64-rel", ["BITS=64", "ENDIAN=LSB", "TYPE=ET_REL"], None, None),
    ("y-be32-core", ["BITS=32", "ENDIAN=MSB", "TYPE=ET_CORE"], None, None),
    ("y-be64-none", ["BITS=64", "ENDIAN=MSB", "TYPE=ET_NONE"], None, None),
    ("y-le32-os", ["BITS=32", "ENDIAN=LSB", "TYPE=0xfe00"], None, None),
    ("y-short32", ["BITS=32"], None, 51),
    ("y-short64", ["BITS=64"], None, 63),
    ("y-dyn-ppc", ["BITS=32", "ENDIAN=MSB", "TYPE=ET_DYN", "MACHINE=EM_PPC"], None, None),
    ("y-dyn-unknown", ["BITS=64", "ENDIAN=LSB", "TYPE=ET_DYN", "MACHINE=0x1234"], None, None),
]

# Inputs/mkelf.py make NAME ARGS...: tables, sizes, overflows, trailing
# zeros, alignment.
ZSEG = "--ph LOAD:0:0x100:0:0x1000:rw --ph LOAD:0x1e10:0x100:0x2e10:0x1000:rw --ph DYNAMIC:0x1e80:0x10:0x2e80:8"
MKELF = [
    ("align-le64", f"--class 64 {ZSEG} --size 0x2000 --fill 0x100:0x1e10:0 --shoff 0x1f10"),
    ("align-be32", f"--class 32 --endian be {ZSEG} --size 0x2000 --fill 0x100:0x1e10:0 --shoff 0x1f10"),
    ("congruent", "--class 64 --endian be --ph LOAD:0:0x100:0:0x1000:rw --ph LOAD:0x1100:0x100:0x2100:0x1000:rw"
     " --size 0x2000 --fill 0x100:0x1100:0"),
    ("unaligned", "--class 32 --ph LOAD:0:0x100:0:0x1000:rw --ph LOAD:0x1e10:0x100:0x2e10:1:rw --size 0x2000"
     " --fill 0x100:0x1e10:0"),
    ("in-table", "--class 32 --ph PHDR:0x34:0x40 --ph NOTE:0x20:4 --size 0x400 --shoff 0x300"),
    ("null", "--class 64 --endian be --ph LOAD:0:0x180 --ph NULL:0x200:0x100 --ph DYNAMIC:0x1c0:0 --size 0x400"),
    ("sh-above", "--ph LOAD:0:0x200 --size 0x400 --shoff 0x300"),
    ("sh-equal", "--ph LOAD:0:0x200 --size 0x400 --shoff 0x200"),
    ("sh-below", "--ph LOAD:0:0x200 --size 0x400 --shoff 0x140"),
    ("sh-across", "--ph LOAD:0:0x200 --size 0x400 --shoff 0x1ff"),
    ("sh-none", "--class 32 --endian be --ph LOAD:0:0x200 --size 0x200 --shoff 0"),
    ("fit", "--class 32 --endian be --ph LOAD:0:0x200:0x10000:0x10 --ph NULL:0x200:0x40 --ph NULL:0x100:0x100"
     " --ph NULL:0x180:0x81:0x4180:0x10 --size 0x400"),
    ("tight", "--class 64 --endian be --ph LOAD:0:0x200 --size 0x200"),
    ("beyond", "--class 32 --ph LOAD:0:0x300 --size 0x200"),
    ("nophoff", "--phoff 0 --ph LOAD:0:0x80 --size 0x100"),
    ("nophnum", "--class 32 --endian be --phnum 0 --ph LOAD:0:0x80 --size 0x100"),
    ("cut-in-table", "--class 32 --ph LOAD:0:0x40 --ph NOTE:0x40:4 --size 0x50"),
    ("far-phoff", "--class 64 --endian be --phoff 0x80000000 --ph LOAD:0:0x80 --size 0x100"),
    ("huge-phoff", "--class 64 --phoff 0x100000040 --ph LOAD:0:0x80 --size 0x100"),
    ("late-table", "--class 32 --endian be --phoff 0x100 --ph LOAD:0:0x180 --size 0x200 --shoff 0x180"),
    ("zero-seg", "--class 32 --endian be --ph LOAD:0x100:0x100:0x10100::rw --size 0x200 --fill 0x60:0x1a0:0"),
    ("into-table", "--class 32 --ph LOAD:0:0x40 --ph 0:0:0 --size 0x200 --shoff 0x100"),
    ("sum32", "--class 32 --ph LOAD:0:0x100 --ph LOAD:0x100:0xffffff80 --size 0x200"),
    ("off64", "--class 64 --endian be --ph LOAD:0:0x100 --ph NOTE:0x100000000:0x10 --size 0x200"),
    ("size64", "--class 64 --ph LOAD:0:0x100 --ph LOAD:0x100:0x100000000 --size 0x200"),
    ("wrap64", "--class 64 --ph LOAD:0:0x100 --ph LOAD:0x100:0xffffffffffffff80 --size 0x200"),
    ("null32", "--class 32 --endian be --ph LOAD:0:0x100 --ph NULL:0x80:0xffffffc0 --size 0x200"),
    ("null64", "--class 64 --ph LOAD:0:0x100 --ph NULL:0x100000000:0x10 --ph NULL:0x80:0xffffffffffffffc0"
     " --size 0x200"),
    ("blank-load", "--class 32 --endian be --ph LOAD:0:0x200:::rw --size 0x200 --fill 0:0x200:0"),
    # A read-only segment keeps its zeros: nothing to cut, nothing blank.
    ("blank-load-ro", "--class 32 --endian be --ph LOAD:0:0x200 --size 0x200 --fill 0:0x200:0"),
    ("ro-tail", "--class 64 --endian be --ph LOAD:0:0x100:0:0x1000:rw --ph LOAD:0x1000:0x1800:0x2000:0x1000:r"
     " --size 0x2800 --fill 0x1100:0x1700:0 --shoff 0x2100"),
]
# Section header tables that stay in the file, as Go's linker places them:
# kept while true, cleared once a section or the table is cut, left alone
# where they cannot be read as one; in both classes and orders.
SECTIONS = [
    ("true", "--sh NULL:0:0 --sh PROGBITS:0x200:0x200 --sh NOBITS:0x400:0x1000"),
    ("cut", "--sh PROGBITS:0x200:0x200 --sh SYMTAB:0x400:0x100"),
    ("zeros", "--sh PROGBITS:0x200:0x200 --fill 0x380:0x80:0"),
    ("ext-true", "--shnum 0 --sh NULL:0:2 --sh PROGBITS:0x200:0x200"),
    ("ext-cut", "--shnum 0 --sh NULL:0:3 --sh PROGBITS:0x200:0x200 --sh STRTAB:0x600:0x10"),
    ("entsize", "--shentsize 0x30 --sh PROGBITS:0x200:0x200 --sh SYMTAB:0x400:0x100"),
    ("outside", "--sh PROGBITS:0x200:0x200 --sh SYMTAB:0x700:0x200"),
    ("overlong", "--shnum 100 --sh PROGBITS:0x200:0x200 --sh SYMTAB:0x400:0x100"),
    ("table-cut", "--shoff 0x300 --fill 0x3ff:1:0xcd" + " --sh PROGBITS:0:16" * 8),
]
for cls, endian in ((64, "be"), (32, "le"), (32, "be"), (64, "le")):
    for name, args in SECTIONS:
        MKELF.append((f"sh{cls}{endian}-{name}", f"--class {cls} --endian {endian} --size 0x800 --shoff 0x100"
                      f" --ph LOAD:0:0x400:::rw {args}"))

# Zero tails around the block sizes of the backward scan (1 KiB doubling to
# 256 KiB), in both classes and orders.
for cls, endian in ((64, "be"), (32, "le"), (32, "be"), (64, "le")):
    for zeros in (0, 1, 1023, 1024, 1025, 5000, 0x40000 + 1, 0x60000):
        size = 0x70000
        MKELF.append((f"z{cls}{endian}-{zeros}", f"--class {cls} --endian {endian} --ph LOAD:0:{size:#x}:::rw"
                      f" --size {size + 0x400:#x} --fill {size - zeros:#x}:{zeros}:0 --shoff {size + 0x100:#x}"))
    # The same tail in a read-execute segment stays.
    MKELF.append((f"zr{cls}{endian}", f"--class {cls} --endian {endian} --ph LOAD:0:0x70000"
                  " --size 0x70400 --fill 0x6e000:0x2000:0 --shoff 0x70100"))

# Sparse files: a tail that is a hole (skipped without reading), and sizes
# either side of the 2 GiB limit. Name, mkelf arguments, length to extend to.
SPARSE = [
    ("hole-tail", "--class 64 --endian be --ph LOAD:0:0x800000:::rw --size 0x2000", 0x800000),
    ("hole-tail32", "--class 32 --ph LOAD:0:0x1000000:::rw --size 0x3000", 0x1000000),
    ("big", "--ph LOAD:0:0x100 --size 0x200", 2**31),
    ("big-minus-1", "--ph LOAD:0:0x100 --size 0x200", 2**31 - 1),
]

# Programs built here: every compiler that is installed, a dynamically and a
# statically linked program and a shared library, with debugging information.
COMPILERS = ["cc", "i686-linux-gnu-gcc", "arm-linux-gnueabihf-gcc", "aarch64-linux-gnu-gcc", "mips-linux-gnu-gcc",
             "s390x-linux-gnu-gcc", "powerpc64-linux-gnu-gcc"]
PROGRAMS = [("hello", ["-g", "-O1"], "hello.c"), ("hello-static", ["-g", "-O1", "-static"], "hello.c"),
            ("lib.so", ["-g", "-O2", "-fPIC", "-shared"], "zero-data-lib.c")]


def run(args, **kw):
    return subprocess.run(args, check=True, capture_output=True, **kw)


def makefixtures(folder, notes):
    os.makedirs(folder)
    os.mkdir(os.path.join(folder, "dir"))
    for name, data in RAW.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
    yaml2obj = shutil.which("yaml2obj") or shutil.which("yaml2obj-14") or "/usr/lib/llvm-14/bin/yaml2obj"
    for name, defs, poke, cut in YAML:
        path = os.path.join(folder, name)
        run([yaml2obj] + [f"-D{d}" for d in defs] + [os.path.join(INPUTS, "simple.yaml"), "-o", path])
        if poke:
            with open(path, "r+b") as f:
                f.seek(poke[0])
                f.write(bytes.fromhex(poke[1]))
        if cut is not None:
            os.truncate(path, cut)
    mkelf = [sys.executable, os.path.join(INPUTS, "mkelf.py"), "make"]
    with concurrent.futures.ThreadPoolExecutor(8) as pool:
        for job in [pool.submit(run, mkelf + [os.path.join(folder, name)] + shlex.split(args))
                    for name, args in MKELF + [(n, a) for n, a, _ in SPARSE]]:
            job.result()
    for name, _, length in SPARSE:
        os.truncate(os.path.join(folder, name), length)
    # Its table's one entry, made a zero-length NULL by hand.
    with open(os.path.join(folder, "into-table"), "r+b") as f:
        f.seek(0x70)
        f.write(bytes(4))
    for name in sorted(os.listdir(CORPUS)):
        shutil.copy(os.path.join(CORPUS, name), os.path.join(folder, "corpus-" + name))

    def build(compiler, name, flags, source):
        out = os.path.join(folder, f"{compiler}-{name}")
        run([compiler] + flags + ["-o", out, os.path.join(INPUTS, "real", source)])
        return out

    jobs = []
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        for compiler in COMPILERS:
            if not shutil.which(compiler):
                notes.append(f"skipped: programs built with {compiler}: not installed")
                continue
            jobs += [(compiler, name, pool.submit(build, compiler, name, flags, source))
                     for name, flags, source in PROGRAMS]
        for compiler, name, job in jobs:
            try:
                job.result()
            except subprocess.CalledProcessError as e:
                last = (e.stderr.decode(errors="replace").strip().splitlines() or ["?"])[-1]
                notes.append(f"skipped: {compiler} {name}: the compiler failed: {last}")

    # Libraries and executables shaped as the NDK links them, and the near
    # misses of the note that marks a library for Android's loader.
    android = os.path.join(folder, "android")
    os.mkdir(android)
    for target in android_test.TARGETS:
        if not shutil.which(target[1]):
            notes.append(f"skipped: Android-shaped files for {target[0]}: {target[1]} not installed")
            continue
        try:
            android_test.build(target, android)
        except RuntimeError as e:
            notes.append(f"skipped: Android-shaped files for {target[0]}: {e}")
    for name in os.listdir(android):
        os.rename(os.path.join(android, name), os.path.join(folder, "android-" + name))
    os.rmdir(android)


def fingerprint(path):
    """Length and hash; for the sparse giants, the first and last MiB (the
    program writes only headers and table, at the start)."""
    if os.path.isdir(path):
        return "directory"
    try:
        size = os.path.getsize(path)
    except FileNotFoundError:
        return "absent"
    h = hashlib.sha256()
    with open(path, "rb") as f:
        if size > 64 << 20:
            h.update(f.read(1 << 20))
            f.seek(size - (1 << 20))
            h.update(f.read())
        else:
            h.update(f.read())
    return f"{size} bytes, sha256 {h.hexdigest()[:16]}"


def copyset(src, dst):
    if os.path.exists(dst):
        shutil.rmtree(dst)
    subprocess.run(["cp", "-a", "--sparse=always", src, dst], check=True)


def describe(want, got, name):
    """The difference, briefly: the differing lines of messages."""
    if isinstance(want, tuple) and isinstance(got, tuple):
        lines = []
        for label, w, g in zip(("status", "stderr", "stdout", "file"), want, got):
            if w != g and isinstance(w, str) and "\n" in w + g:
                diff = difflib.unified_diff(w.splitlines(), g.splitlines(), "reference", name, n=0, lineterm="")
                lines += [f"  {label}: {d}" for d in list(diff)[2:12]]
            elif w != g:
                lines.append(f"  {label}: reference {w!r}, {name} {g!r}")
        return "\n".join(lines)
    return f"  reference {want!r}, {name} {got!r}"


class Build:
    def __init__(self, name, command):
        self.name = name
        self.command = command
        self.argv0 = command[-1]

    def pare(self, args, cwd):
        p = subprocess.run(self.command + args, cwd=cwd, capture_output=True, timeout=600)
        prefix = self.argv0.encode() + b": "
        lines = [b"elfpare: " + line[len(prefix):] if line.startswith(prefix) else line
                 for line in p.stderr.split(b"\n")]
        return p.returncode, b"\n".join(lines).decode(errors="replace"), p.stdout.decode(errors="replace")

    def results(self, fixtures, names, work):
        """Case name -> what this build did."""
        out = {}
        for args, label in (([], "no arguments"), (["-"], "argument -")):
            out[f"usage: {label}"] = self.pare(args, work)
        here = os.path.join(work, self.name)
        os.makedirs(here, exist_ok=True)
        batch = os.path.join(here, "batch")
        copyset(fixtures, batch)
        for label in ("one run", "again"):
            status, err, _ = self.pare(names, batch)
            out[f"{label}: status and messages"] = (status, err)
            for n in names:
                out[f"{label}: {n}"] = fingerprint(os.path.join(batch, n)) if n else "-"
        single = os.path.join(here, "single")
        copyset(fixtures, single)
        for n in names:
            out[f"alone: {n}"] = self.pare([n], single) + (fingerprint(os.path.join(single, n)) if n else "-",)
        shutil.rmtree(here)
        return out


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--reference", default="")
    ap.add_argument("--host", action="append", default=[], metavar="NAME=COMMAND")
    ap.add_argument("--work", default=None)
    ap.add_argument("--junit", default=None)
    a = ap.parse_args()
    os.environ["LC_ALL"] = "C"

    if not a.reference or not os.access(a.reference, os.X_OK):
        print(f"skipped: no native elfpare to compare with ({a.reference or 'none given'}; "
              "configure the cross build with -DELFPARE_REFERENCE=/path/to/native/elfpare)")
        return SKIP
    reference = Build("reference", [os.path.abspath(a.reference)])
    hosts, skipped = [], {}
    for hostarg in a.host:
        name, _, command = hostarg.partition("=")
        words = shlex.split(command)
        if not shutil.which(words[0]):
            skipped[name] = f"{words[0]} not found"
        elif not os.path.exists(words[-1]):
            skipped[name] = f"{words[-1]} not built"
        else:
            hosts.append(Build(name, words))
    for name, why in skipped.items():
        print(f"{name}: skipped: {why}")
    if not hosts:
        return SKIP

    work = os.path.abspath(a.work or os.path.join(os.getcwd(), "cross-compare"))
    if os.path.exists(work):
        shutil.rmtree(work)
    os.makedirs(work)
    fixtures = os.path.join(work, "fixtures")
    notes = []
    makefixtures(fixtures, notes)
    for note in notes:
        print(note)
    files = sorted(n for n in os.listdir(fixtures) if n != "dir")
    names = files + ["dir", "missing", ""]
    print(f"{len(files)} files, plus a directory, a missing name and an empty name")

    expect = reference.results(fixtures, names, work)
    suites, failed = [], False
    for host in hosts:
        got = host.results(fixtures, names, work)
        differ = []
        for case, want in expect.items():
            if got.get(case) != want:
                differ.append(case)
                print(f"{host.name}: DIFFERS: {case}")
                if len(differ) <= 20:
                    print(describe(want, got.get(case), host.name))
        failed |= bool(differ)
        print(f"{host.name}: {len(expect)} cases, {len(expect) - len(differ)} identical, {len(differ)} differ")
        suites.append((host.name, [(case, case in differ) for case in expect]))
    shutil.rmtree(fixtures)
    if a.junit:
        with open(a.junit, "w") as f:
            f.write('<?xml version="1.0" encoding="UTF-8"?>\n<testsuites>\n')
            for name, cases in suites:
                f.write(f'<testsuite name={quoteattr("cross-compare." + name)} tests="{len(cases)}" '
                        f'failures="{sum(bad for _, bad in cases)}">\n')
                for case, bad in cases:
                    f.write(f'<testcase classname={quoteattr(name)} name={quoteattr(case)}>'
                            + ('<failure message="differs from the native build"/>' if bad else "")
                            + "</testcase>\n")
                for note in notes:  # programs that could not be built here
                    f.write(f'<testcase classname={quoteattr(name)} name={quoteattr(note)}>'
                            f'<skipped message={quoteattr(note)}/></testcase>\n')
                f.write("</testsuite>\n")
            for name, why in skipped.items():
                f.write(f'<testsuite name={quoteattr("cross-compare." + name)} tests="1" skipped="1">'
                        f'<testcase classname={quoteattr(name)} name="all"><skipped message={quoteattr(why)}/>'
                        "</testcase></testsuite>\n")
            f.write("</testsuites>\n")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
