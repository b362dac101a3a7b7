"""`make run` started again and again in one data folder, each start ended
once it has printed its addresses (as a user who starts it, sees it come
up and stops it): every start prints the addresses of its own stand-in
backend, read from what that backend wrote, never from the lines an
earlier start left in the same console file.

The run's own namespace lives inside the test's, which has only lo; the
test's X server stands in for the user's display, and the agent runs its
headless shell, so that a start costs what the run itself costs.

BUILD_DIR names the build folder with halvern_app, halvern-devbackend and
the test scene (CTest sets it)."""

import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness.make_run import MakeRun  # noqa: E402
from harness.netns import ensure_loopback_namespace  # noqa: E402
from harness.xserver import XServer  # noqa: E402

BUILD_DIR = os.environ.get("BUILD_DIR")
STARTS = 50


class RunStarts(unittest.TestCase):
    def test_every_start_in_a_row_prints_its_own_backends_addresses(self):
        data = tempfile.mkdtemp(prefix="halvern-e2e-run-starts-")
        self.addCleanup(shutil.rmtree, data, True)
        home = tempfile.mkdtemp(prefix="halvern-e2e-run-starts-home-")
        self.addCleanup(shutil.rmtree, home, True)
        x = XServer(size="320x200")
        self.addCleanup(x.close)
        console = os.path.join(data, "devbackend.log")
        for start in range(STARTS):
            with self.subTest(start=start):
                run = MakeRun(BUILD_DIR, data, home, headless=True, display=x.display)
                try:
                    agent_link = run.wait(r"^run: backend (wss://127\.0\.0\.1:\d+/ws/agent)$", 90)[1]
                    viewer = run.wait(r"^run: open the viewer at (http://127\.0\.0\.1:\d+/); Ctrl-C ends both$", 30)[1]
                finally:
                    code = run.interrupt()
                self.assertEqual(code, 0, run.text())
                self.assertNotIn("did not start", run.text())
                with open(console, errors="replace") as f:
                    lines = f.read().splitlines()
                # The backend listens on a new port at every start: the
                # address printed is the one this start's backend wrote.
                self.assertIn(f"listening {agent_link}", "\n".join(lines))
                self.assertTrue(any(l.startswith(f"viewer {viewer}") for l in lines), lines[:5])
        self.assertEqual(os.listdir(home), [], "the runs wrote into the home folder")


if __name__ == "__main__":
    ensure_loopback_namespace()
    if not BUILD_DIR:
        raise SystemExit("BUILD_DIR names the build folder")
    unittest.main(verbosity=2)
