#!/usr/bin/env python3
"""Every loader a pared program meets: builds a set of programs, pares a copy
of each (with its own copy of the dynamic loader and libraries, pared too),
and runs original and pared under each loader this machine can offer:

  host       this machine's kernel, natively (glibc's or musl's ld.so for
             dynamically linked rows);
  debian61   Debian 12's own kernel (linux-image-amd64), booted once under
             qemu-system-x86_64 (TCG) from an initramfs of busybox and a
             generated /init that runs every program and powers off;
  qemu-user  qemu-x86_64, which loads the program itself.

For each run it compares the output, the exit status and the page
protections of every loadable segment of every file the program mapped (each
program prints its own /proc/self/maps last; qemu-user emulates that file for
its guest). What each row is seen to do under each loader is written in ROWS
below; a mismatch fails. A loader or a row this machine cannot offer is
reported as "skipped: <reason>" and does not fail.

docs/LOADERS.md holds the same table: the run fails if it says otherwise.
--write-doc FILE rewrites it from what was measured.

  loaders.py --elfpare PATH --work DIR [--doc FILE] [--write-doc FILE]
             [--cache DIR] [--only ROW,...] [--loaders COL,...]

Exit 0 pass, 1 failure, 77 when nothing at all could be run.
"""
import argparse
import base64
import os
import platform
import re
import shutil
import signal
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.join(HERE, "programs")
PAGE = 4096

LOADERS = [
    ("host", "host kernel"),
    ("debian61", "Debian 12 kernel 6.1 (qemu-system)"),
    ("qemu-user", "qemu-user 7.2"),
]

# Every row, crafted or built by a compiler, must load exactly as its
# unpared twin. The crafted rows have the layouts whose zeros, once cut,
# loaders mishandled (docs/LOADERS.md says how): paring keeps them now.
SAME = "same"


# The versions measured. A row expected to do anything but "same" would be
# each loader's own choice, so under another kernel or qemu release a
# different outcome there would be reported, not failed; a "same" row must be
# "same" under every version.
MEASURED = {"host": "6.18", "qemu-user": "7.2"}


def every(cell):
    return {col: cell for col, _ in LOADERS}


# name, what it is, the build recipe, the text its original must print, and
# what the pared one does under each loader.
ROWS = [
    ("static", "gcc -static", "static", "primes below 40: 2 3 5", every(SAME)),
    ("static-pie", "gcc -static-pie", "static-pie", "primes below 40: 2 3 5", every(SAME)),
    ("pie-glibc", "PIE through a pared ld-linux-x86-64.so.2 and libc.so.6 (PT_INTERP)",
     "pie-glibc", "primes below 40: 2 3 5", every(SAME)),
    ("cxx-throw", "C++ exception thrown in a pared shared library, caught in the program; "
     "pared ld.so, libstdc++, libgcc_s, libm, libc", "cxx-throw", "caught too big: 7", every(SAME)),
    ("go-static", "Go, CGO_ENABLED=0", "go", "loader 3", every(SAME)),
    ("musl-dyn", "musl PIE through a pared musl libc.so (its loader) and a pared library of its own",
     "musl-dyn", "hello, loader, call 1", every(SAME)),
    ("crafted-r-small", "last LOAD R, ends in 1000 zero bytes", "crafted:4:1000:", "1000 tail bytes, sum 0",
     every(SAME)),
    ("crafted-r-big", "last LOAD R, ends in 13288 zero bytes", "crafted:4:13288:", "13288 tail bytes, sum 0",
     every(SAME)),
    ("crafted-rx-small", "last LOAD R+X, ends in 1000 zero bytes", "crafted:5:1000:", "1000 tail bytes, sum 0",
     every(SAME)),
    ("crafted-rx-big", "last LOAD R+X, ends in 13288 zero bytes", "crafted:5:13288:", "13288 tail bytes, sum 0",
     every(SAME)),
    ("crafted-r-small-rw", "R segment ending in 1000 zero bytes, bss-only RW segment above",
     "crafted:4:1000:rw", "1000 tail bytes, sum 0", every(SAME)),
    ("crafted-r-big-rw", "R segment ending in 13288 zero bytes, bss-only RW segment above",
     "crafted:4:13288:rw", "13288 tail bytes, sum 0", every(SAME)),
    ("crafted-rx-small-rw", "R+X segment ending in 1000 zero bytes, bss-only RW segment above",
     "crafted:5:1000:rw", "1000 tail bytes, sum 0", every(SAME)),
    ("crafted-rx-big-rw", "R+X segment ending in 13288 zero bytes, bss-only RW segment above",
     "crafted:5:13288:rw", "13288 tail bytes, sum 0", every(SAME)),
    ("lib-tail-glibc", "glibc PIE reading a pared library whose last LOAD is R and ends in 13288 zero bytes",
     "tail:glibc", "13288 tail bytes, sum 0", every(SAME)),
    ("lib-tail-musl", "musl PIE reading a pared library whose last LOAD is R and ends in 13288 zero bytes",
     "tail:musl", "13288 tail bytes, sum 0", every(SAME)),
]


# --- small helpers -------------------------------------------------------------

def log(*a):
    print(*a, flush=True)


def run(cmd, cwd=None, env=None, timeout=300):
    """Runs a build step; returns (ok, combined output)."""
    try:
        p = subprocess.run(cmd, cwd=cwd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                           timeout=timeout)
    except (OSError, subprocess.TimeoutExpired) as e:
        return False, str(e)
    return p.returncode == 0, p.stdout.decode(errors="replace")


def elf_info(path):
    """(type, [(p_type, offset, vaddr, filesz, memsz, flags)]) of a 64-bit
    little-endian ELF file, or None for anything else."""
    with open(path, "rb") as f:
        head = f.read(64)
        if len(head) < 64 or head[:4] != b"\x7fELF" or head[4] != 2 or head[5] != 1:
            return None
        e_type, = struct.unpack_from("<H", head, 16)
        phoff, = struct.unpack_from("<Q", head, 32)
        phentsize, phnum = struct.unpack_from("<HH", head, 54)
        f.seek(phoff)
        table = f.read(phentsize * phnum)
    phs = []
    for i in range(phnum):
        p_type, flags, off, vaddr, _, filesz, memsz, _ = struct.unpack_from("<IIQQQQQQ", table, i * phentsize)
        phs.append((p_type, off, vaddr, filesz, memsz, flags))
    return e_type, phs


def loads(path):
    info = elf_info(path)
    return [p for p in info[1] if p[0] == 1] if info else []


def readonly_cut(orig, pared):
    """The loadable segments without write permission (PF_W) that hold file
    bytes in orig and hold fewer, or others, in pared: none, since paring
    keeps them whole."""
    a, b = loads(orig), loads(pared)
    if len(a) != len(b):
        return ["%d PT_LOAD entries, pared %d" % (len(a), len(b))]
    return ["LOAD at %#x: offset %#x size %#x, pared %#x size %#x" % (x[2], x[1], x[3], y[1], y[3])
            for x, y in zip(a, b) if not x[5] & 2 and x[3] and (x[1], x[3]) != (y[1], y[3])]


def sig_name(n):
    try:
        return signal.Signals(n).name
    except ValueError:
        return "signal %d" % n


# --- building ------------------------------------------------------------------

class Builder:
    """Builds every row into WORK/orig/ROW, copies it to WORK/pare/ROW and pares
    every ELF file there. Dynamically linked rows carry their loader and
    libraries in ROW/lib and name them by absolute path (PT_INTERP) and
    $ORIGIN/lib (run path); the pared copy's PT_INTERP is patched to its own
    tree, so the kernel maps the pared loader."""

    def __init__(self, work, elfpare):
        self.work, self.elfpare = work, elfpare
        self.orig, self.pare = os.path.join(work, "orig"), os.path.join(work, "pare")
        self.gcc_interp = None

    def have(self, *tools):
        missing = [t for t in tools if not shutil.which(t)]
        return "missing " + " ".join(missing) if missing else None

    def interp(self, row, name):
        return os.path.join(self.orig, row, "lib", name)

    def glibc_loader(self):
        """The path of glibc's dynamic loader, from a program gcc links."""
        if self.gcc_interp is None:
            probe = os.path.join(self.work, "probe")
            with open(probe + ".c", "w") as f:
                f.write("int main(void) { return 0; }\n")
            ok, out = run(["gcc", "-o", probe, probe + ".c"])
            if not ok:
                raise RuntimeError("gcc cannot link a program: " + out)
            info = elf_info(probe)
            with open(probe, "rb") as f:
                data = f.read()
            for p in info[1]:
                if p[0] == 3:
                    self.gcc_interp = data[p[1]:p[1] + p[3]].rstrip(b"\0").decode()
        return self.gcc_interp

    def copy_needed(self, prog, lib, compiler):
        """Copies into lib every library prog needs that is not there yet,
        found where compiler finds it, and those they need in turn."""
        todo = [prog]
        while todo:
            ok, out = run(["readelf", "-dW", todo.pop()])
            for name in re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out):
                dst = os.path.join(lib, name)
                if os.path.exists(dst):
                    continue
                ok, where = run([compiler, "-print-file-name=" + name])
                where = where.strip()
                if not ok or not os.path.isabs(where):
                    raise RuntimeError("%s: cannot find %s" % (prog, name))
                shutil.copy(os.path.realpath(where), dst)
                todo.append(dst)

    def build(self, row, recipe):
        """Builds one row; returns None, or the reason it cannot be built here."""
        d = os.path.join(self.orig, row)
        lib = os.path.join(d, "lib")
        os.makedirs(lib)
        prog = os.path.join(d, "prog")
        kind, _, arg = recipe.partition(":")
        steps = []
        if kind in ("static", "static-pie"):
            why = self.have("gcc")
            flag = ["-static"] if kind == "static" else ["-static-pie", "-fPIE"]
            steps.append(["gcc", "-O2"] + flag + ["-o", prog, os.path.join(SRC, "hello.c")])
        elif kind in ("pie-glibc", "cxx-throw"):
            why = self.have("gcc", "g++", "readelf")
            if why:
                return why
            ldso = os.path.basename(self.glibc_loader())
            shutil.copy(os.path.realpath(self.glibc_loader()), os.path.join(lib, ldso))
            # DT_RPATH, not DT_RUNPATH: it serves the libraries' own needs
            # too (libstdc++ needs libm), so nothing comes from the system.
            link = ["-Wl,--dynamic-linker=" + self.interp(row, ldso), "-Wl,-rpath,$ORIGIN/lib",
                    "-Wl,--disable-new-dtags"]
            if kind == "pie-glibc":
                steps.append(["gcc", "-O2", "-fPIE", "-pie", "-o", prog, os.path.join(SRC, "hello.c")] + link)
            else:
                steps.append(["g++", "-O2", "-fPIC", "-shared", "-o", os.path.join(lib, "libthrower.so"),
                              os.path.join(SRC, "thrower.cpp")])
                steps.append(["g++", "-O2", "-o", prog, os.path.join(SRC, "throw.cpp"), "-L" + lib,
                              "-lthrower"] + link)
        elif kind == "go":
            why = self.have("go")
            env = dict(os.environ, CGO_ENABLED="0", GOCACHE=os.path.join(self.work, "go", "cache"),
                       GOPATH=os.path.join(self.work, "go", "path"), GO111MODULE="off", GOFLAGS="")
            if not why:
                ok, out = run(["go", "build", "-o", prog, os.path.join(SRC, "hello.go")], cwd=d, env=env)
                if not ok:
                    return "go build failed: " + out.strip()
        elif kind == "musl-dyn":
            why = self.have("musl-gcc")
            if not why:
                shutil.copy("/lib/x86_64-linux-musl/libc.so", os.path.join(lib, "ld-musl-x86_64.so.1"))
                steps.append(["musl-gcc", "-O2", "-fPIC", "-shared", "-o", os.path.join(lib, "libgreet.so"),
                              os.path.join(SRC, "greet.c")])
                steps.append(["musl-gcc", "-O2", "-DWITH_GREET", "-o", prog, os.path.join(SRC, "hello.c"),
                              "-L" + lib, "-lgreet", "-Wl,-rpath,$ORIGIN/lib",
                              "-Wl,--dynamic-linker=" + self.interp(row, "ld-musl-x86_64.so.1")])
        elif kind == "crafted":
            why = self.have("gcc")
            flags, zeros, rw = arg.split(":")
            script = os.path.join(d, "crafted.ld")
            with open(os.path.join(SRC, "crafted.ld")) as f:
                text = f.read()
            if rw != "rw":
                text = "".join(ln for ln in text.splitlines(True) if "RW_" not in ln)
            with open(script, "w") as f:
                f.write(text.replace("@TAILFLAGS@", flags).replace("@ZEROS@", zeros))
            steps.append(["gcc", "-O2", "-ffreestanding", "-fno-pie", "-no-pie", "-nostdlib", "-static",
                          "-fno-stack-protector", "-fno-asynchronous-unwind-tables", "-fcf-protection=none",
                          "-Wl,-T," + script, "-Wl,--build-id=none", "-Wl,-z,max-page-size=4096", "-o", prog,
                          os.path.join(SRC, "crafted.c")] + (["-DRW_ABOVE"] if rw == "rw" else []))
        elif kind == "tail":
            cc = "gcc" if arg == "glibc" else "musl-gcc"
            why = self.have(cc, "readelf")
            if why:
                return why
            script = os.path.join(d, "tailib.ld")
            with open(os.path.join(SRC, "tailib.ld")) as f:
                text = f.read()
            with open(script, "w") as f:
                f.write(text.replace("@ZEROS@", "13288"))
            if arg == "glibc":
                ldso = os.path.basename(self.glibc_loader())
                shutil.copy(os.path.realpath(self.glibc_loader()), os.path.join(lib, ldso))
            else:
                ldso = "ld-musl-x86_64.so.1"
                shutil.copy("/lib/x86_64-linux-musl/libc.so", os.path.join(lib, ldso))
            steps.append([cc, "-O2", "-fPIC", "-shared", "-nostdlib", "-fno-asynchronous-unwind-tables",
                          "-Wl,-T," + script, "-Wl,--build-id=none", "-Wl,-z,max-page-size=4096",
                          "-o", os.path.join(lib, "libtail.so"), os.path.join(SRC, "tailib.c")])
            steps.append([cc, "-O2", "-o", prog, os.path.join(SRC, "usetail.c"), "-L" + lib, "-ltail",
                          "-Wl,-rpath,$ORIGIN/lib", "-Wl,--dynamic-linker=" + self.interp(row, ldso)])
        else:
            raise ValueError(recipe)
        if why:
            return why
        for cmd in steps:
            ok, out = run(cmd, cwd=d)
            if not ok:
                raise RuntimeError("%s: build failed: %s\n%s" % (row, " ".join(cmd), out))
        if kind in ("pie-glibc", "cxx-throw") or recipe == "tail:glibc":
            self.copy_needed(prog, lib, "g++" if kind == "cxx-throw" else "gcc")
        return None

    def pare_row(self, row):
        """Copies the row to the pared tree and pares every ELF file in it."""
        src, dst = os.path.join(self.orig, row), os.path.join(self.pare, row)
        shutil.copytree(src, dst, symlinks=True)
        pared = []
        for base, _, names in os.walk(dst):
            for n in sorted(names):
                p = os.path.join(base, n)
                if os.path.islink(p) or not elf_info(p):
                    continue
                r = subprocess.run([self.elfpare, p], stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
                if r.returncode != 0 or r.stdout:
                    raise RuntimeError("elfpare %s: status %d: %s" % (p, r.returncode, r.stdout.decode()))
                pared.append((os.path.relpath(p, dst), os.path.getsize(os.path.join(src, os.path.relpath(p, dst))),
                              os.path.getsize(p)))
        # The pared program's PT_INTERP names the pared tree's loader.
        prog = os.path.join(dst, "prog")
        old, new = (self.orig + "/").encode(), (self.pare + "/").encode()
        for p in elf_info(prog)[1]:
            if p[0] == 3:
                with open(prog, "r+b") as f:
                    f.seek(p[1])
                    s = f.read(p[3])
                    if s.startswith(old):
                        f.seek(p[1])
                        f.write(new + s[len(old):])
        return pared


# --- running -------------------------------------------------------------------

class Run:
    """One run: how it ended, what it printed, and the maps it printed last."""

    def __init__(self, ended, output, maps):
        self.ended, self.output, self.maps = ended, output, maps


def split_output(raw):
    text = raw.decode(errors="replace").replace("\r\n", "\n")
    out, sep, maps = text.partition("@@maps\n")
    return out, (maps if sep else None)


def no_core():
    import resource
    resource.setrlimit(resource.RLIMIT_CORE, (0, 0))


def run_native(cmd, cwd):
    try:
        p = subprocess.run(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=60,
                           preexec_fn=no_core)
    except subprocess.TimeoutExpired as e:
        out, maps = split_output(e.stdout or b"")
        return Run("timed out after 60 s", out, maps)
    except OSError as e:
        return Run("exec failed: " + e.strerror, "", None)
    out, maps = split_output(p.stdout)
    # qemu-user's own report of the signal that killed its guest.
    out = re.sub(r"(?m)^qemu: uncaught target signal .*\n", "", out)
    rc = p.returncode
    return Run("killed by " + sig_name(-rc) if rc < 0 else "exit %d" % rc, out, maps)


def parse_maps(text):
    entries = []
    for line in (text or "").splitlines():
        m = re.match(r"([0-9a-f]+)-([0-9a-f]+) (\S{4}) \S+ \S+ \S+\s*(.*)$", line)
        if m:
            entries.append((int(m.group(1), 16), int(m.group(2), 16), m.group(3)[:3], m.group(4)))
    return entries


def protections(maps, path):
    """For each LOAD of the file at path as mapped in maps: the protection of
    each of its pages (None when the file is not mapped at all)."""
    entries = parse_maps(maps)
    mine = [e for e in entries if e[3] == path]
    lds = loads(path)
    if not mine or not lds:
        return None
    bias = min(e[0] for e in mine) - (lds[0][2] & ~(PAGE - 1))
    result = []
    for _, _, vaddr, _, memsz, _ in lds:
        pages = []
        a = (vaddr + bias) & ~(PAGE - 1)
        while a < vaddr + bias + memsz:
            prot = next((e[2] for e in entries if e[0] <= a < e[1]), "unmapped")
            pages.append(prot)
            a += PAGE
        result.append(pages)
    return result


def files_of(tree):
    out = []
    for base, _, names in os.walk(tree):
        for n in sorted(names):
            p = os.path.join(base, n)
            if not os.path.islink(p) and elf_info(p):
                out.append(os.path.relpath(p, tree))
    return sorted(out)


def verdict(want, orig_dir, pare_dir, a, b):
    """The table cell for one row under one loader: original run a, pared b."""
    if want not in a.output or a.maps is None:
        return "original fails: %s, printed %r" % (a.ended, a.output[-200:])
    if (b.ended, b.output) != (a.ended, a.output):
        if b.ended.startswith("exit") and b.ended != a.ended:
            how = "%s instead of %s" % (b.ended, a.ended.split()[1])
        else:
            how = b.ended
        if not b.output:
            how += ", no output"
        elif b.ended == a.ended:
            how += ", other output: %r" % b.output[-200:]
        return "fails: " + how
    changes = {}
    for rel in files_of(orig_dir):
        pa = protections(a.maps, os.path.join(orig_dir, rel))
        pb = protections(b.maps, os.path.join(pare_dir, rel))
        # Every file of the row is loaded; not finding one means the maps
        # were not read right, and nothing would be compared.
        if pa is None or pb is None:
            return "runs, %s not found in the %s run's maps" % (rel, "original" if pa is None else "pared")
        for sa, sb in zip(pa, pb):
            for x, y in zip(sa, sb):
                if x != y:
                    changes[(x, y)] = changes.get((x, y), 0) + 1
    if not changes:
        return SAME
    desc = ", ".join("%s → %s: %d page%s" % (x, y, n, "s" * (n != 1)) for (x, y), n in sorted(changes.items()))
    if all("w" not in x and y == x[0] + "w" + x[2] for x, y in changes):
        return "runs, tail pages made writable (%s)" % desc
    return "runs, protections differ (%s)" % desc


# --- the Debian 6.1 kernel under qemu-system --------------------------------------

def default_cache(work):
    c = "/var/cache/elfpare-loaders"
    try:
        os.makedirs(c, exist_ok=True)
        if os.access(c, os.W_OK):
            return c
    except OSError:
        pass
    return os.path.join(work, "cache")


def debian_kernel(cache):
    """(path of vmlinuz, version text) of Debian's current linux-image-amd64,
    fetched with apt-get download into cache and unpacked there; or (None,
    reason)."""
    for t in ("apt-cache", "apt-get", "dpkg-deb", "tar"):
        if not shutil.which(t):
            return None, "missing " + t
    def depends():
        ok, out = run(["apt-cache", "depends", "linux-image-amd64"], timeout=120)
        m = re.search(r"Depends: (linux-image-[0-9][^\s]*)", out) if ok else None
        return m.group(1) if m else None
    pkg = depends()
    if not pkg and os.geteuid() == 0:
        run(["apt-get", "-o", "DPkg::Lock::Timeout=600", "update", "-qq"], timeout=300)
        pkg = depends()
    if not pkg:
        return None, "apt-cache knows no linux-image-amd64 (no package lists?)"
    ok, out = run(["apt-cache", "policy", pkg], timeout=120)
    m = re.search(r"Candidate: (\S+)", out)
    if not m or m.group(1) == "(none)":
        return None, "no candidate for " + pkg
    version = m.group(1)
    os.makedirs(cache, exist_ok=True)
    debs = [f for f in os.listdir(cache) if f.startswith(pkg + "_" + version.replace(":", "%3a") + "_")
            and f.endswith(".deb")]
    if not debs:
        ok, out = run(["apt-get", "download", pkg + "=" + version], cwd=cache, timeout=600)
        debs = [f for f in os.listdir(cache) if f.startswith(pkg + "_") and f.endswith(".deb")]
        if not ok or not debs:
            return None, "apt-get download %s failed: %s" % (pkg, out.strip().splitlines()[-1:] or "")
    deb = os.path.join(cache, sorted(debs)[-1])
    unpacked = os.path.join(cache, os.path.basename(deb)[:-4])
    kernels = []
    if os.path.isdir(os.path.join(unpacked, "boot")):
        kernels = [k for k in os.listdir(os.path.join(unpacked, "boot")) if k.startswith("vmlinuz-")]
    if not kernels:
        os.makedirs(unpacked, exist_ok=True)
        cmd = "dpkg-deb --fsys-tarfile '%s' | tar -x -C '%s' --wildcards './boot/vmlinuz-*'" % (deb, unpacked)
        ok, out = run(["sh", "-c", cmd], timeout=300)
        kernels = [k for k in os.listdir(os.path.join(unpacked, "boot"))
                   if k.startswith("vmlinuz-")] if ok else []
        if not kernels:
            return None, "cannot unpack %s: %s" % (deb, out.strip())
    return os.path.join(unpacked, "boot", kernels[0]), "%s %s" % (pkg, version)


def cpio_newc(entries):
    """A cpio archive (newc) of entries (name, mode, data or None, rdev)."""
    out = bytearray()
    for ino, (name, mode, data, rdev) in enumerate(entries + [("TRAILER!!!", 0, None, (0, 0))], 1):
        data = data or b""
        nm = name.encode() + b"\0"
        hdr = "070701" + "".join("%08X" % v for v in (
            ino, mode, 0, 0, 1, 0, len(data), 0, 0, rdev[0], rdev[1], len(nm), 0))
        out += hdr.encode() + nm
        out += b"\0" * (-len(out) % 4) + data
        out += b"\0" * (-len(out) % 4)
    return bytes(out)


def initramfs(path, busybox, jobs, trees):
    """jobs: (tag, program path). The trees are put at the same absolute paths."""
    init = ["#!/bin/busybox sh", "B=/bin/busybox", "$B mount -t proc proc /proc",
            'echo "@@kernel $($B uname -r)"']
    for tag, prog in jobs:
        # A shell of its own execs the program, so that what this shell
        # says of a signal goes to the console, not into the output.
        init.append("$B sh -c 'exec \"$0\" >/tmp/out 2>&1' %s; s=$?; echo \"@@run %s $s $($B base64 -w0 /tmp/out)\""
                    % (prog, tag))
    init += ['echo "@@done"', "$B poweroff -f"]
    entries, dirs = [], set()

    def add_dir(d):
        if d in ("", "/") or d in dirs:
            return
        add_dir(os.path.dirname(d))
        dirs.add(d)
        entries.append((d.lstrip("/"), 0o40755, None, (0, 0)))

    for d in ("/bin", "/dev", "/proc", "/tmp"):
        add_dir(d)
    entries.append(("dev/console", 0o20600, None, (5, 1)))
    with open(busybox, "rb") as f:
        entries.append(("bin/busybox", 0o100755, f.read(), (0, 0)))
    entries.append(("init", 0o100755, ("\n".join(init) + "\n").encode(), (0, 0)))
    for tree in trees:
        for base, _, names in os.walk(tree):
            add_dir(base)
            for n in sorted(names):
                p = os.path.join(base, n)
                with open(p, "rb") as f:
                    entries.append((p.lstrip("/"), 0o100000 | (os.stat(p).st_mode & 0o7777), f.read(), (0, 0)))
    with open(path, "wb") as f:
        f.write(cpio_newc(entries))


def run_vm(kernel, work, jobs, trees):
    """Boots the kernel once with every job; returns ({tag: Run}, the
    release the kernel gave)."""
    image = os.path.join(work, "initramfs.cpio")
    initramfs(image, shutil.which("busybox"), jobs, trees)
    cmd = ["timeout", "300", "qemu-system-x86_64", "-nographic", "-no-reboot", "-m", "1024", "-smp", "1",
           "-accel", "tcg", "-kernel", kernel, "-initrd", image,
           "-append", "console=ttyS0 panic=-1 quiet loglevel=1 rdinit=/init"]
    t0 = time.time()
    p = subprocess.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    console = p.stdout.decode(errors="replace").replace("\r", "")
    with open(os.path.join(work, "vm-console.log"), "w") as f:
        f.write(console)
    log("debian61: booted and ran %d programs in %.0f s (qemu status %d)" % (len(jobs), time.time() - t0,
                                                                            p.returncode))
    if "@@done" not in console:
        raise RuntimeError("the VM did not finish (status %d); console:\n%s" % (p.returncode, console[-3000:]))
    release = re.search(r"@@kernel (\S+)", console)
    results = {}
    for m in re.finditer(r"^@@run (\S+) (\d+) (\S*)$", console, re.M):
        raw = base64.b64decode(m.group(3))
        out, maps = split_output(raw)
        st = int(m.group(2))
        ended = "killed by " + sig_name(st - 128) if st > 128 else "exit %d" % st
        results[m.group(1)] = Run(ended, out, maps)
    return results, release.group(1) if release else "?"


# --- the table -----------------------------------------------------------------

BEGIN, END = "<!-- loaders table: begin -->", "<!-- loaders table: end -->"


def table(cells):
    lines = ["| program | " + " | ".join(h for _, h in LOADERS) + " |",
             "|---|" + "---|" * len(LOADERS)]
    for name, what, _, _, _ in ROWS:
        lines.append("| %s: %s | %s |" % (name, what, " | ".join(cells[name][c] for c, _ in LOADERS)))
    return "\n".join(lines) + "\n"


def doc_table(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    if BEGIN not in text or END not in text:
        return None
    return text.split(BEGIN, 1)[1].split(END, 1)[0].strip("\n") + "\n"


def write_doc(path, cells, measured_with):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    head, rest = text.split(BEGIN, 1)
    tail = rest.split(END, 1)[1]
    text = head + BEGIN + "\n" + table(cells) + END + tail
    # The versions the table was measured with, between their own markers.
    mb, me = "<!-- measured with: begin -->", "<!-- measured with: end -->"
    if mb in text and me in text:
        h, r = text.split(mb, 1)
        text = h + mb + "\n" + "".join("- %s\n" % m for m in measured_with) + me + r.split(me, 1)[1]
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


# --- main ----------------------------------------------------------------------

def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--elfpare", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--doc", help="docs/LOADERS.md, whose table must match the expected one")
    ap.add_argument("--write-doc", help="rewrite this file's table from what was measured")
    ap.add_argument("--cache", help="where the kernel package is kept (default /var/cache/elfpare-loaders "
                    "when writable, else WORK/cache)")
    ap.add_argument("--only", help="rows to run, comma-separated")
    ap.add_argument("--loaders", help="loaders to run, comma-separated")
    a = ap.parse_args()
    t0 = time.time()
    work = os.path.abspath(a.work)
    elfpare = os.path.abspath(a.elfpare)
    failures = []

    # The documented table is the expected one: checked first, since it needs nothing.
    expected = {name: want for name, _, _, _, want in ROWS}
    if a.doc:
        dt = doc_table(a.doc)
        if dt != table(expected):
            log("FAIL %s: its table is not the one this suite expects, which is:\n%s" % (a.doc, table(expected)))
            failures.append("%s: its table is not the one this suite expects; rerun with --write-doc" % a.doc)
        else:
            log("ok   %s holds the expected table" % a.doc)

    if platform.machine() != "x86_64":
        print("skipped: this suite runs x86-64 programs on an x86-64 host; this is %s" % platform.machine())
        return 1 if failures else 77

    rows = [r for r in ROWS if not a.only or r[0] in a.only.split(",")]
    cols = [c for c, _ in LOADERS if not a.loaders or c in a.loaders.split(",")]

    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    b = Builder(work, elfpare)
    built, skipped_rows = [], {}
    for name, what, recipe, want, _ in rows:
        why = b.build(name, recipe)
        if why:
            skipped_rows[name] = why
            log("skipped: row %s: %s" % (name, why))
            continue
        sizes = b.pare_row(name)
        log("pared %-20s %s" % (name, ", ".join("%s %d → %d" % s for s in sizes)))
        built.append((name, want))
        # No file of any row loses file bytes of a segment that is not
        # writable; the crafted rows and lib-tail hold such a segment ending
        # in zeros, which a paring without that rule would have cut.
        for rel in files_of(os.path.join(b.orig, name)):
            for cut in readonly_cut(os.path.join(b.orig, name, rel), os.path.join(b.pare, name, rel)):
                failures.append("%s: %s: %s" % (name, rel, cut))

    # Which loaders can run here.
    col_skip = {}
    if "qemu-user" in cols and not shutil.which("qemu-x86_64"):
        col_skip["qemu-user"] = "missing qemu-x86_64 (qemu-user)"
    kernel = None
    measured_with = ["host kernel: Linux %s" % platform.release()]
    if "debian61" in cols:
        missing = [t for t in ("qemu-system-x86_64", "busybox", "timeout") if not shutil.which(t)]
        if missing:
            col_skip["debian61"] = "missing " + " ".join(missing)
        elif any(p[0] == 3 for p in elf_info(os.path.realpath(shutil.which("busybox")))[1]):
            col_skip["debian61"] = "busybox is dynamically linked (busybox-static has the one the VM needs)"
        else:
            kernel, what = debian_kernel(a.cache or default_cache(work))
            if kernel:
                measured_with.append("Debian kernel package: " + what)
            else:
                col_skip["debian61"] = what
    for c, why in col_skip.items():
        log("skipped: loader %s: %s" % (c, why))

    seen = {name: {} for name, *_ in ROWS}
    for name in skipped_rows:
        for c in cols:
            seen[name][c] = "skipped: " + skipped_rows[name]
    runs = {}
    for c in cols:
        if c in col_skip:
            for name, _ in built:
                seen[name][c] = "skipped: " + col_skip[c]
            continue
        if c == "debian61":
            jobs = [("%s.%s" % (name, v), os.path.join(work, v, name, "prog")) for name, _ in built
                    for v in ("orig", "pare")]
            res, release = run_vm(kernel, work, jobs, [b.orig, b.pare])
            measured_with.append("Debian kernel running: Linux " + release)
            for name, _ in built:
                runs[(c, name)] = (res.get(name + ".orig", Run("did not run", "", None)),
                                   res.get(name + ".pare", Run("did not run", "", None)))
            continue
        pre = ["qemu-x86_64"] if c == "qemu-user" else []
        for name, _ in built:
            runs[(c, name)] = tuple(run_native(pre + [os.path.join(work, v, name, "prog")],
                                               os.path.join(work, v, name)) for v in ("orig", "pare"))
    for pkg in ("libc6", "musl", "gcc", "golang-go"):
        ok, out = run(["dpkg-query", "-W", "-f=${Version}", pkg])
        if ok and out:
            measured_with.append("%s %s" % (pkg, out))
    versions = {"host": platform.release()}
    if "qemu-user" in cols and "qemu-user" not in col_skip:
        ok, out = run(["qemu-x86_64", "--version"])
        measured_with.append("qemu-user: " + out.splitlines()[0] if out else "?")
        m = re.search(r"version (\S+)", out or "")
        versions["qemu-user"] = m.group(1) if m else "?"
    for name, want in built:
        for c in cols:
            if (c, name) not in runs:
                continue
            orig_run, pare_run = runs[(c, name)]
            cell = verdict(want, os.path.join(b.orig, name), os.path.join(b.pare, name), orig_run, pare_run)
            seen[name][c] = cell
            exp = expected[name][c]
            if cell == exp:
                log("ok   %-20s %-10s %s" % (name, c, cell))
            elif c in MEASURED and exp != SAME and not versions.get(c, "").startswith(MEASURED[c]):
                seen[name][c] = "skipped: %s %s is not the measured %s" % (c, versions.get(c, "?"), MEASURED[c])
                log("skipped: %-20s %-10s seen %r where %s (measured on %s) gave %r; this is %s"
                    % (name, c, cell, c, MEASURED[c], exp, versions.get(c, "?")))
            else:
                failures.append("%s under %s: seen %r, expected %r" % (name, c, cell, exp))
                log("FAIL %-20s %-10s seen %r, expected %r" % (name, c, cell, exp))
                for v, r in (("original", orig_run), ("pared", pare_run)):
                    log("     %s: %s; output %r" % (v, r.ended, r.output[-300:]))

    if a.write_doc:
        complete = all(c in seen[n] and not seen[n][c].startswith("skipped") for n, *_ in ROWS for c, _ in LOADERS)
        if not complete:
            failures.append("--write-doc needs every row under every loader; some were skipped or not run")
        else:
            write_doc(a.write_doc, seen, measured_with)
            log("wrote the measured table to %s" % a.write_doc)

    log("measured with: " + "; ".join(measured_with))
    ran = sum(1 for (c, n) in runs)
    log("%d row(s) × loader(s) run, %d row(s) skipped, %d loader(s) skipped, %.0f s"
        % (ran, len(skipped_rows), len(col_skip), time.time() - t0))
    if failures:
        log("%d failure(s):" % len(failures))
        for f in failures:
            log("  " + f)
        return 1
    if not ran:
        print("skipped: nothing could be run here")
        return 77
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except RuntimeError as e:
        print("FAIL", e)
        sys.exit(1)
