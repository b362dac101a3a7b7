"""The display the agent shares, killed under a playing session, under each
of the agent's shells: `make run` headless on a display of the user's (the
test's X server stands in for it), and `make run` with the agent's GTK
window on the run's own display (its Xvfb killed). A browser is paired with
the code the run asks for and the request allowed with the one command the
run prints, the picture playing; then the X server killed. The agent says
in one line that it lost the display and ends with status 6, not 0 (a
session bus that ends with the display sends it an ordinary SIGTERM at the
same moment, and the window's toolkit would end it at once with status 1:
neither may make the end look ordinary or take its line), and the run says
the agent did not end normally and exits with the agent's status.

The loss is told as a failure on the PC's side everywhere past the log,
not as a quit: the session ends with "capture_lost" (the page reads "the PC
could not capture its screen any more" and tries again as after such a
failure), the agent says no goodbye that would call its end a quit (it has
no reason for a failure), the automatic reports take the session's end for
a failure on this side, and the connection journal closes the session with
the failure's reason, not "app_closed".

The test's own namespace stands in for the user's machine: only lo and one
LAN interface that leads nowhere, as for the README's quick start.

BUILD_DIR names the build folder (CTest sets it)."""

import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness.browser import Browser  # noqa: E402
from harness.make_run import MakeRun, read_lines  # noqa: E402
from harness.netns import ensure_loopback_namespace  # noqa: E402
from harness.processes import command_line, signal_process  # noqa: E402
from harness.xserver import XServer  # noqa: E402
from quick_start_test import give_namespace_a_lan  # noqa: E402 - the same LAN that leads nowhere

BUILD_DIR = os.environ.get("BUILD_DIR")
DISPLAY_LOST_STATUS = 6
FAILURE_REASON = "capture_lost"
FAILURE_WORDS = "ended: the PC could not capture its screen any more; trying again in "


class DisplayLoss(unittest.TestCase):
    def setUp(self):
        self.home = tempfile.mkdtemp(prefix="halvern-e2e-display-loss-home-")
        self.addCleanup(shutil.rmtree, self.home, True)

    def new_pc_and_browser(self):
        """A data folder of its own for each road (its agent a new PC), and
        a browser of its own that knows no PC yet."""
        self.data = tempfile.mkdtemp(prefix="halvern-e2e-display-loss-")
        self.addCleanup(shutil.rmtree, self.data, True)
        self.browser = Browser(ordinary=True)
        self.addCleanup(self.browser.close)

    def wait_status(self, page, kind, timeout=60):
        return page.wait_for(f"viewer.state.status && viewer.state.status.kind === {kind!r} && "
                             "viewer.state.status.text", timeout=timeout, every=0.2)

    def report(self, run, page=None):
        out = [f"data: {self.data}", "run:", run.text()]
        if page is not None:
            try:
                out += ["page:", *(s["text"] for s in page.evaluate("viewer.state.statuses")[-8:])]
            except Exception as e:  # noqa: BLE001 - a page that cannot say is said so
                out += [f"page: {e}"]
        for name in ("agent.log", "devbackend.log"):
            out += [f"{name}:", *read_lines(os.path.join(self.data, name))[-30:]]
        return "\n".join(out)

    def test_a_display_killed_under_a_session_ends_the_agent_with_its_reason_under_either_shell(self):
        # (shell, how the run is started, how its display is killed)
        roads = [("the headless shell on the user's display", True, "the user's"),
                 ("the GTK window on the run's own display", False, "the run's own")]
        for road, headless, display in roads:
            with self.subTest(road):
                self.new_pc_and_browser()
                x = None
                if display == "the user's":
                    x = XServer(size="1280x720")
                    self.addCleanup(x.close)
                run = MakeRun(BUILD_DIR, self.data, self.home, headless=headless, display=x and x.display)
                self.addCleanup(run.interrupt)
                page = None
                try:
                    page = self.play(run, x)
                    self.kill_the_display(run, x)
                    self.the_loss_is_told_as_a_failure(run, page, x)
                except Exception:
                    print(self.report(run, page), flush=True)
                    raise

    def play(self, run, x):
        url = run.wait(r"run: open the viewer at (http://127\.0\.0\.1:\d+/)", 120)[1]
        if x:
            run.wait(rf"run: sharing the screen of {re.escape(x.display)}$", 10)
        page = self.browser.open(url)
        page.evaluate("viewer.ready")
        code = run.wait(r"run: pairing code (\d{6}) \(enter it in the viewer page\)", 90)[1]
        page.evaluate("document.getElementById('code').focus(), true")
        page.cdp.call("Input.insertText", {"text": code}, session=page.session)
        page.evaluate("document.getElementById('pair').click(), true")
        allow = run.wait(r"run: a pairing request; allow it in the window or with: (.*)$", 60)[1]
        allowed = subprocess.run(["bash", "-c", allow], capture_output=True, text=True, timeout=120)
        self.assertEqual(allowed.returncode, 0, allowed.stdout + allowed.stderr)
        self.wait_status(page, "playing", 120)
        page.wait_for("viewer.inbound().then(s => s && s.framesDecoded > 0)", timeout=60)
        self.sid = page.evaluate("viewer.state.session")
        return page

    def kill_the_display(self, run, x):
        """The X server killed outright: the user's, or the run's own Xvfb."""
        self.killed_at = time.monotonic()
        if x:
            x._closing = True  # its end is this test's doing, not a fault of the server
            os.kill(x._xvfb.pid, signal.SIGKILL)
            return
        number = run.wait(r"^run: Xvfb on :(\d+) with the moving test scene$", 10)[1]
        with open(f"/tmp/.X{number}-lock") as f:
            pid = int(f.read().strip())
        is_xvfb = lambda p: command_line(p).startswith(f"Xvfb :{number} ")  # noqa: E731
        self.assertTrue(signal_process(pid, signal.SIGKILL, is_xvfb), f"no Xvfb :{number} to kill")

    def the_loss_is_told_as_a_failure(self, run, page, x):
        code = run.ended(120)
        took = time.monotonic() - self.killed_at
        agent = read_lines(os.path.join(self.data, "agent.log"))
        lost = [l for l in agent if "display lost: the X server" in l]
        print(f"the run {took:.1f} s after the display was killed: exit {code}\n" +
              "\n".join(run.text().splitlines()[-4:]) + "\n" + "\n".join(lost), flush=True)
        self.assertTrue(lost, "no line of the agent names the lost display")
        if x:
            self.assertIn(x.display, lost[0])
        self.assertIn(f"exit_code={DISPLAY_LOST_STATUS}", lost[0])
        self.assertIn(f"run: the agent ended with exit code {DISPLAY_LOST_STATUS}: it did not end normally",
                      run.text())
        self.assertNotIn("run: the agent ended (exit code 0)", run.text())
        self.assertEqual(code, DISPLAY_LOST_STATUS, run.text())

        # The viewer's side: the PC's failure, told by the backend, in its
        # words, and tried again as after a failure on the PC.
        # (The run has ended its backend too by now: the page's last words
        # are of that link, and its words of the session's end come before.)
        sid = self.sid
        reason = page.wait_for(f"viewer.state.ends[{json.dumps(sid)}] !== undefined && "
                               f"viewer.state.ends[{json.dumps(sid)}]", timeout=60)
        said = [s["text"] for s in page.evaluate("viewer.state.statuses")]
        said = said[max(i for i, t in enumerate(said) if t.startswith("playing")) + 1:]
        print(f"the page: {said}", flush=True)
        self.assertEqual(reason, FAILURE_REASON)
        self.assertTrue(said and said[0].startswith(FAILURE_WORDS), said)
        # No goodbye as for a quit: the backend heard none.
        backend = read_lines(os.path.join(self.data, "devbackend.log"))
        self.assertFalse([l for l in backend if "the agent said goodbye" in l], "\n".join(backend[-20:]))
        # The automatic reports: a failure on this side.
        failed = [l for l in agent if "diagnostics: auto: a session failed" in l and f"session={sid}" in l]
        self.assertTrue(failed, "the automatic reports did not take the end for a failure")
        self.assertFalse([l for l in agent if "not a failure on this side" in l and f"session={sid}" in l])
        # The connection journal: the session closed with the failure's reason.
        with open(os.path.join(self.data, "appdata", "Halvern", "connections.jsonl")) as f:
            entries = [json.loads(l) for l in f if l.strip()]
        ends = [e.get("reason") for e in entries if e.get("id") == sid and e.get("end") is not None]
        self.assertTrue(ends, f"no closed entry of {sid} in the journal: {entries}")
        self.assertEqual(ends[-1], FAILURE_REASON, entries)
        told = ("exit: ending every live session", "no goodbye for the agent's failure", "diagnostics: auto: a session")
        print("\n".join(l for l in agent if any(t in l for t in told)), flush=True)


if __name__ == "__main__":
    ensure_loopback_namespace()
    if not BUILD_DIR:
        raise SystemExit("BUILD_DIR names the build folder")
    give_namespace_a_lan()
    unittest.main(verbosity=2)
