#!/usr/bin/env python3
"""Checks the manual page: it renders without a single groff warning, has the
sections a user looks for, and its DIAGNOSTICS section lists exactly the
messages the program can print. The texts are taken from the err() and
errwith() calls in the sources, so a new message that nobody documented
fails here, and so does a documented one the program no longer prints."""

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


def calls(code, name):
    """Yields (line, argument text) for every call of name( in code."""
    for m in re.finditer(r"(?<![\w.>:])" + name + r"\s*\(", code):
        depth, i = 1, m.end()
        while depth:
            if code[i] == '"':
                i = re.compile(LITERAL).match(code, i).end()
                continue
            depth += {"(": 1, ")": -1}.get(code[i], 0)
            i += 1
        arg = code[m.end():i - 1]
        if code[i:].lstrip().startswith("{"):
            continue  # the definition itself
        yield code.count("\n", 0, m.start()) + 1, arg


def unquote(lit):
    return bytes(lit[1:-1], "utf-8").decode("unicode_escape")


def function_literals(code, name):
    """The string literals in the body of the function name defined in code,
    or None when it is not defined there."""
    m = re.search(r"\b" + name + r"\s*\([^;{}()]*\)\s*\{", code)
    if not m:
        return None
    depth, i = 1, m.end()
    while depth:
        if code[i] == '"':
            i = re.compile(LITERAL).match(code, i).end()
            continue
        depth += {"{": 1, "}": -1}.get(code[i], 0)
        i += 1
    return [unquote(lit) for lit in re.findall(LITERAL, code[m.end():i])]


def messages(sources):
    """What the program prints, mechanically: the fixed texts err() is given,
    the formats errf() is given (each conversion a placeholder), the errno
    names whose system text it is given, and the texts errwith() puts before
    ": <system text>"."""
    fixed, named, prefixes, problems = set(), set(), set(), []
    for path in sources:
        name = os.path.basename(path)
        code = strip_comments(open(path, encoding="utf-8").read())
        for line, arg in calls(code, "err"):
            lits = re.findall(LITERAL, arg)
            rest = re.sub(LITERAL, "L", arg)
            rest = re.sub(r"strerror\s*\(\s*(\w+)\s*\)", lambda m: "S" if m.group(1) == "errno"
                          else named.add(m.group(1)) or "S", rest)
            # What a call may look like: a literal, strerror(...), or
            # "errno ? strerror(errno) : literal".
            if not re.fullmatch(r"\s*(L|S|errno\s*\?\s*S\s*:\s*L)\s*", rest):
                problems.append(f"{name}:{line}: cannot tell what err({arg.strip()}) prints")
            fixed.update(unquote(lit) for lit in lits)
        for line, arg in calls(code, "errf"):
            # errf(format, ...): a literal format, whose conversions stand
            # for placeholders in the page.
            m = re.match(r"\s*(" + LITERAL + r")\s*(,|$)", arg, re.S)
            if not m:
                problems.append(f"{name}:{line}: cannot tell what errf({arg.strip()}) prints")
                continue
            text = re.sub(r"%[-+ #0'.0-9]*(?:hh|h|ll|l|z|j|t)?[diouxXscp]", ITALIC, unquote(m.group(1)))
            fixed.add(text.replace("%%", "%"))
        for line, arg in calls(code, "errwith"):
            # errwith(what, error): what is a literal or a call of a function
            # of the same source that returns one of its literals; error is
            # errno or a constant.
            m = re.fullmatch(r"\s*(" + LITERAL + r"|(\w+)\s*\([^()]*\))\s*,\s*(errno|E[A-Z0-9]+)\s*", arg, re.S)
            whats = None
            if m and m.group(2):
                whats = function_literals(code, m.group(2))
            elif m:
                whats = [unquote(m.group(1))]
            if not whats:
                problems.append(f"{name}:{line}: cannot tell what errwith({arg.strip()}) prints")
                continue
            prefixes.update(whats)
    return fixed, named, prefixes, problems


# Stands for a run of italic text in a tag: a placeholder such as
# "reason", not something printed as it stands.
ITALIC = "\N{REPLACEMENT CHARACTER}"


def plain(styled):
    """Terminal output without its overstrikes; italic runs become ITALIC."""
    text = re.sub(r"_\x08(.)", "\x01", styled)
    text = re.sub(r".\x08", "", text)
    text = re.sub(r"\x01+(?: \x01+)*", ITALIC, text)
    return text


def tags(block):
    """The tags of the tagged paragraphs in a block of rendered lines: the
    lines at the section's indent that come before the first line of an
    explanation (indented further) in the same run of lines."""
    found, pending = [], []
    for line in block + [""]:
        indent = len(line) - len(line.lstrip(" "))
        if not line.strip():
            pending = []
        elif indent > 7:
            found += pending
            pending = []
        elif indent == 7:
            pending.append(" ".join(line.split()))
    return found


def render(page, extra=()):
    proc = subprocess.run(["groff", "-man", "-Tutf8", "-ww", *extra, page],
                          capture_output=True, text=True,
                          env={**os.environ, "GROFF_NO_SGR": "1", "LC_ALL": "C.UTF-8"})
    if proc.returncode != 0:
        sys.exit(f"groff failed ({proc.returncode}):\n{proc.stderr}")
    return proc.stdout, proc.stderr


def main():
    # check_manpage.py PAGE SOURCE... [--exclude NAME]... [--system ENAME,...]
    # A SOURCE that is a folder stands for its .cpp files; --system names
    # the system texts the page must list (default: SYSTEM_ERRORS).
    args, excluded, system_errors = sys.argv[2:], set(), SYSTEM_ERRORS
    page, sources = sys.argv[1], []
    while args:
        arg = args.pop(0)
        if arg == "--exclude":
            excluded.add(args.pop(0))
        elif arg == "--system":
            system_errors = [getattr(errno, n) for n in args.pop(0).split(",")]
        elif os.path.isdir(arg):
            sources += sorted(os.path.join(arg, f) for f in os.listdir(arg) if f.endswith(".cpp"))
        else:
            sources.append(arg)
    sources = [f for f in sources if os.path.basename(f) not in excluded]
    srcdir = " ".join(sources)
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
    styled, _ = render(page, ["-rHY=0", "-rLL=1000n"])
    lines = plain(styled).splitlines()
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
    listed = tags(diag)
    if not listed:
        failures.append("no tagged entry found in DIAGNOSTICS: the extraction is broken")

    fixed, named, prefixes, problems = messages(sources)
    failures += problems
    if not (fixed or prefixes):
        failures.append(f"no err() or no errwith() message found in {srcdir}: the extraction is broken")

    # Every message the program prints is listed: each fixed text, the
    # system texts met in practice, and each errwith() text followed by a
    # placeholder for the system's reason.
    wanted = sorted(fixed) + [os.strerror(e) for e in system_errors] + \
        [os.strerror(getattr(errno, n)) for n in sorted(named)] + \
        [p + ": " + ITALIC for p in sorted(prefixes)]
    for msg in wanted:
        if msg not in listed:
            failures.append(f"DIAGNOSTICS does not list the message: {msg.replace(ITALIC, '<reason>')!r}")

    # Every message listed is one the program prints: one of those, the text
    # of some error number (err() is given strerror(errno)), or a tag that
    # is a placeholder as a whole, such as "other system messages".
    system = {os.strerror(e) for e in errno.errorcode}
    for tag in listed:
        if tag not in wanted and tag not in system and tag != ITALIC:
            failures.append(f"DIAGNOSTICS lists a message the program does not print: {tag.replace(ITALIC, '<reason>')!r}")

    for f in failures:
        print("FAIL:", f)
    print(f"{len(fixed)} fixed texts, {len(prefixes)} texts before a system reason and "
          f"{len(wanted) - len(fixed) - len(prefixes)} system texts looked for; {len(listed)} entries listed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
