#!/usr/bin/env python3
"""Times elfpare-tree over a copy of the machine's /usr/bin and
/usr/lib/<multiarch> against an earlier build of it, against the ways a user
has without it and against a floor:

  tree       elfpare-tree COPY
  tree-old   the earlier elfpare-tree (--tree-old) COPY
  find-exec  find COPY -xdev -type f -exec elfpare {} +
  floor      treefloor LIST COPY (bench/treefloor.c: walk, open, read the
             header, and for each program elfpare-tree pares write the header
             back and cut the file to the length elfpare-tree gives it)
  dry-run    elfpare-tree --dry-run PRISTINE
  debug-dir  elfpare-tree --debug-dir STORE COPY (STORE new for every run, on
             the same file system)
  file-loop  find COPY -xdev -type f -print0 | a bash loop that runs
             `file -b` on each file and elfpare on each whose answer says
             ELF and executable or shared object (LOOP below)

Every timed run but the dry run works on a fresh `cp -a` of the sources
(symbolic links kept as links, hard links as hard links), made and flushed to
disk with `sync` before the clock starts, so neither the copying nor its
write-back is timed; the copy's pages stay in the page cache, so every run
reads from memory. The dry run writes nothing, so it runs on the one pristine
copy, whose bytes are checked unchanged at the end. The order of the ways
turns round from one round to the next, so that a change of load on the
machine falls on each alike.

The floor's LIST is the -v listing of `elfpare-tree -n -v PRISTINE`, made
before the timed runs.

Then checks: the bytes of every regular file of each way's last copy against
the tree's, the counts of the summary lines against the files themselves
(from the pristine copy), the floor's count of files cut, and the debug store
of the last debug-dir run against the originals. A second pass over the
tree's pared copy times tree, tree-old and find-exec with nothing left to
write. Finally one run of each way under `strace -c -f`.

Writes tree.json (every figure) and tree.md (the tables) into --out and
prints the tables. Called by bench/tree.sh, which installs and builds first.
"""
import argparse
import hashlib
import json
import os
import re
import stat
import statistics
import subprocess
import sys
import time

from bench import log, machine, run

# The loop of the file-loop way: $1 is the tree, $2 the elfpare to run.
# `file` says "setuid ELF ..." for a set-user-ID program, hence the leading *.
LOOP = r'''find "$1" -xdev -type f -print0 | while IFS= read -r -d '' f; do
  case $(file -b -- "$f") in
    *ELF*executable*|*ELF*"shared object"*) "$2" "$f" ;;
  esac
done'''

# The summary line, with and without --dry-run; the earlier build has no
# "left as they are".
SUMMARY = re.compile(r"elfpare-tree: (?P<looked>\d+) files looked at, (?P<pared>\d+) ELF files (?:pared|to pare), "
                     r"(?P<already>\d+) already pared, (?:(?P<left>\d+) left as they are, )?(?P<failed>\d+) failed; "
                     r"(?P<before>\d+) -> (?P<after>\d+) bytes \((?P<pct>[\d.]+)% (?P<verb>saved|to save)\)"
                     r"(?P<dry>; nothing written)?")
FLOOR = re.compile(r"treefloor: (\d+) regular files opened, (\d+) ELF programs cut")

WAYS = ["tree", "tree-old", "find-exec", "floor", "dry-run", "debug-dir", "file-loop"]
LABEL = {"tree": "(a) elfpare-tree", "tree-old": "(a0) elfpare-tree, earlier build",
         "find-exec": "(b) find -exec elfpare", "floor": "(f) floor (treefloor)",
         "dry-run": "(n) elfpare-tree --dry-run", "debug-dir": "(d) elfpare-tree --debug-dir",
         "file-loop": "(c) file loop"}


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
    q = statistics.quantiles(w, n=4) if len(w) > 1 else [w[0]] * 3
    return {"median": statistics.median(w), "mean": statistics.mean(w),
            "stddev": statistics.stdev(w) if len(w) > 1 else 0.0, "min": min(w), "max": max(w), "runs": len(w),
            "quartiles": q,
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


def treemodes(root, paths):
    return {p: os.lstat(os.path.join(root, p)).st_mode for p in paths}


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


def lastline(path):
    with open(path, errors="replace") as f:
        lines = f.read().strip().splitlines()
    return lines[-1] if lines else ""


def summary(line):
    m = SUMMARY.fullmatch(line)
    if not m:
        return None
    return {k: (int(v) if v and v.isdigit() else v) for k, v in m.groupdict().items()}


def stracecount(argv, work, name):
    """strace -c -f over one run: the total of calls and errors and every call
    with its count."""
    out = os.path.join(work, f"strace-{name}.txt")
    subprocess.run(["strace", "-c", "-f", "-o", out] + argv, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL)
    calls = {}
    total = None
    with open(out) as f:
        text = f.read()
    for line in text.splitlines():
        parts = line.split()
        if len(parts) >= 5 and re.match(r"^[\d.]+$", parts[0]) and parts[-1] != "total":
            calls[parts[-1]] = {"calls": int(parts[3]), "errors": int(parts[4]) if len(parts) == 6 else 0,
                                "seconds": float(parts[1])}
        elif parts and parts[-1] == "total":
            total = {"calls": int(parts[3]), "errors": int(parts[4]) if len(parts) == 6 else 0}
    return {"total": total, "calls": calls, "raw": text}


def listing(tree, pristine, work):
    """`elfpare-tree -n -v PRISTINE`: the files it would pare with their
    lengths before and after, the files it leaves alone, and its summary."""
    r = subprocess.run([tree, "-n", "-v", pristine], stdin=subprocess.DEVNULL, capture_output=True)
    if r.returncode != 0:
        sys.exit(f"tree.py: elfpare-tree -n -v exited {r.returncode}: {r.stderr.decode(errors='replace')[-2000:]}")
    pare, left = {}, {}
    prefix = pristine + "/"
    for line in r.stdout.decode().splitlines():
        if line.startswith("$'"):
            sys.exit(f"tree.py: a quoted name in the listing, which the floor cannot take: {line}")
        f = line.split("\t")
        if not f[0].startswith(prefix):
            sys.exit(f"tree.py: a listing line outside the copy: {line}")
        rel = f[0][len(prefix):]
        if len(f) == 3:
            pare[rel] = (int(f[1]), int(f[2]))
        else:
            left[rel] = f[3] if len(f) > 3 else ""
    path = os.path.join(work, "floor-list.txt")
    with open(path, "w") as out:
        for rel, (_, after) in pare.items():
            out.write(f"{rel}\t{after}\n")
    return {"pare": pare, "left": left, "summary": lastline_text(r.stderr), "floor_list": path}


def lastline_text(b):
    lines = b.decode(errors="replace").strip().splitlines()
    return lines[-1] if lines else ""


def storecheck(store, original_digests, program_paths):
    """The debug store against the originals: every .debug file is the
    original bytes of some program of the sources, and every one has its
    twin without the suffix as a hard link."""
    base = os.path.join(store, ".build-id")
    progdigests = {original_digests[p] for p in program_paths}
    debug, unlinked, foreign = 0, [], []
    digests = set()
    for d, _, files in os.walk(base):
        for name in files:
            if not name.endswith(".debug"):
                continue
            debug += 1
            p = os.path.join(d, name)
            h = digest(p)
            digests.add(h)
            if h not in progdigests:
                foreign.append(os.path.relpath(p, store))
            twin = p[:-len(".debug")]
            if not os.path.exists(twin) or not os.path.samefile(p, twin):
                unlinked.append(os.path.relpath(p, store))
    return {"debug_files": debug, "not_an_original": foreign, "without_hard_linked_twin": unlinked,
            "digests": digests}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--elfpare", required=True)
    ap.add_argument("--tree", required=True, help="the elfpare-tree program")
    ap.add_argument("--tree-old", required=True, help="an earlier elfpare-tree to compare with")
    ap.add_argument("--floor", required=True, help="bench/treefloor.c, built")
    ap.add_argument("--work", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--runs", type=int, default=11, help="timed runs of each way but file-loop")
    ap.add_argument("--loop-runs", type=int, default=1, help="timed runs of file-loop (0: left out)")
    ap.add_argument("--no-strace", action="store_true")
    ap.add_argument("sources", nargs="+")
    a = ap.parse_args()
    started = time.time()
    work = os.path.abspath(a.work)
    os.makedirs(work, exist_ok=True)
    os.makedirs(a.out, exist_ok=True)
    elfpare = os.path.abspath(a.elfpare)
    tree = os.path.abspath(a.tree)
    tree_old = os.path.abspath(a.tree_old)
    floor = os.path.abspath(a.floor)
    sources = [os.path.abspath(s) for s in a.sources]
    res = {"machine": machine(work, ("file", "find", "cp", "bash", "strace")), "sources": sources,
           "programs": {"tree": tree, "tree-old": tree_old, "elfpare": elfpare, "floor": floor},
           "loadavg_at_start": os.getloadavg(), "loop": LOOP, "runs": {}, "copy_seconds": []}
    ways = [w for w in WAYS if w != "file-loop" or a.loop_runs > 0]
    want = {w: a.loop_runs if w == "file-loop" else a.runs for w in ways}

    # The pristine copy: the dry run's tree, the originals for every check,
    # and the floor's listing.
    pristine = os.path.join(work, "pristine")
    freshcopy(sources, pristine)
    files = regularfiles(pristine)
    paths = sorted(files)
    original = treedigests(pristine, paths)
    programs = [p for p in paths if isprogram(os.path.join(pristine, p))]
    lst = listing(tree, pristine, work)
    res["listing"] = {"to_pare": len(lst["pare"]), "left": lst["left"], "summary": lst["summary"]}
    log(f"pristine copy: {len(paths)} regular files, {len(programs)} ELF programs; "
        f"listing: {len(lst['pare'])} to pare, {len(lst['left'])} left as they are")

    store = os.path.join(work, "store")
    copies = {w: (pristine if w == "dry-run" else os.path.join(work, w)) for w in ways}

    def argv(way, copy):
        return {"tree": [tree, copy],
                "tree-old": [tree_old, copy],
                "find-exec": ["find", copy, "-xdev", "-type", "f", "-exec", elfpare, "{}", "+"],
                "floor": [floor, lst["floor_list"], copy],
                "dry-run": [tree, "--dry-run", copy],
                "debug-dir": [tree, "--debug-dir", store, copy],
                "file-loop": ["bash", "-c", LOOP, "file-loop", copy, elfpare]}[way]

    def prepare(way):
        """A fresh copy for the way (none for the dry run) and a new, empty
        place for the store."""
        if way == "debug-dir" and os.path.exists(store):
            run(["rm", "-rf", store])
        if way != "dry-run":
            res["copy_seconds"].append(freshcopy(sources, copies[way]))

    def measure(way, copy, errname):
        """One timed run of a way over copy, with the load, the lines on
        standard error and the summary line."""
        errpath = os.path.join(work, errname)
        s = timed(argv(way, copy), errpath)
        s["loadavg"] = os.getloadavg()[0]
        s["stderr_lines"], s["messages"] = errorlines(errpath)
        if way in ("tree", "tree-old", "dry-run", "debug-dir", "floor"):
            s["summary"] = lastline(errpath)
        return s

    samples = {w: [] for w in ways}
    last = {}  # what is kept of each way's last copy: digests, modes, messages
    # One untimed run of each first: the programs, `file`'s magic database
    # and the sources are then in the page cache for every timed run.
    for k in range(-1, max(want.values())):
        order = ways[k % len(ways):] + ways[:k % len(ways)] if k >= 0 else ways
        for w in order:
            if k >= 0 and len(samples[w]) >= want[w]:
                continue
            prepare(w)
            s = measure(w, copies[w], f"{w}.err")
            log(f"{'warm-up' if k < 0 else f'round {k + 1}'}: {w} {s['wall']:.3f} s (status {s['status']}, "
                f"{s['stderr_lines']} lines on stderr, load {s['loadavg']:.2f})")
            if k < 0:
                if w != "dry-run":
                    run(["rm", "-rf", copies[w]])
                if w == "debug-dir":
                    run(["rm", "-rf", store])
                continue
            samples[w].append(s)
            if w == "dry-run":
                continue
            if len(samples[w]) == want[w]:
                # The last run of the way: what the checks need, then the copy
                # goes, but for the tree's, which the second pass reuses.
                got = regularfiles(copies[w])
                last[w] = {"same_paths": sorted(got) == paths, "digests": treedigests(copies[w], paths),
                           "modes": treemodes(copies[w], paths)}
                if w == "find-exec":
                    last[w]["stderr"] = open(os.path.join(work, "find-exec.err"), errors="replace").read()
                if w == "debug-dir":
                    last[w]["store"] = storecheck(store, original, programs)
                    last[w]["stderr"] = open(os.path.join(work, "debug-dir.err"), errors="replace").read()
            if w != "tree" or len(samples[w]) < want[w]:
                run(["rm", "-rf", copies[w]])
            if w == "debug-dir":
                run(["rm", "-rf", store])
    res["time"] = {w: stats(samples[w]) for w in ways}
    res["runs"] = samples

    log("checking")
    check = checks(res, a, ways, pristine, paths, files, original, programs, lst, last, elfpare, copies, samples)
    res["check"] = check

    # A second pass over the tree's pared copy: the walk, the look at every
    # file and the reading of every program, with nothing left to write; the
    # same copy for each way, as none of them writes to it.
    log("second pass over the pared copy")
    again = {w: [] for w in ("tree", "tree-old", "find-exec")}
    names = list(again)
    for k in range(a.runs):
        for w in names[k % 3:] + names[:k % 3]:
            again[w].append(measure(w, copies["tree"], f"{w}-again.err"))
    res["second_pass"] = {"time": {w: stats(v) for w, v in again.items()}, "runs": again,
                          "tree_summary": again["tree"][-1]["summary"],
                          "tree-old_summary": again["tree-old"][-1]["summary"],
                          "bytes_changed": [p for p, h in treedigests(copies["tree"], paths).items()
                                            if h != last["tree"]["digests"][p]]}
    run(["rm", "-rf", copies["tree"]])

    if not a.no_strace:
        for w in ways:
            if w == "file-loop":
                continue
            log(f"strace -c -f: {w}")
            prepare(w)
            res.setdefault("strace", {})[w] = stracecount(argv(w, copies[w]), work, w)
            if w != "dry-run":
                run(["rm", "-rf", copies[w]])
            if w == "debug-dir":
                run(["rm", "-rf", store])

    t = res["time"]
    pairs = list(zip(samples["tree"], samples["tree-old"]))
    paired = [x["wall"] / y["wall"] for x, y in pairs]
    res["paired_tree_over_old"] = {"median": statistics.median(paired),
                                   "quartiles": statistics.quantiles(paired, n=4) if len(paired) > 1 else paired * 3,
                                   "tree_faster_rounds": sum(x["wall"] < y["wall"] for x, y in pairs),
                                   "rounds": len(pairs)}
    res["targets"] = {
        "tree with no option costs what the old walk cost": {
            "met": t["tree"]["median"] <= 1.10 * t["tree-old"]["median"],
            "ratio": round(t["tree"]["median"] / t["tree-old"]["median"], 3)},
        "tree at most the time of find-exec": {
            "met": t["tree"]["median"] <= t["find-exec"]["median"],
            "ratio": round(t["tree"]["median"] / t["find-exec"]["median"], 3)},
        "bytes identical to find-exec for every regular file": {
            "met": not check["differ_from_find-exec"], "compared": len(paths)},
    }
    if "file-loop" in t:
        res["targets"]["tree at least 5x less than file-loop"] = {
            "met": t["file-loop"]["median"] >= 5 * t["tree"]["median"],
            "ratio": round(t["file-loop"]["median"] / t["tree"]["median"], 2)}
    run(["rm", "-rf", pristine])
    res["loadavg_at_end"] = os.getloadavg()
    res["elapsed_seconds"] = round(time.time() - started, 1)
    with open(os.path.join(a.out, "tree.json"), "w") as f:
        json.dump(res, f, indent=1, default=sorted)
    text = tables(res)
    with open(os.path.join(a.out, "tree.md"), "w") as f:
        f.write(text)
    print(text)


def checks(res, a, ways, pristine, paths, files, original, programs, lst, last, elfpare, copies, samples):
    inodes = {}
    for p in paths:
        inodes.setdefault(files[p], []).append(p)
    progset = set(programs)
    prog_inodes = {files[p] for p in programs}
    d = last["tree"]["digests"]
    changed_inodes = {files[p] for p in programs if d[p] != original[p]}
    check = {
        "regular_file_paths": len(paths),
        "regular_file_inodes": len(inodes),
        "elf_program_paths": len(programs),
        "elf_program_inodes": len(prog_inodes),
        "elf_program_inodes_changed_by_tree": len(changed_inodes),
        "elf_program_inodes_unchanged_by_tree": len(prog_inodes) - len(changed_inodes),
        "other_files_changed_by_tree": [p for p in paths if p not in progset and d[p] != original[p]],
        "bytes_before": sum(os.lstat(os.path.join(pristine, inodes[i][0])).st_size for i in inodes),
        "pristine_changed_by_dry_runs": [p for p, h in treedigests(pristine, paths).items() if h != original[p]],
        "listing_to_pare": len(lst["pare"]),
        "listing_left": len(lst["left"]),
        "listing_after_bytes": sum(after for _, after in lst["pare"].values()),
    }
    for w in ways:
        if w in ("tree", "dry-run", "floor"):
            continue
        check[f"same_paths_{w}"] = last[w]["same_paths"]
        check[f"compared_with_{w}"] = len(paths)
        check[f"differ_from_{w}"] = [p for p in paths if last[w]["digests"][p] != d[p]]
        check[f"mode_differs_from_{w}"] = [p for p in paths if last[w]["modes"][p] != last["tree"]["modes"][p]]
    # Which ELF programs elfpare refused in find-exec's last run, by message.
    refused = {}
    prefix = f"{elfpare}: {copies['find-exec']}/"
    for line in last["find-exec"]["stderr"].splitlines():
        if line.startswith(prefix):
            rel, msg = line[len(prefix):].rsplit(": ", 1)
            if rel in progset:
                refused.setdefault(msg, []).append(rel)
    check["elf_programs_refused_by_elfpare"] = refused
    # The summary lines against the files.
    sums = {w: samples[w][-1]["summary"] for w in ("tree", "tree-old", "dry-run", "debug-dir")}
    check["summaries"] = sums
    agree = {}
    parsed = {w: summary(s) for w, s in sums.items()}
    for w, m in parsed.items():
        if not m:
            agree[f"{w}: summary line parsed"] = False
            continue
        left = m["left"] or 0
        agree[f"{w}: files looked at = regular file inodes"] = m["looked"] == len(inodes)
        agree[f"{w}: pared + already + left + failed = ELF program inodes"] = (
            m["pared"] + m["already"] + left + m["failed"] == len(prog_inodes))
        agree[f"{w}: pared = ELF program inodes changed by tree"] = m["pared"] == len(changed_inodes)
        agree[f"{w}: bytes before and after = tree's"] = (
            parsed["tree"] is not None and (m["before"], m["after"]) == (parsed["tree"]["before"],
                                                                         parsed["tree"]["after"]))
        agree[f"{w}: {'says nothing written' if w == 'dry-run' else 'says saved'}"] = (
            m["dry"] is not None if w == "dry-run" else m["dry"] is None and m["verb"] == "saved")
    if parsed["tree"]:
        agree["listing: files to pare = tree's pared"] = len(lst["pare"]) == parsed["tree"]["pared"]
    agree["dry-run: pristine copy unchanged"] = not check["pristine_changed_by_dry_runs"]
    fl = FLOOR.fullmatch(samples["floor"][-1]["summary"])
    check["floor_summary"] = samples["floor"][-1]["summary"]
    agree["floor: regular files opened = regular file paths"] = bool(fl) and int(fl.group(1)) == len(paths)
    agree["floor: programs cut = listing"] = bool(fl) and int(fl.group(2)) == len(lst["pare"])
    agree["floor: status 0 every run"] = all(s["status"] == 0 for s in samples["floor"])
    # The store of the last debug-dir run.
    sc = last["debug-dir"]["store"]
    nobid = [line for line in last["debug-dir"]["stderr"].splitlines() if line.endswith(": no build-id: original not kept")]
    dd = last["debug-dir"]["digests"]
    kept = {original[p] for p in programs if dd[p] != original[p]}
    prefix = f"elfpare-tree: {copies['debug-dir']}/"
    nobid_paths = {line[len(prefix):-len(": no build-id: original not kept")] for line in nobid}
    nobid_inodes = {files[p] for p in nobid_paths if p in files}
    should = {original[p] for p in programs if dd[p] != original[p] and files[p] not in nobid_inodes}
    check["store"] = {"debug_files": sc["debug_files"], "no_build_id_lines": len(nobid),
                      "originals_pared": len(kept), "originals_with_build_id_missing": len(should - sc["digests"]),
                      "not_an_original": sc["not_an_original"], "without_hard_linked_twin": sc["without_hard_linked_twin"]}
    agree["debug-dir: every original pared with a build-id is in the store"] = not (should - sc["digests"])
    agree["debug-dir: every .debug file is an original, with its twin"] = not sc["not_an_original"] and not sc[
        "without_hard_linked_twin"]
    check["agrees"] = agree
    return check


def fmt_runs(s, base):
    return (f"| {s['runs']} | {s['median']:.3f} | {s['quartiles'][0]:.3f} / {s['quartiles'][2]:.3f} | "
            f"{s['min']:.3f} | {s['max']:.3f} | {s['stddev']:.3f} | {s['user_median']:.3f} | {s['sys_median']:.3f} | "
            f"{s['median'] / base:.2f} |")


def tables(res):
    m = res["machine"]
    c = res["check"]
    t = res["time"]
    lines = [f"Machine: {m['nproc']} cores, {m['cpu']}, Linux {m['kernel']}, {m['memory_gib']} GiB; work on "
             f"{m['filesystem'].splitlines()[0] if m['filesystem'] else '?'}",
             f"Sources: {' '.join(res['sources'])}; load average at start "
             f"{'/'.join(f'{x:.2f}' for x in res['loadavg_at_start'])}, at end "
             f"{'/'.join(f'{x:.2f}' for x in res['loadavg_at_end'])}; whole run {res['elapsed_seconds']:.0f} s",
             f"Programs: {', '.join(f'{k} {v}' for k, v in res['programs'].items())}",
             "",
             "| way | runs | median s | quartiles s | min s | max s | stddev s | user s | sys s | / (a) | stderr lines | status |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for w, s in t.items():
        runs = res["runs"][w]
        statuses = sorted({r["status"] for r in runs})
        lns = sorted({r["stderr_lines"] for r in runs})
        lines.append(f"| {LABEL[w]} " + fmt_runs(s, t["tree"]["median"]) +
                     f" {', '.join(map(str, lns))} | {', '.join(map(str, statuses))} |")
    p = res["paired_tree_over_old"]
    lines += ["", f"(a) / (a0) round by round: median {p['median']:.3f}, quartiles {p['quartiles'][0]:.3f} / "
                  f"{p['quartiles'][2]:.3f}; (a) took less time in {p['tree_faster_rounds']} of {p['rounds']} rounds."]
    pairs = list(zip(res["runs"]["tree"], res["runs"]["find-exec"]))
    lines += [f"(a) took less time than (b) in {sum(x['wall'] < y['wall'] for x, y in pairs)} of {len(pairs)} rounds."]
    lines += ["", "Per run in the order of the rounds (wall s, load average at the end of the run):", ""]
    for w in t:
        lines.append(f"- {w}: " + ", ".join(f"{r['wall']:.3f} ({r['loadavg']:.2f})" for r in res["runs"][w]))
    lines += ["", "Messages on standard error in the last run of each way:", ""]
    for w in t:
        msgs = res["runs"][w][-1]["messages"]
        lines.append(f"- {w}: " + ("; ".join(f"{n} x \"{k}\"" for k, n in sorted(msgs.items(), key=lambda x: -x[1])[:8])
                                   or "none"))
    lines += ["", "### Files, bytes and summaries", "",
              f"- regular files: {c['regular_file_paths']} paths, {c['regular_file_inodes']} inodes; "
              f"{c['bytes_before']:,} bytes",
              f"- ELF executables and shared objects: {c['elf_program_paths']} paths, {c['elf_program_inodes']} inodes; "
              f"changed by (a) {c['elf_program_inodes_changed_by_tree']}, unchanged "
              f"{c['elf_program_inodes_unchanged_by_tree']}",
              f"- other files changed by (a): {len(c['other_files_changed_by_tree'])}",
              f"- `elfpare-tree -n -v` before the runs: {c['listing_to_pare']} lines of files to pare, "
              f"{c['listing_left']} left as they are",
              f"- floor's last run: `{c['floor_summary']}`"]
    for w, s in c["summaries"].items():
        lines.append(f"- {w}'s summary: `{s}`")
    lines.append("- checks: " + ", ".join(f"{k}: {'yes' if v else 'NO'}" for k, v in c["agrees"].items()))
    lines.append("- ELF programs elfpare refused in (b): " +
                 (", ".join(f"{len(v)} x \"{k}\" ({', '.join(v[:5])})"
                            for k, v in c["elf_programs_refused_by_elfpare"].items()) or "none"))
    for w in res["time"]:
        if f"compared_with_{w}" in c:
            lines.append(f"- bytes compared, (a) against {w}: {c[f'compared_with_{w}']} files, "
                         f"{len(c[f'differ_from_{w}'])} differ {c[f'differ_from_{w}'][:10]}; permission bits and "
                         f"file type: {len(c[f'mode_differs_from_{w}'])} differ")
    st = c["store"]
    lines.append(f"- debug store of the last (d) run: {st['debug_files']} .debug files, {st['no_build_id_lines']} "
                 f"\"no build-id\" lines, {st['originals_pared']} distinct originals pared, "
                 f"{st['originals_with_build_id_missing']} of those with a build-id missing from the store, "
                 f"{len(st['not_an_original'])} not an original, {len(st['without_hard_linked_twin'])} without twin")
    sp = res["second_pass"]
    lines += ["", "### Second pass over (a)'s pared copy (nothing left to write)", "",
              "| way | runs | median s | quartiles s | min s | max s | stddev s | user s | sys s | / (a) |",
              "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for w, s in sp["time"].items():
        lines.append(f"| {LABEL[w]} " + fmt_runs(s, sp["time"]["tree"]["median"]))
    lines += ["", f"Summaries on the second pass: (a) `{sp['tree_summary']}`; (a0) `{sp['tree-old_summary']}`; "
                  f"files whose bytes changed: {len(sp['bytes_changed'])}"]
    if "strace" in res:
        ways = list(res["strace"])
        names = sorted({n for w in ways for n in res["strace"][w]["calls"]},
                       key=lambda n: -max(res["strace"][w]["calls"].get(n, {"calls": 0})["calls"] for w in ways))
        lines += ["", "### System calls (strace -c -f, one run each on a fresh copy; calls, errors in brackets)", "",
                  "| call | " + " | ".join(ways) + " |", "|---|" + "---:|" * len(ways)]
        lines.append("| **total** | " + " | ".join(
            f"{res['strace'][w]['total']['calls']:,} ({res['strace'][w]['total']['errors']:,})" for w in ways) + " |")
        for n in names:
            cells = []
            for w in ways:
                e = res["strace"][w]["calls"].get(n)
                cells.append(f"{e['calls']:,}" + (f" ({e['errors']:,})" if e["errors"] else "") if e else "")
            if max(res["strace"][w]["calls"].get(n, {"calls": 0})["calls"] for w in ways) >= 10:
                lines.append(f"| {n} | " + " | ".join(cells) + " |")
    lines += ["", "### Targets", "", "| target | verdict | figures |", "|---|---|---|"]
    tg = res["targets"]
    k = "tree with no option costs what the old walk cost"
    lines.append(f"| (a) with no option costs what the old walk cost (median within 10%) | "
                 f"{'met' if tg[k]['met'] else '**not met**'} | {t['tree']['median']:.3f} vs "
                 f"{t['tree-old']['median']:.3f} s ({tg[k]['ratio']}x); round by round {p['median']:.3f}x |")
    k = "tree at most the time of find-exec"
    lines.append(f"| (a) takes at most the time of (b) | {'met' if tg[k]['met'] else '**not met**'} | "
                 f"{t['tree']['median']:.3f} vs {t['find-exec']['median']:.3f} s ({tg[k]['ratio']}x) |")
    k = "tree at least 5x less than file-loop"
    if k in tg:
        lines.append(f"| (a) takes at least 5x less time than (c) | {'met' if tg[k]['met'] else '**not met**'} | "
                     f"{t['file-loop']['median']:.3f} vs {t['tree']['median']:.3f} s ({tg[k]['ratio']}x) |")
    k = "bytes identical to find-exec for every regular file"
    lines.append(f"| bytes identical to paring each ELF file with elfpare | {'met' if tg[k]['met'] else '**not met**'} | "
                 f"{tg[k]['compared']} files compared with (b), {len(c['differ_from_find-exec'])} differ |")
    lines.append("")
    return "\n".join(lines)


def redraw(out):
    """Writes tree.md anew from tree.json."""
    with open(os.path.join(out, "tree.json")) as f:
        res = json.load(f)
    text = tables(res)
    with open(os.path.join(out, "tree.md"), "w") as f:
        f.write(text)
    print(text)


if __name__ == "__main__":
    if sys.argv[1:2] == ["--redraw"]:
        redraw(sys.argv[2])
    else:
        main()
