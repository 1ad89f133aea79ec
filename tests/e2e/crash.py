#!/usr/bin/env python3
"""A crash of a pared program, read back through elfpare-tree's debug store.

Builds, with gcc -g and GNU build-ids, a program that crashes three calls
below main and one that crashes inside a shared library of its own; pares
them with `elfpare-tree --debug-dir DEBUG`; crashes them for a core (the
kernel's, where core_pattern writes into the working directory, else gdb's
gcore); then checks that every frame of the programs' own code, from the
crash up to main, is named with its function, file and line (the lines
marked "frame:" in the sources) by:

  - eu-stack --core=CORE --debuginfo-path=DEBUG -e PARED, while eu-stack
    without the store names no file or line (so the store is what did it);
  - gdb -e PARED -s DEBUG/.build-id/xx/rest.debug -c CORE, with the
    library's original found through `set sysroot`;
  - eu-stack through DEBUGINFOD_URLS from a `debuginfod -F DEBUG` on
    127.0.0.1, in a private network namespace.

Usage: crash.py ELFPARE_TREE WORKDIR
A part this machine cannot do says "skipped: reason"; exit 77 when no part
could run at all.
"""
import os
import re
import resource
import shutil
import signal
import subprocess
import sys
import time
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir))
from checks import check, failures  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.join(HERE, "programs")
PORT = 8002  # in a network namespace of its own: nothing else listens there


def run(cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


def clean_env(**extra):
    """No debuginfod server of the machine's: only what the test gives."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("DEBUGINFOD_")}
    env.update(extra)
    return env


def expected_frames(*sources):
    """[(function, file, line)] from the "frame: NAME" marks, innermost first:
    the sources are given from the crash outwards and each file's marks run
    from the crash outwards too, bottom to top."""
    frames = []
    for src in sources:
        marks = []
        with open(os.path.join(SRC, src)) as f:
            for number, text in enumerate(f, 1):
                m = re.search(r"frame: (\w+)", text)
                if m:
                    marks.append((m.group(1), src, number))
        frames += marks
    return frames


def build_id(path):
    out = run(["readelf", "-n", path]).stdout if shutil.which("readelf") else ""
    m = re.search(r"Build ID: ([0-9a-f]+)", out)
    return m.group(1) if m else None


# --- Reading backtraces ---------------------------------------------------------
def eu_frames(text):
    """[(function, file, line)] from `eu-stack -s` output."""
    frames = []
    for line in text.splitlines():
        m = re.match(r"#\d+\s+0x[0-9a-f]+\s+(\S+)?(?:\s+-\s+\S+)?\s*$", line)
        if m:
            frames.append([m.group(1), None, None])
            continue
        m = re.match(r"\s+(\S+?):(\d+)(?::\d+)?$", line)
        if m and frames:
            frames[-1][1], frames[-1][2] = os.path.basename(m.group(1)), int(m.group(2))
    return [tuple(f) for f in frames]


def gdb_frames(text):
    """[(function, file, line)] from gdb's `bt`; the frame gdb shows on
    loading the core comes before it and is dropped."""
    frames = []
    for line in text.splitlines():
        m = re.match(r"#(\d+)\s+(?:0x[0-9a-f]+ in )?(\S+) \(.*\)(?: at (\S+):(\d+))?", line)
        if m and m.group(1) == "0":
            frames = []
        if m:
            frames.append((m.group(2), m.group(3) and os.path.basename(m.group(3)),
                           m.group(4) and int(m.group(4))))
    return frames


def named(what, frames, want):
    """The first frames are exactly want: function, file and line each."""
    got = frames[:len(want)]
    return check(got == want, f"{what}: frames {got}, expected {want}")


# --- Cores ------------------------------------------------------------------------
def kernel_core_dir():
    """Why the kernel's core cannot be used here, or None when it lands in
    the crashing process's working directory."""
    try:
        with open("/proc/sys/kernel/core_pattern") as f:
            pattern = f.read().strip()
    except OSError as e:
        return f"core_pattern unreadable: {e}"
    if pattern.startswith("|") or "/" in pattern:
        return f"core_pattern is {pattern!r}, not a file in the working directory"
    soft, hard = resource.getrlimit(resource.RLIMIT_CORE)
    if hard != resource.RLIM_INFINITY and hard < 64 << 20:
        return f"the hard core size limit is {hard}"
    return None


def crash_with_kernel(cmd, env, where):
    os.makedirs(where)

    def unlimited():
        resource.setrlimit(resource.RLIMIT_CORE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))

    p = subprocess.run(cmd, cwd=where, env=env, preexec_fn=unlimited, capture_output=True, timeout=60)
    if not check(p.returncode == -signal.SIGSEGV, f"{cmd[0]}: status {p.returncode}, expected SIGSEGV"):
        return None
    cores = [os.path.join(where, n) for n in os.listdir(where)]
    return cores[0] if len(cores) == 1 else None


def crash_with_gcore(cmd, env, where):
    """gdb runs the program to its crash and writes the core itself."""
    os.makedirs(where, exist_ok=True)
    core = os.path.join(where, "core")
    envargs = [f"-iex=set environment {k}={v}" for k, v in env.items() if k == "LD_LIBRARY_PATH"]
    p = run(["gdb", "-batch", "-nx", *envargs, "-ex", "run", "-ex", f"gcore {core}", "--args", *cmd],
            timeout=120)
    return core if os.path.exists(core) else print(f"gcore made no core: {p.stdout[-300:]}{p.stderr[-300:]}")


# --- The debuginfod part, run inside a private network namespace -------------------
def serve_and_read(work, debug, ids, runs):
    """Inside the namespace: lo up, the server on the store, then eu-stack for
    each (name, core, pared) through it. Writes WORK/debuginfod-NAME.txt."""
    if run(["ip", "link", "set", "lo", "up"]).returncode != 0:
        print("skipped: debuginfod: cannot bring up lo in the private network namespace")
        return 77
    log = open(os.path.join(work, "debuginfod.log"), "w")
    server = subprocess.Popen(["debuginfod", "-F", debug, "-p", str(PORT), "-d", os.path.join(work, "debuginfod.db"),
                               ], stdout=log, stderr=log)
    try:
        deadline = time.time() + 60
        pending = set(ids)
        while pending and time.time() < deadline and server.poll() is None:
            for i in sorted(pending):
                try:
                    with urllib.request.urlopen(f"http://127.0.0.1:{PORT}/buildid/{i}/debuginfo", timeout=5) as r:
                        if r.status == 200:
                            pending.discard(i)
                except OSError:
                    pass
            time.sleep(0.2)
        if pending:
            print(f"FAIL: debuginfod did not serve {sorted(pending)} within 60 s (status {server.poll()})")
            return 1
        cache = os.path.join(work, "debuginfod-cache")
        shutil.rmtree(cache, ignore_errors=True)
        env = clean_env(DEBUGINFOD_URLS=f"http://127.0.0.1:{PORT}", DEBUGINFOD_CACHE_PATH=cache)
        for name, core, pared in runs:
            p = run(["eu-stack", "-s", "-m", f"--core={core}", "-e", pared], env=env, timeout=120)
            with open(os.path.join(work, f"debuginfod-{name}.txt"), "w") as f:
                f.write(p.stdout)
        return 0
    finally:
        server.terminate()
        server.wait()


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--serve":
        work, debug, ids, runs = sys.argv[2], sys.argv[3], sys.argv[4].split(","), sys.argv[5:]
        return serve_and_read(work, debug, ids, [tuple(runs[i:i + 3]) for i in range(0, len(runs), 3)])

    tree, work = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    missing = [t for t in ("gcc", "eu-stack", "readelf") if not shutil.which(t)]
    if missing:
        print(f"skipped: {', '.join(missing)} not installed")
        return 77
    shutil.rmtree(work, ignore_errors=True)
    root, orig, debug = (os.path.join(work, d) for d in ("rootfs", "originals", "DEBUG"))
    bindir, libdir = os.path.join(root, "opt/app/bin"), os.path.join(root, "opt/app/lib")
    os.makedirs(bindir)
    os.makedirs(libdir)

    # --- Build and pare -----------------------------------------------------------
    flags = ["-g", "-O0", "-Wl,--build-id"]
    for cmd in (["gcc", *flags, "-o", f"{bindir}/crash-deep", f"{SRC}/crash-deep.c"],
                ["gcc", *flags, "-fPIC", "-shared", "-Wl,-soname,libcrash-lib.so", "-o", f"{libdir}/libcrash-lib.so",
                 f"{SRC}/crash-lib.c"],
                ["gcc", *flags, "-o", f"{bindir}/crash-uselib", f"{SRC}/crash-uselib.c", f"-L{libdir}", "-lcrash-lib"]):
        p = run(cmd)
        if p.returncode != 0:
            print(f"FAIL: {' '.join(cmd)}: {p.stderr}")
            return 1
    shutil.copytree(root, orig)
    files = {"crash-deep": "opt/app/bin/crash-deep", "crash-uselib": "opt/app/bin/crash-uselib",
             "libcrash-lib.so": "opt/app/lib/libcrash-lib.so"}
    ids = {name: build_id(os.path.join(orig, rel)) for name, rel in files.items()}
    if not check(all(ids.values()), f"no build-id in what gcc built: {ids}"):
        return 1

    p = run([tree, "--debug-dir", debug, root])
    print(p.stderr.strip())
    check(p.returncode == 0 and len(p.stderr.splitlines()) == 1, f"elfpare-tree: status {p.returncode}")
    for name, rel in files.items():
        size, before = os.path.getsize(os.path.join(root, rel)), os.path.getsize(os.path.join(orig, rel))
        check(size < before, f"{name}: not pared ({before} -> {size} bytes)")
        check(build_id(os.path.join(root, rel)) == ids[name], f"{name}: the pared file lost its build-id")
        kept = os.path.join(debug, ".build-id", ids[name][:2], ids[name][2:] + ".debug")
        with open(kept, "rb") as f, open(os.path.join(orig, rel), "rb") as g:
            check(f.read() == g.read(), f"{name}: the store does not hold its original")
    print("pared:", ", ".join(f"{n} {os.path.getsize(os.path.join(orig, r))} -> {os.path.getsize(os.path.join(root, r))}"
                              for n, r in files.items()))

    # --- Crash --------------------------------------------------------------------
    programs = {
        "crash-deep": ([f"{bindir}/crash-deep"], {}, expected_frames("crash-deep.c")),
        "crash-uselib": ([f"{bindir}/crash-uselib"], {"LD_LIBRARY_PATH": libdir},
                         expected_frames("crash-lib.c", "crash-uselib.c")),
    }
    why = kernel_core_dir()
    if why:
        print(f"skipped: a core from the kernel: {why}; gdb's gcore instead")
    cores = {}
    for name, (cmd, env, _) in programs.items():
        where = os.path.join(work, "cores", name)
        if why is None:
            cores[name] = crash_with_kernel(cmd, clean_env(**env), where)
        elif shutil.which("gdb"):
            cores[name] = crash_with_gcore(cmd, env, where)
        if not cores.get(name):
            print(f"skipped: {name}: no core could be made")
    if not cores:
        return 77 if not failures else 1

    # --- eu-stack with the store, and without -------------------------------------
    for name, core in cores.items():
        cmd, _, want = programs[name]
        p = run(["eu-stack", "-s", "-m", f"--core={core}", f"--debuginfo-path={debug}", "-e", cmd[0]],
                env=clean_env(), timeout=120)
        print(f"--- eu-stack --debuginfo-path, {name}:\n{p.stdout.strip()}")
        named(f"eu-stack --debuginfo-path, {name}", eu_frames(p.stdout), want)
        p = run(["eu-stack", "-s", "-m", f"--core={core}", "-e", cmd[0]], env=clean_env(), timeout=120)
        lines = [f for f in eu_frames(p.stdout) if f[1] in {w[1] for w in want}]
        check(p.stdout and not lines, f"eu-stack without the store, {name}: named {lines}")

    # --- gdb: the executable's original as symbol file, libraries by sysroot -----------
    if not shutil.which("gdb"):
        print("skipped: gdb: not installed")
    else:
        sysroot = os.path.join(work, "sysroot")
        lib = os.path.join(sysroot, libdir.lstrip("/"), "libcrash-lib.so")
        os.makedirs(os.path.dirname(lib))
        i = ids["libcrash-lib.so"]
        os.link(os.path.join(debug, ".build-id", i[:2], i[2:] + ".debug"), lib)
        for name, core in cores.items():
            cmd, _, want = programs[name]
            i = ids[name]
            symbols = os.path.join(debug, ".build-id", i[:2], i[2:] + ".debug")
            p = run(["gdb", "-batch", "-nx", "-iex", f"set sysroot {sysroot}", "-e", cmd[0], "-s", symbols, "-c", core,
                     "-ex", "bt"], env=clean_env(), timeout=120)
            print(f"--- gdb, {name}:\n" + "\n".join([l for l in p.stdout.splitlines() if l.startswith("#")][1:]))
            named(f"gdb, {name}", gdb_frames(p.stdout), want)

    # --- debuginfod on 127.0.0.1 in a network namespace of its own ---------------------
    runs = [x for name, core in cores.items() for x in (name, core, programs[name][0][0])]
    tools = [t for t in ("debuginfod", "unshare", "ip") if not shutil.which(t)]
    if tools:
        print(f"skipped: debuginfod: {', '.join(tools)} not installed")
    else:
        serve = [sys.executable, os.path.abspath(__file__), "--serve", work, debug, ",".join(ids.values()), *runs]
        netns = None
        for unshare in (["unshare", "-n"], ["unshare", "-r", "-n"]):
            if run([*unshare, "true"]).returncode == 0:
                netns = unshare
                break
        if netns is None:
            print("skipped: debuginfod: no private network namespace (unshare -n and unshare -rn both refused)")
        else:
            p = subprocess.run([*netns, *serve], timeout=300, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               text=True)
            if p.stdout.strip():
                print(p.stdout.strip())
            if p.returncode == 77:
                pass
            elif check(p.returncode == 0, f"debuginfod part: status {p.returncode}"):
                for name in cores:
                    with open(os.path.join(work, f"debuginfod-{name}.txt")) as f:
                        text = f.read()
                    print(f"--- eu-stack through debuginfod, {name}:\n{text.strip()}")
                    named(f"eu-stack through debuginfod, {name}", eu_frames(text), programs[name][2])

    print(f"{len(failures)} failure(s)")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
