#!/usr/bin/env python3
"""elfpare-tree leaves alone what a program keeps in its own file.

One tree, one run of elfpare-tree, each file paired with its outcome:
- crafted files (mkelf.py) for the edges of each rule, in both classes and
  both byte orders;
- real programs made here: a C program reading an archive appended to its
  own file and one reading a private .payload section through its own
  section headers (left as they are, still run); a separate debug file made
  with objcopy --only-keep-debug and those of libc6-dbg (left as they are
  without a line, still read by eu-readelf); a Go //go:embed program, a Bun
  and a Node.js single executable (pared, still run); a caxa program (left
  as it is, still runs).
Checked: the line each left file gets (and that the others get none), the
bytes (a left file as it was; a pared crafted file as `elfpare` alone pares
it), the summary's counts and status 0, and that each real program prints
what it printed before. Naming a left file to `elfpare` pares it anyway.

Usage: leave_test.py ELFPARE_TREE ELFPARE WORKDIR
A part whose tools cannot be had says "skipped: reason".
"""
import glob
import os
import re
import shutil
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
from checks import check, failures, skipped  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
MKELF = os.path.join(os.path.dirname(HERE), "lit", "Inputs", "mkelf.py")
SUMMARY = re.compile(r"(\d+) ELF files? pared, (\d+) already pared, (\d+) left as (?:they are|it is), (\d+) failed")
LINE = re.compile(r"elfpare-tree: (.*?): (left as it is: .*)")

cases = []  # dict(path, outcome: pared | left | debug, line, run: (argv, stdout) or None)


def run(cmd, **kw):
    kw.setdefault("timeout", 600)
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


def add(path, outcome, line=None, runs=None):
    cases.append(dict(path=path, outcome=outcome, line=line, run=runs))


# --- Crafted files --------------------------------------------------------
# A read-execute PT_LOAD over [0, 0x200) holds the headers; behind it the
# section names at 0x200, the case's section at 0x240 and the section header
# table at 0x280: [null, the case's section, the names]. Every byte no field
# or name claims is 0xab.
NAMES, DATA, SHOFF = 0x200, 0x240, 0x280


def craft(path, cls, endian, ph=("LOAD:0:0x200",), section=None, extra=0, zeros=False, machine=None,
          xindex=False, strindex=None):
    """section: (type, name, flags, offset) or None for no section header table."""
    shent = 40 if cls == 32 else 64
    args = ["--class", str(cls), "--endian", endian]
    for p in ph:
        args += ["--ph", p]
    end = NAMES
    if section:
        stype, name, flags, offset = section
        args += ["--shoff", hex(SHOFF), "--sh", "NULL:0:0", "--sh", f"{stype}:{offset}:0x40",
                  "--sh", f"STRTAB:{NAMES}:0x40"]
        end = SHOFF + 3 * shent
    size = end + extra
    args += ["--size", hex(size)]
    if zeros and size > end:
        args += ["--fill", f"{end}:{size - end}:0"]
    subprocess.run([sys.executable, MKELF, "make", path, *args], check=True)
    if not section:
        return
    e = "<" if endian == "le" else ">"
    data = bytearray(open(path, "rb").read())
    # The names: "" for the null entry, the case's name at 1, ".shstrtab" after it.
    strings = b"\0" + name + b"\0.shstrtab\0"
    data[NAMES:NAMES + 0x40] = strings.ljust(0x40, b"\0")
    names = [0, 1, 1 + len(name) + 1]
    flagsize = "I" if cls == 32 else "Q"
    for i, n in enumerate(names):
        struct.pack_into(e + "I", data, SHOFF + i * shent, n)
    struct.pack_into(e + flagsize, data, SHOFF + shent + 8, flags)
    if machine is not None:
        struct.pack_into(e + "H", data, 18, machine)
    shnum_at, shstrndx_at = (48, 50) if cls == 32 else (60, 62)
    if strindex is not None:
        struct.pack_into(e + "H", data, shstrndx_at, strindex)
    if xindex:
        # Extended numbering: the count in entry 0's sh_size, the names' index in its sh_link.
        struct.pack_into(e + "H", data, shnum_at, 0)
        struct.pack_into(e + "H", data, shstrndx_at, 0xFFFF)
        struct.pack_into(e + flagsize, data, SHOFF + (20 if cls == 32 else 32), 3)
        struct.pack_into(e + "I", data, SHOFF + (24 if cls == 32 else 40), 2)
    open(path, "wb").write(bytes(data))


ALLOC = 2
PAYLOAD = ("PROGBITS", b".payload", 0, DATA)
# name, arguments, outcome, the text of the line for a left file
FIXTURES = [
    ("bytes past the segments, no sections", dict(extra=0x80), "left",
     "left as it is: 128 bytes past its last segment (an appended archive?)"),
    ("zeros past the segments", dict(extra=0x80, zeros=True), "pared", None),
    ("section header table last", dict(section=("SYMTAB", b".symtab", 0, DATA)), "pared", None),
    ("bytes past the section header table", dict(section=("SYMTAB", b".symtab", 0, DATA), extra=0x930),
     "left", "left as it is: 2,352 bytes past its last section (an appended archive?)"),
    ("zeros past the section header table", dict(section=("SYMTAB", b".symtab", 0, DATA), extra=0x30,
                                                 zeros=True), "pared", None),
    ("private section", dict(section=PAYLOAD), "left",
     "left as it is: section .payload is not loaded and would be cut"),
    (".comment", dict(section=("PROGBITS", b".comment", 0, DATA)), "pared", None),
    (".debug_info", dict(section=("PROGBITS", b".debug_info", 0, DATA)), "pared", None),
    (".note.stapsdt, not loaded", dict(section=("7", b".note.stapsdt", 0, DATA)), "pared", None),
    ("private name, allocated", dict(section=("PROGBITS", b".payload", ALLOC, DATA)), "pared", None),
    ("private name, inside the kept segment", dict(section=("PROGBITS", b".payload", 0, 0x100)), "pared", None),
    ("private name, RELA type", dict(section=("4", b".payload", 0, DATA)), "pared", None),
    ("private name, LLVM type", dict(section=("0x6fff4c03", b".payload", 0, DATA)), "pared", None),
    ("attributes type on ARM", dict(section=("0x70000003", b".payload", 0, DATA), machine=40), "pared", None),
    ("same type on another machine", dict(section=("0x70000003", b".payload", 0, DATA)), "left",
     "left as it is: section .payload is not loaded and would be cut"),
    ("name with control bytes", dict(section=("PROGBITS", b".pay\x1b[31mload\n", 0, DATA)), "left",
     "left as it is: section .pay?[31mload? is not loaded and would be cut"),
    ("extended numbering", dict(section=PAYLOAD, xindex=True), "left",
     "left as it is: section .payload is not loaded and would be cut"),
    ("no names to read", dict(section=PAYLOAD, strindex=0), "pared", None),
    ("debug file", dict(ph=("LOAD:0:0x200:::r", "LOAD:0x200:0:::rx"),
                        section=("PROGBITS", b".debug_info", 0, DATA)), "debug", None),
    ("code without bytes beside code with them",
     dict(ph=("LOAD:0:0x200:::r", "LOAD:0x200:0:::rx", "LOAD:0x100:0x100:::rx"),
          section=("PROGBITS", b".debug_info", 0, DATA)), "pared", None),
    ("no executable segment", dict(ph=("LOAD:0:0x200:::r",), section=("PROGBITS", b".debug_info", 0, DATA)),
     "pared", None),
]


def fixtures(root, elfpare, work):
    folder = os.path.join(root, "crafted")
    os.makedirs(folder)
    expected = {}
    for i, (name, kw, outcome, line) in enumerate(FIXTURES):
        for cls in (32, 64):
            for endian in ("le", "be"):
                path = os.path.join(folder, f"{i:02d}-{cls}{endian}")
                craft(path, cls, endian, **kw)
                add(path, outcome, line)
                # What elfpare makes of it when named: the bytes a pared one
                # must have, and a left one can still be pared that way.
                copy = os.path.join(work, "named-" + os.path.basename(path))
                shutil.copyfile(path, copy)
                r = run([elfpare, copy])
                check(r.returncode == 0, f"{name} ({cls}{endian}): elfpare failed: {r.stderr}")
                named = open(copy, "rb").read()
                check(named != open(path, "rb").read(), f"{name} ({cls}{endian}): elfpare left it as it was")
                expected[path] = (name, named)
    print(f"crafted: {len(FIXTURES)} cases x 2 classes x 2 byte orders")
    return expected


# --- Real programs ----------------------------------------------------------
TAIL_C = r"""
/* Prints the archive appended to its own file: the data, then its length
   as 8 little-endian bytes at the very end. */
#include <stdio.h>
#include <stdlib.h>
int main(void) {
  FILE *f = fopen("/proc/self/exe", "rb");
  unsigned char n[8];
  if (!f || fseek(f, -8, SEEK_END) || fread(n, 1, 8, f) != 8) return 2;
  long len = 0;
  for (int i = 7; i >= 0; --i) len = len * 256 + n[i];
  char *buf = malloc(len + 1);
  if (!buf || len < 0 || fseek(f, -8 - len, SEEK_END) || fread(buf, 1, len, f) != (size_t)len) return 3;
  buf[len] = 0;
  printf("appended: %s\n", buf);
  return 0;
}
"""

PAYLOAD_C = r"""
/* Prints its own .payload section, found through its section headers. */
#include <elf.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
int main(void) {
  FILE *f = fopen("/proc/self/exe", "rb");
  Elf64_Ehdr eh;
  if (!f || fread(&eh, sizeof eh, 1, f) != 1 || eh.e_shoff == 0) return 2;
  Elf64_Shdr *sh = calloc(eh.e_shnum, sizeof *sh);
  if (fseek(f, eh.e_shoff, SEEK_SET) || fread(sh, sizeof *sh, eh.e_shnum, f) != eh.e_shnum) return 3;
  Elf64_Shdr *st = &sh[eh.e_shstrndx];
  char *names = malloc(st->sh_size);
  if (fseek(f, st->sh_offset, SEEK_SET) || fread(names, 1, st->sh_size, f) != st->sh_size) return 4;
  for (int i = 0; i < eh.e_shnum; ++i) {
    if (strcmp(names + sh[i].sh_name, ".payload") != 0) continue;
    char *buf = calloc(1, sh[i].sh_size + 1);
    if (fseek(f, sh[i].sh_offset, SEEK_SET) || fread(buf, 1, sh[i].sh_size, f) != sh[i].sh_size) return 5;
    printf("payload: %s\n", buf);
    return 0;
  }
  return 6;
}
"""

GO_MAIN = """package main

import (
\t_ "embed"
\t"fmt"
)

//go:embed message.txt
var message string

func main() { fmt.Print(message) }
"""


def works(argv, expect, part):
    """True when the program prints expect before paring; else the part is skipped."""
    try:
        r = run(argv, timeout=120)
    except (OSError, subprocess.TimeoutExpired) as e:
        skipped(part, f"the program does not run here: {e}")
        return False
    if r.returncode != 0 or r.stdout != expect:
        skipped(part, f"the program does not run here: status {r.returncode}, {(r.stdout + r.stderr)[:200]!r}")
        return False
    return True


def c_programs(root, work):
    cc = shutil.which("gcc") or shutil.which("cc")
    if not cc:
        return skipped("C programs", "no C compiler")
    src = os.path.join(work, "c")
    os.makedirs(src)
    folder = os.path.join(root, "c")
    os.makedirs(folder)
    for name, code in (("tail", TAIL_C), ("payload", PAYLOAD_C)):
        open(os.path.join(src, name + ".c"), "w").write(code)

    # An archive appended to the program's own file.
    tail = os.path.join(folder, "tail")
    r = run([cc, "-O2", "-o", tail, os.path.join(src, "tail.c")])
    if check(r.returncode == 0, f"cc tail.c: {r.stderr}"):
        archive = b"an archive appended to the program" * 64
        with open(tail, "ab") as f:
            f.write(archive + struct.pack("<Q", len(archive)))
        want = f"appended: {archive.decode()}\n"
        if works([tail], want, "appended archive"):
            add(tail, "left", f"left as it is: {len(archive) + 8:,} bytes past its last section "
                "(an appended archive?)", ([tail], want))

    objcopy = shutil.which("objcopy")
    if not objcopy:
        skipped("private section and debug file", "no objcopy")
        return
    # A private section added after the link.
    plain = os.path.join(src, "payload")
    payload = os.path.join(folder, "payload")
    data = os.path.join(src, "payload.txt")
    open(data, "w").write("kept in a section of its own")
    r = run([cc, "-O2", "-o", plain, os.path.join(src, "payload.c")])
    if check(r.returncode == 0, f"cc payload.c: {r.stderr}"):
        r = run([objcopy, f"--add-section=.payload={data}", plain, payload])
        want = "payload: kept in a section of its own\n"
        if check(r.returncode == 0, f"objcopy --add-section: {r.stderr}") and works([payload], want,
                                                                                      "private section"):
            add(payload, "left", "left as it is: section .payload is not loaded and would be cut",
                ([payload], want))

    # A separate debug file of a program built here.
    full = os.path.join(src, "tail-g")
    debug = os.path.join(folder, "tail.debug")
    r = run([cc, "-g", "-O2", "-o", full, os.path.join(src, "tail.c")])
    if check(r.returncode == 0, f"cc -g: {r.stderr}"):
        r = run([objcopy, "--only-keep-debug", full, debug])
        if check(r.returncode == 0, f"objcopy --only-keep-debug: {r.stderr}"):
            add(debug, "debug")
        # eu-strip -f keeps the segments' file sizes in the debug file, but
        # its code sections hold no bytes: still a debug file.
        eustrip = shutil.which("eu-strip")
        if eustrip:
            stripped = os.path.join(src, "tail-eu")
            shutil.copy(full, stripped)
            eudebug = os.path.join(folder, "tail-eu.debug")
            r = run([eustrip, "-f", eudebug, stripped])
            if check(r.returncode == 0, f"eu-strip -f: {r.stderr}"):
                add(eudebug, "debug")
        else:
            skipped("debug file made by eu-strip -f", "no eu-strip (package elfutils)")


def readable_debug(path):
    """eu-readelf's dump of the debug information ("" when it reads none), or
    None without eu-readelf."""
    tool = shutil.which("eu-readelf")
    if not tool:
        return None
    r = run([tool, "--debug-dump=info", path])
    return r.stdout if r.returncode == 0 and " compile_unit " in r.stdout else ""


def libc_debug(root):
    files = sorted(glob.glob("/usr/lib/debug/.build-id/*/*.debug"))
    if not files:
        return skipped("libc6-dbg debug files", "no /usr/lib/debug/.build-id (package libc6-dbg)")
    folder = os.path.join(root, "dbg")
    for f in files:
        dest = os.path.join(folder, os.path.relpath(f, "/usr/lib/debug"))
        os.makedirs(os.path.dirname(dest), exist_ok=True)
        shutil.copyfile(f, dest)
        add(dest, "debug")
    print(f"libc6-dbg: {len(files)} debug files")


def go_embed(root, work):
    go = shutil.which("go")
    if not go:
        return skipped("Go embed", "no go (package golang-go)")
    src = os.path.join(work, "goembed")
    os.makedirs(src)
    open(os.path.join(src, "go.mod"), "w").write("module embedded\n\ngo 1.16\n")
    open(os.path.join(src, "main.go"), "w").write(GO_MAIN)
    want = "embedded in the program by go:embed\n"
    open(os.path.join(src, "message.txt"), "w").write(want)
    out = os.path.join(root, "go", "embed")
    env = dict(os.environ, GOCACHE=os.path.join(work, "gocache"), GOPATH=os.path.join(work, "gopath"),
               GOFLAGS="-mod=mod", GOPROXY="off", GOTOOLCHAIN="local", CGO_ENABLED="0")
    r = run([go, "build", "-o", out, "."], cwd=src, env=env)
    if check(r.returncode == 0, f"go build: {r.stderr}") and works([out], want, "Go embed"):
        add(out, "pared", None, ([out], want))


def npm_programs(root, work):
    node, npm = shutil.which("node"), shutil.which("npm")
    if not node or not npm:
        return skipped("Bun, Node.js single executable and caxa", "no node or npm")
    prefix = os.path.join(work, "npm")
    os.makedirs(prefix)
    open(os.path.join(prefix, "package.json"), "w").write("{}\n")
    r = run([npm, "install", "--no-audit", "--no-fund", "bun", "postject", "caxa"], cwd=prefix)
    if r.returncode != 0:
        return skipped("Bun, Node.js single executable and caxa", f"npm install failed: {r.stderr[-300:]}")
    bin_ = os.path.join(prefix, "node_modules", ".bin")
    app = os.path.join(work, "app")
    os.makedirs(app)
    open(os.path.join(app, "app.js"), "w").write(
        'console.log("single file: " + [1, 2, 3].map((x) => x * 2).join(","));\n')
    want = "single file: 2,4,6\n"

    # Bun: the bundle is the .bun section, inside the writable segment.
    out = os.path.join(root, "js", "bun-app")
    os.makedirs(os.path.dirname(out))
    r = run([os.path.join(bin_, "bun"), "build", "--compile", os.path.join(app, "app.js"), "--outfile", out])
    if r.returncode != 0:
        skipped("Bun", f"bun build --compile failed: {(r.stdout + r.stderr)[-300:]}")
    elif works([out], want, "Bun"):
        add(out, "pared", None, ([out], want))

    # Node.js single executable: the blob is a note in a loaded segment.
    open(os.path.join(app, "sea.json"), "w").write(
        '{"main": "app.js", "output": "sea.blob", "disableExperimentalSEAWarning": true}\n')
    out = os.path.join(root, "js", "node-app")
    r = run([node, "--experimental-sea-config", "sea.json"], cwd=app)
    if r.returncode != 0:
        skipped("Node.js single executable", f"this node makes none: {(r.stdout + r.stderr)[-200:]}")
    else:
        shutil.copyfile(os.path.realpath(node), out)
        os.chmod(out, 0o755)
        r = run([os.path.join(bin_, "postject"), out, "NODE_SEA_BLOB", os.path.join(app, "sea.blob"),
                 "--sentinel-fuse", "NODE_SEA_FUSE_fce680ab2cc467b6e072b8b5df1996b2"])
        if r.returncode != 0:
            skipped("Node.js single executable", f"postject failed: {(r.stdout + r.stderr)[-300:]}")
        elif works([out], want, "Node.js single executable"):
            add(out, "pared", None, ([out], want))

    # caxa: a Go stub with a tar archive and a JSON footer appended.
    caxasrc = os.path.join(work, "caxa-src")
    os.makedirs(caxasrc)
    open(os.path.join(caxasrc, "package.json"), "w").write('{"name": "app", "version": "1.0.0"}\n')
    shutil.copyfile(os.path.join(app, "app.js"), os.path.join(caxasrc, "index.js"))
    out = os.path.join(root, "js", "caxa-app")
    r = run([os.path.join(bin_, "caxa"), "--input", caxasrc, "--output", out, "--",
             "{{caxa}}/node_modules/.bin/node", "{{caxa}}/index.js"],
            env=dict(os.environ, TMPDIR=work))
    if r.returncode != 0:
        skipped("caxa", f"caxa failed: {(r.stdout + r.stderr)[-300:]}")
    elif works([out], want, "caxa"):
        with open(out, "rb") as f:
            size = os.fstat(f.fileno()).st_size
        add(out, "left", re.compile(r"left as it is: [\d,]+ bytes past its last section \(an appended archive\?\)"),
            ([out], want))
        print(f"caxa: {size:,} bytes")


# --- The run ------------------------------------------------------------------
def main():
    tree, elfpare, work = (os.path.abspath(a) for a in sys.argv[1:4])
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    root = os.path.join(work, "tree")
    os.makedirs(root)
    scratch = os.path.join(work, "scratch")
    os.makedirs(scratch)

    crafted = fixtures(root, elfpare, scratch)
    c_programs(root, scratch)
    libc_debug(root)
    go_embed(root, scratch)
    npm_programs(root, scratch)
    # eu-readelf's view of the debug file made here and of a few of libc6-dbg's
    # (all of them keep their bytes, which is checked for every one).
    real = [c["path"] for c in cases if c["outcome"] == "debug" and "/crafted/" not in c["path"]]
    debugdump = {p: readable_debug(p) for p in real[:4]}

    before = {c["path"]: open(c["path"], "rb").read() for c in cases}
    r = run([tree, root])
    print(r.stderr.splitlines()[-1] if r.stderr else "(no summary)")
    check(r.returncode == 0, f"status {r.returncode}, not 0")
    lines = {}
    for text in r.stderr.splitlines():
        m = LINE.fullmatch(text)
        if m:
            check(m.group(1) not in lines, f"two lines for {m.group(1)}")
            lines[m.group(1)] = m.group(2)
        elif not text.startswith("elfpare-tree: ") or not re.search(r" files? looked at, ", text):
            check(False, f"unexpected line: {text!r}")
    m = SUMMARY.search(r.stderr)
    if check(m, f"no summary line in {r.stderr!r}"):
        pared, unchanged, left, failed = (int(x) for x in m.groups())
        want = sum(c["outcome"] == "pared" for c in cases), sum(c["outcome"] in ("left", "debug") for c in cases)
        check((pared, left, failed, unchanged) == (*want, 0, 0),
              f"summary counts {pared} pared, {left} left, {failed} failed, {unchanged} already pared; "
              f"expected {want[0]} pared and {want[1]} left")

    outcomes = {}
    for c in cases:
        path, outcome, line = c["path"], c["outcome"], c["line"]
        name = os.path.relpath(path, root)
        if path in crafted:
            name += " (" + crafted[path][0] + ")"
        now = open(path, "rb").read()
        got = lines.get(path)
        if outcome == "pared":
            check(got is None, f"{name}: line {got!r} for a file to pare")
            if path in crafted:
                check(now == crafted[path][1], f"{name}: not as elfpare pares it")
            else:
                check(len(now) < len(before[path]), f"{name}: not pared ({len(before[path])} -> {len(now)} bytes)")
        else:
            check(now == before[path], f"{name}: changed, though it was to be left as it is")
            if outcome == "debug":
                check(got is None, f"{name}: line {got!r} for a separate debug file")
            elif isinstance(line, str):
                check(got == line, f"{name}: line {got!r}, expected {line!r}")
            else:
                check(got is not None and line.fullmatch(got), f"{name}: line {got!r}, expected {line.pattern}")
        if c["run"]:
            argv, want = c["run"]
            r2 = run(argv, timeout=120)
            check(r2.returncode == 0 and r2.stdout == want,
                  f"{name}: after elfpare-tree status {r2.returncode}, printed {(r2.stdout + r2.stderr)[:200]!r}")
        if path in debugdump and debugdump[path] is not None:
            check(debugdump[path] != "" and readable_debug(path) == debugdump[path],
                  f"{name}: eu-readelf no longer reads its debug information")
        outcomes[outcome] = outcomes.get(outcome, 0) + 1
    if shutil.which("eu-readelf") is None:
        skipped("eu-readelf check of the debug files", "no eu-readelf (package elfutils)")
    print("outcomes: " + ", ".join(f"{n} {k}" for k, n in sorted(outcomes.items())))

    # Named to elfpare, a left program is pared all the same.
    for c in cases:
        if c["outcome"] == "left" and c["run"]:
            copy = os.path.join(scratch, "named")
            shutil.copyfile(c["path"], copy)
            os.chmod(copy, 0o755)
            r3 = run([elfpare, copy])
            size = os.path.getsize(copy)
            check(r3.returncode == 0 and size < len(before[c["path"]]),
                  f"{os.path.relpath(c['path'], root)}: elfpare did not pare it when named")
            r4 = run([copy], timeout=120)
            print(f"{os.path.relpath(c['path'], root)} named to elfpare: {len(before[c['path']]):,} -> {size:,} "
                  f"bytes, then status {r4.returncode}, {'same' if r4.stdout == c['run'][1] else 'other'} output")

    if failures:
        print(f"{len(failures)} failed")
        return 1
    shutil.rmtree(work, ignore_errors=True)
    print(f"{len(cases)} files, each as expected")
    return 0


if __name__ == "__main__":
    sys.exit(main())
