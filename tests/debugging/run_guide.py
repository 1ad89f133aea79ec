#!/usr/bin/env python3
"""Runs the commands of docs/DEBUGGING.md as written and checks what they print.

The guide's ```sh blocks are taken in order and run, unchanged, as one bash
script (bash -e) in an empty directory, with the built elfpare-tree and
elfpare first on PATH, HOME an empty directory of its own and no
DEBUGINFOD_* variables of the caller's. Where it can, the script runs in a
private network namespace, so the guide's debuginfod server is reachable
from nowhere else.

A ```text block that comes next after a ```sh block is the output that block
prints (stdout and stderr). Its lines must appear in that order: "…" alone on
a line stands for any number of lines, "0x…" for a hexadecimal number and
"…" inside a line for any text; the first and last lines are anchored to
the start and end of the output unless they are "…".

Further checks: the script leaves no process running and nothing in HOME
(no ~/.debuginfod.sqlite, no client cache), and where libc6-dbg is
installed the C library's frame under main keeps its name in the
--debuginfo-path backtrace.

Usage: run_guide.py --doc DEBUGGING.md --elfpare PATH --elfpare-tree PATH --work DIR
Exit 77 with "skipped: reason" when a tool the guide uses is missing or gdb
cannot run a program here; never waits more than the time limit.
"""
import argparse
import os
import re
import shutil
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
from checks import check, failures  # noqa: E402

TOOLS = ("bash", "gcc", "gdb", "eu-stack", "eu-unstrip", "readelf", "debuginfod", "debuginfod-find", "sed", "find")
LIMIT = 450  # seconds for the whole script; the CTest limit is above it
MARK = "@@guide-block {}@@"


def blocks(path):
    """[(language, text, line)] of the fenced blocks, in order."""
    out, lang, body, start = [], None, [], 0
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            fence = re.match(r"```(\S*)\s*$", line)
            if lang is None and fence:
                lang, body, start = fence.group(1), [], number
            elif lang is not None and line.rstrip() == "```":
                out.append((lang, "".join(body), start))
                lang = None
            elif lang is not None:
                body.append(line)
    if lang is not None:
        out.append((None, "", start))  # unclosed: reported by the caller
    return out


def pattern(line):
    """A shown output line as a regex: 0x… a hex number, … any text."""
    parts = re.split(r"(0x…|…)", line)
    return re.compile("".join("0x[0-9a-f]+" if p == "0x…" else ".*" if p == "…" else re.escape(p) for p in parts))


def shown_in(expected, output):
    """None when the expected lines appear in output as described above,
    else the first expected line that could not be placed."""
    want = [l.rstrip() for l in expected.strip("\n").splitlines()]
    groups, group = [], []
    for l in want:
        if l == "…":
            groups.append(group)
            group = []
        else:
            group.append((l, pattern(l)))
    groups.append(group)
    head, tail = want[0] != "…", want[-1] != "…"
    pos = 0
    for gi, g in enumerate(groups):
        if not g:
            continue
        last = gi == len(groups) - 1
        starts = [pos] if gi == 0 and head else range(pos, len(output) - len(g) + 1)
        placed = None
        for s in starts:
            if s + len(g) > len(output):
                break
            if all(p.fullmatch(output[s + k]) for k, (_, p) in enumerate(g)) and (
                    not (last and tail) or s + len(g) == len(output)):
                placed = s
                break
        if placed is None:
            return g[0][0]
        pos = placed + len(g)
    return None


def group_members(pgid):
    """Live processes (not zombies) of the process group pgid."""
    live = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/stat") as f:
                stat = f.read()
        except OSError:
            continue
        fields = stat[stat.rindex(")") + 2:].split()
        if int(fields[2]) == pgid and fields[0] != "Z":
            live.append(f"{stat[stat.index('(') + 1:stat.rindex(')')]} ({pid})")
    return live


def private_network():
    """The unshare prefix for a network namespace of its own, with lo up,
    or (None, why not)."""
    if not shutil.which("unshare") or not shutil.which("ip"):
        return None, "unshare or ip not installed"
    for prefix in (["unshare", "-n"], ["unshare", "-r", "-n"]):
        p = subprocess.run([*prefix, "ip", "link", "set", "lo", "up"], capture_output=True)
        if p.returncode == 0:
            return prefix, None
    return None, "unshare -n and unshare -rn both refused"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--doc", required=True)
    ap.add_argument("--elfpare", required=True)
    ap.add_argument("--elfpare-tree", required=True)
    ap.add_argument("--work", required=True)
    args = ap.parse_args()

    missing = [t for t in TOOLS if not shutil.which(t)]
    if missing:
        print(f"skipped: {', '.join(missing)} not installed (Debian: elfutils debuginfod gdb gcc libc6-dev)")
        return 77
    p = subprocess.run(["gdb", "-batch", "-nx", "-ex", "run", "--args", "true"], capture_output=True, text=True,
                       timeout=60)
    if "exited normally" not in p.stdout + p.stderr:
        print(f"skipped: gdb cannot run a program here, so no core can be made: {(p.stdout + p.stderr).strip()[-300:]}")
        return 77

    found = blocks(args.doc)
    if not check(all(lang is not None for lang, _, _ in found), f"{args.doc}: a fenced block is not closed"):
        return 1
    steps = []  # [(text, line, expected output or None)]
    for i, (lang, text, line) in enumerate(found):
        if lang == "sh":
            after = found[i + 1] if i + 1 < len(found) else None
            steps.append((text, line, after[1] if after and after[0] == "text" else None))
    if not check(steps, f"{args.doc}: no ```sh blocks"):
        return 1

    work = os.path.abspath(args.work)
    shutil.rmtree(work, ignore_errors=True)
    run_dir, home = os.path.join(work, "run"), os.path.join(work, "home")
    os.makedirs(run_dir)
    os.makedirs(home)
    script = os.path.join(work, "guide.sh")
    with open(script, "w") as f:
        for n, (text, line, _) in enumerate(steps):
            f.write(f"printf '\\n{MARK.format(n)}\\n'\n{text}")
        f.write(f"printf '\\n{MARK.format('end')}\\n'\n")

    env = {k: v for k, v in os.environ.items()
           if not k.startswith("DEBUGINFOD_") and k not in ("LD_LIBRARY_PATH", "XDG_CACHE_HOME", "XDG_CONFIG_HOME")}
    tools = [os.path.dirname(os.path.abspath(x)) for x in (args.elfpare_tree, args.elfpare)]
    env.update(PATH=os.pathsep.join([*tools, env.get("PATH", "/usr/bin:/bin")]), HOME=home, LC_ALL="C")

    prefix, why = private_network()
    if prefix:
        cmd = [*prefix, "bash", "-c", 'ip link set lo up && exec bash -e "$0"', script]
    else:
        print(f"note: debuginfod runs on the host's network: no private network namespace ({why})")
        cmd = ["bash", "-e", script]
    log_path = os.path.join(work, "output.txt")
    with open(log_path, "w") as log:
        proc = subprocess.Popen(cmd, cwd=run_dir, env=env, stdout=log, stderr=subprocess.STDOUT,
                                start_new_session=True)
        try:
            status = proc.wait(timeout=LIMIT)
        except subprocess.TimeoutExpired:
            status = None
    # Whatever the guide started runs in the script's process group; it must
    # have stopped by itself (the server after "kill").
    deadline = time.time() + 10
    while group_members(proc.pid) and time.time() < deadline:
        time.sleep(0.2)
    left = group_members(proc.pid)
    if left:
        os.killpg(proc.pid, signal.SIGKILL)
    with open(log_path, encoding="utf-8", errors="replace") as f:
        output = f.read()
    print(output.rstrip())
    print("---")

    check(status is not None, f"the guide's commands did not finish within {LIMIT} s")
    check(not left or status is None, f"the guide leaves running: {', '.join(left)}")

    # Each block's output lies between its mark and the next.
    parts = re.split(r"^@@guide-block (\w+)@@$", output, flags=re.M)
    outs = {parts[i]: parts[i + 1].strip("\n").splitlines() for i in range(1, len(parts) - 1, 2)}
    if status not in (0, None):
        last = max((int(k) for k in outs if k.isdigit()), default=0)
        check(False, f"bash -e stopped with status {status} in the block at {args.doc}:{steps[last][1]}")
    for n, (text, line, expected) in enumerate(steps):
        if expected is None or str(n) not in outs:
            continue
        bad = shown_in(expected, outs[str(n)])
        check(bad is None, f"{args.doc}:{line}: the output differs from the one shown from {bad!r} on")

    # libc6-dbg names the C library's frames: the --debuginfo-path must keep
    # /usr/lib/debug. The core says whether the default path finds libc's.
    stack = [n for n, (text, _, _) in enumerate(steps) if "eu-stack" in text and "--debuginfo-path" in text]
    core = os.path.join(run_dir, "core")
    if check(stack, f"{args.doc}: no eu-stack --debuginfo-path block") and os.path.exists(core):
        p = subprocess.run(["eu-unstrip", "-n", f"--core={core}"], capture_output=True, text=True, env=env,
                           timeout=60)
        libc = [l.split() for l in p.stdout.splitlines() if re.search(r"/libc\.so\.6 ", l)]
        if not libc or libc[0][3] == "-":
            print("skipped: the C library's frame names: libc6-dbg not installed")
        else:
            frames = [re.match(r"#\d+\s+0x[0-9a-f]+\s*(\S*)", l) for l in outs.get(str(stack[0]), [])]
            names = [m.group(1) for m in frames if m]
            after = names[names.index("main") + 1] if "main" in names[:-1] else None
            check(after, f"eu-stack --debuginfo-path: the frame under main has no name ({names}), although "
                         f"{libc[0][3]} holds libc's debugging information")

    stray = sorted(os.path.relpath(os.path.join(d, n), home) for d, ds, fs in os.walk(home) for n in ds + fs)
    check(not stray, f"the guide's commands leave files in HOME: {stray}")

    print(f"{len(steps)} blocks run from {args.doc}; {len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
