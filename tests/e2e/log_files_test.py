"""The program's log files end to end: in a network namespace with only lo,
a private X server with the test scene, the stand-in backend, `halvern_app`
and headless Chromium on the viewer page. A viewer session leaves its own
file in the logs folder with its first and closing lines, and `system.log`
says when it opened and closed; a session still open when the program is
asked to end (SIGTERM) is closed with why=app_exit.

HALVERN_DEVBACKEND, HALVERN_APP and HALVERN_E2E_SCENE name the programs
(CTest sets them)."""

import json
import os
import re
import shutil
import sys
import tempfile
import time
import unittest

sys.path.insert(0, __file__.rsplit("/", 1)[0])

from harness.agent import Agent  # noqa: E402
from harness.backend import Backend, telegram_args  # noqa: E402
from harness.browser import Browser  # noqa: E402
from harness.pairing import pair_page  # noqa: E402
from harness.netns import LAN_ADDRESS, run_program_tests  # noqa: E402
from harness.turn import Turn  # noqa: E402
from harness.xserver import XServer  # noqa: E402

APP = os.environ.get("HALVERN_APP")
SCENE = os.environ.get("HALVERN_E2E_SCENE")
STAMP = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO halvern_app_lib::log_file: ")


class LogFiles(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.x = XServer(size="1280x720", scene=SCENE)
        cls.folder = tempfile.mkdtemp(prefix="halvern-e2e-logs-")
        cls.turn = Turn(LAN_ADDRESS, cls.folder)
        cls.backend = Backend(extra=telegram_args())
        cls.browser = Browser()
        cls.page = cls.browser.open(cls.backend.viewer_url)
        cls.page.evaluate("viewer.ready")
        cls.agent = Agent(APP, cls.backend, cls.x.env, extra_env=cls.backend.telegram_env)
        cls.agent.start()
        cls.backend.wait_line(lambda l: "agent authenticated" in l, 30, "the agent's link")

    @classmethod
    def tearDownClass(cls):
        for close in (cls.browser.close, cls.agent.close, cls.backend.stop, cls.turn.stop, cls.x.close):
            try:
                close()
            except Exception as e:  # noqa: BLE001 - every part gets its end
                print(f"teardown: {e}")
        shutil.rmtree(cls.folder, ignore_errors=True)

    def logs(self, name):
        return self.agent.data_file(os.path.join("logs", name))

    def read(self, path):
        with open(path, encoding="utf-8") as f:
            return f.read()

    def session_file(self, sid, until, what, timeout=60):
        """The session's file once `until` holds for its text."""
        deadline = time.monotonic() + timeout
        folder = self.logs("sessions")
        while time.monotonic() < deadline:
            for name in os.listdir(folder) if os.path.isdir(folder) else []:
                text = self.read(os.path.join(folder, name))
                if f"session log opened session={sid} " in text.split("\n", 1)[0] and until(text):
                    return name, text
            time.sleep(0.2)
        self.fail(f"no session file with {what} for {sid}; agent:\n{self.agent.tail(60)}")

    def watch(self):
        sid = self.page.evaluate("viewer.connect(%s)" % json.dumps(
            {"gum": True, "iceServers": [self.turn.ice_server()], "relayOnly": True}))
        self.page.wait_for("viewer.inbound().then(s => s && s.framesDecoded > 0)", timeout=15)
        return sid

    def test_a_sessions_file_opens_and_closes_and_the_exit_closes_an_open_one(self):
        pair_page(self.agent, self.backend, self.page)

        sid = self.watch()
        self.page.evaluate("viewer.end()")
        name, text = self.session_file(sid, lambda t: "session log closed session=" in t, "its closing line")
        lines = text.rstrip("\n").split("\n")
        self.assertRegex(lines[0], STAMP)
        self.assertIn(f"session log opened session={sid} ", lines[0])
        self.assertIn(f"file={name} ", lines[0])
        self.assertIn(f"session log closed session={sid} why=", lines[-1])
        self.assertTrue(any(f"session={sid}" in l for l in lines[1:-1]), "the session's own lines are in its file")
        system = self.read(self.logs("system.log"))
        self.assertIn(f"session log opened: sessions\\{name} ", system)
        self.assertIn(f"session log closed: sessions\\{name} session={sid} ", system)
        self.assertIn(" (out of the retention sweeps for 300 s: a report may read it)", system)

        # A second session, still open when the program is asked to end.
        second = self.watch()
        self.session_file(second, lambda t: True, "its first line")
        self.assertEqual(self.agent.program.stop(), 0)
        _, text = self.session_file(second, lambda t: True, "anything", timeout=1)
        closing = text.rstrip("\n").rsplit("\n", 1)[-1]
        self.assertIn(f"session log closed session={second} why=app_exit ", closing)
        self.assertIn(f"session={second} why=app_exit ", self.read(self.logs("system.log")))


if __name__ == "__main__":
    run_program_tests(HALVERN_APP=APP, HALVERN_E2E_SCENE=SCENE)
