"""`halvern_app` as the PC: the headless shell, throwaway data and runtime
folders, the stand-in backend's address and CA, the given X display. The
folders exist before `start`, so a test can lay files there first."""

import os
import shutil
import tempfile
import time

from .commands import CommandError, Commands
from .processes import Program
from .waiting import wait


class Agent:
    def __init__(self, binary, backend, env, extra_env=None):
        self.binary = binary
        self.home = tempfile.mkdtemp(prefix="halvern-e2e-agent-")
        self.appdata = os.path.join(self.home, "appdata")
        runtime = os.path.join(self.home, "runtime")
        os.makedirs(runtime, mode=0o700)
        os.makedirs(self.appdata)
        self.command_socket = os.path.join(runtime, "commands.sock")
        self.env = dict(
            env,
            HALVERN_SHELL="headless",
            APPDATA=self.appdata,
            LOCALAPPDATA=os.path.join(self.home, "local"),
            XDG_RUNTIME_DIR=runtime,
            HALVERN_TEST_BACKEND_URL=backend.agent_url,
            HALVERN_TEST_CA_FILE=backend.ca_file,
            HALVERN_TEST_COMMAND_SOCKET=self.command_socket,
            HALVERN_LOG="debug",
            NO_COLOR="1",
        )
        self.env.update(extra_env or {})
        self.program = None
        self._commands = None

    def start(self):
        self.program = Program([self.binary], "agent", env=self.env)

    def call(self, cmd, **args):
        """One of the page's commands, as the page calls it; its answer."""
        if self._commands is None:
            self._commands = Commands(self.command_socket)
        return self._commands.call(cmd, **args)

    def set_trusted_mode(self, on):
        """The owner's switch in the trusted-devices window, until the mode
        is in force. A session that just ended may still count against the
        window for a moment; a write the disk is slow to take is answered
        "slow" and lands in the background, so the mode is then read back
        until it shows."""
        deadline = time.monotonic() + 10
        while True:
            try:
                return self.call("set_trusted_mode", enabled=on, token=self.call("get_trusted")["token"])
            except CommandError as e:
                if "slow" in str(e):
                    return wait(lambda: self.call("get_trusted")["trusted_mode"] == on, 60,
                                f"trusted mode {'on' if on else 'off'} once the slow write landed")
                if "session" not in str(e) or time.monotonic() > deadline:
                    raise
                time.sleep(0.2)

    def wait_line(self, *args, **kwargs):
        return self.program.wait_line(*args, **kwargs)

    def tail(self, n=60):
        return self.program.tail(n) if self.program else "(not started)"

    def data_file(self, name):
        return os.path.join(self.appdata, "Halvern", name)

    def close(self):
        if self._commands is not None:
            self._commands.close()
        code = self.program.stop() if self.program else None
        shutil.rmtree(self.home, ignore_errors=True)
        return code
