"""The relaunch hand-over of a real start: `halvern_app --relaunched-from P`
waits up to 30 s for P, and ends it only when it is a stuck older copy of
this very program. A stopped older copy of the program is ended; a stuck
`/bin/sleep` is left running, and the error line says what it runs. In a
network namespace with only lo, on a private X server, with throwaway
folders.

HALVERN_APP names the program (CTest sets it)."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, __file__.rsplit("/", 1)[0])

from harness.netns import run_program_tests  # noqa: E402
from harness.processes import Program  # noqa: E402
from harness.xserver import XServer  # noqa: E402

APP = os.environ.get("HALVERN_APP")


def until_a_tick_after(pid):
    """Creation times count in clock ticks: a process started in the same
    tick as `pid` would not count as younger."""
    hz = os.sysconf("SC_CLK_TCK")
    with open(f"/proc/{pid}/stat") as f:
        started = int(f.read().rsplit(")", 1)[1].split()[19])
    while True:
        with open("/proc/uptime") as f:
            if float(f.read().split()[0]) * hz > started + 1:
                return
        time.sleep(0.005)


class Relaunch(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.x = XServer(size="640x480")

    @classmethod
    def tearDownClass(cls):
        cls.x.close()

    def env(self, home):
        runtime = os.path.join(home, "runtime")
        os.makedirs(runtime, mode=0o700, exist_ok=True)
        return dict(self.x.env, HALVERN_SHELL="headless", APPDATA=os.path.join(home, "appdata"),
                    LOCALAPPDATA=os.path.join(home, "local"), XDG_RUNTIME_DIR=runtime,
                    HALVERN_LOG="debug", NO_COLOR="1")

    def relaunch_over(self, older, want):
        home = tempfile.mkdtemp(prefix="halvern-e2e-relaunch-")
        until_a_tick_after(older.pid)
        app = Program([APP, "--relaunched-from", str(older.pid), "--hidden"], "agent", env=self.env(home))
        try:
            app.wait_line(lambda l: want in l, 60, want)
        finally:
            app.stop()
            shutil.rmtree(home, ignore_errors=True)

    def test_a_stopped_older_copy_is_ended(self):
        home = tempfile.mkdtemp(prefix="halvern-e2e-older-")
        # The older copy is a second instance on its own folders: it stops at
        # once, as one stuck on its way out would. It has a session of its
        # own: a stopped process in a process group that is orphaned is sent
        # SIGHUP by the kernel, and ends by it.
        older = subprocess.Popen([APP, "--hidden"], env=self.env(home), stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL, start_new_session=True)
        # Stopped once it runs the program (not while still the forked test).
        while os.readlink(f"/proc/{older.pid}/exe") != os.path.realpath(APP):
            time.sleep(0.01)
        older.send_signal(signal.SIGSTOP)
        try:
            self.relaunch_over(older, "which was still running 30 s later (stuck on its way out): ended")
            self.assertEqual(older.wait(timeout=10), -signal.SIGKILL)
        finally:
            if older.poll() is None:
                older.kill()
                older.wait()
            shutil.rmtree(home, ignore_errors=True)

    def test_a_stuck_other_program_is_left(self):
        older = subprocess.Popen(["/bin/sleep", "300"])
        try:
            self.relaunch_over(older, "may still be running and was not ended (it runs /usr/bin/sleep, not ")
            self.assertIsNone(older.poll())
        finally:
            older.kill()
            older.wait()


if __name__ == "__main__":
    run_program_tests(HALVERN_APP=APP)
