#!/usr/bin/env python3
"""Times elfpare-tree over a copy of the machine's /usr/bin and
/usr/lib/<multiarch> against the two ways a user has without it:

  tree       elfpare-tree COPY
  find-exec  find COPY -xdev -type f -exec elfpare {} +
  file-loop  find COPY -xdev -type f -print0 | a bash loop that runs
             `file -b` on each file and elfpare on each whose answer says
             ELF and executable or shared object (LOOP below)

Every timed run works on a fresh `cp -a` of the sources (symbolic links kept
as links, hard links as hard links), made and flushed to disk with `sync`
before the clock starts, so neither the copying nor its write-back is timed;
the copy's pages stay in the page cache, so every run reads from memory.
The order of the three turns round from one round to the next, so that a
change of load on the machine falls on each alike.

Then checks the bytes: every regular file of the last tree copy against the
same path of the last find-exec copy (and of the last file-loop copy), and
counts, from the untouched sources, the regular files, the ELF executables
and shared objects, how many of them changed and how many did not, to set
beside the summary line elfpare-tree printed. Finally one run of each of
tree and find-exec under `strace -c -f`.

Writes tree.json (every figure) and tree.md (the tables) into --out and
prints the tables. Called by bench/tree.sh, which installs and builds first.
"""
import argparse
import hashlib
import json
import os
import re
import shutil
import stat
import statistics
import subprocess
import sys
import time

from bench import log, machine, run

# The loop of the third way: $1 is the tree, $2 the elfpare to run. `file`
# says "setuid ELF ..." for a set-user-ID program, hence the leading *.
LOOP = r'''find "$1" -xdev -type f -print0 | while IFS= read -r -d '' f; do
  case $(file -b -- "$f") in
    *ELF*executable*|*ELF*"shared object"*) "$2" "$f" ;;
  esac
done'''

SUMMARY = re.compile(r"elfpare-tree: (\d+) files looked at, (\d+) ELF files pared, (\d+) already pared, "
                     r"(\d+) failed; (\d+) -> (\d+) bytes \(([\d.]+)% saved\)")


def freshcopy(sources, copy):
    """A new copy of the sources at copy, on disk; returns the seconds it took."""
    t0 = time.perf_counter()
    if os.path.exists(copy):
        run(["rm", "-rf", copy])
    os.makedirs(copy)
    # One cp for all sources, so that a hard link between them stays one;
    # from / with relative names, as cp --parents fails on the parents'
    # attributes with absolute ones (coreutils 9.1).
    run(["cp", "-a", "--parents"] + [os.path.relpath(s, "/") for s in sources] + [copy], cwd="/")
    run(["sync"])
    return time.perf_counter() - t0


def timed(argv, errpath):
    """Runs argv with standard error to errpath; wall seconds, the children's
    user and system seconds, and the exit status."""
    with open(errpath, "wb") as err:
        t0 = time.perf_counter()
        p = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=err)
        _, status, ru = os.wait4(p.pid, 0)
        wall = time.perf_counter() - t0
    p.returncode = os.waitstatus_to_exitcode(status)
    return {"wall": wall, "user": ru.ru_utime, "sys": ru.ru_stime, "status": p.returncode}


def stats(samples):
    w = [s["wall"] for s in samples]
    return {"median": statistics.median(w), "mean": statistics.mean(w),
            "stddev": statistics.stdev(w) if len(w) > 1 else 0.0, "min": min(w), "max": max(w), "runs": len(w),
            "user_median": statistics.median(s["user"] for s in samples),
            "sys_median": statistics.median(s["sys"] for s in samples)}


def isprogram(path):
    """The test elfpare-tree makes on a file's first 18 bytes: ELF signature,
    a known class and byte order, and type executable or shared object."""
    with open(path, "rb") as f:
        h = f.read(18)
    if len(h) < 18 or h[:4] != b"\x7fELF" or h[4] not in (1, 2) or h[5] not in (1, 2):
        return False
    t = int.from_bytes(h[16:18], "little" if h[5] == 1 else "big")
    return t in (2, 3)


def regularfiles(root):
    """Relative path -> (dev, inode) of every regular file under root, as
    find -xdev -type f sees them (no link followed, one file system)."""
    out = {}
    rootdev = os.lstat(root).st_dev
    for d, dirs, files in os.walk(root):
        dirs[:] = [x for x in dirs if os.lstat(os.path.join(d, x)).st_dev == rootdev]
        for name in files:
            p = os.path.join(d, name)
            st = os.lstat(p)
            if stat.S_ISREG(st.st_mode):
                out[os.path.relpath(p, root)] = (st.st_dev, st.st_ino)
    return out


def digest(path):
    h = hashlib.blake2b(digest_size=20)
    with open(path, "rb") as f:
        while chunk := f.read(1 << 20):
            h.update(chunk)
    return h.hexdigest()


def treedigests(root, paths):
    return {p: digest(os.path.join(root, p)) for p in paths}


def errorlines(path):
    """Lines of a standard-error file, grouped by their message (the text after
    the file name)."""
    groups = {}
    n = 0
    with open(path, errors="replace") as f:
        for line in f:
            n += 1
            msg = line.rstrip("\n").rsplit(": ", 1)[-1]
            groups[msg] = groups.get(msg, 0) + 1
    return n, groups


def stracecount(argv, work, name):
    """strace -c -f over one run; the total of calls and errors and the ten
    most frequent calls."""
    out = os.path.join(work, f"strace-{name}.txt")
    subprocess.run(["strace", "-c", "-f", "-o", out] + argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    rows = []
    total = None
    with open(out) as f:
        text = f.read()
    for line in text.splitlines():
        parts = line.split()
        if len(parts) >= 5 and re.match(r"^[\d.]+$", parts[0]) and parts[-1] != "total":
            calls = int(parts[3])
            errors = int(parts[4]) if len(parts) == 6 else 0
            rows.append({"call": parts[-1], "calls": calls, "errors": errors, "seconds": float(parts[1])})
        elif parts and parts[-1] == "total":
            total = {"calls": int(parts[3]), "errors": int(parts[4]) if len(parts) == 6 else 0}
    rows.sort(key=lambda r: -r["calls"])
    return {"total": total, "top": rows[:10], "raw": text}


def redraw(out):
    """Writes tree.md anew from tree.json."""
    with open(os.path.join(out, "tree.json")) as f:
        res = json.load(f)
    text = tables(res)
    with open(os.path.join(out, "tree.md"), "w") as f:
        f.write(text)
    print(text)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--elfpare", required=True)
    ap.add_argument("--tree", required=True, help="the elfpare-tree program")
    ap.add_argument("--work", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--runs", type=int, default=21, help="timed runs of tree and find-exec")
    ap.add_argument("--loop-runs", type=int, default=3, help="timed runs of file-loop")
    ap.add_argument("--no-strace", action="store_true")
    ap.add_argument("sources", nargs="+")
    a = ap.parse_args()
    started = time.time()
    work = a.work
    os.makedirs(a.out, exist_ok=True)
    elfpare = os.path.abspath(a.elfpare)
    tree = os.path.abspath(a.tree)
    sources = [os.path.abspath(s) for s in a.sources]
    res = {"machine": machine(work, ("file", "find", "cp", "bash", "strace")), "sources": sources, "loadavg_at_start": os.getloadavg(),
           "loop": LOOP, "runs": {}, "copy_seconds": []}

    def argv(way, copy):
        return {"tree": [tree, copy],
                "find-exec": ["find", copy, "-xdev", "-type", "f", "-exec", elfpare, "{}", "+"],
                "file-loop": ["bash", "-c", LOOP, "file-loop", copy, elfpare]}[way]

    def measure(way, copy, errname):
        """One timed run of a way over copy, with the load, the lines on
        standard error and, for the tree, its summary line."""
        errpath = os.path.join(work, errname)
        s = timed(argv(way, copy), errpath)
        s["loadavg"] = os.getloadavg()[0]
        s["stderr_lines"], s["messages"] = errorlines(errpath)
        if way == "tree":
            with open(errpath, errors="replace") as f:
                s["summary"] = f.read().strip().splitlines()[-1]
        return s

    ways = ["tree", "find-exec", "file-loop"]
    copies = {w: os.path.join(work, w) for w in ways}
    samples = {w: [] for w in ways}
    # One untimed run of each first: the programs, `file`'s magic database
    # and the sources are then in the page cache for every timed run.
    rounds = max(a.runs, a.loop_runs)
    for k in range(-1, rounds):
        order = ways[k % 3:] + ways[:k % 3] if k >= 0 else ways
        for w in order:
            if k >= 0 and len(samples[w]) >= (a.loop_runs if w == "file-loop" else a.runs):
                continue
            res["copy_seconds"].append(freshcopy(sources, copies[w]))
            s = measure(w, copies[w], f"{w}.err")
            log(f"{'warm-up' if k < 0 else f'round {k + 1}'}: {w} {s['wall']:.3f} s (status {s['status']}, "
                f"{s['stderr_lines']} lines on stderr, load {s['loadavg']:.2f})")
            if k >= 0:
                samples[w].append(s)
    res["time"] = {w: stats(samples[w]) for w in ways}
    res["runs"] = samples

    # The bytes: the last copy of each way, file by file.
    log("comparing bytes")
    files = regularfiles(copies["tree"])
    for w in ("find-exec", "file-loop"):
        other = regularfiles(copies[w])
        if set(other) != set(files):
            sys.exit(f"tree.py: the {w} copy has other regular files than the tree copy")
    original = os.path.join(work, "original")
    freshcopy(sources, original)
    paths = sorted(files)
    d = {w: treedigests(copies[w], paths) for w in ways}
    d["original"] = treedigests(original, paths)
    programs = [p for p in paths if isprogram(os.path.join(original, p))]
    inodes = {}
    for p in paths:
        inodes.setdefault(files[p], []).append(p)
    progset = set(programs)
    prog_inodes = {files[p] for p in programs}
    changed_inodes = {files[p] for p in programs if d["tree"][p] != d["original"][p]}
    nonprog_changed = [p for p in paths if p not in progset and d["tree"][p] != d["original"][p]]
    check = {
        "regular_file_paths": len(paths),
        "regular_file_inodes": len(inodes),
        "elf_program_paths": len(programs),
        "elf_program_inodes": len(prog_inodes),
        "elf_program_inodes_changed_by_tree": len(changed_inodes),
        "elf_program_inodes_unchanged_by_tree": len(prog_inodes) - len(changed_inodes),
        "other_files_changed_by_tree": nonprog_changed,
        "bytes_before": sum(os.lstat(os.path.join(original, inodes[i][0])).st_size for i in inodes),
        "bytes_after_tree": sum(os.lstat(os.path.join(copies["tree"], inodes[i][0])).st_size for i in inodes),
    }
    modes = {w: {p: os.lstat(os.path.join(copies[w], p)).st_mode for p in paths} for w in ways}
    for w in ("find-exec", "file-loop"):
        check[f"mode_differs_from_{w}"] = [p for p in paths if modes[w][p] != modes["tree"][p]]
        diff = [p for p in paths if d[w][p] != d["tree"][p]]
        check[f"compared_with_{w}"] = len(paths)
        check[f"differ_from_{w}"] = diff
    # Which ELF programs elfpare refused in find-exec's last run, by message.
    last_err = os.path.join(work, "find-exec.err")
    refused = {}
    with open(last_err, errors="replace") as f:
        for line in f:
            # elfpare names itself by its argv[0], here the full path.
            line = line.rstrip("\n")
            prefix = f"{elfpare}: {copies['find-exec']}/"
            if line.startswith(prefix):
                rel, msg = line[len(prefix):].rsplit(": ", 1)
                if rel in progset:
                    refused.setdefault(msg, []).append(rel)
    check["elf_programs_refused_by_elfpare"] = refused
    summary = res["runs"]["tree"][-1]["summary"]
    m = SUMMARY.fullmatch(summary)
    check["tree_summary"] = summary
    if m:
        looked, pared, unchanged, failed, before, after = (int(m.group(i)) for i in range(1, 7))
        check["summary_agrees"] = {
            "files looked at = regular file inodes": looked == len(inodes),
            "pared + already pared + failed = ELF program inodes": pared + unchanged + failed == len(prog_inodes),
            "pared = ELF program inodes changed": pared == len(changed_inodes),
        }
    else:
        check["summary_agrees"] = {"summary line parsed": False}
    res["check"] = check
    run(["rm", "-rf", original, copies["file-loop"]])

    # A second pass over the pared copies: the walk, the look at every file
    # and the reading of every program, with nothing left to write. Shows
    # what of each way's time is not the writing, and that a second pass
    # changes no byte.
    log("second pass over the pared copies")
    again = {w: [] for w in ("tree", "find-exec")}
    for k in range(a.runs):
        for w in (["tree", "find-exec"] if k % 2 == 0 else ["find-exec", "tree"]):
            again[w].append(measure(w, copies[w], f"{w}-again.err"))
    res["second_pass"] = {"time": {w: stats(v) for w, v in again.items()}, "runs": again,
                          "tree_summary": again["tree"][-1]["summary"]}
    for w in ("tree", "find-exec"):
        res["second_pass"][f"{w}_bytes_changed"] = [p for p, h in treedigests(copies[w], paths).items()
                                                    if h != d[w][p]]

    if not a.no_strace:
        for w in ("tree", "find-exec"):
            log(f"strace -c -f: {w}")
            freshcopy(sources, copies[w])
            res.setdefault("strace", {})[w] = stracecount(argv(w, copies[w]), work, w)

    t = res["time"]
    res["targets"] = {
        "tree at most the time of find-exec": {
            "met": t["tree"]["median"] <= t["find-exec"]["median"],
            "ratio": round(t["tree"]["median"] / t["find-exec"]["median"], 3)},
        "tree at least 5x less than file-loop": {
            "met": t["file-loop"]["median"] >= 5 * t["tree"]["median"],
            "ratio": round(t["file-loop"]["median"] / t["tree"]["median"], 2)},
        "bytes identical to find-exec for every regular file": {
            "met": not check["differ_from_find-exec"], "compared": len(paths)},
    }
    res["loadavg_at_end"] = os.getloadavg()
    res["elapsed_seconds"] = round(time.time() - started, 1)
    with open(os.path.join(a.out, "tree.json"), "w") as f:
        json.dump(res, f, indent=1)
    text = tables(res)
    with open(os.path.join(a.out, "tree.md"), "w") as f:
        f.write(text)
    print(text)


def tables(res):
    m = res["machine"]
    c = res["check"]
    t = res["time"]
    lines = [f"Machine: {m['nproc']} cores, {m['cpu']}, Linux {m['kernel']}, {m['memory_gib']} GiB, {m['filesystem']}",
             f"Sources: {' '.join(res['sources'])}; load average at start "
             f"{'/'.join(f'{x:.2f}' for x in res['loadavg_at_start'])}, at end "
             f"{'/'.join(f'{x:.2f}' for x in res['loadavg_at_end'])}",
             "",
             "| way | runs | median s | min s | max s | stddev s | user s | sys s | / tree | stderr lines | status |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for w, s in t.items():
        runs = res["runs"][w]
        statuses = sorted({r["status"] for r in runs})
        lns = sorted({r["stderr_lines"] for r in runs})
        lines.append(f"| {w} | {s['runs']} | {s['median']:.3f} | {s['min']:.3f} | {s['max']:.3f} | {s['stddev']:.3f} | "
                     f"{s['user_median']:.3f} | {s['sys_median']:.3f} | {s['median'] / t['tree']['median']:.2f} | "
                     f"{', '.join(map(str, lns))} | {', '.join(map(str, statuses))} |")
    pairs = list(zip(res["runs"]["tree"], res["runs"]["find-exec"]))
    lines += ["", f"Rounds in which tree took less time than find-exec: "
                  f"{sum(x['wall'] < y['wall'] for x, y in pairs)} of {len(pairs)}."]
    lines += ["", "Per run in the order of the rounds (wall s, load average at the end of the run):", ""]
    for w in t:
        lines.append(f"- {w}: " + ", ".join(f"{r['wall']:.3f} ({r['loadavg']:.2f})" for r in res["runs"][w]))
    lines += ["", "Messages on standard error in the last run of each way:", ""]
    for w in t:
        msgs = res["runs"][w][-1]["messages"]
        lines.append(f"- {w}: " + ("; ".join(f"{n} x \"{k}\"" for k, n in sorted(msgs.items(), key=lambda x: -x[1]))
                                   or "none"))
    lines += ["", "### Files and bytes", "",
              f"- regular files: {c['regular_file_paths']} paths, {c['regular_file_inodes']} inodes",
              f"- ELF executables and shared objects: {c['elf_program_paths']} paths, {c['elf_program_inodes']} inodes; "
              f"changed by elfpare-tree {c['elf_program_inodes_changed_by_tree']}, unchanged "
              f"{c['elf_program_inodes_unchanged_by_tree']}",
              f"- other files changed by elfpare-tree: {len(c['other_files_changed_by_tree'])}",
              f"- bytes of all regular files: {c['bytes_before']:,} before, {c['bytes_after_tree']:,} after elfpare-tree",
              f"- elfpare-tree's summary: `{c['tree_summary']}`",
              "- summary against the files: " + ", ".join(f"{k}: {'yes' if v else 'NO'}"
                                                           for k, v in c["summary_agrees"].items()),
              f"- ELF programs elfpare refused in find-exec: " +
              (", ".join(f"{len(v)} x \"{k}\" ({', '.join(v[:5])})" for k, v in c["elf_programs_refused_by_elfpare"].items())
               or "none"),
              f"- bytes compared, tree against find-exec: {c['compared_with_find-exec']} files, "
              f"{len(c['differ_from_find-exec'])} differ {c['differ_from_find-exec'][:10]}",
              f"- bytes compared, tree against file-loop: {c['compared_with_file-loop']} files, "
              f"{len(c['differ_from_file-loop'])} differ {c['differ_from_file-loop'][:10]}",
              f"- permission bits and file type compared: {len(c['mode_differs_from_find-exec'])} differ from "
              f"find-exec, {len(c['mode_differs_from_file-loop'])} from file-loop"]
    sp = res["second_pass"]
    lines += ["", "### Second pass over the pared copies (nothing left to write)", "",
              "| way | runs | median s | min s | max s | user s | sys s | files whose bytes changed |",
              "|---|---:|---:|---:|---:|---:|---:|---:|"]
    for w, s in sp["time"].items():
        lines.append(f"| {w} | {s['runs']} | {s['median']:.3f} | {s['min']:.3f} | {s['max']:.3f} | "
                     f"{s['user_median']:.3f} | {s['sys_median']:.3f} | {len(sp[w + '_bytes_changed'])} |")
    lines += ["", f"elfpare-tree's summary on the second pass: `{sp['tree_summary']}`"]
    if "strace" in res:
        lines += ["", "### System calls (strace -c -f, one run each)", "",
                  "| way | calls | errors | most frequent |", "|---|---:|---:|---|"]
        for w, s in res["strace"].items():
            top = ", ".join(f"{r['call']} {r['calls']}" for r in s["top"][:8])
            lines.append(f"| {w} | {s['total']['calls']:,} | {s['total']['errors']:,} | {top} |")
    lines += ["", "### Targets", "", "| target | verdict | figures |", "|---|---|---|"]
    tg = res["targets"]
    k = "tree at most the time of find-exec"
    lines.append(f"| {k} | {'met' if tg[k]['met'] else '**not met**'} | "
                 f"{t['tree']['median']:.3f} vs {t['find-exec']['median']:.3f} s ({tg[k]['ratio']}x) |")
    k = "tree at least 5x less than file-loop"
    lines.append(f"| {k} | {'met' if tg[k]['met'] else '**not met**'} | "
                 f"{t['file-loop']['median']:.3f} vs {t['tree']['median']:.3f} s ({tg[k]['ratio']}x) |")
    k = "bytes identical to find-exec for every regular file"
    lines.append(f"| {k} | {'met' if tg[k]['met'] else '**not met**'} | {tg[k]['compared']} files compared |")
    lines.append("")
    return "\n".join(lines)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--redraw"]:
        redraw(sys.argv[2])
    else:
        main()
