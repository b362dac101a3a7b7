"""The agent's test link shaper (HALVERN_TEST_LINK_SHAPER): its control
socket, one profile a line."""

import json
import os
import time

from . import local_socket


class ShaperControl:
    """The agent's shaper socket: one profile a line, one answer a line."""

    def __init__(self, path, timeout=10.0):
        deadline = time.monotonic() + timeout
        while not os.path.exists(path):
            if time.monotonic() > deadline:
                raise RuntimeError(f"no shaper socket at {path}")
            time.sleep(0.05)
        self.sock = local_socket.connected(path)
        self.reader = self.sock.makefile("r")

    def set(self, **profile):
        self.sock.sendall((json.dumps(profile) + "\n").encode())
        answer = json.loads(self.reader.readline())
        if not answer.get("ok"):
            raise RuntimeError(f"profile {profile} refused: {answer}")
        return answer["generation"]

    def close(self):
        self.reader.close()
        self.sock.close()
