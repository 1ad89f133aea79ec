#!/usr/bin/env python3
"""Measures elfpare against the tools a user would pick instead (llvm-objcopy,
GNU strip, eu-strip) and against the floor of the system calls (truncate(1)
for shortening a file in place; bench/floor.c, a program that opens the file,
resizes it and closes it; dd reading the same bytes from the page cache for
a long zero tail). Every timed run works on a fresh copy made by hyperfine's
--prepare, so the copying is not timed.

Writes results.json (everything, machine-readable), results.md (the tables),
growth.dat (time against file size, read by chart.gp) and zerotail.dat (time
against the length of a zero tail, read by chart-zerotail.gp) into --out, and
prints the tables. Called by bench/run.sh, which installs the tools first.
"""
import argparse
import json
import re
import os
import platform
import shutil
import statistics
import struct
import subprocess
import sys
import time

MiB = 1 << 20

# The peers, each as a user would call it to pare one file in place.
PEERS = {
    "llvm-objcopy": ["llvm-objcopy", "--strip-all", "--strip-sections"],
    "strip": ["strip", "--strip-all"],
    "eu-strip": ["eu-strip"],
}

# Small real executables that every Debian system has; the batch cycles
# through them.
BATCH_SOURCES = ["true", "false", "cat", "head", "tail", "wc", "basename", "dirname", "echo", "sleep",
                 "tee", "uniq", "cut", "env", "id", "yes"]

# Cross compilers for the size table: (processor label, compiler prefix).
ARCHES = [("x86-64", ""), ("i386", "i686-linux-gnu-"), ("arm", "arm-linux-gnueabihf-"),
          ("aarch64", "aarch64-linux-gnu-"), ("mips (BE)", "mips-linux-gnu-"),
          ("s390x (BE)", "s390x-linux-gnu-")]


def log(*a):
    print(*a, file=sys.stderr, flush=True)


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, **kw)


def size(path):
    return os.stat(path).st_size


def hyperfine(work, commands, prepare, runs, warmup=1, shell=False, rounds=None):
    """Times each named command; returns {name: {median, mean, stddev, min, max, runs}} in seconds.

    The runs are split into rounds and the order of the commands turns round
    each time, so that a change in the machine's load during the benchmark
    falls on every command alike rather than on whichever ran last."""
    out = os.path.join(work, "hyperfine.json")
    names = list(commands)
    if rounds is None:
        rounds = max(1, min(5, runs // 3))
    samples = {n: [] for n in names}
    for k in range(rounds):
        order = names[k % len(names):] + names[:k % len(names)]
        n_runs = runs // rounds + (1 if k < runs % rounds else 0)
        cmd = ["hyperfine", "--style", "basic", "--runs", str(n_runs), "--warmup", str(warmup if k == 0 else 0),
               "--export-json", out]
        if not shell:
            cmd.append("-N")
        # One prepare for all, or one per command (given in the same order).
        for name in order:
            cmd += ["--prepare", prepare[name] if isinstance(prepare, dict) else prepare]
            if not isinstance(prepare, dict):
                break
        for name in order:
            cmd += ["-n", name, commands[name]]
        r = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        if r.returncode:
            sys.exit(f"hyperfine failed:\n{r.stderr}")
        with open(out) as f:
            for res in json.load(f)["results"]:
                samples[res["command"]] += res["times"]
    return {n: {"median": statistics.median(t), "mean": statistics.mean(t),
                "stddev": statistics.stdev(t) if len(t) > 1 else 0.0, "min": min(t), "max": max(t), "runs": len(t)}
            for n, t in samples.items()}


def peakmemory(work, argv, fresh_from, target, repeats=3):
    """Median peak resident set (KiB) of argv over fresh copies of fresh_from at target."""
    values = []
    rep = os.path.join(work, "time.out")
    for _ in range(repeats):
        shutil.copy(fresh_from, target)
        run(["/usr/bin/time", "-o", rep, "-f", "%M"] + argv, stdout=subprocess.DEVNULL)
        with open(rep) as f:
            values.append(int(f.read().split()[-1]))
    return int(statistics.median(values))


def makeblobprogram(base, blobsize, out, work):
    """The base program with blobsize bytes of non-loaded content behind it, in a
    section named as debug information so that every peer removes it."""
    chunk = os.urandom(MiB)
    blob = os.path.join(work, "blob")
    with open(blob, "wb") as f:
        left = blobsize
        while left:
            n = min(left, MiB)
            f.write(chunk[:n])
            left -= n
    run(["objcopy", "--add-section", ".debug_blob=" + blob, "--set-section-flags", ".debug_blob=readonly,debug",
         base, out])
    os.unlink(blob)


def paredsize(elfpare, src, work):
    tmp = os.path.join(work, "probe")
    shutil.copy(src, tmp)
    run([elfpare, tmp])
    n = size(tmp)
    os.unlink(tmp)
    return n


def segmentsend(path):
    """Where the headers say the file's loaded content ends: the largest end of
    the ELF header, the program header table and every entry in use."""
    with open(path, "rb") as f:
        data = f.read(64)
        end = "<" if data[5] == 1 else ">"
        if data[4] == 2:
            phoff, = struct.unpack_from(end + "Q", data, 32)
            phentsize, phnum = struct.unpack_from(end + "HH", data, 54)
            ehsize, fmt = 64, end + "IIQQQQQQ"
        else:
            phoff, = struct.unpack_from(end + "I", data, 28)
            phentsize, phnum = struct.unpack_from(end + "HH", data, 42)
            ehsize, fmt = 52, end + "IIIIIIII"
        f.seek(phoff)
        table = f.read(phnum * phentsize)
    result = max(ehsize, phoff + len(table))
    for i in range(phnum):
        e = struct.unpack_from(fmt, table, i * phentsize)
        ptype, offset, filesz = (e[0], e[2], e[5]) if data[4] == 2 else (e[0], e[1], e[4])
        if ptype != 0:
            result = max(result, offset + filesz)
    return result


def extendlastload(src, out, hole):
    """src with its last PT_LOAD (ELF64, little-endian) reaching to the end of
    the file and hole bytes further, the file grown by a hole of that length:
    the same file as far as paring goes, with a tail the file system keeps as
    a hole."""
    data = bytearray(open(src, "rb").read())
    phoff, = struct.unpack_from("<Q", data, 32)
    phentsize, phnum = struct.unpack_from("<HH", data, 54)
    last = max((i for i in range(phnum) if struct.unpack_from("<I", data, phoff + i * phentsize)[0] == 1),
               key=lambda i: struct.unpack_from("<Q", data, phoff + i * phentsize + 8)[0])
    at = phoff + last * phentsize
    offset, = struct.unpack_from("<Q", data, at + 8)
    memsz, = struct.unpack_from("<Q", data, at + 40)
    filesz = len(data) - offset + hole
    struct.pack_into("<QQ", data, at + 32, filesz, max(memsz, filesz))
    with open(out, "wb") as f:
        f.write(data)
        f.truncate(len(data) + hole)


def sparse(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        return os.lseek(fd, 0, os.SEEK_HOLE) < os.fstat(fd).st_size
    finally:
        os.close(fd)


def buildzerotail(work, n, out):
    """A real program whose data segment ends in an initialised array of n
    bytes that are all zero but the first: n - 1 trailing zeros, written in
    the file."""
    src = os.path.join(work, "zerotail.c")
    with open(src, "w") as f:
        f.write(f"char big[{n}] = {{1}};\nint main(int c, char **v) {{ return big[c] + v[0][0]; }}\n")
    run(["gcc", "-O2", src, "-o", out])


def tailtimes(work, elfpare, floor, orig, runs, peers=True, cp="cp"):
    """elfpare, the floors, dd over the trailing bytes elfpare cuts, and
    (where asked) the peers, each on a fresh copy of orig."""
    target = os.path.join(work, "target")
    newsize = paredsize(elfpare, orig, work)
    tail = segmentsend(orig) - newsize
    cmds = {"elfpare": f"{elfpare} {target}", "truncate": f"truncate -s {newsize} {target}",
            "floor": f"{floor} -s {newsize} {target}",
            "dd": f"dd if={target} of=/dev/null bs=1M iflag=skip_bytes,count_bytes skip={newsize} count={tail} "
                  "status=none"}
    if peers:
        for name, argv in PEERS.items():
            cmds[name] = " ".join(argv + [target])
    times = hyperfine(work, cmds, f"{cp} {orig} {target}", runs)
    outsize = {}
    for name in cmds:
        if name in ("elfpare", "dd", "floor", "truncate"):
            continue
        run(cp.split() + [orig, target])
        run(cmds[name].split(), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        outsize[name] = size(target)
    peak = peakmemory(work, [elfpare, target], orig, target)
    os.unlink(target)
    return {"input_bytes": size(orig), "elfpare_bytes": newsize, "tail_bytes": tail, "time": times,
            "elfpare_peak_kib": peak, "peer_bytes": outsize}


SYSCALL = re.compile(r"^\d+\s+(\w+)\((.*)\)\s+=\s+(-?\d+|\?)")


def syscallsperfile(work, elfpare, orig, copies=3, cp="cp"):
    """strace -f over one run of elfpare on copies of orig: the calls of each
    file's turn, from its open to its close, and how many of them were heap
    calls or not on the file's descriptor."""
    paths = [os.path.join(work, f"sc{i}") for i in range(copies)]
    for p in paths:
        run(cp.split() + [orig, p])
    log = os.path.join(work, "strace.log")
    run(["strace", "-f", "-qq", "-o", log, elfpare] + paths)
    calls = []
    with open(log) as f:
        for line in f:
            m = SYSCALL.match(line)
            if m:
                calls.append((m.group(1), m.group(2), m.group(3)))
    per = []
    k = 0
    for p in paths:
        while not (calls[k][0] == "openat" and f'"{p}"' in calls[k][1]):
            k += 1
        fd = calls[k][2]
        names = []
        stray = []
        while True:
            name, args, _ = calls[k]
            names.append(name)
            if args != fd and not args.startswith(fd + ",") and name != "openat":
                stray.append(name)
            k += 1
            if name == "close" and args.startswith(fd):
                break
        counts = {}
        for n in names:
            counts[n] = counts.get(n, 0) + 1
        per.append({"calls": len(names), "by_name": counts, "off_descriptor": stray})
    for p in paths:
        os.unlink(p)
    first = next(i for i, c in enumerate(calls) if c[0] == "openat" and f'"{paths[0]}"' in c[1])
    return {"files": per, "calls_before_first_file": first, "all_calls": len(calls)}


def timefile(work, elfpare, orig, runs):
    """elfpare, truncate(1) to elfpare's result and the peers on fresh copies of orig."""
    target = os.path.join(work, "target")
    newsize = paredsize(elfpare, orig, work)
    cmds = {"elfpare": f"{elfpare} {target}", "truncate": f"truncate -s {newsize} {target}"}
    for name, argv in PEERS.items():
        cmds[name] = " ".join(argv + [target])
    times = hyperfine(work, cmds, f"cp {orig} {target}", runs)
    memory = {}
    for name, c in cmds.items():
        memory[name] = peakmemory(work, c.split(), orig, target)
    os.unlink(target)
    return {"input_bytes": size(orig), "elfpare_bytes": newsize, "time": times, "peak_kib": memory}


def machine(work, tools=("hyperfine", "llvm-objcopy", "strip", "eu-strip", "truncate")):
    """The machine and the versions of the tools a benchmark measures with."""
    cpu = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    fs = subprocess.run(["findmnt", "-n", "-o", "SOURCE,FSTYPE,OPTIONS", "-T", work], capture_output=True,
                        text=True).stdout.strip()
    mem = os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES")
    versions = {}
    for tool in tools:
        r = subprocess.run([tool, "--version"], capture_output=True, text=True)
        versions[tool] = next((l.strip() for l in r.stdout.splitlines() if any(ch.isdigit() for ch in l)), "?")
    return {"nproc": os.cpu_count(), "cpu": cpu, "kernel": platform.release(), "memory_gib": round(mem / 2**30, 1),
            "filesystem": fs, "versions": versions}


def ratio(a, b):
    return round(a / b, 2) if b else None


def ms(s):
    return f"{s * 1000:.2f}"


def build_programs(work, floor_c, sample_c):
    """Real programs for several processors; returns [(label, path, strip tool)]."""
    progs = []
    for label, prefix in ARCHES:
        cc = prefix + "gcc"
        if not shutil.which(cc):
            log(f"size table: {cc} missing, {label} left out")
            continue
        stripper = prefix + "strip" if shutil.which(prefix + "strip") else "strip"
        tag = label.split()[0]
        outs = [(f"{tag} wordfreq -O2 -g", ["-O2", "-g", sample_c], f"wordfreq.{tag}"),
                (f"{tag} libwordfreq.so -O2 -g", ["-O2", "-g", "-shared", "-fPIC", "-DWORDFREQ_LIBRARY", sample_c],
                 f"libwordfreq.{tag}.so"),
                (f"{tag} floor -O2", ["-O2", floor_c], f"floor.{tag}")]
        for name, flags, out in outs:
            path = os.path.join(work, "sizes", out)
            r = subprocess.run([cc] + flags + ["-o", path], capture_output=True, text=True)
            if r.returncode:
                log(f"size table: {cc} failed on {name}: {r.stderr.strip()[:200]}")
                continue
            progs.append((name, path, stripper))
    # Programs as Debian ships them: already without debug information, with
    # their section headers.
    for path in ("/usr/bin/ls", "/usr/bin/bash", os.path.realpath("/lib/x86_64-linux-gnu/libz.so.1")):
        if os.path.exists(path):
            progs.append((f"x86-64 {os.path.basename(path)} (Debian)", path, "strip"))
    return progs


def sizetable(work, elfpare, progs):
    rows = []
    tmp = os.path.join(work, "sizes", "t")
    for name, path, stripper in progs:
        row = {"program": name, "input": size(path)}

        def after(argvs):
            shutil.copy(path, tmp)
            for argv in argvs:
                if subprocess.run(argv + [tmp], capture_output=True).returncode:
                    return None
            return size(tmp)

        row["elfpare"] = after([[elfpare]])
        row["elfpare_peak_kib"] = peakmemory(work, [elfpare, tmp], path, tmp, repeats=1)
        row["llvm-objcopy"] = after([PEERS["llvm-objcopy"]])
        row["strip"] = after([[stripper, "--strip-all"]])
        row["eu-strip"] = after([["eu-strip"]])
        row["strip+elfpare"] = after([[stripper, "--strip-all"], [elfpare]])
        row["llvm-objcopy+elfpare"] = after([PEERS["llvm-objcopy"], [elfpare]])
        rows.append(row)
    # A pared native program must still run and give the same answer.
    check = {}
    native = os.path.join(work, "sizes", "wordfreq.x86-64")
    if os.path.exists(native):
        shutil.copy(native, tmp)
        run([elfpare, tmp])
        text = b"the cat and the hat and the bat\n" * 10
        want = run([native, "3"], input=text, capture_output=True).stdout
        got = run([tmp, "3"], input=text, capture_output=True).stdout
        check = {"pared x86-64 wordfreq output matches": want == got}
    return rows, check


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--elfpare", required=True)
    ap.add_argument("--floor", required=True)
    ap.add_argument("--floor-source", required=True)
    ap.add_argument("--sample-source", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--before", help="an earlier build of elfpare, for its system calls per file")
    ap.add_argument("--quick", action="store_true", help="few runs, small files: for trying the script")
    a = ap.parse_args()
    started = time.time()
    work = a.work
    os.makedirs(os.path.join(work, "sizes"), exist_ok=True)
    os.makedirs(a.out, exist_ok=True)
    elfpare = os.path.abspath(a.elfpare)
    floor = os.path.abspath(a.floor)
    res = {"machine": machine(work), "quick": a.quick, "loadavg_at_start": os.getloadavg()}

    base = os.path.join(work, "base")
    run(["gcc", "-O2", "-g", a.sample_source, "-o", base])

    # 1. A large program: a small loadable part, a few hundred MB behind it.
    large_mb = 16 if a.quick else 300
    log(f"large program: {large_mb} MiB of non-loaded content")
    large = os.path.join(work, "large")
    makeblobprogram(base, large_mb * MiB, large, work)
    res["large"] = timefile(work, elfpare, large, 3 if a.quick else 15)
    res["large"]["blob_mib"] = large_mb
    os.unlink(large)

    # 2. Cost as the file grows.
    sizes = [1, 10] if a.quick else [1, 10, 100, 1024]
    res["growth"] = []
    for mb in sizes:
        log(f"growth: {mb} MiB")
        f = os.path.join(work, f"grow{mb}")
        makeblobprogram(base, mb * MiB, f, work)
        runs = 3 if a.quick else (9 if mb >= 1024 else 15 if mb >= 100 else 20)
        r = timefile(work, elfpare, f, runs)
        r["blob_mib"] = mb
        res["growth"].append(r)
        os.unlink(f)

    # 3. A batch of small real executables in one invocation.
    nbatch = 500 if a.quick else 10000
    log(f"batch: {nbatch} files")
    orig = os.path.join(work, "batch-orig")
    live = os.path.join(work, "batch")
    os.makedirs(orig, exist_ok=True)
    srcs = [p for p in (os.path.join("/usr/bin", n) for n in BATCH_SOURCES) if os.path.exists(p)]
    for i in range(nbatch):
        shutil.copy(srcs[i % len(srcs)], os.path.join(orig, f"{i:05d}"))
    batch_bytes = sum(size(os.path.join(orig, n)) for n in os.listdir(orig))
    cmds = {"elfpare": f"{elfpare} {live}/*", "floor": f"{floor} {live}/*",
            "llvm-objcopy": f"llvm-strip --strip-all --strip-sections {live}/*",
            "strip": f"strip --strip-all {live}/*", "eu-strip": f"eu-strip {live}/*"}
    bt = hyperfine(work, cmds, f"rm -rf {live} && cp -r {orig} {live}", 4, warmup=0, shell=True,
                   rounds=2)
    run(["rm", "-rf", live])
    shutil.copytree(orig, live)
    run(f"{elfpare} {live}/*", shell=True)
    pared_bytes = sum(size(os.path.join(live, n)) for n in os.listdir(live))
    res["batch"] = {"files": nbatch, "input_bytes": batch_bytes, "elfpare_bytes": pared_bytes, "time": bt,
                    "files_per_second": {k: round(nbatch / v["median"]) for k, v in bt.items()},
                    "sources": [os.path.basename(s) for s in srcs]}
    run(["rm", "-rf", live, orig])

    # 4. Start-up: one small real program.
    log("start-up")
    small = os.path.join(work, "small")
    target = os.path.join(work, "target")
    pared = os.path.join(work, "small-pared")
    shutil.copy(base, small)
    shutil.copy(base, pared)
    run([elfpare, pared])
    # "elfpare (pared)" runs on a file that is already pared, which it reads and
    # rewrites the same: start-up and calls without the shortening of the file.
    cmds = {"floor": f"{floor} -s {size(pared)} {target}", "open-close": f"{floor} {target}",
            "elfpare": f"{elfpare} {target}", "elfpare (pared)": f"{elfpare} {target}",
            "truncate": f"truncate -s {size(pared)} {target}"}
    for name, argv in PEERS.items():
        cmds[name] = " ".join(argv + [target])
    prepares = {n: f"cp {pared if n == 'elfpare (pared)' else small} {target}" for n in cmds}
    st = hyperfine(work, cmds, prepares, 60 if a.quick else 600, warmup=20, rounds=2 if a.quick else 10)
    res["startup"] = {"input_bytes": size(small), "time": st,
                      "peak_kib": {"elfpare": peakmemory(work, [elfpare, target], small, target),
                                   "floor": peakmemory(work, [floor, target], small, target)}}

    # 5. Long zero tails, written (a real program whose last segment ends in
    # an initialised array of zeros) and left as a hole.
    res["zerotail"] = []
    for mib in ([1, 16] if a.quick else [1, 16, 256, 1024]):
        log(f"zero tail: {mib} MiB written")
        f = os.path.join(work, f"zeros{mib}")
        buildzerotail(work, mib * MiB, f)
        runs = 3 if a.quick else (5 if mib >= 1024 else 10)
        r = tailtimes(work, elfpare, floor, f, runs)
        r["zeros_mib"] = mib
        r["syscalls"] = syscallsperfile(work, elfpare, f) if mib <= 256 else None
        res["zerotail"].append(r)
        os.unlink(f)
    res["hole"] = []
    dense = os.path.join(work, "nohole")
    extendlastload(base, dense, 0)
    for label, hole in ([("none", 0), ("1 MiB", MiB), ("16 MiB", 16 * MiB)] if a.quick else
                        [("none", 0), ("1 MiB", MiB), ("256 MiB", 256 * MiB), ("1 GiB", 1024 * MiB),
                         ("to 2 GiB - 1", (1 << 31) - 1 - size(dense))]):
        log(f"hole: {label}")
        f = os.path.join(work, "hole")
        extendlastload(base, f, hole)
        with_peers = hole in (0, 1024 * MiB, 16 * MiB if a.quick else -1)
        r = tailtimes(work, elfpare, floor, f, 3 if a.quick else 10, peers=with_peers, cp="cp --sparse=always")
        r["hole"], r["hole_bytes"], r["sparse"] = label, hole, sparse(f) if hole else False
        r["syscalls"] = syscallsperfile(work, elfpare, f, cp="cp --sparse=always")
        res["hole"].append(r)
        os.unlink(f)
    os.unlink(dense)

    # 6. System calls per file: the first file of a run against the others.
    log("system calls per file")
    res["syscalls"] = {"elfpare": {"program -O2 -g": syscallsperfile(work, elfpare, base)}}
    if a.before:
        before = os.path.abspath(a.before)
        res["syscalls"]["before"] = {"program -O2 -g": syscallsperfile(work, before, base)}
        for mib in (1, 16):
            f = os.path.join(work, f"zeros{mib}")
            buildzerotail(work, mib * MiB, f)
            res["syscalls"]["before"][f"{mib} MiB zero tail"] = syscallsperfile(work, before, f)
            os.unlink(f)

    # 7. Output size on real programs of several processors.
    log("size table")
    rows, check = sizetable(work, elfpare, build_programs(work, a.floor_source, a.sample_source))
    res["sizes"] = rows
    res["checks"] = check

    res["targets"] = targets(res)
    res["loadavg_at_end"] = os.getloadavg()
    res["elapsed_seconds"] = round(time.time() - started, 1)
    with open(os.path.join(a.out, "results.json"), "w") as f:
        json.dump(res, f, indent=1)
    with open(os.path.join(a.out, "zerotail.dat"), "w") as f:
        f.write("# zero_tail_bytes elfpare_ms dd_ms truncate_ms floor_ms\n")
        for z in res["zerotail"]:
            f.write(f"{z['tail_bytes']} " + " ".join(ms(z["time"][n]["median"]) for n in
                                                     ("elfpare", "dd", "truncate", "floor")) + "\n")
    with open(os.path.join(a.out, "growth.dat"), "w") as f:
        names = ["elfpare", "truncate"] + list(PEERS)
        f.write("# file_bytes " + " ".join(f"{n}_ms" for n in names) + "\n")
        for g in res["growth"]:
            f.write(f"{g['input_bytes']} " + " ".join(ms(g["time"][n]["median"]) for n in names) + "\n")
    text = tables(res)
    with open(os.path.join(a.out, "results.md"), "w") as f:
        f.write(text)
    print(text)


def targets(res):
    t = {}
    L = res["large"]["time"]
    e = L["elfpare"]["median"]
    t["large: elfpare within 1.3x truncate"] = e <= 1.3 * L["truncate"]["median"]
    t["large: every peer slower than elfpare"] = all(L[p]["median"] > e for p in PEERS)
    t["growth: elfpare within 1.3x truncate at every size"] = all(
        g["time"]["elfpare"]["median"] <= 1.3 * g["time"]["truncate"]["median"] for g in res["growth"])
    t["growth: every peer slower than elfpare at every size"] = all(
        g["time"][p]["median"] > g["time"]["elfpare"]["median"] for g in res["growth"] for p in PEERS)
    b = res["batch"]["time"]
    t["batch: every peer slower than elfpare"] = all(b[p]["median"] > b["elfpare"]["median"] for p in PEERS)
    s = res["startup"]["time"]
    t["start-up: elfpare within 1.1x the floor program (open, resize, close)"] = (
        s["elfpare"]["median"] <= 1.1 * s["floor"]["median"])
    for z in res["zerotail"]:
        if z["zeros_mib"] == 256:
            t["zero tail of 256 MiB: elfpare within 1.5x dd over the same bytes"] = (
                z["time"]["elfpare"]["median"] <= 1.5 * z["time"]["dd"]["median"])
    none = res["hole"][0]["time"]["elfpare"]["median"]
    t["hole at the tail: elfpare within 1.2x the same file without the hole, every length"] = all(
        h["time"]["elfpare"]["median"] <= 1.2 * none for h in res["hole"])
    runs = [res["syscalls"]["elfpare"]["program -O2 -g"]] + [z["syscalls"] for z in res["zerotail"] if z["syscalls"]]
    runs += [h["syscalls"] for h in res["hole"]]
    t["system calls: the first file costs what every other one does"] = all(
        len({f["calls"] for f in r["files"]}) == 1 and not any(f["off_descriptor"] for f in r["files"]) for r in runs)
    t["system calls: at most 11 for a typical program (-O2 -g)"] = all(
        f["calls"] <= 11 for f in res["syscalls"]["elfpare"]["program -O2 -g"]["files"])
    peaks = [res["large"]["peak_kib"]["elfpare"], res["startup"]["peak_kib"]["elfpare"]]
    peaks += [g["peak_kib"]["elfpare"] for g in res["growth"]] + [r["elfpare_peak_kib"] for r in res["sizes"]]
    peaks += [z["elfpare_peak_kib"] for z in res["zerotail"] + res["hole"]]
    t["peak memory at most 2 MB (2,000,000 bytes) on every file"] = max(peaks) * 1024 <= 2_000_000
    t["size: elfpare no larger than any peer on every program"] = all(
        r["elfpare"] <= r[p] for r in res["sizes"] for p in PEERS if r[p] is not None)
    return t


def tables(res):
    m = res["machine"]
    out = [f"Machine: {m['nproc']} cores, {m['cpu']}, Linux {m['kernel']}, {m['memory_gib']} GiB, {m['filesystem']}",
           ""]
    names = ["elfpare", "truncate"] + list(PEERS)

    def filetable(title, r):
        out.append(f"### {title}")
        out.append("")
        out.append(f"Input {r['input_bytes']:,} bytes; elfpare leaves {r['elfpare_bytes']:,} bytes.")
        out.append("")
        out.append("| tool | median ms | min ms | max ms | / elfpare | peak KiB |")
        out.append("|---|---:|---:|---:|---:|---:|")
        e = r["time"]["elfpare"]["median"]
        for n in names:
            x = r["time"][n]
            out.append(f"| {n} | {ms(x['median'])} | {ms(x['min'])} | {ms(x['max'])} | {ratio(x['median'], e)} | "
                       f"{r['peak_kib'][n]} |")
        out.append("")

    filetable(f"Large program ({res['large']['blob_mib']} MiB behind a small loadable part)", res["large"])

    out.append("### Cost as the file grows (median ms; ratio to elfpare in brackets)")
    out.append("")
    out.append("| non-loaded content | file bytes | " + " | ".join(names) + " | elfpare peak KiB |")
    out.append("|---|---:|" + "---:|" * len(names) + "---:|")
    for g in res["growth"]:
        e = g["time"]["elfpare"]["median"]
        cells = [f"{ms(g['time'][n]['median'])} ({ratio(g['time'][n]['median'], e)})" for n in names]
        out.append(f"| {g['blob_mib']} MiB | {g['input_bytes']:,} | " + " | ".join(cells) +
                   f" | {g['peak_kib']['elfpare']} |")
    out.append("")

    b = res["batch"]
    out.append(f"### Batch: one invocation over {b['files']:,} small real executables "
               f"({b['input_bytes']:,} bytes -> {b['elfpare_bytes']:,} after elfpare)")
    out.append("")
    out.append("| tool | median s | files/s | time / elfpare |")
    out.append("|---|---:|---:|---:|")
    for n in ["elfpare", "floor"] + list(PEERS):
        x = b["time"][n]["median"]
        out.append(f"| {n} | {x:.3f} | {b['files_per_second'][n]:,} | {ratio(x, b['time']['elfpare']['median'])} |")
    out.append("")

    s = res["startup"]
    out.append(f"### Start-up: one small file ({s['input_bytes']:,} bytes)")
    out.append("")
    out.append("| tool | median ms | min ms | / floor |")
    out.append("|---|---:|---:|---:|")
    f = s["time"]["floor"]["median"]
    for n in s["time"]:
        x = s["time"][n]
        out.append(f"| {n} | {ms(x['median'])} | {ms(x['min'])} | {ratio(x['median'], f)} |")
    out.append(f"\nPeak KiB: elfpare {s['peak_kib']['elfpare']}, floor {s['peak_kib']['floor']}.")
    out.append("")

    out.append("### Long zero tails, written in the file (median ms; ratio to dd in brackets)")
    out.append("")
    zn = ["elfpare", "dd", "truncate", "floor"] + list(PEERS)
    out.append("| zeros | file bytes | elfpare leaves | tail bytes | " + " | ".join(zn) + " | elfpare peak KiB |")
    out.append("|---|---:|---:|---:|" + "---:|" * len(zn) + "---:|")
    for z in res["zerotail"]:
        d = z["time"]["dd"]["median"]
        cells = [f"{ms(z['time'][n]['median'])} ({ratio(z['time'][n]['median'], d)})" for n in zn]
        out.append(f"| {z['zeros_mib']} MiB | {z['input_bytes']:,} | {z['elfpare_bytes']:,} | {z['tail_bytes']:,} | "
                   + " | ".join(cells) + f" | {z['elfpare_peak_kib']} |")
    out.append("")
    out.append("Peers' output bytes: " + "; ".join(
        f"{z['zeros_mib']} MiB: " + ", ".join(f"{k} {v:,}" for k, v in z["peer_bytes"].items())
        for z in res["zerotail"]))
    out.append("")

    out.append("### A hole at the tail (median ms; ratio to the file without the hole in brackets)")
    out.append("")
    none = res["hole"][0]["time"]["elfpare"]["median"]
    out.append("| hole | file bytes | sparse | elfpare | dd | truncate | floor | elfpare calls per file |")
    out.append("|---|---:|---|---:|---:|---:|---:|---:|")
    for h in res["hole"]:
        x = h["time"]
        out.append(f"| {h['hole']} | {h['input_bytes']:,} | {'yes' if h['sparse'] else 'no'} | "
                   f"{ms(x['elfpare']['median'])} ({ratio(x['elfpare']['median'], none)}) | {ms(x['dd']['median'])} | "
                   f"{ms(x['truncate']['median'])} | {ms(x['floor']['median'])} | "
                   f"{h['syscalls']['files'][0]['calls']} |")
    for h in res["hole"]:
        if any(p in h["time"] for p in PEERS):
            out.append("")
            out.append(f"Peers on the hole of {h['hole']}: " + ", ".join(
                f"{p} {ms(h['time'][p]['median'])} ms ({h['peer_bytes'][p]:,} bytes)" for p in PEERS))
    out.append("")

    out.append("### System calls per file, first file of a run and the following ones")
    out.append("")
    out.append("| build | file | first | second | third | off the file's descriptor in the first turn |")
    out.append("|---|---|---:|---:|---:|---|")
    rows = [("elfpare", k, v) for k, v in res["syscalls"]["elfpare"].items()]
    rows += [("elfpare", f"{z['zeros_mib']} MiB zero tail", z["syscalls"]) for z in res["zerotail"] if z["syscalls"]]
    rows += [("elfpare", f"hole {h['hole']}", h["syscalls"]) for h in res["hole"]]
    rows += [("before", k, v) for k, v in res["syscalls"].get("before", {}).items()]
    for build, name, r in rows:
        c = [f["calls"] for f in r["files"]]
        out.append(f"| {build} | {name} | {c[0]} | {c[1]} | {c[2]} | {', '.join(r['files'][0]['off_descriptor']) or '-'} |")
    out.append("")

    out.append("### Output size in bytes")
    out.append("")
    cols = ["input", "elfpare", "llvm-objcopy", "strip", "eu-strip", "strip+elfpare", "llvm-objcopy+elfpare"]
    out.append("| program | " + " | ".join(cols) + " |")
    out.append("|---|" + "---:|" * len(cols))
    for r in res["sizes"]:
        out.append(f"| {r['program']} | " + " | ".join("failed" if r[c] is None else f"{r[c]:,}" for c in cols) +
                   " |")
    for k, v in res["checks"].items():
        out.append(f"\n{k}: {v}")
    out.append("")

    out.append("### Targets")
    out.append("")
    for k, v in res["targets"].items():
        out.append(f"- {'met' if v else 'MISSED'}: {k}")
    out.append("")
    out.append(f"Benchmark time: {res['elapsed_seconds']} s")
    return "\n".join(out) + "\n"


if __name__ == "__main__":
    main()
