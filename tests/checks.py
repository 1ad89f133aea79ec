"""What the Python suites report through: a failed check is printed and
counted in failures; a part this machine cannot do says why it is skipped."""

failures = []


def check(ok, what):
    if not ok:
        failures.append(what)
        print("FAIL:", what)
    return ok


def skipped(part, reason):
    print(f"skipped: {part}: {reason}")
