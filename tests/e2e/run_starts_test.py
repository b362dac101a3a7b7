"""`make run` started again and again in one data folder, each start ended
once it has printed its addresses (as a user who starts it, sees it come
up and stops it): every start prints the addresses of its own stand-in
backend, read from what that backend wrote, never from the lines an
earlier start left in the same console file.

The run's own namespace lives inside the test's, which has only lo; the
test's X server stands in for the user's display, and the agent runs its
headless shell, so that a start costs what the run itself costs.

Every way a run is ended ends all it started: Ctrl-C with its output kept
through tee (which the same Ctrl-C ends), SIGTERM, a closed terminal, a
Ctrl-C sent to the run's shell alone while it asks for the first code, and
the whole run killed; each leaves no process of the run and its ports free.
These runs start their own X server, scene and bus, as a run without a
display does.

BUILD_DIR names the build folder with halvern_app, halvern-devbackend and
the test scene (CTest sets it)."""

import os
import shutil
import signal
import socket
import sys
import tempfile
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness.make_run import MakeRun  # noqa: E402
from harness.netns import ensure_loopback_namespace  # noqa: E402
from harness.processes import command_line, processes_with_env  # noqa: E402
from harness.waiting import wait  # noqa: E402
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

    def test_every_end_of_a_run_ends_all_it_started(self):
        ports = {"VIEWER_PORT": 8780, "TURN_PORT": 8781}
        # (case, the run's output, the signal, sent to the run's whole
        # process group or to its shell alone, whether its clean-up ran)
        cases = [
            ("Ctrl-C, output through tee", "tee", signal.SIGINT, "group", True),
            ("SIGTERM, output through tee", "tee", signal.SIGTERM, "group", True),
            ("the terminal closed", "terminal", signal.SIGHUP, "group", True),
            ("a Ctrl-C to the run's shell alone while it waits for its agent", "pipe", signal.SIGINT, "shell", True),
            ("the whole run killed", "pipe", signal.SIGKILL, "group", False),
        ]
        for case, output, sig, to, cleans_up in cases:
            with self.subTest(case):
                data = tempfile.mkdtemp(prefix="halvern-e2e-run-ends-")
                self.addCleanup(shutil.rmtree, data, True)
                home = tempfile.mkdtemp(prefix="halvern-e2e-run-ends-home-")
                self.addCleanup(shutil.rmtree, home, True)
                mark = uuid.uuid4().hex
                ours = lambda: processes_with_env("HALVERN_E2E_RUN_MARK", mark)  # noqa: E731
                run = MakeRun(BUILD_DIR, data, home, headless=True, output=output,
                              extra_env={"HALVERN_E2E_RUN_MARK": mark, **{k: str(v) for k, v in ports.items()}})
                left = None
                try:
                    run.wait(r"Ctrl-C ends both$", 90)
                    started = ours()
                    if output == "terminal":
                        run.hang_up()
                    if to == "group":
                        os.killpg(run.proc.pid, sig)
                    else:
                        os.kill(run.proc.pid, sig)
                    try:
                        wait(lambda: not ours(), 40, "end of every process the run started")
                    except AssertionError:
                        left = [f"{pid} {command_line(pid)}" for pid in ours()]
                finally:
                    for pid in ours():
                        try:
                            os.kill(pid, signal.SIGKILL)
                        except ProcessLookupError:
                            pass
                    code = run.ended()
                self.assertIsNone(left, f"still running 40 s after the run's end; its output:\n{run.text()}")
                self.assertGreaterEqual(len(started), 8, f"the run was not up: {run.text()}")
                for name, port in ports.items():
                    with socket.socket() as s:
                        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                        try:
                            s.bind(("127.0.0.1", port))
                            s.listen()
                        except OSError as e:
                            self.fail(f"{name} {port} is not free after the run's end: {e}")
                if cleans_up:
                    # The clean-up's last step, which it reaches with its
                    # output gone: the agent's runtime folder emptied.
                    self.assertEqual(os.listdir(os.path.join(data, "runtime")), [], run.text())
                if output == "pipe" and cleans_up:
                    self.assertEqual(code, 0, run.text())
                    self.assertIn("run: stopping", run.text())
                    self.assertIn(f"run: data and logs in {data}", run.text())


if __name__ == "__main__":
    ensure_loopback_namespace()
    if not BUILD_DIR:
        raise SystemExit("BUILD_DIR names the build folder")
    unittest.main(verbosity=2)
