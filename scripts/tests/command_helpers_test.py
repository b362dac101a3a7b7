"""The two documented ways to send the agent a command, against agents that
go away: docs/running.md's `cmd` (taken from the page as written) and
`scripts/run.sh command` (the run's helper, with the run's data folder).
Each stands against a command socket played here: one that answers, one
that closes mid-answer, one that resets mid-answer (it closes with the
call unread, as an agent handing over for an update does), one that closes
or resets without answering, and none at all. An answer is printed and
exits 0; every other case is one line on the error output that says what
happened, and a non-zero exit, never a traceback."""

import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.normpath(os.path.join(HERE, "..", ".."))
PAGE = os.path.join(ROOT, "docs", "running.md")
CMD_BLOCK = re.compile(r"^(cmd\(\) \{.*?; \})$", re.S | re.M)
ANSWER = b'{"ok":{"state":"idle","percent":null}}'


def documented_cmd():
    with open(PAGE) as f:
        found = CMD_BLOCK.findall(f.read())
    if len(found) != 1:
        raise AssertionError(f"docs/running.md defines `cmd` {len(found)} times")
    return found[0]


class Agent:
    """A command socket at `path` that treats one call as `how` says."""

    def __init__(self, path, how):
        self.how = how
        self.path = path
        self.server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.server.bind(path)
        self.server.listen(1)
        self.server.settimeout(120)
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        try:
            conn, _ = self.server.accept()
        except OSError:
            return
        with conn:
            conn.settimeout(120)
            if self.how.startswith("reset"):
                # A byte of the call read, the rest left unread: the close
                # then resets the link on the caller's side.
                conn.recv(1)
            else:
                call = b""
                while not call.endswith(b"\n"):
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    call += chunk
            if self.how == "answer":
                conn.sendall(ANSWER + b"\n")
            elif self.how.endswith("mid-answer"):
                conn.sendall(ANSWER[:13])

    def close(self):
        if self.thread.is_alive():
            # A helper that never called leaves the thread in accept: a
            # call of our own ends it.
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as wake:
                try:
                    wake.connect(self.path)
                except OSError:
                    pass
        self.thread.join(120)
        self.server.close()


class CommandHelpers(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="halvern-cmd-")
        self.addCleanup(shutil.rmtree, self.folder, True)

    def run_helper(self, helper, socket_path):
        if helper == "docs":
            script = f'd={self.folder}\n{documented_cmd()}\ncmd \'{{"cmd":"get_update_status"}}\'\n'
            argv = ["bash", "-c", script]
        else:
            argv = ["bash", os.path.join(ROOT, "scripts", "run.sh"), "command", "get_update_status"]
        env = dict(os.environ, HALVERN_RUN_DIR=self.folder)
        return subprocess.run(argv, cwd=ROOT, env=env, capture_output=True, text=True, timeout=120,
                              stdin=subprocess.DEVNULL)

    def test_each_helper_prints_an_answer_and_says_in_one_line_why_none_came(self):
        cases = [
            # how the agent treats the call, what the error line must say
            ("answer", None),
            ("close mid-answer", r"closed its command socket mid-answer"),
            ("reset mid-answer", r"(reset|closed) its command socket"),
            ("close without answer", r"closed its command socket without answering"),
            ("reset without answer", r"(reset|closed) its command socket.* without answering"),
            ("no agent", r"command socket .* does not answer"),
        ]
        for helper, where in (("docs", "cmd.sock"), ("run", os.path.join("runtime", "commands.sock"))):
            for how, words in cases:
                with self.subTest(f"{helper}'s helper, against an agent that does: {how}"):
                    path = os.path.join(self.folder, where)
                    os.makedirs(os.path.dirname(path), exist_ok=True)
                    agent = None if how == "no agent" else Agent(path, how)
                    try:
                        done = self.run_helper(helper, path)
                    finally:
                        if agent:
                            agent.close()
                        if os.path.exists(path):
                            os.unlink(path)
                    said = f"exit {done.returncode}\nout: {done.stdout!r}\nerr: {done.stderr!r}"
                    self.assertNotIn("Traceback", done.stderr, said)
                    if words is None:
                        self.assertEqual(done.returncode, 0, said)
                        self.assertIn('"state"', done.stdout, said)
                        self.assertEqual(done.stderr, "", said)
                        continue
                    self.assertNotEqual(done.returncode, 0, said)
                    self.assertEqual(done.stdout, "", said)
                    lines = done.stderr.splitlines()
                    self.assertEqual(len(lines), 1, said)
                    self.assertRegex(lines[0], words, said)


if __name__ == "__main__":
    unittest.main(verbosity=2)
