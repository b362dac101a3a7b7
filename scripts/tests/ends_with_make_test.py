"""The make recipes' launcher (scripts/ends-with-make.py) hands make the
status of the command it runs: a recipe whose command fails or is killed
fails make, as the same recipe without the launcher would. A launcher that
said 0 for every command would make `make test` pass a failing suite."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LAUNCHER = os.path.join(ROOT, "scripts", "ends-with-make.py")


def wait_for(what, deadline_s=60):
    """Waits for an event, with a deadline long enough for a loaded machine."""
    end = time.monotonic() + deadline_s
    while not what():
        if time.monotonic() > end:
            raise AssertionError(f"not seen in {deadline_s} s: {what.__doc__}")
        time.sleep(0.02)


def ended(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X")
    except FileNotFoundError:
        return True


def make_status(recipe):
    """make's exit status and output for one recipe, run with the tree's
    own launcher as the Makefile's recipes run theirs."""
    with tempfile.TemporaryDirectory(prefix="halvern-ends-with-make-") as scratch:
        makefile = os.path.join(scratch, "case.mk")
        with open(makefile, "w") as f:
            f.write(f"include {os.path.join(ROOT, 'Makefile')}\ncase:\n\t{recipe}\n")
        env = {k: v for k, v in os.environ.items() if k not in ("MAKEFLAGS", "MAKELEVEL", "MFLAGS")}
        r = subprocess.run(["make", "--no-print-directory", "-C", ROOT, "-f", makefile, "case"], env=env,
                           capture_output=True, text=True, timeout=120)
        return r.returncode, r.stdout + r.stderr


class EndsWithMake(unittest.TestCase):
    def test_make_sees_the_commands_status(self):
        for case, command, make_exits, said in [
            ("a command that passes passes the recipe", "exit 0", 0, None),
            ("a command that exits 3 fails the recipe with its status", "exit 3", 2, "Error 3"),
            ("a command that exits 1 fails the recipe with its status", "exit 1", 2, "Error 1"),
            ("a command killed by SIGTERM fails the recipe, killed", "kill -TERM $$", 2, "Terminated"),
            ("a command killed by SIGKILL fails the recipe, killed", "kill -KILL $$", 2, "Killed"),
        ]:
            with self.subTest(case):
                for with_launcher in (False, True):
                    recipe = f"{'$(ends_with_make) ' if with_launcher else ''}sh -c '{command.replace('$', '$$')}'"
                    code, out = make_status(recipe)
                    self.assertEqual(code, make_exits, f"{recipe}: {out}")
                    if said:
                        self.assertIn(said, out, recipe)

    def test_a_command_whose_launcher_dies_before_it_asks_to_be_told_never_runs(self):
        # A stand-in setpriv holds the command's start back until the
        # launcher has been killed, so the moment is always the one between
        # the fork and the kernel's request; the command would then run on
        # under another parent, which no end of make would reach.
        with tempfile.TemporaryDirectory(prefix="halvern-ends-with-make-") as scratch:
            held, ran = os.path.join(scratch, "held"), os.path.join(scratch, "ran")
            shim = os.path.join(scratch, "setpriv")
            with open(shim, "w") as f:
                f.write(f"""#!/bin/bash
echo $$ >{held}.part && mv {held}.part {held}
while [ "$(cut -d' ' -f4 /proc/$$/stat)" = "$PPID" ]; do sleep 0.02; done
exec {shutil.which("setpriv")} "$@"
""")
            os.chmod(shim, 0o700)
            env = dict(os.environ, PATH=f"{scratch}:{os.environ['PATH']}")
            launcher = subprocess.Popen([sys.executable, "-B", LAUNCHER, "sh", "-c", f": >{ran}"], env=env)
            try:
                wait_for(lambda: os.path.exists(held))
                with open(held) as f:
                    command = int(f.read())
                launcher.kill()
            finally:
                launcher.wait()
            wait_for(lambda: ended(command))
            self.assertFalse(os.path.exists(ran), "the command ran after its launcher had died")

    def test_a_command_that_cannot_be_run_fails_the_recipe(self):
        code, out = make_status("$(ends_with_make) ./no-such-command-here")
        self.assertEqual(code, 2, out)


if __name__ == "__main__":
    if signal.getsignal(signal.SIGTERM) is signal.SIG_IGN:
        sys.exit("SIGTERM is ignored here: a command killed by it would not be")
    unittest.main()
