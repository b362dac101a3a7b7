"""The owner's window on a desktop with no tray host: `halvern_app` with the
GTK shell on a private X server managed by openbox, with a session bus of
its own on which no StatusNotifier watcher runs (and no system tray on the
screen). Closing the main window must not leave it where nothing brings it
back: it is minimized (still the window manager's, in its window list) and
the log says so; a second start of the program hands over to the running
one, which shows the window again, and exits 0.

HALVERN_DEVBACKEND and HALVERN_APP name the programs (CTest sets them)."""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, __file__.rsplit("/", 1)[0])

from harness.agent import Agent  # noqa: E402
from harness.backend import Backend  # noqa: E402
from harness.netns import run_program_tests  # noqa: E402
from harness.processes import Program  # noqa: E402
from harness.waiting import wait  # noqa: E402
from harness.xserver import Openbox, StopsWhenTheXServerDies, XServer, xprop  # noqa: E402

APP = os.environ.get("HALVERN_APP")

class WindowWithoutTray(StopsWhenTheXServerDies, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tree = tempfile.mkdtemp(prefix="halvern-e2e-no-tray-")
        cls.x = XServer(size="1024x768")
        cls.openbox = Openbox(cls.x, cls.tree)
        # A session bus of the test's own: nothing on it hosts a tray.
        cls.bus = Program(["dbus-daemon", "--session", "--nofork", "--print-address",
                           f"--address=unix:path={os.path.join(cls.tree, 'bus')}"], "dbus-daemon")
        address = cls.bus.wait_line(lambda l: l.startswith("unix:") and l, 30, "the bus's address")
        cls.env = dict(cls.x.env, DBUS_SESSION_BUS_ADDRESS=address)
        cls.backend = Backend()
        cls.agent = Agent(APP, cls.backend, cls.env, extra_env={"HALVERN_SHELL": "gtk"})
        cls.agent.start()

    @classmethod
    def tearDownClass(cls):
        for close in (cls.agent.close, cls.backend.stop, cls.bus.stop, cls.openbox.stop, cls.x.close):
            try:
                close()
            except Exception as e:  # noqa: BLE001 - every part gets its end
                print(f"teardown: {e}")
        shutil.rmtree(cls.tree, ignore_errors=True)

    @classmethod
    def xprop(cls, *args):
        return xprop(cls.x, *args)

    def main_window(self):
        """The agent's top-level window that the window manager shows, by its pid."""
        found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(self.agent.program.proc.pid)],
                               env=self.x.env, capture_output=True, text=True, timeout=30).stdout.split()
        return found[0] if len(found) == 1 else None

    def state(self, wid):
        """The window's WM_STATE ("Normal", "Iconic", or "" once withdrawn) and
        whether it is in the window manager's list of clients."""
        words = self.xprop("-id", wid, "WM_STATE").split()
        state = words[words.index("state:") + 1] if "state:" in words else ""
        listed = format(int(wid), "#x") in self.xprop("-root", "_NET_CLIENT_LIST").replace(",", " ").split()
        return state, listed

    def report(self):
        return f"agent:\n{self.agent.tail(60)}"

    def test_a_closed_window_stays_reachable_and_a_second_start_shows_it(self):
        wid = wait(self.main_window, 90, "the main window on the screen")
        wait(lambda: self.state(wid) == ("Normal", True), 30, "the main window managed and shown")

        # Closed as by its frame's close button: the manager asks the window.
        subprocess.run(["wmctrl", "-i", "-c", wid], env=self.x.env, check=True, timeout=30)
        try:
            wait(lambda: self.state(wid) == ("Iconic", True), 30, "the window iconified and still in the list")
            self.agent.wait_line(lambda l: "window closed: minimized, as no tray host shows the tray icon" in l, 30,
                                 "the log's word for the close")
        except Exception:
            print(f"window state: {self.state(wid)}\n{self.report()}")
            raise
        self.assertNotIn("window closed: parked in the tray", "\n".join(self.agent.program.lines))

        # A second start hands over to the running program, which shows its window.
        started = time.monotonic()
        second = subprocess.run([APP], env=self.agent.env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                                timeout=120)
        took = time.monotonic() - started
        self.assertEqual(second.returncode, 0, f"the second start ({took:.1f} s):\n{second.stdout}\n{second.stderr}")
        try:
            wait(lambda: self.state(wid) == ("Normal", True), 30, "the window shown again after the hand-over")
            viewable = subprocess.run(["xwininfo", "-id", wid], env=self.x.env, capture_output=True, text=True,
                                      timeout=30).stdout
            self.assertIn("IsViewable", viewable)
        except Exception:
            print(f"window state: {self.state(wid)}\n{self.report()}")
            raise
        self.assertIsNone(self.agent.program.proc.poll(), "the running program ended")


if __name__ == "__main__":
    run_program_tests(HALVERN_APP=APP)
