#!/usr/bin/env python3
"""No false alarms: elfpare-tree's leave-alone rules over this machine's
system folders and over programs built here.

`elfpare-tree --dry-run -v` (which reads and writes nothing else) runs over
/usr/bin, /usr/sbin, /usr/lib/<multiarch> and /usr/libexec, then over
programs built here with gcc and clang (-O2, -g, -g3, -gz, -gsplit-dwarf,
-Wl,-q, gold, lld, a separate debug file with --add-gnu-debuglink, static,
shared, C++), Go (static, PIE, -s -w, cgo, c-shared) and Rust (debug,
release, cdylib, dylib). Nothing may be left as it is but separate debug
files, each confirmed here from its program headers; among the programs
built here, exactly the debug files made for --add-gnu-debuglink are. The
counts are printed per group.

Usage: false_alarms.py ELFPARE_TREE WORKDIR
A tool chain that is missing, or a variant it cannot build, says
"skipped: reason"; the rest still runs.
"""
import glob
import os
import shutil
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
from checks import check, failures  # noqa: E402

DEBUG = "left as it is: a separate debug file"


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, timeout=600, **kw)


def isdebugfile(path):
    """The rule, read independently: every PT_LOAD with PF_X has no file
    bytes, and there is one."""
    with open(path, "rb") as f:
        head = f.read(64)
        cls, e = head[4], "<" if head[5] == 1 else ">"
        if cls == 1:
            phoff, phentsize, phnum = struct.unpack_from(e + "I", head, 28)[0], 32, struct.unpack_from(e + "H", head, 44)[0]
        else:
            phoff, phentsize, phnum = struct.unpack_from(e + "Q", head, 32)[0], 56, struct.unpack_from(e + "H", head, 56)[0]
        f.seek(phoff)
        data = f.read(phnum * phentsize)
    code = withbytes = 0
    for i in range(phnum):
        at = i * phentsize
        if cls == 1:
            ptype, _, _, _, filesz, _, flags, _ = struct.unpack_from(e + "8I", data, at)
        else:
            ptype, flags, _, _, _, filesz, _, _ = struct.unpack_from(e + "IIQQQQQQ", data, at)
        if ptype == 1 and flags & 1:
            code += 1
            withbytes += filesz != 0
    return code > 0 and withbytes == 0


def dryrun(tree, folders, group):
    """Runs the rules over folders; returns the paths left as they are (a
    failed check for any that is not a separate debug file)."""
    r = run([tree, "--dry-run", "-v", *folders])
    summary = r.stderr.splitlines()[-1] if r.stderr else "(no summary)"
    print(f"{group}: {summary.replace('elfpare-tree: ', '')}")
    check(" left as " in summary, f"{group}: no summary line: {r.stderr[-300:]!r}")
    left, alarms = [], len(failures)
    for line in r.stdout.splitlines():
        fields = line.split("\t")
        if len(fields) < 4 or fields[1] == "-":  # a mount passed over, not a file
            continue
        path, reason = fields[0], fields[3]
        left.append(path)
        if check(reason == DEBUG, f"{group}: false alarm: {path}: {reason}"):
            check(isdebugfile(path), f"{group}: {path} left as a debug file, but its code has file bytes")
    # Lines on stderr other than the summary: files that failed, printed for
    # the record (an unreadable system file is no false alarm).
    for line in r.stderr.splitlines()[:-1]:
        print(f"  {line}")
        check(" left as it is: " not in line, f"{group}: false alarm: {line}")
    if len(failures) == alarms:
        print(f"{group}: {len(left)} left as they are, all separate debug files")
    return left


# --- Programs built here ----------------------------------------------------------
C_SRC = r"""
#include <stdio.h>
#include <stdlib.h>
static int counter = 3;
int twice(int x) { return 2 * x + counter; }
int main(int argc, char **argv) {
  (void)argv;
  printf("%d\n", twice(argc));
  return EXIT_SUCCESS;
}
"""

CXX_SRC = r"""
#include <iostream>
#include <stdexcept>
#include <string>
int main(int argc, char **) {
  try {
    if (argc > 0) throw std::runtime_error("thrown");
  } catch (const std::exception &e) {
    std::cout << std::string(e.what()) << "\n";
  }
}
"""

LIB_SRC = "int shared_twice(int x) { return 2 * x; }\n"

GO_SRC = 'package main\n\nimport "fmt"\n\nfunc main() { fmt.Println("go") }\n'
GO_CGO = 'package main\n\n// int three(void) { return 3; }\nimport "C"\nimport "fmt"\n\n' \
         'func main() { fmt.Println(int(C.three())) }\n'
GO_LIB = 'package main\n\nimport "C"\n\n//export Twice\nfunc Twice(x C.int) C.int { return 2 * x }\n\nfunc main() {}\n'

RUST_BIN = 'fn main() { let v: Vec<u32> = (1..4).collect(); println!("{:?}", v); }\n'
RUST_LIB = '#[no_mangle]\npub extern "C" fn twice(x: i32) -> i32 { 2 * x }\n'


class Builder:
    def __init__(self, work, out):
        self.work, self.out = work, out
        self.built, self.debugfiles, self.skips = 0, set(), []

    def build(self, name, cmd, cwd=None, env=None):
        """Runs cmd; the variant counts when it succeeds, else it is skipped."""
        r = run(cmd, cwd=cwd or self.work, env=env)
        if r.returncode != 0:
            self.skips.append(name)
            print(f"{name}: skipped: {(r.stdout + r.stderr).strip().splitlines()[-1:] or r.returncode}")
            return False
        self.built += 1
        return True


def c_variants(b, compiler, cxx):
    cc = shutil.which(compiler)
    if not cc:
        return print(f"{compiler}: skipped: not installed")
    src = os.path.join(b.work, "prog.c")
    folder = os.path.join(b.out, compiler)
    os.makedirs(folder)
    variants = {"O2": ["-O2"], "g": ["-g"], "g3": ["-g3"], "gz": ["-g", "-gz"], "gsplit-dwarf": ["-g", "-gsplit-dwarf"],
                "relocs": ["-g", "-Wl,-q"], "gold": ["-g", "-fuse-ld=gold"], "lld": ["-g", "-fuse-ld=lld"],
                "static": ["-g", "-static"], "no-pie": ["-O2", "-no-pie"]}
    for name, flags in variants.items():
        # -gsplit-dwarf leaves its .dwo beside the output: relocatable
        # objects, which the tree passes over anyway.
        b.build(f"{compiler} {name}", [cc, *flags, "-o", os.path.join(folder, name), src], cwd=folder)
    b.build(f"{compiler} shared", [cc, "-g", "-shared", "-fPIC", "-o", os.path.join(folder, "libshared.so"),
                                    os.path.join(b.work, "lib.c")])
    if shutil.which(cxx):
        b.build(f"{cxx} -O2 -g", [cxx, "-O2", "-g", "-o", os.path.join(folder, "cxx"), os.path.join(b.work, "prog.cc")])
    # A program stripped of its debug information, which went to a file of
    # its own that the program names: that file alone is left as it is.
    prog, debug = os.path.join(folder, "linked"), os.path.join(folder, "linked.debug")
    objcopy = shutil.which("objcopy")
    if objcopy and b.build(f"{compiler} debuglink", [cc, "-g", "-O2", "-o", prog, src]):
        for cmd in ([objcopy, "--only-keep-debug", prog, debug], [objcopy, "--strip-debug", prog],
                    [objcopy, f"--add-gnu-debuglink={debug}", prog]):
            r = run(cmd, cwd=folder)
            check(r.returncode == 0, f"{' '.join(cmd)}: {r.stderr}")
        b.debugfiles.add(debug)


def go_variants(b):
    go = shutil.which("go")
    if not go:
        return print("go: skipped: not installed (package golang-go)")
    folder = os.path.join(b.out, "go")
    os.makedirs(folder)
    env = dict(os.environ, GOCACHE=os.path.join(b.work, "gocache"), GOPATH=os.path.join(b.work, "gopath"),
               GOFLAGS="-mod=mod", GOPROXY="off", GOTOOLCHAIN="local")
    for name, source in (("plain", GO_SRC), ("cgo", GO_CGO), ("lib", GO_LIB)):
        d = os.path.join(b.work, "go-" + name)
        os.makedirs(d)
        open(os.path.join(d, "go.mod"), "w").write(f"module {name}\n\ngo 1.16\n")
        open(os.path.join(d, "main.go"), "w").write(source)
    nocgo = dict(env, CGO_ENABLED="0")
    plain = os.path.join(b.work, "go-plain")
    b.build("go static", [go, "build", "-o", os.path.join(folder, "static"), "."], cwd=plain, env=nocgo)
    b.build("go pie", [go, "build", "-buildmode=pie", "-o", os.path.join(folder, "pie"), "."], cwd=plain, env=env)
    b.build("go -s -w", [go, "build", "-ldflags=-s -w", "-o", os.path.join(folder, "stripped"), "."], cwd=plain,
            env=nocgo)
    withcgo = dict(env, CGO_ENABLED="1")
    b.build("go cgo", [go, "build", "-o", os.path.join(folder, "cgo"), "."], cwd=os.path.join(b.work, "go-cgo"),
            env=withcgo)
    b.build("go c-shared", [go, "build", "-buildmode=c-shared", "-o", os.path.join(folder, "libgo.so"), "."],
            cwd=os.path.join(b.work, "go-lib"), env=withcgo)


def rustc_path():
    for candidate in (shutil.which("rustc"), os.path.expanduser("~/.cargo/bin/rustc"), "/root/.cargo/bin/rustc"):
        if candidate and os.access(candidate, os.X_OK):
            return candidate
    return None


def rust_variants(b):
    rustc = rustc_path()
    if not rustc:
        return print("rust: skipped: no rustc (package rustc)")
    folder = os.path.join(b.out, "rust")
    os.makedirs(folder)
    main, lib = os.path.join(b.work, "main.rs"), os.path.join(b.work, "lib.rs")
    open(main, "w").write(RUST_BIN)
    open(lib, "w").write(RUST_LIB)
    b.build("rust debug", [rustc, "-g", "-C", "opt-level=0", "-o", os.path.join(folder, "debug"), main])
    b.build("rust release", [rustc, "-O", "-o", os.path.join(folder, "release"), main])
    b.build("rust cdylib", [rustc, "-O", "--crate-type", "cdylib", "--crate-name", "twice", "-o",
                            os.path.join(folder, "libtwice.so"), lib])
    b.build("rust dylib", [rustc, "-O", "--crate-type", "dylib", "--crate-name", "twicedy", "-o",
                           os.path.join(folder, "libtwicedy.so"), lib])


def main():
    tree, work = (os.path.abspath(a) for a in sys.argv[1:3])
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    if "--dry-run" not in run([tree, "--help"]).stdout:
        print("elfpare-tree has no --dry-run")
        return 1

    multiarch = run(["gcc", "-print-multiarch"]).stdout.strip() if shutil.which("gcc") else ""
    libdirs = [f"/usr/lib/{multiarch}"] if multiarch else sorted(glob.glob("/usr/lib/*-linux-gnu*"))
    system = [d for d in ["/usr/bin", "/usr/sbin", *libdirs, "/usr/libexec"] if os.path.isdir(d)]
    print("system folders: " + " ".join(system))
    dryrun(tree, system, "system folders")

    src = os.path.join(work, "src")
    os.makedirs(src)
    open(os.path.join(src, "prog.c"), "w").write(C_SRC)
    open(os.path.join(src, "prog.cc"), "w").write(CXX_SRC)
    open(os.path.join(src, "lib.c"), "w").write(LIB_SRC)
    b = Builder(src, os.path.join(work, "built"))
    c_variants(b, "gcc", "g++")
    c_variants(b, "clang", "clang++")
    go_variants(b)
    rust_variants(b)
    left = dryrun(tree, [b.out], f"built here ({b.built} programs and libraries)")
    check(set(left) == b.debugfiles,
          f"built here: left {sorted(left)}, expected the debug files {sorted(b.debugfiles)}")
    if b.skips:
        print(f"variants skipped: {', '.join(b.skips)}")

    if failures:
        print(f"{len(failures)} failed")
        return 1
    shutil.rmtree(work, ignore_errors=True)
    print("no false alarms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
