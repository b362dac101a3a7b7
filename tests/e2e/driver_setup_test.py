"""The input driver's set-up end to end: `halvern_app` in a namespace with
only lo, headless, over a simulated Windows Installer (a folder standing for
the system directory with the stand-in msiexec and products.json). The
status starts not_installed; an install with the owner's consent answers
done with its three steps done, leaves the Windows Installer log in the
logs folder and queues `driver_install_finished`; the status is then
installed. A reinstall whose removal hangs is ended by killing the stand-in
by its process id: the maintenance mark is free again, and a removal
answers done and the status not_installed.

HALVERN_DEVBACKEND, HALVERN_APP and HALVERN_SIM_MSIEXEC name the programs
(CTest sets them)."""

import json
import os
import re
import shutil
import signal
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, __file__.rsplit("/", 1)[0])

from harness.agent import Agent  # noqa: E402
from harness.backend import Backend  # noqa: E402
from harness.commands import CommandError, Commands  # noqa: E402
from harness.netns import run_program_tests  # noqa: E402
from harness.processes import runs_command_with, signal_process  # noqa: E402
from harness.xserver import XServer  # noqa: E402

APP = os.environ.get("HALVERN_APP")
MSIEXEC = os.environ.get("HALVERN_SIM_MSIEXEC")


class DriverSetup(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.x = XServer(size="640x480")
        cls.backend = Backend()
        cls.system = tempfile.mkdtemp(prefix="halvern-e2e-msi-")
        os.symlink(MSIEXEC, os.path.join(cls.system, "msiexec.exe"))
        with open(os.path.join(cls.system, "script.json"), "w") as f:
            json.dump([{"exit": 0, "device_after_probes": 2}, {"hang": True}, {"exit": 0}], f)
        cls.agent = Agent(APP, cls.backend, cls.x.env, extra_env={"HALVERN_SIM_WINDOWS_INSTALLER": cls.system})
        cls.agent.start()

    @classmethod
    def tearDownClass(cls):
        for close in (cls.agent.close, cls.backend.stop, cls.x.close):
            try:
                close()
            except Exception as e:  # noqa: BLE001 - every part gets its end
                print(f"teardown: {e}")
        shutil.rmtree(cls.system, ignore_errors=True)

    def system_log(self):
        path = self.agent.data_file(os.path.join("logs", "system.log"))
        if not os.path.exists(path):
            return ""
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def script_turns(self):
        """How many runs of the stand-in msiexec have taken their turn of
        its script."""
        try:
            with open(os.path.join(self.system, "script.turn")) as f:
                return int(f.read().strip() or 0)
        except (OSError, ValueError):
            return 0

    def wait(self, pred, timeout, what):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got = pred()
            if got:
                return got
            time.sleep(0.1)
        self.fail(f"no {what} within {timeout} s; agent:\n{self.agent.tail(60)}")

    def test_install_reinstall_killed_and_removal(self):
        status = self.agent.call("get_fakerinput_status", recheck=False)
        self.assertEqual(status["state"], "not_installed")
        self.assertIs(status["install_supported"], True)

        with self.assertRaises(CommandError) as refused:
            self.agent.call("install_fakerinput", consent=False)
        self.assertIn("Separate owner consent is required for driver maintenance", str(refused.exception))
        with self.assertRaises(CommandError) as other_window:
            self.agent.call("install_fakerinput", window="pair-request", consent=True)
        self.assertIn("Driver maintenance is only available in the owner's main window", str(other_window.exception))

        try:
            done = self.agent.call("install_fakerinput", consent=True)
        except CommandError:
            self.fail(f"install: the agent did not answer; agent:\n{self.agent.tail(60)}")
        self.assertEqual(done, {"outcome": "done", "steps": ["done", "done", "done"]})
        logs = os.listdir(self.agent.data_file("logs"))
        self.assertTrue(any(re.fullmatch(r"msiexec-fakerinput-install-\d{8}-\d{6}Z\.log", n) for n in logs), logs)
        with open(self.agent.data_file("agent_events.json")) as f:
            self.assertIn('"kind":"driver_install_finished","outcome":"ok","step":"done"', f.read())
        self.assertEqual(self.agent.call("get_fakerinput_status", recheck=True)["state"], "installed")

        # The reinstall's removal hangs until the stand-in is killed.
        mark = len(self.system_log())
        answer = {}

        def reinstall():
            calls = Commands(self.agent.command_socket, timeout=120)
            try:
                answer["value"] = calls.call("reinstall_fakerinput", consent=True)
            except CommandError as e:
                answer["error"] = str(e)
            finally:
                calls.close()

        worker = threading.Thread(target=reinstall)
        worker.start()
        started = self.wait(lambda: re.search(r"FakerInput: msiexec started.* pid=(\d+)", self.system_log()[mark:]),
                            30, "msiexec started")
        # Killed only once it has taken its turn of the script (its second
        # run, the hang): killed before, on a loaded machine, it left that
        # turn to the removal after it, which then hung for good.
        self.wait(lambda: self.script_turns() >= 2, 30, "the hanging run's turn taken")
        with self.assertRaises(CommandError) as busy:
            self.agent.call("uninstall_fakerinput", consent=True)
        self.assertIn("FakerInput maintenance is already running", str(busy.exception))
        self.assertTrue(signal_process(int(started.group(1)), signal.SIGKILL, runs_command_with("msiexec")),
                        "the stand-in msiexec ended before it was killed")
        worker.join(60)
        self.assertEqual(answer.get("value", {}).get("outcome"), "failed", answer)

        removed = self.agent.call("uninstall_fakerinput", consent=True)
        self.assertEqual(removed["outcome"], "done", removed)
        self.assertEqual(self.agent.call("get_fakerinput_status", recheck=False)["state"], "not_installed")


if __name__ == "__main__":
    run_program_tests(HALVERN_APP=APP, HALVERN_SIM_MSIEXEC=MSIEXEC)
