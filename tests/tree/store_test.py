#!/usr/bin/env python3
"""elfpare-tree --debug-dir: the debug store, case by case.

Each case pares a fresh copy of a small tree (the reliability corpus's real
programs, both classes and byte orders, each with a GNU build-id note, and a
crafted program without one) into a store that the case may have prepared,
then checks the exit status, every line before the summary, every program's
bytes and the store's entries: each original kept as .build-id/xx/rest.debug
and .build-id/xx/rest, one inode with both names, the original's bytes,
mode 0644 at most and nothing else left in the store.

Usage: store_test.py ELFPARE_TREE ELFPARE WORKDIR
"""
import os
import shutil
import stat
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
from checks import check, failures  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
CORPUS = os.path.join(TESTS, "reliability", "corpus")
MKELF = os.path.join(TESTS, "lit", "Inputs", "mkelf.py")
# Program -> its build-id as readelf -n prints it.
PROGRAMS = {
    "real-aarch64-shared.so": "12e84f598176bfa7",
    "real-armhf-static": "cd2d761fad139b17",
    "real-i386-static": "6d9314efb1a7de6ba471460379d389b2913b8a54",
    "real-ppc64-be-static": "a559e540338ee9e9",
    "real-x86_64-hello-pie": "726f16d9b98092ac49f7d1992e1aec8f05a2a868",
    "real-x86_64-static": "25e597c8520b59571f2877558f0e33f261dae6b7",
}
# Crafted: big-endian 32-bit with the note alone, 64-bit with an 8-aligned
# note segment where a property note and a note of another owner come first.
PROGRAMS["crafted-be32"] = "be32" + "11" * 18
PROGRAMS["crafted-le64"] = "1e64" + "22" * 18
NOID = "no-build-id"  # crafted: one writable segment, no note


def read(path):
    with open(path, "rb") as f:
        return f.read()


def note(e, name, ntype, desc, align):
    """One note: name and descriptor each start on an align boundary."""
    pad = lambda b: b + bytes(-len(b) % align)
    return pad(struct.pack(e + "III", len(name), len(desc), ntype) + name) + pad(desc)


def craft(path, cls, endian, notes, align):
    """A program whose writable segment holds the notes (a PT_NOTE over them)
    and ends in zeros, which the paring cuts."""
    e = ">" if endian == "be" else "<"
    body = b"".join(note(e, *n, align) for n in notes)
    ph = ["--ph", f"NOTE:0x200:{len(body)}::{align}"] if notes else []
    subprocess.run([sys.executable, MKELF, "make", path, "--class", str(cls), "--endian", endian,
                    "--ph", "LOAD:0:0x400:::rw", *ph, "--size", "0x400", "--fill", "0x300:0x100:0"], check=True)
    with open(path, "r+b") as f:
        f.seek(0x200)
        f.write(body)


def entries(store, bid):
    d = os.path.join(store, ".build-id", bid[:2])
    return os.path.join(d, bid[2:] + ".debug"), os.path.join(d, bid[2:])


def listing(top):
    """Every path under top, links not followed, with kind, inode and mtime."""
    out = {}
    for folder, dirs, files in os.walk(top):
        for name in dirs + files:
            p = os.path.join(folder, name)
            st = os.lstat(p)
            out[os.path.relpath(p, top)] = (stat.S_IFMT(st.st_mode), st.st_ino, st.st_mtime_ns)
    return out


def main():
    tree, elfpare, work = (os.path.abspath(a) for a in sys.argv[1:4])
    os.umask(0o022)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    originals = os.path.join(work, "originals")
    os.makedirs(originals)
    for name in PROGRAMS:
        if name.startswith("real-"):
            shutil.copy(os.path.join(CORPUS, name), os.path.join(originals, name))
    craft(os.path.join(originals, "crafted-be32"), 32, "be",
          [(b"GNU\0", 3, bytes.fromhex(PROGRAMS["crafted-be32"]))], 4)
    craft(os.path.join(originals, "crafted-le64"), 64, "le",
          [(b"GNU\0", 5, b"\x33" * 12), (b"ABCD\0", 3, b"\x44" * 20),
           (b"GNU\0", 3, bytes.fromhex(PROGRAMS["crafted-le64"]))], 8)
    craft(os.path.join(originals, NOID), 32, "le", [], 4)
    for name in os.listdir(originals):
        os.chmod(os.path.join(originals, name), 0o755)
    # Readable by its owner alone: so is its kept original.
    os.chmod(os.path.join(originals, "real-i386-static"), 0o700)
    # What each program becomes: elfpare on a copy of its own.
    pared = {}
    for name in list(PROGRAMS) + [NOID]:
        copy = os.path.join(work, "single-" + name)
        shutil.copy(os.path.join(originals, name), copy)
        subprocess.run([elfpare, copy], check=True)
        pared[name] = read(copy)
        check(pared[name] != read(os.path.join(originals, name)), f"{name}: elfpare leaves it as it is")
    changed = os.path.join(work, "changed")  # x86_64-static with one other byte, same build-id
    data = bytearray(read(os.path.join(originals, "real-x86_64-static")))
    data[-1] ^= 0xff
    with open(changed, "wb") as f:
        f.write(data)
    outside = os.path.join(work, "outside")
    os.makedirs(outside)

    def fresh(case):
        root = os.path.join(work, case, "rootfs")
        shutil.copytree(originals, root)
        return root

    def run(args):
        p = subprocess.run([tree, *args], capture_output=True, text=True)
        return p.returncode, p.stderr.splitlines()

    def kept(store, names, case):
        """Each of names kept as it should be, and nothing else in the store."""
        want = set()
        for name in names:
            bid = PROGRAMS[name]
            debug, exe = entries(store, bid)
            want |= {".build-id", ".build-id/" + bid[:2], os.path.relpath(debug, store), os.path.relpath(exe, store)}
            if not (os.path.isfile(debug) and os.path.isfile(exe)):
                check(False, f"{case}: {name}: not kept as {debug} and {exe}")
                continue
            a, b = os.lstat(debug), os.lstat(exe)
            mode = stat.S_IMODE(os.stat(os.path.join(originals, name)).st_mode) & 0o644 | 0o400
            check(a.st_ino == b.st_ino and a.st_nlink == 2, f"{case}: {name}: the two names are not one file")
            check(read(debug) == read(os.path.join(originals, name)), f"{case}: {name}: kept bytes differ")
            check(stat.S_IMODE(a.st_mode) == mode and a.st_uid == os.geteuid(),
                  f"{case}: {name}: mode {stat.S_IMODE(a.st_mode):o} owner {a.st_uid}, expected {mode:o}")
        got = set(listing(store)) if os.path.isdir(store) else set()
        check(got == want, f"{case}: store holds {sorted(got - want)} more and misses {sorted(want - got)}")

    def line(root, name, message):
        return f"elfpare-tree: {root}/{name}: {message}"

    def noid(root):  # every run's first line: walked in name order, n < r
        return line(root, NOID, "no build-id: original not kept")

    # --- The cases: each prepares its tree and store, runs, and checks --------
    # kept: every program with a build-id kept, the crafted one gets its line
    # and is pared all the same.
    case = "kept"
    root, store = fresh(case), os.path.join(work, case, "DEBUG")
    status, lines = run(["--debug-dir", store, root])
    check(status == 0 and lines[:-1] == [noid(root)],
          f"{case}: status {status}, {lines}")
    for name in list(PROGRAMS) + [NOID]:
        check(read(os.path.join(root, name)) == pared[name], f"{case}: {name} not pared as elfpare pares it")
    kept(store, PROGRAMS, case)
    first = listing(store)

    # reuse: a fresh copy into the same store; an entry missing its second
    # name (a run killed between the two links) gets it back.
    case = "reuse"
    root = fresh(case)
    os.unlink(entries(store, PROGRAMS["real-armhf-static"])[1])
    status, lines = run(["--debug-dir", store, root])
    check(status == 0 and lines[:-1] == [noid(root)], f"{case}: status {status}, {lines}")
    for name in PROGRAMS:
        check(read(os.path.join(root, name)) == pared[name], f"{case}: {name} not pared")
    kept(store, PROGRAMS, case)
    now = listing(store)
    for rel, (kind, ino, mtime) in first.items():
        if kind == stat.S_IFREG and rel != os.path.relpath(entries(store, PROGRAMS["real-armhf-static"])[1], store):
            check(now[rel][1:] == (ino, mtime), f"{case}: {rel} was written again")

    # conflict: other bytes under a build-id the store holds; that file
    # fails and stays as it was, the others are pared.
    case = "conflict"
    root = fresh(case)
    shutil.copy(changed, os.path.join(root, "real-x86_64-static"))
    status, lines = run(["--debug-dir", store, root])
    check(status == 1 and lines[:-1] == [noid(root), line(root, "real-x86_64-static", "debug store already holds "
                                                          "other bytes for build-id " + PROGRAMS["real-x86_64-static"])],
          f"{case}: status {status}, {lines}")
    check(read(os.path.join(root, "real-x86_64-static")) == bytes(data), f"{case}: the file was written")
    check(read(os.path.join(root, "real-i386-static")) == pared["real-i386-static"], f"{case}: others not pared")
    kept(store, PROGRAMS, case)

    # Links planted in the store, to a directory or a file outside it: never
    # followed, nothing written outside, and the file is not pared.
    sym_dir, sym_file, sym_root = (os.path.join(work, c, "DEBUG") for c in ("link-dir", "link-file", "link-root"))
    bid = PROGRAMS["real-x86_64-static"]
    os.makedirs(os.path.join(sym_dir, ".build-id"))
    os.symlink(outside, os.path.join(sym_dir, ".build-id", bid[:2]))
    os.makedirs(os.path.join(sym_file, ".build-id", bid[:2]))
    os.symlink(os.path.join(outside, "planted"), entries(sym_file, bid)[0])
    os.makedirs(os.path.dirname(sym_root))
    os.symlink(outside, sym_root)
    for case, dirstore, where in [("link-dir", sym_dir, f".build-id/{bid[:2]}"),
                                  ("link-file", sym_file, f".build-id/{bid[:2]}/{bid[2:]}.debug")]:
        root = fresh(case)
        status, lines = run(["--debug-dir", dirstore, root])
        check(status == 1 and lines[:-1] == [noid(root), line(root, "real-x86_64-static",
                                                              f"debug store: {where}: a symbolic link, not followed")],
              f"{case}: status {status}, {lines}")
        check(read(os.path.join(root, "real-x86_64-static")) == read(os.path.join(originals, "real-x86_64-static")),
              f"{case}: the file was pared without its original kept")
        check(os.listdir(outside) == [], f"{case}: written outside the store: {os.listdir(outside)}")
    case = "link-root"
    root = fresh(case)
    status, lines = run(["--debug-dir", sym_root, root])
    check(status == 1 and lines == [f"elfpare-tree: {sym_root}: cannot open debug store: a symbolic link, "
                                    "not followed"], f"{case}: status {status}, {lines}")
    check(os.listdir(outside) == [] and read(os.path.join(root, NOID)) == read(os.path.join(originals, NOID)),
          f"{case}: something was written")

    # A store whose parent is missing is not made, and nothing is pared.
    case = "no-parent"
    root = fresh(case)
    missing = os.path.join(work, case, "nope", "DEBUG")
    status, lines = run(["--debug-dir", missing, root])
    check(status == 1 and lines == [f"elfpare-tree: {missing}: cannot open debug store: No such file or directory"],
          f"{case}: status {status}, {lines}")
    check(read(os.path.join(root, NOID)) == read(os.path.join(originals, NOID)), f"{case}: a file was pared")

    # --dry-run with --debug-dir: no store, no file written.
    case = "dry-run"
    root = fresh(case)
    before = listing(root)
    dry = os.path.join(work, case, "DEBUG")
    for args in (["--dry-run", "--debug-dir", dry, root], ["--debug-dir", dry, "-n", root]):
        status, lines = run(args)
        check(status == 0 and not os.path.exists(dry) and listing(root) == before,
              f"{case} {args[:3]}: status {status}, store made: {os.path.exists(dry)}, {lines}")

    print(f"{len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
