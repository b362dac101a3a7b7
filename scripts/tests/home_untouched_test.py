"""The suite's home check (scripts/home-untouched.sh) and the first layer
under it (cmake/test_home.cmake.in), on real processes: a command that
finds the home through the password database fails the run, named, and
the real home is not written, nor where a variable of the environment
names a path of the home; a program beside the run that writes in the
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
    with tempfile.TemporaryDirectory(prefix="halvern-home-probe-") as at:
        return subprocess.run([*ns, "mount", "-t", "tmpfs", "probe", at], capture_output=True).returncode != 0


def checked(command, home, env=None, **kw):
    """The check run over `command` with HOME at `home` (and the variables
    in `env`): its exit status and what it printed."""
    env = dict(os.environ, HOME=home, **(env or {}))
    r = subprocess.run([CHECK, *command], env=env, capture_output=True, text=True, timeout=300, **kw)
    return r.returncode, r.stdout + r.stderr


def listing(folder):
    """Every path below `folder` with what a file holds."""
    found = {}
    for where, _, files in os.walk(folder):
        found[os.path.relpath(where, folder)] = None
        for name in files:
            with open(os.path.join(where, name), "rb") as f:
                found[os.path.relpath(os.path.join(where, name), folder)] = f.read()
    return found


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

    def test_a_write_where_the_environment_names_a_path_of_the_home_fails_the_run_with_its_name(self):
        # What a variable names in the home stays there to be read (its
        # program runs, its file is read); what is written or removed there
        # by its path fails the run all the same, named, and the home keeps
        # what it had. A folder comes back under a layer whose writes the
        # check names (read-only where no overlay can be made); a file comes
        # back read-only, and the write fails where it is made.
        for case, variable, value, read, reads, writes, removes, layered in [
            ("PATH names a folder of HOME", "PATH", "{home}/.local/bin:" + os.environ["PATH"],
             "halvern-probe-tool", "halvern-probe-tool ran", [".local/share/applications/x.desktop"], [], True),
            ("XDG_CACHE_HOME is under HOME", "XDG_CACHE_HOME", "{home}/.cache",
             "cat {home}/.cache/old", "what the cache held", [".cache/lib/x"], [".cache/old"], True),
            ("a variable names a file of HOME", "HALVERN_PROBE_SETTINGS", "{home}/.probe-settings",
             "cat {home}/.probe-settings", "the settings", [".probe-settings"], [], False),
        ]:
            with self.subTest(case), tempfile.TemporaryDirectory(prefix="halvern-home-") as home:
                for path, text in [(".local/bin/halvern-probe-tool", "#!/bin/sh\necho halvern-probe-tool ran\n"),
                                   (".cache/old", "what the cache held"), (".probe-settings", "the settings")]:
                    os.makedirs(os.path.dirname(os.path.join(home, path)), exist_ok=True)
                    with open(os.path.join(home, path), "w") as f:
                        f.write(text)
                os.chmod(os.path.join(home, ".local/bin/halvern-probe-tool"), 0o755)
                before = listing(home)
                writer = textwrap.dedent(f"""
                    import os, subprocess
                    home = {home!r}
                    subprocess.run({read.format(home=home)!r}, shell=True, check=True)
                    for path in {writes!r}:
                        os.makedirs(os.path.dirname(os.path.join(home, path)), exist_ok=True)
                        open(os.path.join(home, path), "a").write("x")
                    for path in {removes!r}:
                        os.remove(os.path.join(home, path))
                """)
                code, out = checked([sys.executable, LAUNCHER, "a_writer", "--", sys.executable, "-c", writer], home,
                                    env={variable: value.format(home=home)})
                self.assertNotEqual(code, 0, out)
                self.assertIn(reads, out)
                if layered and "comes back read-only" not in out:
                    self.assertEqual(code, 1, out)
                    for path in writes:
                        self.assertIn(f"+ {path} (while a_writer ran)", out)
                    for path in removes:
                        self.assertIn(f"- {path} (removed) (while a_writer ran)", out)
                else:
                    self.assertIn(f"Read-only file system: {os.path.join(home, writes[0])!r}", out)
                self.assertEqual(listing(home), before, "the home was written")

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


class AnOrdinaryUser(unittest.TestCase):
    @unittest.skipIf(os.geteuid() != 0, "needs root, to run the check as another user")
    def test_the_check_runs_for_a_user_the_system_lets_make_no_mount(self):
        # Such a user may have a namespace of their own and still no mount
        # in it: the check then compares the home before and after, and a
        # run that leaves it alone passes.
        nobody = pwd.getpwnam("nobody")
        for case, command, code in [("a run that writes nothing", "true", 0),
                                    ("a run that writes in the home", "touch \"$HOME/.written\"", 1)]:
            # That user's home and temporary folder, where the launcher lets
            # another user reach (this test's own TMPDIR is root's alone).
            with self.subTest(case), tempfile.TemporaryDirectory(
                    prefix="halvern-home-", dir=os.environ.get("HALVERN_TEST_OTHERS_DIR")) as folder:
                home, tmp = os.path.join(folder, "home"), os.path.join(folder, "tmp")
                for path in (folder, home, tmp):
                    if path != folder:
                        os.mkdir(path, 0o700)
                    os.chown(path, nobody.pw_uid, nobody.pw_gid)
                r = subprocess.run(["setpriv", f"--reuid={nobody.pw_uid}", f"--regid={nobody.pw_gid}", "--clear-groups",
                                    "env", f"HOME={home}", f"TMPDIR={tmp}", "PATH=/usr/bin:/bin", CHECK, "sh", "-c",
                                    command], capture_output=True, text=True, timeout=300)
                self.assertEqual(r.returncode, code, r.stdout + r.stderr)


if __name__ == "__main__":
    unittest.main(verbosity=2)
