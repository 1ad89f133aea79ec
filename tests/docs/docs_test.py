#!/usr/bin/env python3
"""The documents against the programs they describe.

One case per run (CASE below); each prints what it checked and exits 0, 1
on a disagreement, or 77 with "skipped: <reason>" when the machine lacks a
tool it needs.

  examples     the README's ```sh blocks, run as written, in order, in one
               scratch directory with the built programs first on PATH (the
               block under "## Install" is left out: it installs into the
               system); a ```text block right after one shows its output,
               and its summary lines must give the counts the run gave
  usage        a usage text quoted in a document is the program's own,
               whole or up to a blank line
  summaries    every elfpare-tree summary line quoted in a document has the
               form the program prints today, dry run or not
  messages     every diagnostic quoted in a document is one the sources can
               print: a message of the sources, or the system's words
  comparison   the README's comparison table is what
               tests/packaging/compare_strippers.sh prints, when the
               machine has the versions of the tools the table names
  links        every relative link of the README and docs/ names a file

Usage: docs_test.py CASE --elfpare BIN --elfpare-tree BIN --source DIR --work DIR
"""

import argparse
import errno
import os
import re
import shutil
import subprocess
import sys

SKIP = 77


def skip(reason):
    print(f"skipped: {reason}")
    sys.exit(SKIP)


# --- Reading the documents ----------------------------------------------------


def markdown_files(src):
    docs = os.path.join(src, "docs")
    names = sorted(n for n in os.listdir(docs) if n.endswith(".md"))
    return [os.path.join(src, "README.md")] + [os.path.join(docs, n) for n in names]


def man_pages(src):
    return [os.path.join(src, "doc", n) for n in ("elfpare.1", "elfpare-tree.1")]


def fenced_blocks(path):
    """(info string, first line number, lines, heading above) of each fenced block."""
    blocks, heading, block = [], "", None
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if block is None:
                m = re.match(r"^```(\S*)\s*$", line)
                if m:
                    block = (m.group(1), number + 1, [], heading)
                elif line.startswith("#"):
                    heading = line
            elif line == "```":
                blocks.append(block)
                block = None
            else:
                block[2].append(line)
    return blocks


def code_spans(path):
    """Text of each inline `code span` outside fenced blocks."""
    spans, inside = [], False
    with open(path, encoding="utf-8") as f:
        text = f.read()
    outside = []
    for line in text.split("\n"):
        if line.startswith("```"):
            inside = not inside
            continue
        if not inside:
            outside.append(line)
    # A span may wrap onto the next line.
    for m in re.finditer(r"`([^`]+)`", "\n".join(outside)):
        spans.append(" ".join(m.group(1).split()))
    return spans


ROFF_ESCAPES = [(r"\-", "-"), (r"\(aq", "'"), (r"\(lq", '"'), (r"\(rq", '"'), (r"\(ha", "^"), (r"\&", ""),
                (r"\|", ""), (r"\e", "\\")]


def roff_text(line):
    line = re.sub(r"\\f[BIRP]", "", line)
    for escape, plain in ROFF_ESCAPES:
        line = line.replace(escape, plain)
    return line


def man_example_lines(path):
    """(line number, text) of every line between .EX and .EE."""
    lines, inside = [], False
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if line.startswith(".EX"):
                inside = True
            elif line.startswith(".EE"):
                inside = False
            elif inside:
                lines.append((number, roff_text(line)))
    return lines


def quoted_lines(src):
    """(where, text) of every line a document shows as program output or
    quotes in code: fenced blocks and code spans of the Markdown documents,
    example blocks and bold/italic text of the manual pages."""
    out = []
    for path in markdown_files(src):
        name = os.path.relpath(path, src)
        for info, first, lines, _ in fenced_blocks(path):
            for i, line in enumerate(lines):
                out.append((f"{name}:{first + i}", line.strip()))
        for span in code_spans(path):
            out.append((name, span))
    for path in man_pages(src):
        name = os.path.relpath(path, src)
        for number, line in man_example_lines(path):
            out.append((f"{name}:{number}", line.strip()))
    return out


# --- The cases ----------------------------------------------------------------

SUMMARY = re.compile(r"^elfpare-tree: [\d,]+ files? looked at")


def number_pattern(line):
    """A pattern that takes the line with any numbers in place of its own
    (or "…" for one left out), "file" or "files" as the number asks."""
    parts = re.split(r"(\d[\d,]*(?:\.\d+)?)", line)
    return "".join(r"(?:\d[\d,]*(?:\.\d+)?|…)" if i % 2 else re.sub(r"\bfiles?\b", "files?", re.escape(p))
                   for i, p in enumerate(parts))


def path_with(args, *dirs):
    return os.pathsep.join([*dirs, os.environ.get("PATH", "")])


def case_examples(args):
    readme = os.path.join(args.source, "README.md")
    blocks = fenced_blocks(readme)
    runnable = [(i, b) for i, b in enumerate(blocks) if b[0] == "sh" and b[3] != "## Install"]
    if not runnable:
        print(f"FAIL: no ```sh block in {readme} outside ## Install")
        return 1
    bindirs = sorted({os.path.dirname(os.path.abspath(p)) for p in (args.elfpare, args.elfpare_tree)})
    env = dict(os.environ, PATH=path_with(args, *bindirs), LC_ALL="C")
    # Every command a block starts must be there before any block runs,
    # since each block works on what the ones before it made.
    known = set(subprocess.run(["bash", "-c", "compgen -b -k"], capture_output=True, text=True).stdout.split())
    missing = set()
    for _, (_, _, lines, _) in runnable:
        for line in lines:
            line = re.sub(r"'[^']*'|\"[^\"]*\"", "''", line)
            line = re.sub(r"(^|\s)#.*", "", line)
            for part in re.split(r"\|\||&&|[|;&]|\$\(", line):
                words = [w for w in part.split() if not re.match(r"^[A-Za-z_][A-Za-z0-9_]*=", w)]
                if not words or words[0].startswith(("#", "./", "$", ">", "'", '"', ")")):
                    continue
                if words[0] not in known and not shutil.which(words[0], path=env["PATH"]):
                    missing.add(words[0])
    if missing:
        skip(f"the README's examples need {', '.join(sorted(missing))}, which this machine lacks")
    work = os.path.join(args.work, "examples")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    failed = 0
    for index, (info, first, lines, heading) in runnable:
        script = "set -e -o pipefail\n" + "\n".join(lines) + "\n"
        run = subprocess.run(["bash", "-c", script], cwd=work, env=env, capture_output=True, text=True)
        where = f"README.md:{first} ({heading.lstrip('# ')})"
        if run.returncode != 0:
            print(f"FAIL: {where}: status {run.returncode}\n{run.stdout}{run.stderr}")
            failed = 1
            continue
        print(f"ok: {where} ran")
        # The output the README shows for it: the counts must be the run's;
        # the byte counts depend on the compiler.
        shown = blocks[index + 1] if index + 1 < len(blocks) and blocks[index + 1][0] == "text" else None
        if shown:
            printed = [l for l in (run.stdout + run.stderr).splitlines() if SUMMARY.match(l)]
            for line in (l for l in shown[2] if SUMMARY.match(l)):
                counts = line.split(";")[0]
                if not any(p.split(";")[0] == counts for p in printed):
                    print(f"FAIL: README.md:{shown[1]} shows\n  {line}\nbut the block printed\n  " +
                          "\n  ".join(printed or ["no summary line"]))
                    failed = 1
                else:
                    print(f"ok: README.md:{shown[1]} gives the counts of the run")
    return failed


def program_output(args, program, *argv):
    return subprocess.run([program, *argv], capture_output=True, text=True)


def case_usage(args):
    programs = {"elfpare": args.elfpare, "elfpare-tree": args.elfpare_tree}
    texts = {}
    for name, path in programs.items():
        run = program_output(args, path, "--help")
        if run.returncode != 0 or not run.stdout.startswith(f"Usage: {name} "):
            print(f"FAIL: {name} --help gave status {run.returncode} and\n{run.stdout}")
            return 1
        texts[name] = run.stdout.rstrip("\n").split("\n")
    quoted = []
    for path in markdown_files(args.source):
        for _, first, lines, _ in fenced_blocks(path):
            if lines and lines[0].startswith("Usage: elfpare"):
                quoted.append((f"{os.path.relpath(path, args.source)}:{first}", lines))
    for path in man_pages(args.source):
        block, start = None, 0
        for number, line in man_example_lines(path) + [(0, None)]:
            if block is not None and (line is None or number != start + len(block)):
                quoted.append((f"{os.path.relpath(path, args.source)}:{start}", block))
                block = None
            if line is not None and line.startswith("Usage: elfpare") and block is None:
                block, start = [], number
            if block is not None and line is not None:
                block.append(line)
    if not quoted:
        print("FAIL: no document quotes a usage text (a ``` block that begins with 'Usage: elfpare')")
        return 1
    failed = 0
    for where, lines in quoted:
        name = lines[0].split()[1]
        want = texts.get(name)
        if want is None:
            print(f"FAIL: {where}: no program {name}")
            failed = 1
        # The whole text, or its paragraphs up to one that is left out
        # (the version lines, say).
        elif [l.rstrip() for l in lines] != [l.rstrip() for l in want[:len(lines)]] or (
                len(lines) < len(want) and want[len(lines)].strip()):
            print(f"FAIL: {where} quotes a usage text of {name} that is not the program's:")
            print("\n".join(f"  doc:     {l}" for l in lines))
            print("\n".join(f"  program: {l}" for l in want))
            failed = 1
        else:
            print(f"ok: {where}: {name} --help, {len(lines)} lines")
    return failed


def case_summaries(args):
    # The program's own lines, from a tree with two programs to pare and a
    # file to pass over, by a dry run and by a real one.
    work = os.path.join(args.work, "summaries")
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(os.path.join(work, "tree"))
    for name in ("prog", "prog2"):
        shutil.copy(args.elfpare, os.path.join(work, "tree", name))
    with open(os.path.join(work, "tree", "notes.txt"), "w") as f:
        f.write("not ELF\n")
    patterns = []
    for argv in (["-n"], []):
        run = program_output(args, args.elfpare_tree, *argv, os.path.join(work, "tree"))
        line = run.stderr.strip().split("\n")[-1]
        if run.returncode != 0 or not SUMMARY.match(line):
            print(f"FAIL: elfpare-tree {' '.join(argv)} printed no summary:\n{run.stderr}")
            return 1
        patterns.append(re.compile(number_pattern(line)))
    found, failed = 0, 0
    for where, line in quoted_lines(args.source):
        if not SUMMARY.match(line):
            continue
        found += 1
        # "… bytes" leaves out both lengths.
        if any(p.fullmatch(line) or p.fullmatch(line.replace("; … bytes", "; … -> … bytes")) for p in patterns):
            print(f"ok: {where}")
        else:
            print(f"FAIL: {where}: not a summary line elfpare-tree prints today:\n  {line}")
            failed = 1
    if not found:
        print("FAIL: no document quotes a summary line")
        return 1
    return failed


def source_messages(src):
    """Patterns of every string literal in the sources, printf conversions
    taking any text."""
    patterns = []
    srcdir = os.path.join(src, "src")
    for name in sorted(os.listdir(srcdir)):
        if not name.endswith(".cpp"):
            continue
        with open(os.path.join(srcdir, name), encoding="utf-8") as f:
            text = f.read()
        for m in re.finditer(r'"((?:[^"\\\n]|\\.)*)"', text):
            literal = m.group(1).replace('\\"', '"').replace("\\\\", "\\")
            if len(literal) < 3:
                continue
            parts = re.split(r"(%[-+ #0-9.]*(?:ll|l|z|h|j)?[sduxXcip]|\" PRI[du]64 \")", literal)
            # A format of placeholders alone ("%s: %s") would take any text.
            if len(re.findall(r"[A-Za-z]", "".join(parts[0::2]))) < 4:
                continue
            patterns.append(re.compile("".join(".+" if i % 2 else re.escape(p) for i, p in enumerate(parts))))
    return patterns


def case_messages(args):
    patterns = source_messages(args.source)
    system = {os.strerror(e) for e in errno.errorcode}

    def known(message):
        if message in system or any(p.fullmatch(message) for p in patterns):
            return True
        # "what: reason", the reason in the system's words
        head, sep, tail = message.rpartition(": ")
        return bool(sep) and tail in system and any(p.fullmatch(head) for p in patterns)

    found, failed = 0, 0
    for where, line in quoted_lines(args.source):
        m = re.match(r"^(elfpare|elfpare-tree): (\S+|\$'[^']*'): (.+)$", line)
        # "elfpare: FILE: message" describes the form, it quotes nothing.
        if not m or SUMMARY.match(line) or re.fullmatch(r"[A-Z]+", m.group(2)):
            continue
        message = m.group(3).rstrip()
        found += 1
        if known(message):
            print(f"ok: {where}: {message}")
        else:
            print(f"FAIL: {where}: the sources print no message\n  {message}")
            failed = 1
    if not found:
        print("FAIL: no document quotes a diagnostic")
        return 1
    return failed


def case_comparison(args):
    readme = os.path.join(args.source, "README.md")
    with open(readme, encoding="utf-8") as f:
        text = f.read()
    m = re.search(r"^## How it compares\n(.*?)(?=^## )", text, re.M | re.S)
    if not m:
        print("FAIL: the README has no section '## How it compares'")
        return 1
    section = m.group(1)
    prose = " ".join(section.split())
    named = dict(re.findall(r"(GCC|binutils|LLVM|elfutils|coreutils) (\d[\d.]*\d)", prose))
    asks = {
        "GCC": (["gcc", "-dumpfullversion"], r"(.+)"),
        "binutils": (["strip", "--version"], r"(\d+\.\d+(?:\.\d+)?)\s*$"),
        "LLVM": (["llvm-objcopy", "--version"], r"LLVM version (\S+)"),
        "elfutils": (["eu-strip", "--version"], r"\(elfutils\) (\S+)"),
        "coreutils": (["ls", "--version"], r"coreutils\) (\S+)"),
    }
    if set(named) != set(asks):
        print(f"FAIL: the table must name the versions of {', '.join(asks)}; it names {named}")
        return 1
    for tool in ("strace", "cc", "strip", "llvm-objcopy", "eu-strip"):
        if not shutil.which(tool):
            skip(f"{tool} is not installed (tests/docs/packages.txt)")
    for tool, (argv, pattern) in asks.items():
        out = subprocess.run(argv, capture_output=True, text=True).stdout.split("\n")
        have = next((m for m in (re.search(pattern, l) for l in out) if m), None)
        if not have or have.group(1) != named[tool]:
            skip(f"the table was measured with {tool} {named[tool]}; this machine has "
                 f"{have.group(1) if have else 'another'}")
    run = subprocess.run(["bash", os.path.join(args.source, "tests/packaging/compare_strippers.sh"), args.elfpare],
                         capture_output=True, text=True)
    if run.returncode != 0:
        print(f"FAIL: compare_strippers.sh: status {run.returncode}\n{run.stderr}")
        return 1
    rows = {}
    for line in run.stdout.splitlines():
        cells = [c.strip() for c in line.strip().strip("|").split("|")]
        if len(cells) > 1:
            rows.setdefault(cells[0], []).append(cells[1:])
    header = next(r for r in rows["program"])
    tools = header[1:]
    measured = {"(original)": {}}
    for program in ("hello", "ls"):
        sizes = rows[program][0]
        measured["(original)"][program] = sizes[0]
        for tool, cell in zip(tools, sizes[1:]):
            measured.setdefault(tool, {})[program] = cell
    for tool in tools:
        inode, written = rows[tool][-1]  # "elfpare" is a program of the first table too
        measured[tool]["same inode"] = inode
        measured[tool]["bytes written to hello"] = written
    table = [l for l in section.splitlines() if l.startswith("|")]
    columns = [c.strip() for c in table[0].strip("|").split("|")]
    failed, seen = 0, set()
    for line in table[2:]:
        cells = [c.strip() for c in line.strip("|").split("|")]
        tool = cells[0]
        seen.add(tool)
        for column, cell in zip(columns[1:], cells[1:]):
            # The debugging information names the folder it was built in,
            # so hello's own size is the checkout's.
            if (tool, column) == ("(original)", "hello"):
                continue
            want = measured.get(tool, {}).get(column, "")
            if cell != want:
                print(f"FAIL: README table, {tool}, {column}: {cell!r}; compare_strippers.sh: {want!r}")
                failed = 1
    if seen != set(measured):
        print(f"FAIL: the README table has rows {sorted(seen)}; the script measures {sorted(measured)}")
        failed = 1
    if "does not run" in run.stdout:
        print("FAIL: a program no longer ran after a tool, and the README says every one did")
        failed = 1
    if not failed:
        print(f"ok: the README's table is what compare_strippers.sh printed:\n{run.stdout}")
    return failed


def case_links(args):
    failed, found = 0, 0
    for path in markdown_files(args.source):
        with open(path, encoding="utf-8") as f:
            text = f.read()
        for target in re.findall(r"\]\(([^)\s]+)\)", text):
            if re.match(r"^[a-z]+:", target) or target.startswith("#"):
                continue
            found += 1
            file = os.path.normpath(os.path.join(os.path.dirname(path), target.split("#")[0]))
            where = os.path.relpath(path, args.source)
            if os.path.exists(file):
                print(f"ok: {where} -> {target}")
            else:
                print(f"FAIL: {where} links to {target}, which does not exist")
                failed = 1
    if not found:
        print("FAIL: no relative link found")
        return 1
    return failed


CASES = {
    "examples": case_examples,
    "usage": case_usage,
    "summaries": case_summaries,
    "messages": case_messages,
    "comparison": case_comparison,
    "links": case_links,
}


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("case", choices=sorted(CASES))
    parser.add_argument("--elfpare", required=True)
    parser.add_argument("--elfpare-tree", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--work", required=True)
    args = parser.parse_args()
    args.elfpare = os.path.abspath(args.elfpare)
    args.elfpare_tree = os.path.abspath(args.elfpare_tree)
    os.makedirs(args.work, exist_ok=True)
    sys.exit(CASES[args.case](args))


if __name__ == "__main__":
    main()
