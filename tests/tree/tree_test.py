#!/usr/bin/env python3
"""elfpare-tree over a small generated staging tree.

The tree holds ELF programs and libraries of both classes and byte orders
(the reliability corpus's real programs), hard links to one of them, a file
elfpare refuses, a relocatable object, a script, text, an empty file, a
FIFO, a device node, a symbolic link to a program outside the tree, a link
loop, a directory nobody may read and a mounted file system with a program
inside. Checked: the summary line's every number, the exit status, each
file's bytes (a taken program as `elfpare` alone pares it, everything else
as it was) and times (nothing passed over, and nothing on a second run, is
written or even has its access time moved), nothing but the summary on a
pipe and a progress line on a terminal, and the arguments.

Usage: tree_test.py ELFPARE_TREE ELFPARE WORKDIR
A part this machine cannot do (a device node or a mount without root, a
directory nobody may read as root without setpriv) says "skipped: reason".
"""
import os
import pty
import re
import shutil
import stat
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
from checks import check, failures  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
TESTS = os.path.dirname(HERE)
CORPUS = os.path.join(TESTS, "reliability", "corpus")
MKELF = os.path.join(TESTS, "lit", "Inputs", "mkelf.py")
PROGRAMS = ["real-aarch64-shared.so", "real-armhf-static", "real-i386-static", "real-mips-be-static",
            "real-ppc64-be-static", "real-x86_64-hello-pie", "real-x86_64-shared.so", "real-x86_64-static"]
SUMMARY = re.compile(r"elfpare-tree: (\d+) files? looked at, (\d+) ELF files? pared, (\d+) already pared, "
                     r"0 left as they are, (\d+) failed; (\d+) -> (\d+) bytes \((\d+\.\d)% saved\)")


def mkelf(path, *args):
    subprocess.run([sys.executable, MKELF, "make", path, *args], check=True)


def snapshot(root):
    """Every entry under root, links not followed: kind, bytes and times."""
    out = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            p = os.path.join(folder, name)
            st = os.lstat(p)
            data = None
            if stat.S_ISREG(st.st_mode):
                # Read without moving the access time that is compared.
                fd = os.open(p, os.O_RDONLY | os.O_NOATIME)
                with os.fdopen(fd, "rb") as f:
                    data = f.read()
            elif stat.S_ISLNK(st.st_mode):
                data = os.readlink(p)
            out[os.path.relpath(p, root)] = (stat.S_IFMT(st.st_mode), data, st.st_atime_ns, st.st_mtime_ns,
                                             st.st_ctime_ns, st.st_ino)
    return out


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


def main():
    tree, elfpare, work = sys.argv[1:4]
    tree, elfpare = os.path.abspath(tree), os.path.abspath(elfpare)
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    root = os.path.join(work, "rootfs")
    outside = os.path.join(work, "outside")
    os.makedirs(outside)
    is_root = os.geteuid() == 0

    # --- The tree -------------------------------------------------------
    for sub in ("usr/bin", "usr/lib", "etc", "boot", "mnt"):
        os.makedirs(os.path.join(root, sub))
    programs = {}  # relative path -> corpus file
    for name in PROGRAMS:
        rel = os.path.join("usr/lib" if name.endswith(".so") else "usr/bin", name)
        shutil.copy(os.path.join(CORPUS, name), os.path.join(root, rel))
        programs[rel] = name
    # Two more names for one program: one inode, pared once.
    os.link(os.path.join(root, "usr/bin/real-x86_64-static"), os.path.join(root, "usr/bin/busybox"))
    os.link(os.path.join(root, "usr/bin/real-x86_64-static"), os.path.join(root, "etc/sh"))
    # A program elfpare refuses: no program header table.
    mkelf(os.path.join(root, "usr/bin/broken"), "--class", "64", "--type", "2", "--phoff", "0",
          "--ph", "LOAD:0:0x80", "--size", "0x100")
    # Passed over: a relocatable object, a core-like file, a script, text, an
    # empty file.
    mkelf(os.path.join(root, "usr/lib/crt1.o"), "--class", "64", "--type", "1", "--ph", "LOAD:0:0x80",
          "--size", "0x200", "--shoff", "0x100")
    mkelf(os.path.join(root, "boot/core"), "--class", "32", "--endian", "be", "--type", "4",
          "--ph", "LOAD:0:0x80", "--size", "0x200")
    with open(os.path.join(root, "usr/bin/hello.sh"), "w") as f:
        f.write("#!/bin/sh\necho hello\n")
    os.chmod(os.path.join(root, "usr/bin/hello.sh"), 0o755)
    with open(os.path.join(root, "etc/motd"), "w") as f:
        f.write("\x7fELF is not enough\n")
    open(os.path.join(root, "etc/empty"), "w").close()
    os.mkfifo(os.path.join(root, "etc/fifo"))
    # Links: to a program outside the tree, and a loop.
    shutil.copy(os.path.join(CORPUS, "real-x86_64-static"), os.path.join(outside, "host-program"))
    os.symlink(os.path.join(outside, "host-program"), os.path.join(root, "usr/bin/cc"))
    os.symlink("loop", os.path.join(root, "etc/loop"))
    elfcount = len(PROGRAMS) + 1  # and broken; the hard links add nothing
    looked = elfcount + 5  # crt1.o, core, hello.sh, motd, empty

    if is_root:
        os.mknod(os.path.join(root, "etc/null"), 0o600 | stat.S_IFCHR, os.makedev(1, 3))
    else:
        print("skipped: device node: mknod needs root")

    mounted = False
    if is_root:
        p = run(["mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", os.path.join(root, "mnt")])
        if p.returncode == 0:
            mounted = True
            shutil.copy(os.path.join(CORPUS, "real-x86_64-static"), os.path.join(root, "mnt/on-another-fs"))
        else:
            print("skipped: nested mount point: mount failed:", p.stderr.strip())
    else:
        print("skipped: nested mount point: mounting needs root")

    # What each program must become: elfpare on a copy of its own.
    expected = {}
    single = os.path.join(work, "single")
    os.makedirs(single)
    for rel, name in programs.items():
        copy = os.path.join(single, name)
        shutil.copy(os.path.join(CORPUS, name), copy)
        subprocess.run([elfpare, copy], check=True)
        with open(copy, "rb") as f:
            expected[rel] = f.read()
    expected["etc/sh"] = expected["usr/bin/busybox"] = expected["usr/bin/real-x86_64-static"]
    # The lengths of the files pared; a file that failed is not counted.
    before_bytes = sum(os.path.getsize(os.path.join(CORPUS, n)) for n in PROGRAMS)
    after_bytes = sum(len(expected[rel]) for rel in programs)

    # Old access times, so that a read which moved them would show.
    for folder, dirs, files in os.walk(root):
        for name in files:
            p = os.path.join(folder, name)
            if stat.S_ISREG(os.lstat(p).st_mode):
                os.utime(p, (1_000_000_000, os.lstat(p).st_mtime))
    os.utime(os.path.join(outside, "host-program"), (1_000_000_000, 1_000_000_000))
    host_before = snapshot(outside)
    before = snapshot(root)

    # --- First run: pipe ---------------------------------------------------
    p = run([tree, root])
    lines = p.stderr.splitlines()
    print("first run:", p.stderr.strip())
    check(p.returncode == 1, f"status {p.returncode}, expected 1 (one file refused)")
    check(p.stdout == "", f"printed on stdout: {p.stdout!r}")
    check(lines[:-1] == [f"elfpare-tree: {root}/usr/bin/broken: ELF file has no program header table."],
          f"lines before the summary: {lines[:-1]}")
    m = SUMMARY.fullmatch(lines[-1]) if lines else None
    check(m is not None, f"no summary line: {lines[-1:]}")
    if m:
        pct = f"{100 * (before_bytes - after_bytes) / before_bytes:.1f}"
        want = (looked, len(PROGRAMS), 0, 1, before_bytes, after_bytes, pct)
        got = tuple(int(x) for x in m.groups()[:6]) + (m.group(7),)
        check(got == want, f"summary {got}, expected {want}")
    check("\r" not in p.stderr and "\033" not in p.stderr, "progress written although stderr is a pipe")

    after = snapshot(root)
    for rel, (kind, data, atime, mtime, ctime, ino) in before.items():
        now = after.get(rel)
        check(now is not None, f"{rel} is gone")
        if now is None:
            continue
        check(now[5] == ino, f"{rel}: inode changed")
        if rel in expected:
            check(now[1] == expected[rel], f"{rel}: bytes differ from elfpare's on its own")
        else:
            check(now[1] == data, f"{rel}: bytes changed although it is not a program to pare")
            if kind == stat.S_IFREG:
                check(now[2:5] == (atime, mtime, ctime), f"{rel}: times changed although it was passed over")
    check(snapshot(outside) == host_before, "the file outside the tree, reached by a link, was touched")
    if mounted:
        with open(os.path.join(root, "mnt/on-another-fs"), "rb") as f, \
                open(os.path.join(CORPUS, "real-x86_64-static"), "rb") as g:
            check(f.read() == g.read(), "a program on another file system was pared")

    # --- Second run: everything already pared, nothing written --------------
    settled = snapshot(root)
    p = run([tree, root])
    lines = p.stderr.splitlines()
    m = SUMMARY.fullmatch(lines[-1]) if lines else None
    check(p.returncode == 1 and m is not None and
          tuple(int(x) for x in m.groups()[:6]) == (looked, 0, len(PROGRAMS), 1, after_bytes, after_bytes),
          f"second run: status {p.returncode}, {lines[-1:]}")
    check(snapshot(root) == settled, "the second run changed bytes or times")

    # --- A named file, and the arguments ---------------------------------------
    lone = os.path.join(work, "lone")
    shutil.copy(os.path.join(CORPUS, "real-mips-be-static"), lone)
    p = run([tree, lone])
    with open(lone, "rb") as f:
        check(p.returncode == 0 and f.read() == expected["usr/bin/real-mips-be-static"],
              f"a named file: status {p.returncode}, {p.stderr.strip()}")
    for args, status, out, err in [([], 2, "", "elfpare-tree: missing operand\n"),
                                   (["-h"], 0, "Usage: elfpare-tree [OPTION]... DIR...", ""),
                                   (["--help"], 0, "Usage: elfpare-tree [OPTION]... DIR...", ""),
                                   (["-x", root], 2, "", "elfpare-tree: invalid option -- 'x'\n"),
                                   ([os.path.join(work, "missing")], 1, "",
                                    f"elfpare-tree: {work}/missing: No such file or directory")]:
        p = run([tree, *args])
        ok = p.returncode == status and p.stdout.startswith(out) and (p.stderr.startswith(err) if err else
                                                                        p.stderr == "")
        check(ok, f"elfpare-tree {args}: status {p.returncode}, stdout {p.stdout[:40]!r}, stderr {p.stderr[:80]!r}")

    # --- A terminal: a progress line, erased before the summary -----------------
    pid, fd = pty.fork()
    if pid == 0:
        os.execv(tree, [tree, root])
    text = b""
    while True:
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            break
        if not chunk:
            break
        text += chunk
    _, status = os.waitpid(pid, 0)
    text = text.decode(errors="replace")
    check(re.search(r"\r\033\[Kelfpare-tree: \d+ files?, ", text), f"no progress line on a terminal: {text!r}")
    check(text.rstrip().splitlines()[-1].split("\033[K")[-1].startswith("elfpare-tree: " + str(looked)),
          f"the summary does not follow the erased progress line: {text!r}")

    # --- A directory that cannot be read --------------------------------------
    # In a fresh folder under the system's temporary directory, with a copy
    # of the program, which nobody can reach wherever the build folder lies
    # (a checkout under a 0700 folder keeps nobody out of all of it).
    reachable = tempfile.mkdtemp(prefix="elfpare-tree-")
    os.chmod(reachable, 0o755)
    tree = shutil.copy(tree, os.path.join(reachable, "elfpare-tree"))
    locked = os.path.join(reachable, "locked")
    os.makedirs(os.path.join(locked, "secret"))
    shutil.copy(os.path.join(CORPUS, "real-i386-static"), os.path.join(locked, "secret/prog"))
    shutil.copy(os.path.join(CORPUS, "real-i386-static"), os.path.join(locked, "prog"))
    cmd = [tree, locked]
    if is_root:
        setpriv = shutil.which("setpriv")
        if setpriv:
            subprocess.run(["chown", "-R", "nobody", locked], check=True)
            cmd = [setpriv, "--reuid=nobody", "--regid=nogroup", "--clear-groups", tree, locked]
        else:
            cmd = None
            print("skipped: directory without permission: root reads every directory and setpriv is missing")
    if cmd:
        os.chmod(os.path.join(locked, "secret"), 0)
        p = run(cmd)
        os.chmod(os.path.join(locked, "secret"), 0o755)
        lines = p.stderr.splitlines()
        check(p.returncode == 1 and lines[:-1] == [f"elfpare-tree: {locked}/secret: Permission denied"] and
              SUMMARY.fullmatch(lines[-1]) and SUMMARY.fullmatch(lines[-1]).groups()[:4] == ("1", "1", "0", "1"),
              f"unreadable directory: status {p.returncode}, {lines}")
        with open(os.path.join(locked, "secret/prog"), "rb") as f:
            check(f.read() == open(os.path.join(CORPUS, "real-i386-static"), "rb").read(),
                  "a program in the unreadable directory changed")

    shutil.rmtree(reachable, ignore_errors=True)
    if mounted:
        subprocess.run(["umount", os.path.join(root, "mnt")])
    print(f"{len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
