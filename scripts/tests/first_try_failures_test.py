"""The first-try summary on what a real CTest writes: a small project run
with the test preset's `--repeat until-pass:2`, two tests at a time, where
one test fails once and then passes, one fails every try and ten pass;
and records that are not a whole run's, which say nothing of first tries."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
SCRIPT = os.path.join(ROOT, "scripts", "first-try-failures.py")

PROJECT = """cmake_minimum_required(VERSION 3.25)
project(first_tries NONE)
enable_testing()
# Fails while its mark is missing (its first try, once per run), then passes.
add_test(NAME once COMMAND sh -c "echo a line before; if [ -e once.mark ]; then echo the second try; else \\
  echo the first try broke here; touch once.mark; exit 1; fi")
# Fails every try unless its mark is there.
add_test(NAME always COMMAND sh -c "[ -e mended.mark ] || { echo broken for good; exit 3; }")
# Enough that CTest pads the counts and numbers it prints, as in a suite
# of hundreds.
foreach(k RANGE 1 10)
  add_test(NAME steady_${k} COMMAND sh -c "echo fine")
endforeach()
"""


def run_suite(build, flaky=True, broken=True):
    """One run of the little suite, as the test preset runs it; the path of
    the record CTest wrote of it."""
    for name, keep in (("once.mark", not flaky), ("mended.mark", not broken)):
        mark = os.path.join(build, name)
        if keep:
            open(mark, "w").close()
        elif os.path.exists(mark):
            os.remove(mark)
    fd, record = tempfile.mkstemp(prefix="run-", suffix=".log", dir=build)
    os.close(fd)
    subprocess.run(["ctest", "--repeat", "until-pass:2", "-j2", "--output-on-failure", "--output-log", record],
                   cwd=build, capture_output=True)
    return record


def summary(*logs, lines=2):
    r = subprocess.run([sys.executable, SCRIPT, "--lines", str(lines), *logs], capture_output=True, text=True)
    return r.returncode, r.stdout


class FirstTryFailures(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory(prefix="halvern-first-tries-")
        source, cls.build = os.path.join(cls.dir.name, "src"), os.path.join(cls.dir.name, "build")
        os.makedirs(source)
        with open(os.path.join(source, "CMakeLists.txt"), "w") as f:
            f.write(PROJECT)
        subprocess.run(["cmake", "-S", source, "-B", cls.build], check=True, capture_output=True)

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    def test_one_run(self):
        code, out = summary(run_suite(self.build))
        self.assertEqual(code, 3, out)
        self.assertIn("first tries: 2 test(s) failed at their first try\n", out)
        once = out[out.index("- once: passed only at a later try"):]
        # The first try's own last lines, not the passing one's.
        self.assertIn("| the first try broke here", once)
        self.assertIn("| a line before", once)
        self.assertNotIn("the second try", once)
        self.assertIn("- always: failed at every try (2)", out)
        self.assertIn("| broken for good", out)
        self.assertIn("last tries: 1 test(s) failed at their last try, so the run failed: always\n", out)
        self.assertNotIn("steady", out)

    def test_a_race_alone_leaves_the_run_green(self):
        code, out = summary(run_suite(self.build, broken=False))
        self.assertEqual(code, 1, out)
        self.assertNotIn("last tries", out)

    def test_several_runs_are_summed_per_test(self):
        first = run_suite(self.build)
        clean = run_suite(self.build, flaky=False)
        code, out = summary(first, clean)
        self.assertEqual(code, 3, out)
        self.assertIn("- once: failed at its first try in run(s) 1 of 2; passed at a later try in 1 of them", out)
        self.assertIn("- always: failed at its first try in run(s) 1, 2 of 2; passed at a later try in 0 of them",
                      out)
        self.assertIn("the first try of run 2 failed", out)

    def test_every_first_try_passed(self):
        log = run_suite(self.build, flaky=False, broken=False)
        self.assertEqual(summary(log), (0, "first tries: every test passed at its first try\n"))

    def test_an_unreadable_log_is_an_error(self):
        code, _ = summary(os.path.join(self.build, "no-such.log"))
        self.assertEqual(code, 2)

    def test_a_record_that_is_not_a_whole_runs_fails_and_says_why(self):
        with open(run_suite(self.build, flaky=False, broken=False)) as f:
            whole = f.read()
        listed = subprocess.run(["ctest", "-N"], cwd=self.build, capture_output=True, text=True, check=True).stdout
        # The record with a test's lines taken out: its start, its try and
        # its output.
        steady = re.compile(r"^.*(#|Start +)3:.*\n", re.M)
        for case, record, why in [
            ("an empty file", "", "it holds no try of any test"),
            ("what `ctest -N` prints", listed, "it holds no try of any test"),
            ("a run cut short before its tally", whole[:whole.index("% tests passed")],
             "it ends before CTest's tally of the run, after 12 tries of 12 tests: the run was cut short"),
            ("a record without one test's try", steady.sub("", whole), "it holds tries of 11 of the 12 tests the run had"),
        ]:
            with self.subTest(case):
                path = os.path.join(self.build, "record.log")
                with open(path, "w") as f:
                    f.write(record)
                r = subprocess.run([sys.executable, SCRIPT, path], capture_output=True, text=True)
                self.assertEqual((r.returncode, r.stdout), (2, ""), r.stderr)
                self.assertEqual(r.stderr, f"first tries: {path} is not the record of a whole run: {why}\n")
        self.assertEqual(summary(os.path.join(self.build, "record.log"), os.path.join(self.build, "no-such.log"))[0], 2)

    def test_ci_fails_on_a_record_of_a_failed_run_whatever_make_said(self):
        # .ci/run itself, in a scratch tree whose package and layering steps
        # pass, with a make that writes a record of this suite's and exits
        # with the status given: the record's last tries decide as much as
        # make does.
        records = {"a test failed at both tries": run_suite(self.build),
                   "a test failed once, then passed": run_suite(self.build, broken=False),
                   "every test passed": run_suite(self.build, flaky=False, broken=False)}
        for case, record, make_says, ci_exits in [
            ("make says 0 over a test that failed at both tries", "a test failed at both tries", 0, 3),
            ("make says 2 over a test that failed at both tries", "a test failed at both tries", 2, 2),
            ("make says 0 over a race that passed at its second try", "a test failed once, then passed", 0, 0),
            ("make says 0 over a clean run", "every test passed", 0, 0),
            ("make says 2 over a clean run", "every test passed", 2, 2),
        ]:
            with self.subTest(case), tempfile.TemporaryDirectory(prefix="halvern-ci-run-") as tree:
                os.makedirs(os.path.join(tree, ".ci"))
                os.makedirs(os.path.join(tree, "scripts"))
                bin_dir = os.path.join(tree, "bin")
                os.makedirs(bin_dir)
                shutil.copy2(os.path.join(ROOT, ".ci", "run"), os.path.join(tree, ".ci", "run"))
                shutil.copy2(SCRIPT, os.path.join(tree, "scripts", "first-try-failures.py"))
                for name, body in [("scripts/install-deps.sh", "#!/bin/sh\nexit 0\n"),
                                   ("scripts/check-layers.py", "import sys\nsys.exit(0)\n"),
                                   ("bin/make", "#!/bin/sh\nfor a; do case $a in TEST_LOG=*) "
                                                f"cp '{records[record]}' \"${{a#TEST_LOG=}}\";; esac; done\n"
                                                f"exit {make_says}\n")]:
                    path = os.path.join(tree, name)
                    with open(path, "w") as f:
                        f.write(body)
                    os.chmod(path, 0o755)
                r = subprocess.run(["bash", os.path.join(tree, ".ci", "run")], capture_output=True, text=True,
                                   env=dict(os.environ, PATH=bin_dir + os.pathsep + os.environ["PATH"]), timeout=120)
                self.assertEqual(r.returncode, ci_exits, r.stdout + r.stderr)
                self.assertIn("first tries: ", r.stdout)


if __name__ == "__main__":
    unittest.main()
