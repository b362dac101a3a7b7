#!/usr/bin/env python3
"""The tests that failed at their first try, read from a run's own record
of every try (the file ctest's `--output-log` names, as CTest printed the
run): the test preset runs each test until it passes, twice at most, so a
race that strikes once leaves the run green; this says which tests it
struck, and how their first try ended.

usage: first-try-failures.py [--lines N] RECORD [RECORD ...]

One record is one run of the suite (what `.ci/run` prints); several are
the runs of a soak, summed per test. A record is whole when it ends with
CTest's tally of the run and holds a try of every test the tally counts:
one that does not (a run cut short, a file some other command wrote) says
nothing of the first tries, and is named. Exits 3 when a test failed at its
last try in any run (the run failed, whatever its command said), else 1
when any test failed at its first try in any run, 0 otherwise; 2 when a
record cannot be read or is not whole."""

import argparse
import re
import sys

START = re.compile(r"^ *Start +(\d+): (.+)$")
# A try's result: its number, then the name padded with dots, the verdict
# ("Passed", "***Failed", "***Timeout", ...) and the seconds it took; the
# tries after a test's first have no count before them.
RESULT = re.compile(r"^ *(?:\d+/\d+)? *Test +#(\d+): .*? \.{3,}(.*?) *([0-9.]+) sec$")
TALLY = re.compile(r"^\d+% tests passed, \d+ tests? failed out of (\d+)$")
# The sections of the record CTest marks in the file, at its start and end.
MARK = re.compile(r"^\[[A-Z_]+\] ?$")


class NotWhole(Exception):
    pass


def tries(text):
    """The tries in a record, in the order CTest finished them: (test,
    passed, seconds, output lines: what CTest printed of a failed try) and
    the number of tests the run had, or None where the record has no tally."""
    names, out, tally = {}, [], None
    output = None
    for line in text.splitlines():
        start, result, total = START.match(line), RESULT.match(line), TALLY.match(line)
        if start or result or total or MARK.match(line):
            output = None
        if start:
            names[start[1]] = start[2]
        elif result:
            passed, lines = result[2].strip() == "Passed", []
            out.append((names.get(result[1], f"#{result[1]}"), passed, float(result[3]), lines))
            output = None if passed else lines
        elif total:
            tally = int(total[1])
        elif output is not None:
            output.append(line)
    for *_, lines in out:
        while lines and not lines[-1].strip():
            lines.pop()
    return out, tally


def first_tries(text):
    """Per test, its tries in order: {name: [(passed, seconds, output), ...]};
    NotWhole where the record is not that of a whole run."""
    found, tally = tries(text)
    per_test = {}
    for name, *attempt in found:
        per_test.setdefault(name, []).append(tuple(attempt))
    if not found:
        raise NotWhole("it holds no try of any test")
    if tally is None:
        raise NotWhole(f"it ends before CTest's tally of the run, after {len(found)} tries of "
                       f"{len(per_test)} tests: the run was cut short")
    if len(per_test) < tally:
        raise NotWhole(f"it holds tries of {len(per_test)} of the {tally} tests the run had")
    return per_test


# The exit statuses beside 0: a first try failed (a race, the run green),
# a record that says nothing, and a test that failed at its last try.
STRUCK, NOT_READ, FAILED = 1, 2, 3


def summary(runs, last_lines):
    """The summary's lines for `runs` (one {name: tries} per run) and the
    status they make: 0, STRUCK or FAILED."""
    struck = {}
    for k, per_test in enumerate(runs, 1):
        for name, attempts in per_test.items():
            if not attempts[0][0]:
                struck.setdefault(name, []).append((k, attempts))
    several = len(runs) > 1
    if not struck:
        where = f" in each of {len(runs)} runs" if several else ""
        return [f"first tries: every test passed at its first try{where}"], 0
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
            lines.append(f"  the first try{f' of run {k}' if several else ''} failed after {seconds:.1f} s; "
                         f"its last {min(last_lines, len(output))} of {len(output)} lines:")
            lines += [f"  | {l}" for l in output[-last_lines:]]
    failed = sorted(name for name, hits in struck.items() if any(not attempts[-1][0] for _, attempts in hits))
    if failed:
        lines.append(f"last tries: {len(failed)} test(s) failed at their last try, so the run failed: "
                     + ", ".join(failed))
        return lines, FAILED
    return lines, STRUCK


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--lines", type=int, default=30, help="the first try's last lines shown (30)")
    parser.add_argument("records", nargs="+")
    args = parser.parse_args(argv)
    runs, unread = [], []
    for path in args.records:
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                runs.append(first_tries(f.read()))
        except OSError as e:
            unread.append(f"first tries: {path} cannot be read: {e.strerror}")
        except NotWhole as e:
            unread.append(f"first tries: {path} is not the record of a whole run: {e}")
    if unread:
        print("\n".join(unread), file=sys.stderr)
        return NOT_READ
    lines, status = summary(runs, args.lines)
    print("\n".join(lines))
    return status


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
