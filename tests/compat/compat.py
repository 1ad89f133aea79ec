#!/usr/bin/env python3
"""What still works after paring: builds a few ELF files, makes three
stripped variants of each (pared by elfpare, stripped by GNU strip, stripped
by llvm-objcopy --strip-sections), runs a set of everyday tools against the
original and each variant, and sorts every outcome into

  works          the same answer as on the original;
  wrong answer   the tool ends as it does on the original (status 0 unless
                 the original's is not) but its answer differs;
  refused        the tool ends with another status than on the original;
  not measured   a tool is missing, or the machine cannot do the row (the
                 tool fails on the original too, no core can be made).

  compat.py --elfpare PATH [--work DIR] [--write FILE] [--check FILE]
            [--only WORD,...] [--keep]

--write FILE writes the page (docs/COMPATIBILITY.md) from this run.
--check FILE writes the page into the work directory and compares each
cell's class with FILE's: exit 1 when one differs, 77 when nothing could be
measured, 0 otherwise (rows not measured are reported as skipped).
"""
import argparse
import datetime
import os
import platform
import re
import shutil
import subprocess
import sys
import tempfile
import threading
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
FIXTURES = os.path.join(HERE, "fixtures")
WRITE_COMMAND = "python3 tests/compat/compat.py --elfpare build/elfpare --write docs/COMPATIBILITY.md"

WORKS, WRONG, REFUSED, UNMEASURED = "works", "wrong answer", "refused", "not measured"
SEVERITY = {WORKS: 1, WRONG: 2, REFUSED: 3}

VARIANTS = [
    ("elfpare", "`elfpare`"),
    ("strip", "`strip`"),
    ("llvm", "`llvm-objcopy --strip-sections`"),
]

# key: (file name, what it is)
FILES = {
    "prog": ("prog", "a PIE built with `-fstack-protector-strong -D_FORTIFY_SOURCE=2` and linked to libver.so.1"),
    "libver": ("libver.so.1", "a shared library with a version script: `ver_add@VER_1`, `ver_get@VER_1` "
               "and `ver_get@@VER_2`"),
    "static": ("static", "the same program linked with `gcc -static`"),
    "ls": ("ls", "a copy of `/bin/ls`"),
    "python3": (None, "a copy of the system's `python3` binary"),
    "libz": ("libz.so.1", "a copy of the system's `libz.so.1`"),
    "libc": ("libc.so.6", "a copy of the system's `libc.so.6`"),
}
ALL = ("prog", "libver", "static", "ls", "python3", "libz", "libc")
DYNAMIC = ("prog", "libver", "ls", "python3", "libz", "libc")


def log(*a):
    print(*a, flush=True)


class Obs:
    """What one command did: its status, the answer compared with the
    original's, the answer as words, and its first line of complaint."""

    def __init__(self, rc, ans, say="", err=""):
        self.rc, self.ans, self.say, self.err = rc, ans, say, err


class Row:
    def __init__(self, tool, on, need, probe, fix="", nonzero_ok=False, on_text=None, slow=False):
        self.tool, self.on, self.need, self.probe, self.fix = tool, on, need, probe, fix
        self.nonzero_ok, self.on_text, self.slow = nonzero_ok, on_text, slow


class Ctx:
    def __init__(self, work, elfpare):
        self.work, self.elfpare = work, elfpare
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("LD_LIBRARY_PATH", "LD_PRELOAD", "DEBUGINFOD_URLS", "PYTHONHOME", "PYTHONPATH")}
        # The system's tools first: a Python script of Debian's (lddtree)
        # needs the system's python3 and its modules, not another on PATH.
        self.env["PATH"] = "/usr/sbin:/usr/bin:/sbin:/bin:" + os.environ.get("PATH", "")
        self.env.update(LC_ALL="C", LANG="C", HOME=os.path.join(work, "home"), TMPDIR=os.path.join(work, "tmp"))
        self.cores = {}
        self.core_lock = threading.Lock()
        self.notes = []

    def d(self, v, key):
        return os.path.join(self.work, v, key)

    def f(self, v, key):
        return os.path.join(self.work, v, key, FILES[key][0])

    def run(self, cmd, env=None, cwd=None, timeout=120):
        e = dict(self.env)
        e.update(env or {})
        try:
            p = subprocess.run(cmd, env=e, cwd=cwd, stdin=subprocess.DEVNULL, capture_output=True,
                               timeout=timeout)
        except FileNotFoundError as x:
            return 127, "", str(x)
        except subprocess.TimeoutExpired:
            return 124, "", "timed out after %d s" % timeout
        return p.returncode, p.stdout.decode(errors="replace"), p.stderr.decode(errors="replace")

    def clean(self, text):
        """Text fit for the page: work paths cut to their last name,
        addresses and process IDs masked."""
        text = re.sub(re.escape(self.work) + r"/(?:[^\s'\"`:,()\[\]]*/)?", "", text)
        text = text.replace(FIXTURES + "/", "")
        text = re.sub(r"/tmp/cc\w+\.o|\bcc\w{6}\.o", "use.o", text)
        text = re.sub(r"/proc/\d+/", "/proc/PID/", text)
        text = re.sub(r"==\d+==\s*", "", text)
        text = re.sub(r"0x[0-9a-f]{5,}", "0x…", text)
        return text.strip()


def first(text, skip=()):
    for line in text.splitlines():
        line = line.strip()
        if line and not any(s in line for s in skip):
            return line
    return ""


def obs(c, rc, ans, say, err):
    return Obs(rc, ans, c.clean(say), c.clean(err))


# --- fixtures ------------------------------------------------------------------

def sh(c, cmd, **kw):
    rc, out, err = c.run(cmd, **kw)
    if rc != 0:
        raise RuntimeError("%s: status %d: %s" % (" ".join(cmd), rc, (out + err).strip()))
    return out


def python_binary():
    """The system's python3 binary (not a wrapper or a shim)."""
    for p in ("/usr/bin/python3", shutil.which("python3") or ""):
        if p and os.path.isfile(p):
            real = os.path.realpath(p)
            with open(real, "rb") as f:
                if f.read(4) == b"\x7fELF":
                    return real
    return None


def build(c):
    src = os.path.join(c.work, "src")
    os.makedirs(src, exist_ok=True)
    os.makedirs(c.env["HOME"], exist_ok=True)
    os.makedirs(c.env["TMPDIR"], exist_ok=True)
    o = lambda key: c.d("orig", key)
    for key in FILES:
        os.makedirs(o(key), exist_ok=True)
    fx = lambda n: os.path.join(FIXTURES, n)
    sh(c, ["gcc", "-O2", "-g", "-fPIC", "-shared", "-Wl,-soname,libver.so.1",
           "-Wl,--version-script=" + fx("libver.map"), "-o", c.f("orig", "libver"), fx("libver.c")])
    sh(c, ["gcc", "-O2", "-g", "-fPIE", "-pie", "-fstack-protector-strong", "-D_FORTIFY_SOURCE=2", "-o",
           c.f("orig", "prog"), fx("prog.c"), c.f("orig", "libver")])
    sh(c, ["gcc", "-O2", "-g", "-static", "-o", c.f("orig", "static"), fx("prog.c"), fx("libver.c")])
    sh(c, ["gcc", "-O2", "-o", os.path.join(c.work, "dlcheck"), fx("dlcheck.c"), "-ldl"])
    py = python_binary()
    if not py:
        raise RuntimeError("no python3 ELF binary found")
    FILES["python3"] = (os.path.basename(py), FILES["python3"][1])
    os.makedirs(o("python3"), exist_ok=True)
    multiarch = sh(c, ["gcc", "-print-multiarch"]).strip()
    for key, path in (("ls", "/bin/ls"), ("python3", py), ("libz", "/lib/%s/libz.so.1" % multiarch),
                      ("libc", "/lib/%s/libc.so.6" % multiarch)):
        shutil.copy(os.path.realpath(path), c.f("orig", key))
    c.multiarch = multiarch
    c.deb_arch = sh(c, ["dpkg", "--print-architecture"]).strip() if shutil.which("dpkg") else ""
    c.sources = {"python3": py, "ls": "/bin/ls", "libz": "/lib/%s/libz.so.1" % multiarch,
                 "libc": "/lib/%s/libc.so.6" % multiarch}

    # Debug files by build ID (a debug store) for the program and the library.
    c.store = os.path.join(c.work, "store")
    for key in ("prog", "libver"):
        note = sh(c, ["readelf", "-n", c.f("orig", key)])
        bid = re.search(r"Build ID: ([0-9a-f]+)", note).group(1)
        dest = os.path.join(c.store, ".build-id", bid[:2], bid[2:] + ".debug")
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        sh(c, ["objcopy", "--only-keep-debug", c.f("orig", key), dest])
    # The program again, with a .gnu_debuglink to prog.debug beside it.
    FILES["progdl"] = ("prog", "the same program with a `.gnu_debuglink` to its debug file, prog.debug, which "
                       "lies beside it")
    os.makedirs(o("progdl"), exist_ok=True)
    shutil.copy(c.f("orig", "prog"), c.f("orig", "progdl"))
    sh(c, ["objcopy", "--only-keep-debug", c.f("orig", "prog"), os.path.join(o("progdl"), "prog.debug")])
    sh(c, ["objcopy", "--add-gnu-debuglink=prog.debug", c.f("orig", "progdl")], cwd=o("progdl"))

    for v, _ in VARIANTS:
        for key in FILES:
            os.makedirs(c.d(v, key), exist_ok=True)
            shutil.copy(c.f("orig", key), c.f(v, key))
            if key == "progdl":
                shutil.copy(os.path.join(o("progdl"), "prog.debug"), c.d(v, key))
            f = c.f(v, key)
            if v == "elfpare":
                sh(c, [c.elfpare, f])
            elif v == "strip":
                sh(c, ["strip", f])
            else:
                rc, out, err = c.run(["llvm-objcopy", "--strip-sections", f])
                if rc != 0:
                    # llvm-objcopy refuses some files (a static glibc program's
                    # .rela.plt links to .symtab); once strip took the symbol
                    # table, it strips them.
                    c.notes.append("`llvm-objcopy --strip-sections` refuses `%s` (`%s`); that column has `strip` "
                                   "and then `llvm-objcopy --strip-sections`." % (FILES[key][0], c.clean(first(err))))
                    sh(c, ["strip", f])
                    sh(c, ["llvm-objcopy", "--strip-sections", f])


def core_of(c, v):
    """A core of the variant's program crashing in main, or (None, why)."""
    with c.core_lock:
        return make_core(c, v)


def make_core(c, v):
    if v in c.cores:
        return c.cores[v]
    d = os.path.join(c.work, "cores", v)
    os.makedirs(d, exist_ok=True)
    env = {"LD_LIBRARY_PATH": c.d(v, "libver")}
    c.run(["sh", "-c", 'ulimit -c unlimited 2>/dev/null; exec "$@"', "sh", c.f(v, "prog"), "crash"], env=env, cwd=d)
    found = [n for n in os.listdir(d) if n.startswith("core")]
    why = None
    if not found:
        # The kernel hands cores elsewhere (a piped core_pattern): gdb writes one.
        path = os.path.join(d, "core")
        c.run(["gdb", "-nx", "-batch", "-iex", "set debuginfod enabled off", "-ex", "run",
               "-ex", "gcore " + path, "--args", c.f(v, "prog"), "crash"], env=env, cwd=d)
        found = ["core"] if os.path.exists(path) else []
        why = "no core: the kernel wrote none and gdb's gcore made none"
        if found and "gcore" not in " ".join(c.notes):
            c.notes.append("The kernel wrote no core file into the working directory (see "
                           "`/proc/sys/kernel/core_pattern`): the cores were written by gdb's `gcore` at the crash.")
    c.cores[v] = (os.path.join(d, found[0]), None) if found else (None, why)
    return c.cores[v]


# --- probes: one command against one file of one variant ----------------------

def run_cmd(c, v, key):
    """How a file is run: a program directly (prog with its variant's
    library), a library under a program of the original set."""
    if key == "prog":
        return [c.f(v, "prog")], {"LD_LIBRARY_PATH": c.d(v, "libver")}
    if key == "libver":
        return [c.f("orig", "prog")], {"LD_LIBRARY_PATH": c.d(v, "libver")}
    if key == "static":
        return [c.f(v, "static")], {}
    if key == "ls":
        return [c.f(v, "ls"), "-1", "/"], {}
    script = "import sys, zlib; print(sys.version_info[:2], zlib.crc32(b'elf'))"
    if key == "python3":
        return [c.f(v, "python3"), "-c", script], {}
    if key == "libz":
        return [c.f("orig", "python3"), "-c", script], {"LD_LIBRARY_PATH": c.d(v, "libz")}
    if key == "libc":
        return [c.f("orig", "ls"), "-1", "/"], {"LD_LIBRARY_PATH": c.d(v, "libc")}
    raise KeyError(key)


def p_run(c, v, key):
    cmd, env = run_cmd(c, v, key)
    rc, out, err = c.run(cmd, env=env)
    return obs(c, rc, out, first(out), first(err))


def lib_env(c, v, key):
    return {"LD_LIBRARY_PATH": c.d(v, "libver")} if key == "prog" else {}


def p_ldd(c, v, key):
    rc, out, err = c.run(["ldd", c.f(v, key)], env=lib_env(c, v, key))
    libs = sorted(line.split()[0] for line in out.splitlines() if line.strip())
    return obs(c, rc, libs, "%d libraries" % len(libs), first(err))


def p_lddtree(c, v, key):
    rc, out, err = c.run(["lddtree", c.f(v, key)], env=lib_env(c, v, key))
    ans = out.replace(os.path.join(c.work, v) + "/", "")
    return obs(c, rc, ans, "%d lines" % len(out.splitlines()), first(err))


def p_dlopen(c, v, key):
    calls = [["ver_get", "VER_1"], ["ver_get", "VER_2"], ["ver_add"]] if key == "libver" else [["zlibVersion"]]
    outs = []
    for call in calls:
        rc, out, err = c.run([os.path.join(c.work, "dlcheck"), c.f(v, key)] + call)
        if rc != 0:
            return obs(c, rc, None, "", first(err))
        outs.append(out.strip())
    return obs(c, 0, outs, ", ".join(outs), "")


def p_ctypes(c, v, key):
    if key == "libver":
        script = "import ctypes, sys; l = ctypes.CDLL(sys.argv[1]); print(l.ver_add(2, 3), l.ver_get(21))"
    else:
        script = ("import ctypes, sys; l = ctypes.CDLL(sys.argv[1]); l.zlibVersion.restype = ctypes.c_char_p; "
                  "print(l.zlibVersion().decode())")
    rc, out, err = c.run([c.python, "-c", script, c.f(v, key)])
    return obs(c, rc, out, first(out), err.strip().splitlines()[-1] if err.strip() else "")


# A file name ldconfig takes for a library, other than its SONAME, so the
# link ldconfig makes can only come from the SONAME.
REAL_NAME = {"libver": "libver.so.1.0.0", "libz": "libz.so.1.99", "libc": "libc-9.99.so"}


def ldconfig_dir(c, v, key, what):
    d = os.path.join(c.work, "ldconfig", what, v, key)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    shutil.copy(c.f(v, key), os.path.join(d, REAL_NAME[key]))
    return d


def p_ldconfig_n(c, v, key):
    d = ldconfig_dir(c, v, key, "n")
    rc, out, err = c.run(["ldconfig", "-n", d])
    links = sorted("%s -> %s" % (n, os.readlink(os.path.join(d, n))) for n in os.listdir(d)
                   if os.path.islink(os.path.join(d, n)))
    return obs(c, rc, links, ", ".join(links) or "no link made", first(err))


def p_ldconfig_p(c, v, key):
    d = ldconfig_dir(c, v, key, "p")
    conf, cache = os.path.join(d, "..", key + ".conf"), os.path.join(d, "..", key + ".cache")
    with open(conf, "w") as f:
        f.write(d + "\n")
    rc, out, err = c.run(["ldconfig", "-X", "-f", conf, "-C", cache])
    if rc != 0:
        return obs(c, rc, None, "", first(err))
    rc, out, err = c.run(["ldconfig", "-p", "-C", cache])
    entries = sorted(line.strip().replace(d + "/", "") for line in out.splitlines() if d + "/" in line)
    say = "; ".join(entries) if entries else "not listed"
    return obs(c, rc, entries, say, first(err))


def p_file(c, v, key):
    rc, out, err = c.run(["file", "-b", c.f(v, key)])
    parts = set(p.strip() for p in out.strip().split(", "))
    parts -= {"stripped", "not stripped", "no section header", "with debug_info"}
    return obs(c, rc, sorted(parts), out.strip(), first(err))


def p_readelf_hld(c, v, key):
    rc, out, err = c.run(["readelf", "-W", "-h", "-l", "-d", c.f(v, key)])
    ans, block = [], None
    for line in out.splitlines():
        s = line.strip()
        if s.startswith("ELF Header:"):
            block = "h"
        elif s.startswith("Program Headers:"):
            block = "l"
        elif s.startswith("Section to Segment mapping"):
            block = None
        elif s.startswith("Dynamic section at offset") or s.startswith("Dynamic segment"):
            block = "d"
            continue
        if block == "h" and ":" in s and "section header" not in s.lower():
            ans.append(s)
        elif block == "l" and re.match(r"^[A-Z_]+\s+0x", s):
            w = s.split()
            # Paring lowers FileSiz where it cut trailing zeros: the one
            # column expected to change.
            ans.append(" ".join(w[:4] + w[5:]))
        elif block == "l" and s.startswith("[Requesting"):
            ans.append(s)
        elif block == "d" and s.startswith("0x"):
            ans.append(s)
    dyn = sum(1 for a in ans if a.startswith("0x"))
    return obs(c, rc, ans, "%d lines, %d dynamic entries" % (len(ans), dyn), first(err))


def p_strace(c, v, key):
    cmd, env = run_cmd(c, v, key)
    logf = os.path.join(c.work, "tmp", "strace.%s.%s" % (v, key))
    rc, out, err = c.run(["strace", "-f", "-qq", "-o", logf] + cmd, env=env)
    with open(logf) as f:
        calls = f.read().count("\n")
    return obs(c, rc, out, "%d system calls traced, output as unpared" % calls, first(err))


def frame0(text):
    for line in text.splitlines():
        if line.lstrip().startswith("#0"):
            return line.strip()
    return ""


def p_eu_stack(c, v, key):
    core, why = core_of(c, v)
    if not core:
        return why
    rc, out, err = c.run(["eu-stack", "--core=" + core, "-e", c.f(v, "prog"),
                          "--debuginfo-path=%s:/usr/lib/debug" % c.store])
    f0 = frame0(out)
    return obs(c, rc, f0.endswith(" main"), "frame #0: " + " ".join(f0.split()), first(err))


GDB = ["gdb", "-nx", "-batch", "-iex", "set debuginfod enabled off"]


def p_gdb_orig_core(c, v, key):
    core, why = core_of(c, v)
    if not core:
        return why
    rc, out, err = c.run(GDB + ["-ex", "bt", c.f("orig", "prog"), core])
    f0 = frame0(out)
    return obs(c, rc, " main " in f0, " ".join(f0.split()), first(err, ("warning:",)))


def p_gdb_symfile(c, v, key):
    core, why = core_of(c, v)
    if not core:
        return why
    rc, out, err = c.run(GDB + ["-ex", "file " + c.f(v, "prog"), "-ex", "symbol-file " + c.f("orig", "prog"),
                                "-ex", "core-file " + core, "-ex", "bt"])
    f0 = frame0(out)
    return obs(c, rc, " main " in f0, " ".join(f0.split()), first(err, ("warning:",)))


def p_gdb_buildid(c, v, key):
    fn = "main" if key == "prog" else "ver_add"
    rc, out, err = c.run(GDB + ["-iex", "set debug-file-directory " + c.store, "-ex", "info line " + fn,
                                c.f(v, key)])
    line = first(out + err)
    return obs(c, rc, line.startswith("Line "), line, first(err))


def p_gdb_debuglink(c, v, key):
    empty = os.path.join(c.work, "tmp", "no-debug")
    os.makedirs(empty, exist_ok=True)
    rc, out, err = c.run(GDB + ["-iex", "set debug-file-directory " + empty, "-ex", "info line main",
                                c.f(v, "progdl")])
    line = first(out + err)
    return obs(c, rc, line.startswith("Line "), line, first(err))


def shlibdeps_tree(c, v, prog_from, lib_from, name, kind):
    """A source tree of two binary packages as dh_shlibdeps meets it: libver1
    ships libver.so.1 (with a shlibs file) and prog ships the program."""
    top = os.path.join(c.work, "shlibdeps", kind, v, name)
    shutil.rmtree(top, ignore_errors=True)
    libdir = os.path.join(top, "debian", "libver1", "usr", "lib", c.multiarch)
    bindir = os.path.join(top, "debian", "prog", "usr", "bin")
    for d in (libdir, bindir, os.path.join(top, "debian", "libver1", "DEBIAN")):
        os.makedirs(d)
    with open(os.path.join(top, "debian", "control"), "w") as f:
        f.write("Source: ver\nMaintainer: Nobody <nobody@example.org>\n\n"
                "Package: libver1\nArchitecture: any\n\nPackage: prog\nArchitecture: any\n")
    with open(os.path.join(top, "debian", "libver1", "DEBIAN", "shlibs"), "w") as f:
        f.write("libver 1 libver1 (>= 1.0)\n")
    shutil.copy(lib_from, os.path.join(libdir, "libver.so.1"))
    shutil.copy(prog_from, os.path.join(bindir, name))
    return top, os.path.join("debian", "prog", "usr", "bin", name)


def shlibdeps(c, top, rel):
    rc, out, err = c.run(["dpkg-shlibdeps", "-O", rel], cwd=top)
    m = re.search(r"^shlibs:Depends=(.*)$", out, re.M)
    dep = m.group(1) if m else ""
    err1 = first(err, ("should already be installed",))
    warn = sorted(l for l in err.splitlines() if "found in none of the libraries" in l)
    # The page names the packages; their versions change with every update.
    names = re.sub(r" \([^)]*\)", "", dep)
    return obs(c, rc, dep, "Depends: " + (names or "(none)"), warn[0] if warn else err1)


def p_shlibdeps_prog(c, v, key):
    top, rel = shlibdeps_tree(c, v, c.f(v, key), c.f("orig", "libver"), FILES[key][0], "prog")
    return shlibdeps(c, top, rel)


def p_shlibdeps_lib(c, v, key):
    top, rel = shlibdeps_tree(c, v, c.f("orig", "prog"), c.f(v, "libver"), "prog", "lib")
    return shlibdeps(c, top, rel)


def symbols(c, cmd, v, key, pick):
    rc, out, err = c.run(cmd + [c.f(v, key)])
    names = sorted(set(filter(None, (pick(l) for l in out.splitlines()))))
    return obs(c, rc, names, "%d symbols" % len(names), first(err))


def readelf_sym(line):
    w = line.split()
    return " ".join(w[7:]) if len(w) >= 8 and re.match(r"^\d+:$", w[0]) else None


def p_readelf_dynsyms(c, v, key):
    return symbols(c, ["readelf", "-W", "--dyn-syms"], v, key, readelf_sym)


def p_readelf_D_s(c, v, key):
    return symbols(c, ["readelf", "-W", "-D", "-s"], v, key, readelf_sym)


def p_nm_D(c, v, key):
    return symbols(c, ["nm", "-D"], v, key, lambda l: l.split()[-1] if l.strip() else None)


def p_objdump_T(c, v, key):
    return symbols(c, ["objdump", "-T"], v, key,
                   lambda l: l.split()[-1] if re.match(r"^[0-9a-f]{16} ", l) else None)


def eu_dynamic(c, cmd, v, key):
    rc, out, err = c.run(cmd + [c.f(v, key)])
    entries = [" ".join(l.split()) for l in out.splitlines() if re.match(r"^\s+[A-Z][A-Z0-9_]+\s", l)]
    return obs(c, rc, entries, "%d dynamic entries" % len(entries), first(err))


def p_eu_readelf_d(c, v, key):
    return eu_dynamic(c, ["eu-readelf", "-d"], v, key)


def p_eu_readelf_D_d(c, v, key):
    return eu_dynamic(c, ["eu-readelf", "-D", "-d"], v, key)


def p_scanelf(c, v, key):
    rc, out, err = c.run(["scanelf", "-q", "-F", "%n;%S", c.f(v, key)])
    ans = out.replace(os.path.join(c.work, v) + "/", "").strip()
    return obs(c, rc, ans, "`%s`" % ans.split()[0] if ans else "prints nothing", first(err))


def p_hardening(c, v, key):
    rc, out, err = c.run(["hardening-check", c.f(v, key)])
    lines = [l.strip() for l in out.splitlines()[1:]]
    pick = [l for l in lines if l.startswith(("Stack protected", "Fortify"))]
    say = "; ".join(l.split(",")[0] for l in pick) + (" (status %d)" % rc if rc else "")
    return obs(c, rc, lines, say, first(err))


def p_checksec(c, v, key):
    rc, out, err = c.run(["checksec", "--output=csv", "--file=" + c.f(v, key)])
    fields = first(out).split(",")
    if len(fields) < 10:
        return obs(c, rc if rc else 1, None, "", first(out + err))
    # The Symbols field tells whether .symtab is there: any strip takes it.
    return obs(c, rc, fields[:6] + fields[7:-1], "%s, FORTIFY %s (%s of %s functions)" % (fields[1], fields[7], fields[8],
                                                                          fields[9]), first(err))


def p_ltrace(c, v, key):
    cmd, env = run_cmd(c, v, key)
    logf = os.path.join(c.work, "tmp", "ltrace.%s.%s" % (v, key))
    rc, out, err = c.run(["ltrace", "-o", logf] + cmd, env=env)
    with open(logf) as f:
        calls = sum(1 for l in f if l.strip() and not l.startswith(("+++", "---")))
    return obs(c, rc, calls > 0, "%d calls traced" % calls, first(err))


PERF_LOAD = "sum(i * i for i in range(3000000))"


def p_perf(c, v, key):
    data = os.path.join(c.work, "tmp", "perf.%s" % v)
    rc, out, err = c.run(["perf", "record", "-q", "-N", "-o", data, "--", c.f(v, "python3"), "-c", PERF_LOAD])
    if rc != 0:
        return obs(c, rc, None, "", first(err))
    rc, out, err = c.run(["perf", "report", "-i", data, "--stdio", "-q", "--sort", "dso,sym"])
    own = [l.split("[.]", 1)[1].strip() for l in out.splitlines()
           if "[.]" in l and FILES["python3"][0] in l.split("[.]")[0]]
    named = [s for s in own if not s.startswith("0x")]
    say = "functions of %s named" % FILES["python3"][0] if named else "addresses only, no function named"
    return obs(c, rc, bool(named), say, first(err))


def p_valgrind(c, v, key):
    cmd, env = run_cmd(c, v, key)
    rc, out, err = c.run(["valgrind", "--error-limit=no"] + cmd, env=env, timeout=300)
    m = re.search(r"ERROR SUMMARY: (\d+) errors", err)
    n = int(m.group(1)) if m else None
    kinds = [l for l in err.splitlines() if re.match(r"^==\d+== [A-Z]", l) and "ERROR SUMMARY" not in l and
             "Memcheck" not in l and "Copyright" not in l and "Using Valgrind" not in l and "Command:" not in l
             and "HEAP SUMMARY" not in l and "LEAK SUMMARY" not in l and "All heap" not in l and
             "For lists" not in l and "Rerun with" not in l]
    say = ("errors reported: %s" % kinds[0].split("==", 2)[2].strip() if kinds else "errors reported") if n \
        else "no errors"
    return obs(c, rc, None if n is None else n > 0, say, "")


def p_patchelf(c, v, key):
    if key == "libver":
        rc, out, err = c.run(["patchelf", "--print-soname", c.f(v, key)])
        return obs(c, rc, out, first(out), first(err))
    copy = os.path.join(c.work, "tmp", "patchelf", v, FILES[key][0])
    os.makedirs(os.path.dirname(copy), exist_ok=True)
    shutil.copy(c.f(v, key), copy)
    rc, out, err = c.run(["patchelf", "--set-rpath", "/opt/app/lib", copy])
    if rc != 0:
        return obs(c, rc, None, "", first(err))
    rc, out, err = c.run(["patchelf", "--print-rpath", copy])
    return obs(c, rc, out, first(out), first(err))


def p_link(ld):
    def probe(c, v, key):
        out_prog = os.path.join(c.work, "tmp", "use.%s.%s" % (ld, v))
        rc, out, err = c.run(["gcc", "-fuse-ld=" + ld, "-o", out_prog, os.path.join(FIXTURES, "use.c"),
                              c.f(v, "libver")])
        if rc != 0:
            complaint = [l for l in err.splitlines() if re.search(r"undefined|error", l) and "collect2" not in l]
            return obs(c, rc, None, "", complaint[0] if complaint else first(err))
        rc, out, err = c.run([out_prog], env={"LD_LIBRARY_PATH": c.d(v, "libver")})
        return obs(c, rc, out, "links; the program prints " + first(out), first(err))
    return probe


def p_debuglink(c, v, key):
    copy = os.path.join(c.work, "tmp", "debuglink", v, FILES[key][0])
    os.makedirs(os.path.dirname(copy), exist_ok=True)
    shutil.copy(c.f(v, key), copy)
    rc, out, err = c.run(["objcopy", "--add-gnu-debuglink=" + os.path.join(c.d("orig", "progdl"), "prog.debug"),
                          copy])
    return obs(c, rc, rc == 0, "added", first(err))


def p_abidw(c, v, key):
    rc, out, err = c.run(["abidw", "--no-corpus-path", c.f(v, key)])
    syms = sorted(set(re.findall(r"<elf-symbol name='([^']+)'(?: version='([^']*)')?", out)))
    return obs(c, rc, syms, "%d ELF symbols" % len(syms), first(err, ("No symbol table found",)))


# A source package of libver1 and prog whose debian/rules strips or pares
# both once dh_shlibdeps has read them, before dh_md5sums.
DEB_RULES = """#!/usr/bin/make -f
%:
\tdh $@

override_dh_shlibdeps:
\tdh_shlibdeps
\t{pare}
"""
DEB_CONTROL = """Source: ver
Section: misc
Priority: optional
Maintainer: Nobody <nobody@example.org>
Build-Depends: debhelper-compat (= 13)
Standards-Version: 4.6.2
Rules-Requires-Root: no

Package: libver1
Architecture: any
Section: libs
Depends: ${shlibs:Depends}, ${misc:Depends}
Description: library with symbol versions
 A library with symbol versions.

Package: prog
Architecture: any
Depends: ${shlibs:Depends}, ${misc:Depends}
Description: program linked to libver
 A program linked to libver.
"""
DEB_PARE = {
    "orig": "true",
    "elfpare": "{tree} debian/libver1 debian/prog",
    "strip": "strip debian/libver1/usr/lib/*/libver.so.1 debian/prog/usr/bin/prog",
    "llvm": "for f in debian/libver1/usr/lib/*/libver.so.1 debian/prog/usr/bin/prog; "
            "do llvm-objcopy --strip-sections $$f; done",
}


def p_deb(c, v, key):
    tree = os.path.join(os.path.dirname(c.elfpare), "elfpare-tree")
    if v == "elfpare" and not os.access(tree, os.X_OK):
        return "no elfpare-tree beside %s" % c.elfpare
    top = os.path.join(c.work, "deb", v)
    src = os.path.join(top, "ver")
    shutil.rmtree(top, ignore_errors=True)
    os.makedirs(os.path.join(src, "debian"))
    for n in ("libver.c", "libver.map", "prog.c"):
        shutil.copy(os.path.join(FIXTURES, n), src)
    m = c.multiarch
    files = {
        "Makefile": "all:\n\tgcc -O2 -g -fPIC -shared -Wl,-soname,libver.so.1 -Wl,--version-script=libver.map "
                    "-o libver.so.1 libver.c\n\tgcc -O2 -g -o prog prog.c libver.so.1\n"
                    "install:\n\tinstall -D -m 644 libver.so.1 $(DESTDIR)/usr/lib/%s/libver.so.1\n"
                    "\tinstall -D prog $(DESTDIR)/usr/bin/prog\n" % m,
        "debian/control": DEB_CONTROL,
        "debian/changelog": "ver (1.0) unstable; urgency=medium\n\n  * First.\n\n"
                            " -- Nobody <nobody@example.org>  Thu, 01 Jan 2026 00:00:00 +0000\n",
        "debian/libver1.install": "usr/lib/%s/libver.so.1\n" % m,
        "debian/prog.install": "usr/bin/prog\n",
        "debian/rules": DEB_RULES.format(pare=DEB_PARE[v].format(tree=tree)),
    }
    for n, text in files.items():
        with open(os.path.join(src, n), "w") as f:
            f.write(text)
    os.chmod(os.path.join(src, "debian", "rules"), 0o755)
    rc, out, err = c.run(["dpkg-buildpackage", "-us", "-uc", "-b", "-d"], cwd=src, timeout=300,
                         env={"DEB_BUILD_OPTIONS": "noautodbgsym nocheck"})
    if rc != 0:
        errs = [l for l in (out + err).splitlines() if "error" in l]
        return obs(c, rc, None, "", errs[-1] if errs else first(err))
    root = os.path.join(top, "root")
    debs = {p: os.path.join(top, "%s_1.0_%s.deb" % (p, c.deb_arch)) for p in ("libver1", "prog")}
    sums_ok = True
    for p, deb in debs.items():
        sh(c, ["dpkg-deb", "-x", deb, root])
        ctl = os.path.join(top, "ctl", p)
        os.makedirs(os.path.dirname(ctl), exist_ok=True)
        sh(c, ["dpkg-deb", "-e", deb, ctl])
        rc_sum, _, _ = c.run(["md5sum", "-c", "--quiet", os.path.join(ctl, "md5sums")], cwd=root)
        sums_ok = sums_ok and rc_sum == 0
    dep = sh(c, ["dpkg-deb", "-f", debs["prog"], "Depends"]).strip()
    rc, out, err = c.run([os.path.join(root, "usr", "bin", "prog")],
                         env={"LD_LIBRARY_PATH": os.path.join(root, "usr", "lib", m)})
    hdr = sh(c, ["readelf", "-h", os.path.join(root, "usr", "bin", "prog")])
    shnum = re.search(r"Number of section headers:\s+(\d+)", hdr).group(1)
    say = "prog's Depends: %s; md5sums %s; %s section headers in the packaged prog" % (
        re.sub(r" \([^)]*\)", "", dep), "match" if sums_ok else "differ", shnum)
    return obs(c, rc, (dep, sums_ok, out), say, first(err))


# --- the rows ------------------------------------------------------------------

FIX_SHLIBDEPS = "pare after `dh_shlibdeps` ([packaging](#packaging-pare-after-dh_shlibdeps))"
FIX_DEV = "keep the unpared library for linking and in `-dev` packages ([linking](#linking-keep-unpared-libraries))"
FIX_D = "read the dynamic segment: `readelf -D`, `eu-readelf -D` ([inspecting](#inspecting-read-the-dynamic-segment))"
FIX_LAST = "run it on the unpared file, pare last ([pare last](#pare-last))"
FIX_GDB = "the original as gdb's symbol file ([debugging](#debugging-keep-the-originals))"

ROWS = [
    Row("running it (a library: loaded by an unpared program through `LD_LIBRARY_PATH`)", ALL, [], p_run),
    Row("`ldd`", DYNAMIC, ["ldd"], p_ldd),
    Row("`lddtree`", DYNAMIC, ["lddtree"], p_lddtree, slow=True),
    Row("`dlopen` and `dlvsym`/`dlsym`", ("libver", "libz"), ["gcc"], p_dlopen),
    Row("Python `ctypes`", ("libver", "libz"), [], p_ctypes),
    Row("`ldconfig -n` (the link by SONAME)", ("libver", "libz", "libc"), ["ldconfig"], p_ldconfig_n),
    Row("`ldconfig -p` (the cache by SONAME)", ("libver", "libz", "libc"), ["ldconfig"], p_ldconfig_p),
    Row("`file`", ALL, ["file"], p_file),
    Row("`readelf -h -l -d`", ALL, ["readelf"], p_readelf_hld),
    Row("`strace`", ("prog", "static", "ls", "libc"), ["strace"], p_strace),
    Row("`eu-stack` from a core, debug files by build ID", ("prog",), ["eu-stack"], p_eu_stack),
    Row("`dpkg-shlibdeps -O`, the program stripped", ("prog", "ls"), ["dpkg-shlibdeps"], p_shlibdeps_prog,
        FIX_SHLIBDEPS),
    Row("`dpkg-shlibdeps -O`, an unpared program linked to the stripped library", ("libver",),
        ["dpkg-shlibdeps"], p_shlibdeps_lib, FIX_SHLIBDEPS),
    Row("`dpkg-buildpackage`, stripping in `override_dh_shlibdeps` after `dh_shlibdeps`", ("deb",),
        ["dpkg-buildpackage", "dh"], p_deb, on_text="libver1 and prog, built from source", slow=True),
    Row("`readelf --dyn-syms`", DYNAMIC, ["readelf"], p_readelf_dynsyms, FIX_D),
    Row("`readelf -D -s`", DYNAMIC, ["readelf"], p_readelf_D_s),
    Row("`eu-readelf -d`", DYNAMIC, ["eu-readelf"], p_eu_readelf_d, FIX_D),
    Row("`eu-readelf -D -d`", DYNAMIC, ["eu-readelf"], p_eu_readelf_D_d),
    Row("`nm -D`", DYNAMIC, ["nm"], p_nm_D, FIX_D),
    Row("`objdump -T`", DYNAMIC, ["objdump"], p_objdump_T, FIX_D),
    Row("`scanelf` (NEEDED, SONAME)", DYNAMIC, ["scanelf"], p_scanelf, FIX_D),
    Row("`hardening-check`", ("prog", "ls"), ["hardening-check"], p_hardening, FIX_LAST, nonzero_ok=True),
    Row("`checksec --file`", ("prog", "ls"), ["checksec"], p_checksec, FIX_LAST),
    Row("`ltrace`", ("prog", "ls"), ["ltrace"], p_ltrace, "trace an unpared copy ([pare last](#pare-last))"),
    Row("`perf report` (function names)", ("python3",), ["perf"], p_perf,
        "profile an unpared copy ([pare last](#pare-last))", slow=True),
    Row("valgrind memcheck", ("prog", "libc"), ["valgrind"], p_valgrind,
        "run valgrind on the unpared files ([pare last](#pare-last))", slow=True),
    Row("`patchelf`", ("libver", "prog", "ls"), ["patchelf"], p_patchelf, FIX_LAST),
    Row("linking a new program with GNU ld", ("libver",), ["gcc", "ld.bfd"], p_link("bfd"), FIX_DEV),
    Row("linking a new program with gold", ("libver",), ["gcc", "ld.gold"], p_link("gold"), FIX_DEV),
    Row("linking a new program with lld", ("libver",), ["gcc", "ld.lld"], p_link("lld"), FIX_DEV),
    Row("`abidw`", ("libver",), ["abidw"], p_abidw, FIX_DEV),
    Row("`objcopy --add-gnu-debuglink`", ("prog", "libver"), ["objcopy"], p_debuglink,
        "add the link before paring ([pare last](#pare-last))"),
    Row("gdb finds the debug file by build ID", ("prog", "libver"), ["gdb"], p_gdb_buildid, FIX_GDB),
    Row("gdb finds the debug file by `.gnu_debuglink`", ("progdl",), ["gdb"], p_gdb_debuglink, FIX_GDB,
        on_text="prog with `.gnu_debuglink`"),
    Row("`gdb ORIGINAL core`, a core of the stripped PIE", ("prog",), ["gdb"], p_gdb_orig_core,
        "`gdb STRIPPED core` with the original as symbol file (next row)"),
    Row("`gdb STRIPPED core`, the original as symbol file", ("prog",), ["gdb"], p_gdb_symfile, FIX_GDB),
]


# --- judging -------------------------------------------------------------------

def judge(row, base, got):
    if isinstance(base, str) or isinstance(got, str):
        return UNMEASURED, base if isinstance(base, str) else got
    if base.ans is None or (base.rc != 0 and not row.nonzero_ok):
        return UNMEASURED, "fails on the unpared file too (status %d: %s)" % (base.rc, base.err)
    if got.rc != base.rc:
        return REFUSED, "status %d: `%s`" % (got.rc, got.err or got.say)
    if got.ans != base.ans:
        how = got.say + ("; unpared: " + base.say if base.say and base.say != got.say else "")
        return WRONG, how + ("; `%s`" % got.err if got.err else "")
    return WORKS, ""


def name(key):
    return FILES[key][0] if key in FILES else key


def measure(c, row):
    """The row's cell for each variant: (class, how), and the time it took."""
    missing = [t for t in row.need if not shutil.which(t, path=c.env["PATH"])]
    if missing:
        why = "%s not installed" % ", ".join("`%s`" % t for t in missing)
        return {v: (UNMEASURED, why) for v, _ in VARIANTS}
    per = {v: [] for v, _ in VARIANTS}
    for key in row.on:
        base = row.probe(c, "orig", key)
        for v, _ in VARIANTS:
            per[v].append((key, judge(row, base, row.probe(c, v, key))))
    cells = {}
    for v, results in per.items():
        unmeasured = [how for _, (cls, how) in results if cls == UNMEASURED]
        if unmeasured:
            cells[v] = (UNMEASURED, unmeasured[0])
            continue
        worst = max((cls for _, (cls, _) in results), key=SEVERITY.get)
        hit = [(key, how) for key, (cls, how) in results if cls == worst]
        if worst == WORKS:
            cells[v] = (WORKS, "")
        else:
            how = "%s: %s" % (name(hit[0][0]), hit[0][1])
            if len(hit) > 1:
                how += "; likewise " + ", ".join(name(k) for k, _ in hit[1:])
            if len(hit) < len(results):
                how += "; the others work"
            cells[v] = (worst, how)
    return cells


# --- the page ------------------------------------------------------------------

def cell_text(cls, how, like=None):
    if like:
        how = "as with `%s`" % like
    how = how.replace("|", "\\|").replace("\n", " ")
    if len(how) > 220:
        how = how[:217] + "…"
    if cls == WORKS:
        return "works"
    label = {WRONG: "**wrong answer**", REFUSED: "**refused**"}.get(cls, cls)
    return "%s (%s)" % (label, how) if how else label


def same_as(cells, v):
    """The variant left of v whose cell says the same, if any."""
    for w, _ in VARIANTS:
        if w == v:
            return None
        if cells[w] == cells[v] and cells[v][0] in (WRONG, REFUSED):
            return w
    return None


def versions(c, tools):
    """The Debian package and version of each tool, as dpkg knows them."""
    paths = {}
    for t in tools:
        p = shutil.which(t, path=c.env["PATH"])
        if p:
            paths[t] = os.path.realpath(p)
    rc, out, _ = c.run(["dpkg", "-S"] + sorted(set(paths.values())))
    owner = {}
    for line in out.splitlines():
        pkg, _, path = line.partition(": ")
        owner[path.strip()] = pkg.split(",")[0].split(":")[0].strip()
    res = {}
    for t, p in paths.items():
        pkg = owner.get(p)
        if not pkg:
            rc, out, err = c.run([t, "--version"])
            res[t] = first(out + err)
            continue
        rc, ver, _ = c.run(["dpkg-query", "-W", "-f", "${Version}", pkg])
        res[t] = "%s %s" % (pkg, ver.strip())
    return res


def page(c, cells, elapsed):
    L = []
    add = L.append
    add("# What still works after paring")
    add("")
    add("A pared file has **no section header table**: the loader never reads it, so the file runs as")
    add("before, but a tool that finds things through section headers (the `.dynsym` section, the")
    add("`.gnu.version` sections, `.gnu_debuglink`, the symbol tables) finds nothing, or stops. The")
    add("dynamic symbol table itself is still in the file, reachable from the dynamic segment, which")
    add("is how the loader and the tools that read the dynamic segment see it.")
    differ = [row.tool for row in ROWS if cells[row.tool]["llvm"][0] != cells[row.tool]["elfpare"][0]]
    add("`llvm-objcopy --strip-sections` removes the section header table too, and the tools below")
    add("gave the same kind of answer for its output as for a pared file%s." % (
        ", except in %s: %s" % ("this row" if len(differ) == 1 else "these rows", "; ".join(differ))
        if differ else ""))
    add("GNU `strip` keeps the section headers and `.dynsym`, and takes only the symbol table and the")
    add("debugging information.")
    add("")
    add("What each tool did with a pared file (`elfpare` column of the table):")
    add("")
    groups = {}
    for row in ROWS:
        groups.setdefault(cells[row.tool]["elfpare"][0], []).append(row.tool)
    for cls, text in ((WORKS, "**Keep working**"),
                      (WRONG, "**Wrong answer, with no error** (the tool ends as on the unpared file, "
                              "usually status 0)"),
                      (REFUSED, "**Refused** (an error and another exit status)"),
                      (UNMEASURED, "**Not measured** on the machine that made this page")):
        if groups.get(cls):
            add("- %s: %s." % (text, "; ".join(groups[cls])))
    add("")
    add("The wrong answers are the ones to watch for: a packaging or audit step that reads a pared")
    add("file reports success. Pare as the last step, after everything that inspects, links or")
    add("packages the files (see [Workarounds](#workarounds)).")
    add("")
    add("## The table")
    add("")
    add("Each tool was run against the original file and against three stripped copies of it; a cell")
    add("compares the answer with the original's. **works**: the same answer. **wrong answer**: the")
    add("tool ends as it did on the original, but says something else. **refused**: it ends with")
    add("another exit status and an error. The text in brackets is what the tool printed, for the")
    add("files named. The files:")
    add("")
    for key, (file, what) in FILES.items():
        add("- `%s`%s: %s." % (file, " with `.gnu_debuglink`" if key == "progdl" else "", what))
    for n in c.notes:
        add("")
        add(n)
    add("")
    add("| Tool | Run on | %s | Workaround |" % " | ".join(t for _, t in VARIANTS))
    add("|---|---|---|---|---|---|")
    for row in ROWS:
        on = row.on_text or (", ".join(FILES[k][0] for k in row.on) if row.on != ALL else "every file")
        fix = row.fix if any(cells[row.tool][v][0] in (WRONG, REFUSED) for v, _ in VARIANTS) else ""
        add("| %s | %s | %s | %s |" % (row.tool, on, " | ".join(cell_text(*cells[row.tool][v], like=same_as(cells[row.tool], v)) for v, _ in VARIANTS),
                                      fix))
    add("")
    add("## Workarounds")
    add("")
    add("### Packaging: pare after dh_shlibdeps")
    add("")
    add("`dpkg-shlibdeps` reads the dynamic symbols with `objdump`, which refuses a pared file, and")
    add("carries on with status 0: a pared program gets no `Depends` from it, and a program linked to")
    add("a pared library loses that library's package. `dh_makeshlibs` reads the libraries' symbols")
    add("too. Pare once both have run and before `dh_md5sums` checksums the files: after `dh_shlibdeps`.")
    add("This `debian/rules` is the one the table's `dpkg-buildpackage` row builds, for two packages")
    add("`libver1` and `prog` (`elfpare-tree` comes with elfpare; add `elfpare` to `Build-Depends`):")
    add("")
    add("```make")
    add(DEB_RULES.format(pare=DEB_PARE["elfpare"].format(tree="elfpare-tree")).rstrip("\n"))
    add("```")
    add("")
    add("### Linking: keep unpared libraries")
    add("")
    add("GNU ld, gold and lld take a library's symbols from its `.dynsym` section, so none of them links")
    add("against a pared library, and `abidw` cannot read it. Ship pared libraries in runtime images and")
    add("runtime packages only; the `-dev` package, the SDK or the sysroot you link against keeps the")
    add("unpared library.")
    add("")
    add("### Inspecting: read the dynamic segment")
    add("")
    add("`readelf -D` (`--use-dynamic`) and `eu-readelf -D` read the dynamic symbol table and the")
    add("dynamic section through the dynamic segment, as the loader does:")
    add("")
    add("```sh")
    add("readelf -D -s FILE      # the dynamic symbols, where readelf --dyn-syms and nm -D print none")
    add("eu-readelf -D -d FILE   # the dynamic section, where eu-readelf -d prints nothing")
    add("readelf -d FILE         # NEEDED, SONAME, RUNPATH")
    add("```")
    add("")
    add("### Debugging: keep the originals")
    add("")
    add("gdb looks for a separate debug file through the `.note.gnu.build-id` and `.gnu_debuglink`")
    add("sections. A pared file keeps its build ID in its note segment, but has no sections, so gdb")
    add("finds no debug file for it. Keep the original (or its debug file) and give it to gdb as the")
    add("symbol file:")
    add("")
    add("```sh")
    add("gdb -ex 'file PARED' -ex 'symbol-file ORIGINAL' -ex 'core-file CORE'")
    add("```")
    add("")
    add("Do not open a core of a pared program with `gdb ORIGINAL CORE`: where paring cut the trailing")
    add("zeros of a writable segment, the original's program headers differ from those in the core")
    add("(`p_filesz`), and gdb gives `??` for every frame. `eu-stack --core=CORE` finds the debug files")
    add("by the build IDs in the core's memory, in a store laid out as `STORE/.build-id/xx/rest.debug`")
    add("(`--debuginfo-path=STORE:/usr/lib/debug`); `elfpare-tree --debug-dir=STORE` keeps the")
    add("originals in that layout.")
    add("")
    add("### Pare last")
    add("")
    add("Tools that audit, patch or trace a file (`hardening-check`, `checksec`, `patchelf`,")
    add("`objcopy --add-gnu-debuglink`, `ltrace`, `perf`, valgrind) need the section headers: run them")
    add("on the unpared file, and pare as the last step before the image or package is made.")
    add("")
    add("## How this page was made")
    add("")
    add("This page is generated by")
    add("")
    add("```sh")
    add(WRITE_COMMAND)
    add("```")
    add("")
    add("which builds the files above, makes the three stripped copies and runs every tool, in %d s." % elapsed)
    add("`ctest -R compat` runs the same measurement and fails when a cell's class (works, wrong answer,")
    add("refused) differs from this page. Made on %s with %s, Linux %s (%s), and:" % (
        datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d"), c.distro, platform.release(),
        platform.machine()))
    add("")
    for t, ver in sorted(c.versions.items()):
        add("- `%s`: %s" % (t, ver))
    add("")
    return "\n".join(L)


CLASS_RE = re.compile(r"^(works|\*\*wrong answer\*\*|\*\*refused\*\*|not measured)")


def read_table(path):
    """{tool: {variant: class}} from a page's table."""
    res = {}
    with open(path) as f:
        for line in f:
            if not line.startswith("| ") or line.startswith("| Tool "):
                continue
            cols = [x.strip() for x in re.split(r"(?<!\\)\|", line.strip())[1:-1]]
            if len(cols) != 2 + len(VARIANTS) + 1:
                continue
            got = {}
            for (v, _), text in zip(VARIANTS, cols[2:]):
                m = CLASS_RE.match(text)
                got[v] = m.group(1).strip("*") if m else text
            res[cols[0]] = got
    return res


def distro():
    try:
        with open("/etc/os-release") as f:
            info = dict(l.rstrip("\n").split("=", 1) for l in f if "=" in l)
        return info.get("PRETTY_NAME", "").strip('"')
    except OSError:
        return platform.system()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--elfpare", required=True)
    ap.add_argument("--work")
    ap.add_argument("--write")
    ap.add_argument("--check")
    ap.add_argument("--only", help="rows whose tool contains one of these words, comma-separated")
    ap.add_argument("--keep", action="store_true", help="keep the work directory")
    a = ap.parse_args()

    for t in ("gcc", "strip", "llvm-objcopy", "objcopy", "readelf"):
        if not shutil.which(t):
            print("skipped: %s is not installed; it builds or strips the files" % t)
            return 77
    work = os.path.abspath(a.work) if a.work else tempfile.mkdtemp(prefix="compat.")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    c = Ctx(work, os.path.abspath(a.elfpare))
    c.python = python_binary() or sys.executable
    c.distro = distro()
    start = datetime.datetime.now()
    try:
        build(c)
    except RuntimeError as e:
        print("FAIL: building the files: %s" % e)
        return 1
    rows = ROWS
    if a.only:
        words = a.only.split(",")
        rows = [r for r in ROWS if any(w in r.tool for w in words)]
    def timed(row):
        t0 = datetime.datetime.now()
        return measure(c, row), (datetime.datetime.now() - t0).total_seconds()

    # Two rows at a time: most of a row's time is spent waiting on its tools.
    # The slow ones first, so that they do not end up waited for last.
    with ThreadPoolExecutor(max_workers=2) as pool:
        futures = {row.tool: pool.submit(timed, row) for row in sorted(rows, key=lambda r: not r.slow)}
        results = [futures[row.tool].result() for row in rows]
    cells = {}
    for row, (cell, took) in zip(rows, results):
        cells[row.tool] = cell
        log("%-70s %5.1f s  %s" % (row.tool, took, "  ".join("%s=%s" % (v, cell[v][0]) for v, _ in VARIANTS)))
        for v, _ in VARIANTS:
            cls, how = cells[row.tool][v]
            if how:
                log("    %-8s %s" % (v, how))
    elapsed = (datetime.datetime.now() - start).total_seconds()
    log("measured in %.0f s" % elapsed)
    tools = sorted(set(t for r in ROWS for t in r.need) | {"gcc", "strip", "llvm-objcopy", "objcopy", "readelf"})
    c.versions = versions(c, tools)
    rc, out, err = c.run([c.elfpare, "--version"])
    m = re.search(r"^elfpare \S+$", out + err, re.M)
    c.versions["elfpare"] = m.group(0) if m else "version not printed"
    for t, ver in sorted(c.versions.items()):
        log("version: %-16s %s" % (t, ver))

    status = 0
    if len(rows) == len(ROWS):
        text = page(c, cells, elapsed)
        if a.write:
            with open(a.write, "w") as f:
                f.write(text)
            log("wrote %s" % a.write)
        if a.check:
            fresh = os.path.join(work, "COMPATIBILITY.md")
            with open(fresh, "w") as f:
                f.write(text)
            status = compare(a.check, fresh)
    elif a.write or a.check:
        log("--only measures part of the table: nothing written or checked")
    if not a.keep and not a.work:
        shutil.rmtree(work, ignore_errors=True)
    return status


def compare(committed, fresh):
    want, got = read_table(committed), read_table(fresh)
    bad, compared = [], 0
    for tool in sorted(set(want) | set(got)):
        if tool not in want or tool not in got:
            bad.append("%s: %s" % (tool, "not on the page" if tool not in want else "no longer measured"))
            continue
        for v, _ in VARIANTS:
            w, g = want[tool][v], got[tool][v]
            if UNMEASURED in (w, g):
                print("skipped: %s, %s: not measured (%s)" % (tool, v, "here" if g == UNMEASURED else "on the page"))
                continue
            compared += 1
            if w != g:
                bad.append("%s, %s: the page says %s, measured %s" % (tool, v, w, g))
    for b in bad:
        print("FAIL: " + b)
    if bad:
        print("%s disagrees with this run (%s); regenerate it with: %s" % (committed, fresh, WRITE_COMMAND))
        return 1
    if not compared:
        print("skipped: nothing could be measured")
        return 77
    print("%d cells agree with %s" % (compared, committed))
    return 0


if __name__ == "__main__":
    sys.exit(main())
