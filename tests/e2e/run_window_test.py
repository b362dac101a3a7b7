"""`make run` on a desktop: `scripts/run.sh` as `make run` runs it, with the
test's X server managed by openbox for the user's display and a session bus
of the test's own on which no tray host runs. The owner works the agent's
window from another terminal, as the README says:

- a code asked for with `scripts/run.sh command request_pairing` shows in
  the window's pairing dialog, as one asked for by "Start pairing" does, and
  the dialog's close voids it: a browser that enters it is refused;
- the window closed (minimized, with no tray to park it in), the README's
  second start, `scripts/run.sh app`, brings it back and exits 0, and
  writes nothing into the home folder.

The run's own namespace lives inside the test's, which has only lo.

BUILD_DIR names the build folder with halvern_app, halvern-devbackend and
the test scene (CTest sets it)."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness.browser import Browser  # noqa: E402
from harness.commands import Commands  # noqa: E402
from harness.make_run import ROOT, MakeRun, files_under, read_lines  # noqa: E402
from harness.netns import ensure_loopback_namespace  # noqa: E402
from harness.processes import Program  # noqa: E402
from harness.waiting import wait  # noqa: E402
from harness.xserver import Openbox, StopsWhenTheXServerDies, XServer, xprop  # noqa: E402

BUILD_DIR = os.environ.get("BUILD_DIR")
DIALOG_CODE = ("(() => { const c = document.querySelector('[role=dialog] .pairing-code');"
               " return c ? c.textContent.replace(/\\D/g, '') : ''; })()")


class RunWindow(StopsWhenTheXServerDies, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tree = tempfile.mkdtemp(prefix="halvern-e2e-run-window-")
        cls.data = os.path.join(cls.tree, "run")
        # The user's home, empty: whatever the run or the second start
        # writes outside the run's folder shows up here.
        cls.home = os.path.join(cls.tree, "home")
        os.mkdir(cls.home, 0o700)
        cls.x = XServer(size="1280x800")
        cls.openbox = Openbox(cls.x, cls.tree)
        cls.bus = Program(["dbus-daemon", "--session", "--nofork", "--print-address",
                           f"--address=unix:path={os.path.join(cls.tree, 'bus')}"], "dbus-daemon")
        cls.bus_address = cls.bus.wait_line(lambda l: l.startswith("unix:") and l, 30, "the bus's address")
        cls.make_run = MakeRun(BUILD_DIR, cls.data, cls.home, display=cls.x.display,
                          extra_env={"DBUS_SESSION_BUS_ADDRESS": cls.bus_address})
        cls.url = cls.make_run.wait(r"run: open the viewer at (http://127\.0\.0\.1:\d+/)", 120)[1]
        cls.commands = Commands(os.path.join(cls.data, "runtime", "commands.sock"), timeout=90)

    @classmethod
    def tearDownClass(cls):
        for close in (cls.commands.close, cls.make_run.interrupt, cls.bus.stop, cls.openbox.stop, cls.x.close):
            try:
                close()
            except Exception as e:  # noqa: BLE001 - every part gets its end
                print(f"teardown: {e}")
        shutil.rmtree(cls.tree, ignore_errors=True)

    def terminal(self):
        """What a terminal on the user's desktop passes a command typed there."""
        return {"PATH": os.environ["PATH"], "HOME": self.home, "DISPLAY": self.x.display,
                "DBUS_SESSION_BUS_ADDRESS": self.bus_address, "HALVERN_RUN_DIR": self.data, "BUILD_DIR": BUILD_DIR}

    def typed(self, *words):
        """`scripts/run.sh WORDS…` typed in that terminal."""
        return subprocess.run([os.path.join(ROOT, "scripts", "run.sh"), *words], env=self.terminal(), cwd=ROOT,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=120)

    def report(self):
        return "\n".join([f"run:\n{self.make_run.text()}", "agent.log:",
                          *read_lines(os.path.join(self.data, "agent.log"))[-40:],
                          "devbackend.log:", *read_lines(os.path.join(self.data, "devbackend.log"))[-15:]])

    def main_window(self):
        """The agent's window the window manager holds (the only client on this screen)."""
        words = xprop(self.x, "-root", "_NET_CLIENT_LIST").replace(",", " ").split()
        ids = [w for w in words if w.startswith("0x")]
        return ids[0] if len(ids) == 1 else None

    def state(self, wid):
        """The window's WM_STATE ("Normal", "Iconic", or "" once withdrawn)."""
        words = xprop(self.x, "-id", wid, "WM_STATE").split()
        return words[words.index("state:") + 1] if "state:" in words else ""

    def test_a_code_asked_for_by_the_run_shows_in_the_window_and_its_close_voids_it(self):
        try:
            wid = wait(self.main_window, 90, "the agent's window managed on the screen")
            wait(lambda: self.state(wid) == "Normal", 30, "the agent's window shown")
            # The page has read the status (its main view is drawn from it)
            # before the code is asked for: the panel opens while it runs.
            wait(lambda: self.commands.evaluate("document.querySelector('[data-zone]') !== null") == "true", 60,
                 "the window's page drawn from its first status")
            self.assertEqual(self.commands.evaluate(DIALOG_CODE), "", "a dialog before any code was asked for")

            asked = self.typed("command", "request_pairing")
            self.assertEqual(asked.returncode, 0, asked.stdout + asked.stderr)
            code = re.search(r"run: pairing code (\d{6}) ", asked.stdout)[1]
            # The window shows that code in its pairing dialog, as it shows
            # one asked for by "Start pairing".
            wait(lambda: self.commands.evaluate(DIALOG_CODE) == code, 30, f"the window's dialog showing {code}")

            # The dialog's close, as the owner presses it: the code is void.
            since = len(read_lines(os.path.join(self.data, "devbackend.log")))
            self.commands.evaluate("document.querySelector('[role=dialog] .button-close').click(), true")
            wait(lambda: self.commands.evaluate(DIALOG_CODE) == "", 30, "the dialog closed")
            wait(lambda: self.commands.call("get_status")["pairing_panel"] == "closed", 30, "the pairing panel closed")
            self.assertIsNone(self.commands.call("get_status")["pairing_code"])
            wait(lambda: any("the PC closed its pairing; its code is void" in l
                             for l in read_lines(os.path.join(self.data, "devbackend.log"))[since:]), 30,
                 "the stand-in voiding the code")
        except Exception:
            print(self.report(), flush=True)
            raise

        # A browser that enters it now is refused, and the PC is asked nothing.
        browser = Browser(ordinary=True)
        self.addCleanup(browser.close)
        page = browser.open(self.url)
        page.evaluate("viewer.ready")
        page.evaluate("document.getElementById('code').focus(), true")
        page.cdp.call("Input.insertText", {"text": code}, session=page.session)
        page.evaluate("document.getElementById('pair').click(), true")
        page.wait_for("viewer.state.statuses.some(s => s.text.includes('wrong or expired code'))", timeout=60,
                      every=0.2)
        self.assertFalse(any("a code entered; the PC is asked" in l
                             for l in read_lines(os.path.join(self.data, "devbackend.log"))), self.report())
        self.assertEqual(self.commands.evaluate(DIALOG_CODE), "", "the dialog came back")

    def test_the_readme_second_start_brings_the_closed_window_back_and_leaves_home_alone(self):
        try:
            wid = wait(self.main_window, 90, "the agent's window managed on the screen")
            wait(lambda: self.state(wid) == "Normal", 30, "the agent's window shown")
            # Closed by its frame's close button: with no tray host it is
            # minimized, where the second start must find it.
            subprocess.run(["wmctrl", "-i", "-c", wid], env=self.x.env, check=True, timeout=30)
            wait(lambda: self.state(wid) == "Iconic", 30, "the window closed (minimized)")
        except Exception:
            print(self.report(), flush=True)
            raise

        second = self.typed("app")
        print(f"scripts/run.sh app: exit {second.returncode}\n{second.stdout}{second.stderr}", flush=True)
        self.assertEqual(second.returncode, 0, second.stdout + second.stderr + self.report())
        self.assertIn("run: handed over to the running agent: its window comes back", second.stdout)
        try:
            wait(lambda: self.state(wid) == "Normal", 30, "the window shown again after the hand-over")
            viewable = subprocess.run(["xwininfo", "-id", wid], env=self.x.env, capture_output=True, text=True,
                                      timeout=30).stdout
            self.assertIn("IsViewable", viewable)
        except Exception:
            print(self.report(), flush=True)
            raise
        # One agent, the run's: the second start linked no agent of its own.
        linked = {m[1] for l in read_lines(os.path.join(self.data, "devbackend.log"))
                  if (m := re.search(r"devbackend: agent authenticated.* device_id=(\S+)", l))}
        self.assertEqual(len(linked), 1, self.report())
        self.assertIsNone(self.make_run.proc.poll(), "the run ended")
        self.assertEqual(files_under(self.home), [], "the run or the second start wrote into the home folder")


if __name__ == "__main__":
    ensure_loopback_namespace()
    if not BUILD_DIR:
        raise SystemExit("BUILD_DIR names the build folder")
    unittest.main(verbosity=2)
