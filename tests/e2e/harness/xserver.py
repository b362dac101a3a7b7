"""A private X server for the agent's screen, with the test scene on it.

The server picks its display number itself (-displayfd): it takes the number
by its lock file, so two test files starting at once never share a server
(picked here, both could take the same free number, and the one whose
server then failed went on with the other's).

The server's own output goes to a file ("xvfb-:N.log" in HALVERN_E2E_LOG_DIR,
or in a folder of its own under the temporary folder), and a thread waits on
it: when it ends without being asked, its exit status and its last lines are
printed at once, so a run that lost its X server names the cause."""

import os
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

from .processes import Program


def describe_exit(code):
    """An exit status as Popen gives it, in words."""
    if code is None:
        return "still running"
    if code < 0:
        try:
            name = signal.Signals(-code).name
        except ValueError:
            name = "an unknown signal"
        return f"killed by signal {-code} ({name})"
    return f"exit status {code}"


class XServer:
    def __init__(self, size="1280x720", scene=None, scene_args=("--log-input",), folder=None, timeout=30):
        folder = folder or os.environ.get("HALVERN_E2E_LOG_DIR")
        # A folder of its own goes with the server unless it died.
        self._own_folder = None if folder else tempfile.mkdtemp(prefix="halvern-xvfb-")
        folder = folder or self._own_folder
        self.log_path = os.path.join(folder, f"xvfb-{os.getpid()}-{id(self):x}.log")
        self._closing = False
        self._ended = None  # why the server ended by itself, once it has
        number_in, number_out = os.pipe()
        try:
            with open(self.log_path, "ab") as log:
                self._xvfb = subprocess.Popen(
                    ["Xvfb", "-displayfd", str(number_out), "-screen", "0", f"{size}x24", "-nolisten", "tcp"],
                    stdin=subprocess.DEVNULL,
                    stdout=log,
                    stderr=log,
                    pass_fds=(number_out,),
                )
            os.close(number_out)
            number_out = None
            number = self._read_number(number_in, timeout)
        finally:
            os.close(number_in)
            if number_out is not None:
                os.close(number_out)
        if number is None:
            self._xvfb.kill()
            code = self._xvfb.wait()
            raise RuntimeError(f"Xvfb did not start ({describe_exit(code)}); its output ({self.log_path}):\n"
                               f"{self.output()}")
        self.display = f":{number}"
        named, k = os.path.join(folder, f"xvfb-{self.display}.log"), 1
        while os.path.exists(named):  # an earlier server of the same number
            k += 1
            named = os.path.join(folder, f"xvfb-{self.display}-{k}.log")
        os.replace(self.log_path, named)
        self.log_path = named
        self._watcher = threading.Thread(target=self._watch, daemon=True)
        self._watcher.start()
        self.env = dict(os.environ, DISPLAY=self.display)
        self.scene = None
        if scene:
            self.scene = Program([scene, *scene_args], "scene", env=self.env)
            self.scene.wait_event("ready")

    @staticmethod
    def _read_number(fd, timeout):
        """The display number the server writes once it listens; None when
        it ends first or takes longer than `timeout` seconds."""
        deadline = time.monotonic() + timeout
        got = b""
        while not got.endswith(b"\n"):
            left = deadline - time.monotonic()
            if left <= 0 or not select.select([fd], [], [], left)[0]:
                return None
            chunk = os.read(fd, 32)
            if not chunk:
                return None
            got += chunk
        return int(got)

    def output(self, last=40):
        """The server's last lines of output."""
        try:
            with open(self.log_path, "rb") as f:
                lines = f.read().decode("utf-8", "replace").splitlines()
        except OSError as e:
            return f"(its output is unreadable: {e})"
        return "\n".join(lines[-last:]) if lines else "(it wrote nothing)"

    def _watch(self):
        code = self._xvfb.wait()
        if self._closing:
            return
        self._ended = (f"the X server {self.display} ended by itself: {describe_exit(code)}; "
                       f"its output ({self.log_path}):\n{self.output()}")
        print(self._ended, file=sys.stderr, flush=True)

    def ended_by_itself(self):
        """Why the server ended without being asked, or None while it runs
        (or once it was closed)."""
        return self._ended

    def close(self):
        self._closing = self._ended is None
        if self.scene:
            self.scene.stop()
        self._xvfb.terminate()
        try:
            self._xvfb.wait(5)
        except subprocess.TimeoutExpired:
            self._xvfb.kill()
            self._xvfb.wait()
        self._watcher.join(5)
        if self._own_folder and self._ended is None:
            shutil.rmtree(self._own_folder, ignore_errors=True)


class StopsWhenTheXServerDies:
    """For a test case whose class keeps its X server as `x`: once the server
    ends by itself, the case it ended in fails naming the server's own
    cause, and the file's later cases are not run (they would fail only
    because the server is gone)."""

    def run(self, result=None):
        x = getattr(self, "x", None)
        if result is None or x is None:
            return super().run(result)
        if x.ended_by_itself():
            result.stop()
            return result
        failed = len(result.failures) + len(result.errors)
        super().run(result)
        why = x.ended_by_itself()
        if why:
            if len(result.failures) + len(result.errors) == failed:
                result.addError(self, (RuntimeError, RuntimeError(why), None))
            else:
                print(f"{self.id()} failed after this: {why}", file=sys.stderr, flush=True)
            print("the cases after it are not run: they need that X server", file=sys.stderr, flush=True)
            result.stop()
        return result
