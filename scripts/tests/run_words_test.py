"""The run's helper and a Ctrl-C: `make run` waits for it in the
foreground, and bash acts on a Ctrl-C that came meanwhile only when the
helper died of it. So the helper leaves SIGINT at its default (no handler
that could turn it into an ordinary exit, as Python's own does when it
comes during the interpreter's shutdown), and one started with SIGINT
ignored, as the run's background watch is, keeps it ignored."""

import os
import signal
import socket
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPT = os.path.join(HERE, "..", "run-words.py")


def signal_mask(pid, field):
    """The signals /proc lists for `pid` under `field` (SigCgt, SigIgn)."""
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                mask = int(line.split()[1], 16)
                return {n for n in range(1, 65) if mask & (1 << (n - 1))}
    raise AssertionError(f"no {field} for {pid}")


class HelperAndCtrlC(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory(prefix="halvern-run-words-")
        self.addCleanup(self.folder.cleanup)
        # A command socket that takes the call and never answers: the
        # helper waits in the middle of its work.
        self.path = os.path.join(self.folder.name, "commands.sock")
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(self.server.close)
        self.server.bind(self.path)
        self.server.listen(4)

    def start_waiting(self, **popen):
        helper = subprocess.Popen([sys.executable, SCRIPT, "command", self.folder.name, self.path, "status"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, **popen)
        self.addCleanup(lambda: (helper.kill(), helper.wait()))
        self.server.settimeout(60)
        conn, _ = self.server.accept()
        self.addCleanup(conn.close)
        conn.settimeout(60)
        self.assertIn(b'"status"', conn.recv(65536))
        return helper

    def test_a_ctrl_c_ends_the_helper_by_the_signal(self):
        helper = self.start_waiting()
        self.assertNotIn(signal.SIGINT, signal_mask(helper.pid, "SigCgt"), "SIGINT has a handler")
        self.assertNotIn(signal.SIGINT, signal_mask(helper.pid, "SigIgn"))
        helper.send_signal(signal.SIGINT)
        self.assertEqual(helper.wait(60), -signal.SIGINT)

    def test_a_helper_started_with_ctrl_c_ignored_keeps_it_ignored(self):
        def ignore_sigint():
            signal.signal(signal.SIGINT, signal.SIG_IGN)

        helper = self.start_waiting(preexec_fn=ignore_sigint)
        self.assertIn(signal.SIGINT, signal_mask(helper.pid, "SigIgn"))


if __name__ == "__main__":
    unittest.main(verbosity=2)
