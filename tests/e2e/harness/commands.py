"""The agent's page commands from outside the process: its test command
socket takes one JSON call a line and answers one line ({"ok": …} or
{"error": …})."""

import json
import time

from . import local_socket


class CommandError(Exception):
    pass


class Commands:
    def __init__(self, path, timeout=10.0):
        deadline = time.monotonic() + timeout
        while True:
            try:
                self._sock = local_socket.connected(path)
                break
            except OSError:
                if time.monotonic() > deadline:
                    raise CommandError(f"the agent's command socket {path} does not answer")
                time.sleep(0.05)
        self._sock.settimeout(timeout)
        self._buf = b""

    def call(self, cmd, window="main", **args):
        """The command's answer ("ok"'s value); CommandError on an error."""
        return self._ask({"cmd": cmd, "args": args, "window": window}, cmd)

    def test_hook(self, name):
        """One of the socket's test hooks ({"test": name}); its answer."""
        return self._ask({"test": name}, f"test hook {name}")

    def evaluate(self, script, window="main"):
        """The script's value as the window's page gives it (as text);
        CommandError when the window or its page does not answer."""
        return self._ask({"eval": script, "window": window}, f"eval in {window}")

    def _ask(self, line, what):
        self._sock.sendall((json.dumps(line) + "\n").encode())
        while b"\n" not in self._buf:
            chunk = self._sock.recv(65536)
            if not chunk:
                raise CommandError(f"{what}: the agent closed its command socket")
            self._buf += chunk
        line, self._buf = self._buf.split(b"\n", 1)
        answer = json.loads(line)
        if "error" in answer:
            raise CommandError(f"{what}: {answer['error']}")
        return answer.get("ok")

    def close(self):
        self._sock.close()
