#!/usr/bin/env python3
"""The tests that failed at their first try, read from CTest's own record of
every try (Testing/Temporary/LastTest.log): the test preset runs each test
until it passes, twice at most, so a race that strikes once leaves the run
green; this says which tests it struck, and how their first try ended.

usage: first-try-failures.py [--lines N] LASTTEST_LOG [LASTTEST_LOG ...]

One log is one run of the suite (what `.ci/run` prints); several are the
runs of a soak, summed per test. Exits 1 when any test failed at its first
try in any run, 0 otherwise, 2 when a log cannot be read."""

import argparse
import re
import sys

TESTING = re.compile(r"^\d+/\d+ Testing: (.+)$")
TEST_TIME = re.compile(r"^Test time = +([0-9.]+) sec$")
END_OF_OUTPUT = "<end of output>"


def tries(text):
    """The tries in a log, in the order CTest finished them: (test, passed,
    seconds, output lines)."""
    out = []
    name, output, reading, seconds = None, [], False, None
    for line in text.splitlines():
        if reading:
            if line == END_OF_OUTPUT:
                reading = False
            else:
                output.append(line)
            continue
        m = TESTING.match(line)
        if m:
            name, output, seconds = m[1], [], None
        elif name is not None and line == "Output:":
            reading, output = True, []
        elif name is not None and (t := TEST_TIME.match(line)):
            seconds = float(t[1])
        elif name is not None and line.startswith("Test "):
            # The test's verdict: "Test Passed." or a failure of some kind
            # (a failed exit, a timeout, a test that could not run).
            if output and output[0].startswith("-" * 20):
                output = output[1:]
            out.append((name, line.startswith("Test Passed"), seconds, output))
            name = None
    return out


def first_tries(text):
    """Per test, its tries in order: {name: [(passed, seconds, output), ...]}."""
    per_test = {}
    for name, *attempt in tries(text):
        per_test.setdefault(name, []).append(tuple(attempt))
    return per_test


def summary(runs, last_lines):
    """The summary's lines for `runs` (one {name: tries} per run) and
    whether any test failed at its first try."""
    struck = {}
    for k, per_test in enumerate(runs, 1):
        for name, attempts in per_test.items():
            if not attempts[0][0]:
                struck.setdefault(name, []).append((k, attempts))
    several = len(runs) > 1
    if not struck:
        where = f" in each of {len(runs)} runs" if several else ""
        return [f"first tries: every test passed at its first try{where}"], False
    lines = [f"first tries: {len(struck)} test(s) failed at their first try"
             + (f" in {len(runs)} runs" if several else "")]
    for name in sorted(struck):
        hits = struck[name]
        later = sum(any(a[0] for a in attempts[1:]) for _, attempts in hits)
        if several:
            lines.append(f"- {name}: failed at its first try in run(s) {', '.join(str(k) for k, _ in hits)} "
                         f"of {len(runs)}; passed at a later try in {later} of them")
        else:
            verdict = "passed only at a later try" if later else f"failed at every try ({len(hits[0][1])})"
            lines.append(f"- {name}: {verdict}")
        for k, attempts in hits:
            _, seconds, output = attempts[0]
            took = f" after {seconds:.1f} s" if seconds is not None else ""
            lines.append(f"  the first try{f' of run {k}' if several else ''} failed{took}; its last "
                         f"{min(last_lines, len(output))} of {len(output)} lines:")
            lines += [f"  | {l}" for l in output[-last_lines:]]
    return lines, True


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--lines", type=int, default=30, help="the first try's last lines shown (30)")
    parser.add_argument("logs", nargs="+")
    args = parser.parse_args(argv)
    runs = []
    for path in args.logs:
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                runs.append(first_tries(f.read()))
        except OSError as e:
            print(f"first tries: {path} cannot be read: {e.strerror}", file=sys.stderr)
            return 2
    lines, struck = summary(runs, args.lines)
    print("\n".join(lines))
    return 1 if struck else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
