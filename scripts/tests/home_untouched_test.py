"""The suite's home check (scripts/home-untouched.sh) and the first layer
under it (cmake/test_home.cmake.in), on real processes: a command that
finds the home through the password database fails the run, named, and
the real home is not written; a program beside the run that writes in the
home is none of the run's; and a small CTest suite whose test writes in
$HOME passes with the test home's layer and fails with it emptied."""

import os
import pwd
import subprocess
import sys
import tempfile
import textwrap
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
CHECK = os.path.join(ROOT, "scripts", "home-untouched.sh")
LAUNCHER = os.path.join(ROOT, "tests", "run-one-test.py")
TEST_HOME = os.path.join(ROOT, "cmake", "test_home.cmake.in")


def namespace_refused():
    ns = ["unshare", "--mount"] if os.geteuid() == 0 else ["unshare", "--map-current-user", "--mount"]
    return subprocess.run([*ns, "true"], capture_output=True).returncode != 0


def checked(command, home, **kw):
    """The check run over `command` with HOME at `home`: its exit status and
    what it printed."""
    env = dict(os.environ, HOME=home)
    r = subprocess.run([CHECK, *command], env=env, capture_output=True, text=True, timeout=300, **kw)
    return r.returncode, r.stdout + r.stderr


@unittest.skipIf(namespace_refused(), "no mount namespace here: the check compares HOME before and after instead")
class HomeUntouched(unittest.TestCase):
    def test_a_write_through_the_password_database_fails_the_run_with_its_test_named(self):
        real = pwd.getpwuid(os.getuid()).pw_dir
        probe = f".halvern-home-probe-{os.getpid()}"
        writer = (f"import os, pwd; open(os.path.join(pwd.getpwuid(os.getuid()).pw_dir, {probe!r}), 'w').write('x')")
        code, out = checked([sys.executable, LAUNCHER, "a_writer", "--", sys.executable, "-c", writer], real)
        self.assertEqual(code, 1, out)
        self.assertIn(f"+ {probe} (while a_writer ran)", out)
        self.assertFalse(os.path.exists(os.path.join(real, probe)), "the real home was written")

    def test_a_program_beside_the_run_writing_in_the_home_is_none_of_the_runs(self):
        with tempfile.TemporaryDirectory(prefix="halvern-home-") as home, \
                tempfile.TemporaryDirectory(prefix="halvern-home-sync-") as sync:
            # The command waits, where the program beside it can tell, until
            # that program has written in the home; it sees none of it.
            waits = textwrap.dedent(f"""
                import os, time
                open({os.path.join(sync, 'ready')!r}, 'w').close()
                while not os.path.exists({os.path.join(sync, 'written')!r}):
                    time.sleep(0.05)
                assert not os.path.exists({os.path.join(home, '.cache', 'beside')!r}), 'the cover let it through'
            """)
            run = subprocess.Popen([CHECK, sys.executable, "-c", waits], env=dict(os.environ, HOME=home),
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            try:
                deadline = time.monotonic() + 120
                while not os.path.exists(os.path.join(sync, "ready")) and run.poll() is None:
                    self.assertLess(time.monotonic(), deadline, "the command never started")
                    time.sleep(0.05)
                os.makedirs(os.path.join(home, ".cache"))
                with open(os.path.join(home, ".cache", "beside"), "w") as f:
                    f.write("a browser's cache")
                open(os.path.join(sync, "written"), "w").close()
                out, _ = run.communicate(timeout=120)
            finally:
                if run.poll() is None:
                    run.kill()
            self.assertEqual(run.returncode, 0, out)
            self.assertTrue(os.path.exists(os.path.join(home, ".cache", "beside")))

    def test_the_test_homes_layer_keeps_a_tests_writes_out_of_the_home(self):
        with open(TEST_HOME) as f:
            layer = f.read()
        for case, include, fails in [("with the layer", layer, False), ("with the layer emptied", "", True)]:
            with self.subTest(case), tempfile.TemporaryDirectory(prefix="halvern-home-suite-") as build, \
                    tempfile.TemporaryDirectory(prefix="halvern-home-") as home:
                with open(os.path.join(build, "test_home.cmake"), "w") as f:
                    f.write(include.replace("@CMAKE_BINARY_DIR@", build))
                # A library under test keeps its cache in the home it is given.
                writer = "import os; d = os.path.expanduser('~/.cache/lib'); os.makedirs(d); open(d + '/x', 'w').close()"
                with open(os.path.join(build, "CTestTestfile.cmake"), "w") as f:
                    f.write(f'include("{build}/test_home.cmake")\n'
                            f'add_test(a_library "{sys.executable}" "{LAUNCHER}" a_library -- '
                            f'"{sys.executable}" -c "{writer}")\n')
                code, out = checked(["ctest", "--test-dir", build], home)
                if fails:
                    self.assertEqual(code, 1, out)
                    self.assertIn("+ .cache/lib/x (while a_library ran)", out)
                else:
                    self.assertEqual(code, 0, out)
                    self.assertTrue(os.path.exists(os.path.join(build, "Testing", "home", ".cache", "lib", "x")), out)
                self.assertEqual(os.listdir(home), [], "the real home was written")


if __name__ == "__main__":
    unittest.main(verbosity=2)
