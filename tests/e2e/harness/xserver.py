"""A private X server for the agent's screen, with the test scene on it.

A display number is the server's once its lock file holds its pid
(/tmp/.XN-lock, which holds across network namespaces): a server that finds
the lock taken ends at once, and the next number is tried. So a test never
goes on with a socket of another's: two test files starting at once found
the same number free, and the one whose server then failed went on with the
other's. (With -displayfd Xvfb takes no lock at all, and in another network
namespace it reuses a number in use, replacing that server's socket file.)

The server's own output goes to a file ("xvfb-:N.log" in HALVERN_E2E_LOG_DIR,
or in a folder of its own under the temporary folder), and a thread waits on
it: when it ends without being asked, its exit status and its last lines are
printed at once, so a run that lost its X server names the cause.

The server never resets (-noreset): by default it resets once its last
client leaves, and on a screen with no scene that last client is the
harness's own readiness probe; a window manager that opens the display
during that reset fails and does not try again."""

import contextlib
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

from .processes import Program, command_line, parent_of, signal_process
from .waiting import wait


FIRST_DISPLAY = 140


def _unlocked_display(n):
    """The first display number from `n` on without a lock file (a hint:
    the server's own lock decides)."""
    while os.path.exists(f"/tmp/.X{n}-lock"):
        n += 1
    return n


def _lock_holder(n):
    """The pid in display n's lock file, or None."""
    try:
        with open(f"/tmp/.X{n}-lock") as f:
            return int(f.read().strip() or 0) or None
    except (OSError, ValueError):
        return None


def _listens(n):
    """Whether a server listens on display n's socket in this network
    namespace (the abstract one, which clients try first). Read from the
    kernel's list, not by connecting: a connection of ours would take the
    server's first client slot and shift the ids of every window after it."""
    with open("/proc/net/unix") as f:
        return any(line.rstrip().endswith(f" @/tmp/.X11-unix/X{n}") for line in f)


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
        deadline = time.monotonic() + timeout
        number, tried = None, []
        while number is None:
            candidate = _unlocked_display(tried[-1] + 1 if tried else FIRST_DISPLAY)
            tried.append(candidate)
            if self._start(candidate, size, deadline):
                number = candidate
            elif self._xvfb.poll() is None or len(tried) > 50:
                self._xvfb.kill()
                code = self._xvfb.wait()
                raise RuntimeError(f"Xvfb did not start on {tried} ({describe_exit(code)}); its output "
                                   f"({self.log_path}):\n{self.output()}")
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

    def _start(self, candidate, size, deadline):
        """Starts Xvfb on display `candidate`: True once it holds the lock
        and listens, False when it ended (the lock was another's)."""
        with open(self.log_path, "wb") as log:
            self._xvfb = subprocess.Popen(
                ["Xvfb", f":{candidate}", "-screen", "0", f"{size}x24", "-nolisten", "tcp", "-noreset"],
                stdin=subprocess.DEVNULL,
                stdout=log,
                stderr=log,
            )
        while time.monotonic() < deadline:
            if self._xvfb.poll() is not None:
                return False
            if _lock_holder(candidate) == self._xvfb.pid and _listens(candidate):
                return True
            time.sleep(0.02)
        return False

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

    def send(self, sig):
        """Sends the server `sig` while it is this one, still unreaped: its
        pid names no other process by then (see `signal_process`)."""
        def is_it(pid):
            return parent_of(pid) == os.getpid() and os.path.basename(command_line(pid).split(" ")[0]) == "Xvfb"
        if not signal_process(self._xvfb.pid, sig, is_it):
            raise RuntimeError(f"the X server {self.display} has ended: no {signal.Signals(sig).name} sent")

    @contextlib.contextmanager
    def held(self):
        """The server stopped (SIGSTOP) for the block: every call on it waits,
        as on a PC whose display hangs; it goes on once the block is left."""
        self.send(signal.SIGSTOP)
        try:
            yield
        finally:
            self.send(signal.SIGCONT)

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


OPENBOX_RC = """<?xml version="1.0" encoding="UTF-8"?>
<openbox_config xmlns="http://openbox.org/3.4/rc">
  <focus><focusNew>yes</focusNew><followMouse>no</followMouse></focus>
  <keyboard></keyboard><mouse></mouse>
</openbox_config>
"""


def xprop(x, *args):
    """What xprop says on the server's display."""
    return subprocess.run(["xprop", *args], env=x.env, capture_output=True, text=True, timeout=30).stdout


class Openbox:
    """openbox managing the server's screen (no key or mouse bindings), its
    configuration in `folder`; returns once it manages the screen."""

    def __init__(self, x, folder):
        rc = os.path.join(folder, "openbox-rc.xml")
        with open(rc, "w") as f:
            f.write(OPENBOX_RC)
        # A window manager opens the display once and gives up: the server
        # answers a client first.
        wait(lambda: subprocess.run(["xprop", "-root", "-len", "0", "_NET_SUPPORTED"], env=x.env, capture_output=True,
                                    timeout=30).returncode == 0, 30, f"the X server {x.display} answering a client")
        self.log_path = os.path.join(folder, "openbox.log")
        with open(self.log_path, "wb") as log:
            self.proc = subprocess.Popen(["openbox", "--config-file", rc], env=x.env, stdin=subprocess.DEVNULL,
                                         stdout=log, stderr=log)
        try:
            wait(lambda: "_NET_SUPPORTING_WM_CHECK(WINDOW)" in xprop(x, "-root", "_NET_SUPPORTING_WM_CHECK"), 30,
                 "openbox managing the screen")
        except AssertionError as e:
            with open(self.log_path, "rb") as f:
                said = f.read().decode("utf-8", "replace")
            raise AssertionError(f"{e} on {x.display} ({describe_exit(self.proc.poll())}); its output:\n{said}") from None

    def stop(self):
        self.proc.terminate()
        self.proc.wait(10)
