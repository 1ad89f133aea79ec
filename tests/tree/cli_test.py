#!/usr/bin/env python3
"""elfpare-tree's command line, over small trees of programs built with cc.

A table of command lines, each over a fresh tree: options before, between
and after the directories (-n, --dry-run and --check after a directory
write nothing: every file keeps its bytes and times), a bundle (-nv),
--debug-dir=DIR and --debug-dir DIR, "--" and "./" before a directory named
"-n", a bad option, a missing option argument, an unknown or ambiguous long
option and no directory (status 2, exactly two lines on stderr, nothing
looked at: no file written, no debug store made, no summary), --version and
--help. The summary reads in the singular for a count of one. Under -v, a
mount point and a file bound in from another mount get a line saying they
were passed over (root only).

Usage: cli_test.py ELFPARE_TREE WORKDIR
"""
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
from checks import check, failures, skipped  # noqa: E402

SKIP = 77
OLD = 1_000_000_000  # the times every fixture file is given before a run
TRY = re.escape("Try 'elfpare-tree --help' for more information.")
SAVED = r"; \d+ -> \d+ bytes \(\d+\.\d% saved\)"
TO_SAVE = r"; \d+ -> \d+ bytes \(\d+\.\d% to save\); nothing written"
DRY_TWO = "elfpare-tree: 2 files looked at, 2 ELF files to pare, 0 already pared, 0 left as they are, 0 failed" + TO_SAVE
PARED_TWO = "elfpare-tree: 2 files looked at, 2 ELF files pared, 0 already pared, 0 left as they are, 0 failed" + SAVED
NOT_PARED = r"elfpare-tree: .*/prog[12]: not pared: \d+ -> \d+ bytes"
VERSION = [r"elfpare-tree \d+\.\d+\.\d+", re.escape("Copyright (c) 2026 The elfpare developers."),
           re.escape("Released under the MIT License; there is NO WARRANTY.")]
USAGE = "usage"  # stdout is the usage text

# Each row: the arguments ({A} and {B} are the two directories of the tree,
# {D} a debug store, {N} the directory named "-n"), the environment added,
# the status, the lines on stderr and on stdout (regular expressions, each
# matching a whole line, none more), and what becomes of the programs.
ROWS = [
    (["-n", "{A}", "{B}"], {}, 0, [DRY_TWO], [], "kept"),
    (["{A}", "-n", "{B}"], {}, 0, [DRY_TWO], [], "kept"),
    (["{A}", "{B}", "-n"], {}, 0, [DRY_TWO], [], "kept"),
    (["{A}", "{B}", "--dry-run"], {}, 0, [DRY_TWO], [], "kept"),
    # Options still move where POSIX asks getopt to stop at the first name.
    (["{A}", "{B}", "-n"], {"POSIXLY_CORRECT": "1"}, 0, [DRY_TWO], [], "kept"),
    (["{A}", "{B}", "--check"], {}, 1, [NOT_PARED, NOT_PARED, DRY_TWO], [], "kept"),
    (["{A}", "-nv", "{B}"], {}, 0, [DRY_TWO], [r".*/A/prog1\t\d+\t\d+", r".*/B/prog2\t\d+\t\d+"], "kept"),
    (["{A}", "{B}"], {}, 0, [PARED_TWO], [], "pared"),
    (["{A}", "--debug-dir={D}", "{B}"], {}, 0, [PARED_TWO], [], "stored"),
    (["--debug-dir", "{D}", "{A}", "{B}"], {}, 0, [PARED_TWO], [], "stored"),
    (["{A}", "{B}", "--debug-dir", "{D}", "-n"], {}, 0, [DRY_TWO], [], "kept"),
    # Bad arguments, after a directory that a run would pare and after
    # --debug-dir, whose store is made before the walk.
    (["{A}", "-x", "{B}"], {}, 2, [re.escape("elfpare-tree: invalid option -- 'x'"), TRY], [], "kept"),
    (["--debug-dir={D}", "{A}", "-vq"], {}, 2, [re.escape("elfpare-tree: invalid option -- 'q'"), TRY], [], "kept"),
    (["{A}", "{B}", "--debug-dir"], {}, 2,
     [re.escape("elfpare-tree: option '--debug-dir' requires an argument"), TRY], [], "kept"),
    (["{A}", "--frobnicate", "{B}"], {}, 2, [re.escape("elfpare-tree: unrecognized option '--frobnicate'"), TRY],
     [], "kept"),
    (["{A}", "--dry-run=yes"], {}, 2, [re.escape("elfpare-tree: option '--dry-run' doesn't allow an argument"),
                                       TRY], [], "kept"),
    (["{A}", "--ver"], {}, 2, [re.escape("elfpare-tree: option '--ver' is ambiguous; possibilities: "
                                         "'--verbose' '--version'"), TRY], [], "kept"),
    ([], {}, 2, [re.escape("elfpare-tree: missing operand"), TRY], [], "kept"),
    (["-n"], {}, 2, [re.escape("elfpare-tree: missing operand"), TRY], [], "kept"),
    (["--"], {}, 2, [re.escape("elfpare-tree: missing operand"), TRY], [], "kept"),
    (["{A}", "--version", "{B}"], {}, 0, [], VERSION, "kept"),
    (["{A}", "--help"], {}, 0, [], USAGE, "kept"),
    (["-h", "{A}"], {}, 0, [], USAGE, "kept"),
    # A directory named "-n", and a count of one.
    (["--", "{N}"], {}, 0, ["elfpare-tree: 1 file looked at, 1 ELF file pared, 0 already pared, "
                            "0 left as they are, 0 failed" + SAVED], [], "pared"),
    (["./{N}"], {}, 0, ["elfpare-tree: 1 file looked at, 1 ELF file pared, 0 already pared, "
                        "0 left as they are, 0 failed" + SAVED], [], "pared"),
    (["-n", "--", "{N}"], {}, 0, ["elfpare-tree: 1 file looked at, 1 ELF file to pare, 0 already pared, "
                                  "0 left as they are, 0 failed" + TO_SAVE], [], "kept"),
]

SOURCES = {"prog1": "int main(void) { return 0; }\n", "prog2": "int main(void) { return 1; }\n"}


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def state(paths):
    """Bytes and times of each file, read without moving its access time."""
    out = {}
    for p in paths:
        fd = os.open(p, os.O_RDONLY | os.O_NOATIME)
        with os.fdopen(fd, "rb") as f:
            st = os.fstat(f.fileno())
            out[p] = (f.read(), st.st_atime_ns, st.st_mtime_ns, st.st_ctime_ns)
    return out


def place(built, folder, name):
    """A copy of a built program in folder, with old times."""
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, name)
    shutil.copy(built[name], path)
    os.utime(path, (OLD, OLD))
    return path


def lines_match(got, want):
    return len(got) == len(want) and all(re.fullmatch(w, g) for w, g in zip(want, got))


def rows(tree, built, work):
    for i, (args, env, status, err, out, effect) in enumerate(ROWS):
        case = os.path.join(work, f"row{i}")
        os.makedirs(case)
        a, b, d = (os.path.join(case, x) for x in ("A", "B", "D"))
        files = [place(built, a, "prog1"), place(built, b, "prog2"), place(built, os.path.join(case, "-n"), "prog1")]
        before = state(files)
        argv = [x.format(A=a, B=b, D=d, N="-n") for x in args]
        p = run([tree, *argv], cwd=case, env={**os.environ, **env})
        label = " ".join(argv).replace(case + "/", "") + (f" ({env})" if env else "")
        check(p.returncode == status, f"{label}: status {p.returncode}, expected {status}")
        check(lines_match(p.stderr.splitlines(), err), f"{label}: stderr {p.stderr.splitlines()}, expected {err}")
        if out == USAGE:
            ok = p.stdout.startswith("Usage: elfpare-tree [OPTION]... DIR...\n") and all(
                o in p.stdout for o in ("-n, --dry-run", "--check", "-v, --verbose", "--debug-dir=DIR",
                                        "-h, --help", "--version"))
            check(ok, f"{label}: stdout is not the usage text with every option: {p.stdout!r}")
        else:
            check(lines_match(p.stdout.splitlines(), out), f"{label}: stdout {p.stdout.splitlines()}, expected {out}")

        after = state(files)
        # The files the row names: A's and B's, or those under "-n".
        named = files[2:] if "{N}" in " ".join(args) else files[:2]
        for f in files:
            rel = os.path.relpath(f, case)
            if effect == "kept" or f not in named:
                check(after[f] == before[f], f"{label}: {rel} changed (bytes or times)")
            else:
                check(len(after[f][0]) < len(before[f][0]), f"{label}: {rel} was not pared")
        if effect == "stored":
            kept = sorted(read(os.path.join(r, n)) for r, _, ns in os.walk(os.path.join(d, ".build-id"))
                          for n in ns if n.endswith(".debug"))
            check(kept == sorted(before[f][0] for f in named), f"{label}: the store does not hold both originals")
        else:
            check(not os.path.exists(d), f"{label}: the debug store was made")


def singular(tree, built, work):
    """The summary of a tree of one program already pared, and of one left
    as it is (data appended to it)."""
    one = os.path.join(work, "one")
    prog = place(built, one, "prog1")
    subprocess.run([tree, one], capture_output=True, check=True)
    p = run([tree, one])
    check(p.returncode == 0 and lines_match(p.stderr.splitlines(), [
        "elfpare-tree: 1 file looked at, 0 ELF files pared, 1 already pared, 0 left as they are, 0 failed" + SAVED]),
        f"one program already pared: {p.returncode} {p.stderr!r}")
    with open(prog, "ab") as f:
        f.write(b"appended archive")
    p = run([tree, one])
    check(p.returncode == 0 and lines_match(p.stderr.splitlines(), [
        r"elfpare-tree: .*/one/prog1: left as it is: .*",
        "elfpare-tree: 1 file looked at, 0 ELF files pared, 0 already pared, 1 left as it is, 0 failed" + SAVED]),
        f"one program left as it is: {p.returncode} {p.stderr!r}")


def mounts(tree, built, work):
    """-v names a mount point it does not enter and a file bound in from
    another mount; without -v, neither has a line."""
    if os.geteuid() != 0:
        return skipped("-v lines for mounts", "mounting needs root")
    top = os.path.join(work, "mounts")
    place(built, top, "prog1")
    inner, bound = os.path.join(top, "inner"), os.path.join(top, "bound")
    os.makedirs(inner)
    open(bound, "w").close()
    p = run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", inner])
    if p.returncode != 0:
        return skipped("-v lines for mounts", f"mount failed: {p.stderr.strip()}")
    try:
        place(built, inner, "prog2")
        p = run(["mount", "--bind", os.path.join(inner, "prog2"), bound])
        if not check(p.returncode == 0, f"bind mount of a file: {p.stderr.strip()}"):
            return
        try:
            p = run([tree, "-nv", top])
            want_out = [re.escape(bound) + r"\t-\t-\tpassed over: another mount",
                        re.escape(inner) + r"\t-\t-\tnot entered: another mount",
                        re.escape(os.path.join(top, "prog1")) + r"\t\d+\t\d+"]
            want_err = ["elfpare-tree: 1 file looked at, 1 ELF file to pare, 0 already pared, 0 left as they are, "
                        "0 failed" + TO_SAVE]
            check(p.returncode == 0 and lines_match(p.stdout.splitlines(), want_out) and
                  lines_match(p.stderr.splitlines(), want_err),
                  f"-nv over mounts: status {p.returncode}, stdout {p.stdout!r}, stderr {p.stderr!r}")
            p = run([tree, "-n", top])
            check(p.returncode == 0 and p.stdout == "" and lines_match(p.stderr.splitlines(), want_err),
                  f"-n over mounts: status {p.returncode}, stdout {p.stdout!r}, stderr {p.stderr!r}")
        finally:
            run(["umount", bound])
    finally:
        run(["umount", inner])


def main():
    tree, work = (os.path.abspath(a) for a in sys.argv[1:3])
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    cc = shutil.which("cc")
    if not cc:
        print("skipped: cc is not installed (tests/tree/packages.txt)")
        return SKIP
    # Two programs that differ, each with a build-id for the debug store.
    built = {}
    for name, src in SOURCES.items():
        c = os.path.join(work, name + ".c")
        with open(c, "w") as f:
            f.write(src)
        built[name] = os.path.join(work, name)
        subprocess.run([cc, "-g", "-Wl,--build-id", "-o", built[name], c], check=True)

    rows(tree, built, os.path.join(work, "rows"))
    singular(tree, built, work)
    mounts(tree, built, work)
    print(f"{len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
