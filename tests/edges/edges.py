#!/usr/bin/env python3
"""What a user meets at the edges of an ordinary run: set-user-ID and
set-group-ID bits and file capabilities after paring, the line and status
when one of them cannot be put back, and a run that has nothing to change,
which must not touch the file at all.

Each part prints "ok:", "FAIL:" or "skipped: <reason>" for itself. A part
skips where the machine does not allow it (not root, no setpriv, no setcap,
a file system without extended attributes, no C compiler, no usable strace);
a skipped part never fails the run.

Usage: edges.py ELFPARE
"""
import errno
import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import time

PROGRAM = r"""
#include <stdio.h>
#include <unistd.h>
int main(void) {
  printf("euid=%d egid=%d\n", (int)geteuid(), (int)getegid());
  return 0;
}
"""

# The unprivileged user the set-id parts run elfpare as, and a third user who
# runs the pared program, so that its output shows whether the bits took
# effect. Plain numbers: setpriv needs no account for them.
NOBODY = 65534
OTHER = 65533
ROOT = os.geteuid() == 0
EPERM = os.strerror(errno.EPERM)

failures = []


def ok(part, what):
    print(f"ok: {part}: {what}")


def fail(part, what):
    print(f"FAIL: {part}: {what}")
    failures.append(part)


def skipped(part, reason):
    print(f"skipped: {part}: {reason}")


def run(argv, user=None, **kw):
    """Runs argv, as user (a uid, also taken as the gid, no supplementary
    groups) when given; returns (status, stdout, stderr)."""
    if user is not None:
        argv = ["setpriv", f"--reuid={user}", f"--regid={user}", "--clear-groups", *argv]
    p = subprocess.run(argv, capture_output=True, text=True, timeout=60, **kw)
    return p.returncode, p.stdout, p.stderr


def getcap(path):
    return run(["getcap", path])[1].strip().replace(path, "", 1).strip()


def times(path):
    st = os.stat(path)
    return {"mtime_ns": st.st_mtime_ns, "ctime_ns": st.st_ctime_ns, "inode": st.st_ino, "size": st.st_size}


def read(path):
    with open(path, "rb") as f:
        return f.read()


class Work:
    """A world-readable scratch folder, so that the unprivileged user can
    reach the files and the copy of elfpare in it."""

    def __init__(self, elfpare):
        self.dir = tempfile.mkdtemp(prefix="elfpare-edges.")
        os.chmod(self.dir, 0o755)
        self.elfpare = os.path.join(self.dir, "elfpare")
        shutil.copy(elfpare, self.elfpare)
        os.chmod(self.elfpare, 0o755)
        self.program = None
        self.pared = None
        try:
            self.pare()
            self.unrunnable = None
        except OSError as e:  # a scratch file system mounted noexec
            self.unrunnable = e.strerror
            return
        cc = shutil.which("cc") or shutil.which("gcc")
        if cc:
            src = self.path("program.c")
            with open(src, "w") as f:
                f.write(PROGRAM)
            status, _, error = run([cc, "-g", "-O2", "-o", self.path("program"), src])
            if status == 0:
                self.program = self.path("program")
                # The bytes every paring of it must give, whoever pares it.
                shutil.copy(self.program, self.path("reference"))
                status, _, error = self.pare(self.path("reference"))
                self.pared = read(self.path("reference")) if status == 0 else None
            if self.pared is None:
                self.why = "could not build and pare the test program: " + error.strip()
        else:
            self.why = "no C compiler (cc)"

    def path(self, name):
        return os.path.join(self.dir, name)

    def copy(self, name, owner=(0, 0), mode=0o755):
        dst = self.path(name)
        shutil.copy(self.program, dst)
        if ROOT:
            os.chown(dst, *owner)
        os.chmod(dst, mode)
        return dst

    def pare(self, *paths, user=None):
        """Runs elfpare by that name from the scratch folder, so that its
        lines read "elfpare: NAME: ..." exactly as a user sees them."""
        env = {**os.environ, "PATH": self.dir + os.pathsep + os.environ.get("PATH", "")}
        names = [os.path.relpath(p, self.dir) for p in paths]
        return run(["elfpare", *names], user=user, cwd=self.dir, env=env)


def check_setid_kept(w):
    part = "set-id bits kept"
    if w.program is None:
        return skipped(part, w.why)
    if ROOT and not shutil.which("setpriv"):
        return skipped(part, "setpriv (util-linux) is not installed, so there is no way to pare as another user")
    # Without root the test's own user is the non-root owner.
    owner = NOBODY if ROOT else None
    ids = (NOBODY, NOBODY) if ROOT else (os.getuid(), os.getgid())

    # The proof that there is something to keep: a plain write by the owner
    # clears both bits.
    probe = w.copy("probe", ids, 0o6755)
    status, _, error = run(["dd", "of=" + probe, "bs=1", "count=1", "conv=notrunc"], user=owner, input="\x7f")
    after = stat.S_IMODE(os.stat(probe).st_mode)
    if status != 0:
        return fail(part, "a plain write by the owner failed: " + error.strip())
    if after != 0o755:
        return skipped(part, f"a plain write by the owner left mode {after:o} from 6755; nothing to put back here")
    ok(part, "a plain write by the non-root owner turns 6755 into 755")

    # (case, owner, mode, who pares)
    cases = [
        ("6755 pared by its owner", ids, 0o6755, owner),
        ("4755 pared by its owner", ids, 0o4755, owner),
        ("2755 pared by its owner", ids, 0o2755, owner),
        ("755 pared by its owner gains nothing", ids, 0o755, owner),
    ]
    if ROOT:
        cases.append(("6755 of another owner pared by root", ids, 0o6755, None))
    viewer = OTHER if ROOT else None
    for i, (case, ids_, mode, user) in enumerate(cases):
        f = w.copy(f"kept{i}", ids_, mode)
        before = run([f], user=viewer)
        status, out, error = w.pare(f, user=user)
        got = stat.S_IMODE(os.stat(f).st_mode)
        after = run([f], user=viewer)
        problems = []
        if (status, out, error) != (0, "", ""):
            problems.append(f"status {status}, output {out + error!r}")
        if got != mode:
            problems.append(f"mode {got:o}, wanted {mode:o}")
        if read(f) != w.pared:
            problems.append("not pared to the same bytes as a plain copy")
        if after != before or before[0] != 0:
            problems.append(f"ran {before} before paring and {after} after")
        if problems:
            fail(part, f"{case}: " + "; ".join(problems))
        else:
            ok(part, f"{case}: mode {got:o}, pared, prints {after[1].strip()!r} as before")


def check_setid_lost(w):
    part = "what cannot be put back"
    if w.program is None:
        return skipped(part, w.why)
    if not ROOT:
        return skipped(part, "not root: cannot give a file an owner and group it needs")
    if not shutil.which("setpriv"):
        return skipped(part, "setpriv (util-linux) is not installed")
    can_cap = capabilities_usable(w)
    # (case, owner uid:gid, mode, with capabilities, mode afterwards, lines).
    # The owner outside the file's group may not set set-group-ID (chmod
    # drops it without an error); a group member who is not the owner may
    # not chmod or set capabilities at all.
    cases = [
        ("2755, owner outside the group", (NOBODY, 0), 0o2755, False, 0o755,
         [f"set-group-ID bit lost: {EPERM}"]),
        ("6755, owner outside the group", (NOBODY, 0), 0o6755, False, 0o4755,
         [f"set-group-ID bit lost: {EPERM}"]),
        ("4775, written by a group member", (0, NOBODY), 0o4775, False, 0o775,
         [f"set-user-ID bit lost: {EPERM}"]),
        ("6775, written by a group member", (0, NOBODY), 0o6775, False, 0o775,
         [f"set-user-ID and set-group-ID bits lost: {EPERM}"]),
        ("775 with capabilities, written by a group member", (0, NOBODY), 0o775, True, 0o775,
         [f"file capabilities lost: {EPERM}"]),
        ("6775 with capabilities, written by a group member", (0, NOBODY), 0o6775, True, 0o775,
         [f"file capabilities lost: {EPERM}", f"set-user-ID and set-group-ID bits lost: {EPERM}"]),
    ]
    for i, (case, ids, mode, caps, want_mode, lines) in enumerate(cases):
        if caps and can_cap is not True:
            skipped(part, f"{case}: {can_cap}")
            continue
        f = w.copy(f"lost{i}", ids, 0o755)
        if caps:
            run(["setcap", "cap_net_raw+ep", f])
        # After setcap, which may clear the bits.
        os.chmod(f, mode)
        status, out, error = w.pare(f, user=NOBODY)
        want = "".join(f"elfpare: {os.path.basename(f)}: {line}\n" for line in lines)
        got = stat.S_IMODE(os.stat(f).st_mode)
        problems = []
        if status != 1 or out != "" or error != want:
            problems.append(f"status {status}, stdout {out!r}, stderr {error!r}; wanted 1 and {want!r}")
        if got != want_mode:
            problems.append(f"mode {got:o}, wanted {want_mode:o}")
        if read(f) != w.pared:
            problems.append("not pared to the same bytes as a plain copy")
        if caps and getcap(f) != "":
            problems.append(f"capabilities {getcap(f)!r} said lost but still there")
        if problems:
            fail(part, f"{case}: " + "; ".join(problems))
        else:
            ok(part, f"{case}: pared, mode {got:o}, status 1, {error.strip()!r}")


_cap_state = None


def capabilities_usable(w):
    """True, or the reason file capabilities cannot be tried here."""
    global _cap_state
    if _cap_state is None:
        if not ROOT:
            _cap_state = "not root: setcap needs CAP_SETFCAP"
        elif not (shutil.which("setcap") and shutil.which("getcap")):
            _cap_state = "setcap/getcap (libcap2-bin) are not installed"
        else:
            probe = w.copy("capprobe")
            status, _, error = run(["setcap", "cap_net_raw+ep", probe])
            if status != 0:
                _cap_state = "setcap fails on " + w.dir + ": " + error.strip()
            elif getcap(probe) != "cap_net_raw=ep":
                _cap_state = f"getcap shows {getcap(probe)!r} after setcap cap_net_raw+ep"
            else:
                _cap_state = True
    return _cap_state


def check_capabilities(w):
    part = "file capabilities kept"
    if w.program is None:
        return skipped(part, w.why)
    usable = capabilities_usable(w)
    if usable is not True:
        return skipped(part, usable)
    # The proof: any write drops them, root's too.
    probe = w.copy("capwrite")
    run(["setcap", "cap_net_raw+ep", probe])
    with open(probe, "r+b") as f:
        f.write(b"\x7f")
    if getcap(probe) != "":
        return skipped(part, f"a plain write left {getcap(probe)!r}; nothing to put back here")
    ok(part, "a plain write by root drops cap_net_raw=ep")

    # (case, mode): the capabilities alone, and together with the set-id bits.
    for i, (case, mode) in enumerate([("cap_net_raw+ep", 0o755), ("cap_net_raw+ep on a 6755 file", 0o6755)]):
        f = w.copy(f"caps{i}", (NOBODY, NOBODY), 0o755)
        run(["setcap", "cap_net_raw+ep", f])
        os.chmod(f, mode)
        before = getcap(f)
        first = w.pare(f)
        after_first = getcap(f)
        second = w.pare(f)
        after_second = getcap(f)
        got = stat.S_IMODE(os.stat(f).st_mode)
        problems = []
        if first != (0, "", "") or second != (0, "", ""):
            problems.append(f"first run {first}, second run {second}")
        if not before == after_first == after_second == "cap_net_raw=ep":
            problems.append(f"getcap {before!r} before, {after_first!r} after, {after_second!r} after a second run")
        if got != mode:
            problems.append(f"mode {got:o}, wanted {mode:o}")
        if read(f) != w.pared:
            problems.append("not pared to the same bytes as a plain copy")
        if problems:
            fail(part, f"{case}: " + "; ".join(problems))
        else:
            ok(part, f"{case}: getcap {after_second!r} after paring and after a second run, mode {got:o}")


def minimal_elf(is64, big):
    """A complete file with nothing to cut: one loadable segment over the
    whole file, no section header table, a non-zero last byte."""
    e = ">" if big else "<"
    ehsize, phsize = (64, 56) if is64 else (52, 32)
    body = b"\x90" * 12 + b"\xc3"
    size = ehsize + phsize + len(body)
    ident = b"\x7fELF" + bytes([2 if is64 else 1, 2 if big else 1, 1]) + bytes(9)
    if is64:
        header = ident + struct.pack(e + "HHIQQQIHHHHHH", 2, 62, 1, 0x400000 + ehsize + phsize, ehsize, 0, 0,
                                     ehsize, phsize, 1, 0, 0, 0)
        phdr = struct.pack(e + "IIQQQQQQ", 1, 5, 0, 0x400000, 0x400000, size, size, 0x1000)
    else:
        header = ident + struct.pack(e + "HHIIIIIHHHHHH", 2, 8, 1, 0x400000 + ehsize + phsize, ehsize, 0, 0,
                                     ehsize, phsize, 1, 0, 0, 0)
        phdr = struct.pack(e + "IIIIIIII", 1, 0, 0x400000, 0x400000, size, size, 5, 0x1000)
    return header + phdr + body


def with_stale_shoff(data):
    """The minimal file with e_shoff pointing at its end: the length is
    already right, only the header must change."""
    is64, e = data[4] == 2, ">" if data[5] == 2 else "<"
    data = bytearray(data)
    struct.pack_into(e + ("Q" if is64 else "I"), data, 40 if is64 else 32, len(data))
    return bytes(data)


def strace_usable(w):
    if not shutil.which("strace"):
        return "strace is not installed"
    status, _, error = run(["strace", "-f", "-o", os.devnull, "true"])
    return True if status == 0 else "strace cannot trace here: " + error.strip()


# Calls that change a file's contents, length or attributes, or look for
# its capabilities before a write.
TOUCHING = {"write", "pwrite64", "pwritev", "pwritev2", "ftruncate", "ftruncate64", "truncate",
            "fgetxattr", "fsetxattr", "fchmod", "fchmodat"}


def traced_pare(w, f, log):
    """Pares f under strace when it is usable; returns the result and the
    calls in TOUCHING it made (None when untraced)."""
    if strace_usable(w) is not True:
        return w.pare(f), None
    result = run(["strace", "-o", log, w.elfpare, f], cwd=w.dir)
    calls = []
    with open(log) as trace:
        for line in trace:
            name = line.split("(", 1)[0]
            # Writes to standard error are the diagnostics, not the file.
            if name in TOUCHING and not line.startswith("write(2,"):
                calls.append(name)
    return result, calls


def check_unchanged(w):
    part = "nothing written when nothing changes"
    traced = strace_usable(w)
    if traced is not True:
        skipped(part, f"system calls not checked ({traced}); times and inode still are")
    # (case, bytes, changes on the first run)
    cases = [
        ("64-bit little-endian file minimal from the start", minimal_elf(True, False), False),
        ("32-bit big-endian file minimal from the start", minimal_elf(False, True), False),
        ("same length, stale section header offset", with_stale_shoff(minimal_elf(True, False)), True),
        ("same headers, trailing zeros", minimal_elf(False, False) + bytes(100), True),
    ]
    if w.program is not None:
        cases.append(("program built with -g", read(w.program), True))
    else:
        skipped(part, "program built with -g: " + w.why)
    old = 1_000_000_000_000_000_000  # 2001, in nanoseconds
    for i, (case, data, changes) in enumerate(cases):
        f = w.path(f"same{i}")
        with open(f, "wb") as out:
            out.write(data)
        os.chmod(f, 0o755)
        os.utime(f, ns=(old, old))
        problems = []
        for run_no in (1, 2):
            before, contents = times(f), read(f)
            time.sleep(0.02)  # lets the clock that stamps the times move on
            (status, out, error), calls = traced_pare(w, f, w.path(f"same{i}.{run_no}.strace"))
            after = times(f)
            if (status, out, error) != (0, "", ""):
                problems.append(f"run {run_no}: status {status}, output {out + error!r}")
            expect_write = changes and run_no == 1
            if expect_write:
                if after["mtime_ns"] == old or after["ctime_ns"] == before["ctime_ns"] or \
                   after["inode"] != before["inode"]:
                    problems.append(f"run {run_no} changed the file but its times went {before} -> {after}")
                if read(f) == contents:
                    problems.append(f"run {run_no} should have changed the file")
                if calls is not None and not {"pwrite64", "ftruncate"} <= set(calls):
                    problems.append(f"run {run_no} made only these writes: {calls}")
            else:
                if after != before or read(f) != contents:
                    problems.append(f"run {run_no} touched the file: {before} -> {after}")
                if calls:
                    problems.append(f"run {run_no} made these calls on the file: {calls}")
        if problems:
            fail(part, f"{case}: " + "; ".join(problems))
        else:
            how = "pared with a new mtime and ctime, then " if changes else ""
            ok(part, f"{case}: {how}left with mtime, ctime (ns) and inode as they were"
               + ("" if calls is None else ", no write, resize or attribute call"))


def main():
    elfpare = os.path.abspath(sys.argv[1])
    w = Work(elfpare)
    try:
        if w.unrunnable:
            print(f"skipped: everything: cannot run programs in {w.dir} ({w.unrunnable}); set TMPDIR elsewhere")
            return 0
        check_setid_kept(w)
        check_setid_lost(w)
        check_capabilities(w)
        check_unchanged(w)
    finally:
        shutil.rmtree(w.dir, ignore_errors=True)
    if failures:
        print(f"{len(failures)} failed")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
