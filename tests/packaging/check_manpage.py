#!/usr/bin/env python3
"""Checks the manual page: it renders without a single groff warning, has the
sections a user looks for, and its DIAGNOSTICS section names every message the
program can print. The fixed texts are taken from the err() calls in the
sources, so a new message that nobody documented fails here."""

import errno
import os
import re
import shutil
import subprocess
import sys

SECTIONS = ["NAME", "SYNOPSIS", "DESCRIPTION", "EXIT STATUS", "DIAGNOSTICS",
            "LIMITS", "CAVEATS", "EXAMPLES", "SEE ALSO"]

# System texts a user meets in practice when a file cannot be opened or read:
# a missing name, no write permission, a directory, a running program, a
# read-only mount, and the 2 GiB limit.
SYSTEM_ERRORS = [errno.ENOENT, errno.EACCES, errno.EISDIR, errno.ETXTBSY,
                 errno.EROFS, errno.EOVERFLOW]

LITERAL = r'"(?:[^"\\]|\\.)*"'


def strip_comments(code):
    out = re.sub(r"/\*.*?\*/", " ", code, flags=re.S)
    # Line comments, leaving string literals alone.
    return re.sub(r'(' + LITERAL + r')|//[^\n]*', lambda m: m.group(1) or "", out)


def err_calls(path):
    """Yields (line, argument text) for every call of err( in one source."""
    code = strip_comments(open(path, encoding="utf-8").read())
    for m in re.finditer(r"(?<![\w.>:])err\s*\(", code):
        depth, i = 1, m.end()
        while depth:
            if code[i] == '"':
                i = re.compile(LITERAL).match(code, i).end()
                continue
            depth += {"(": 1, ")": -1}.get(code[i], 0)
            i += 1
        arg = code[m.end():i - 1]
        if code[i:].lstrip().startswith("{"):
            continue  # the definition of err itself
        yield code.count("\n", 0, m.start()) + 1, arg


def messages(srcdir):
    """The fixed texts and the errno names that err() is given, mechanically."""
    fixed, named, problems = set(), set(), []
    sources = sorted(f for f in os.listdir(srcdir) if f.endswith(".cpp"))
    for name in sources:
        for line, arg in err_calls(os.path.join(srcdir, name)):
            lits = re.findall(LITERAL, arg)
            rest = re.sub(LITERAL, "L", arg)
            rest = re.sub(r"strerror\s*\(\s*(\w+)\s*\)", lambda m: "S" if m.group(1) == "errno"
                          else named.add(m.group(1)) or "S", rest)
            # What a call may look like: a literal, strerror(...), or
            # "errno ? strerror(errno) : literal".
            if not re.fullmatch(r"\s*(L|S|errno\s*\?\s*S\s*:\s*L)\s*", rest):
                problems.append(f"{name}:{line}: cannot tell what err({arg.strip()}) prints")
            for lit in lits:
                fixed.add(bytes(lit[1:-1], "utf-8").decode("unicode_escape"))
    return fixed, named, problems


def render(page, extra=()):
    proc = subprocess.run(["groff", "-man", "-Tutf8", "-ww", *extra, page],
                          capture_output=True, text=True,
                          env={**os.environ, "GROFF_NO_SGR": "1", "LC_ALL": "C.UTF-8"})
    if proc.returncode != 0:
        sys.exit(f"groff failed ({proc.returncode}):\n{proc.stderr}")
    # Bold and underline are overstrikes on a terminal device: drop them.
    return re.sub(r".\x08", "", proc.stdout), proc.stderr


def main():
    page, srcdir = sys.argv[1], sys.argv[2]
    if shutil.which("groff") is None:
        print("SKIP: groff is not installed (tests/packaging/packages.txt)")
        return 77
    failures = []

    # At the width a terminal shows, with every warning switched on.
    _, warnings = render(page)
    if warnings:
        failures.append("groff warnings:\n" + warnings)

    # Unhyphenated and on one long line per paragraph, so that texts can be
    # matched whole; line breaks in the page are only layout.
    text, _ = render(page, ["-rHY=0", "-rLL=1000n"])
    lines = text.splitlines()
    headings = [l for l in lines if re.fullmatch(r"[A-Z][A-Z ]+", l)]
    missing = [s for s in SECTIONS if s not in headings]
    if missing:
        failures.append(f"sections missing: {missing} (found {headings})")
    if [h for h in headings if h in SECTIONS] != SECTIONS:
        failures.append(f"sections out of order: {headings}")

    diag = []
    if "DIAGNOSTICS" in headings:
        start = lines.index("DIAGNOSTICS")
        end = next((i for i in range(start + 1, len(lines)) if lines[i] in headings), len(lines))
        diag = lines[start + 1:end]
    # Every message is the tag of an entry: alone on its line, or (when it is
    # shorter than the indent) followed by the start of its explanation.
    tags = {" ".join(l.split()) for l in diag} | {re.split(r"\s{2,}", l.strip())[0] for l in diag}

    fixed, named, problems = messages(srcdir)
    failures += problems
    if not fixed:
        failures.append(f"no err() message found in {srcdir}/*.cpp: the extraction is broken")
    wanted = sorted(fixed) + [os.strerror(e) for e in SYSTEM_ERRORS] + \
        [os.strerror(getattr(errno, n)) for n in sorted(named)]
    for msg in wanted:
        if msg not in tags:
            failures.append(f"DIAGNOSTICS does not list the message: {msg!r}")

    for f in failures:
        print("FAIL:", f)
    print(f"{len(fixed)} fixed texts and {len(wanted) - len(fixed)} system texts looked for")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
