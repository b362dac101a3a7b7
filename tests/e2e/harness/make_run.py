"""`scripts/run.sh` as `make run` runs it, in its own session, its printed
lines kept as they come."""

import os
import re
import signal
import subprocess
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))))


def read_lines(path):
    """A file's lines as they are now; none while it does not exist."""
    try:
        with open(path, errors="replace") as f:
            return f.read().splitlines()
    except OSError:
        return []


def files_under(folder):
    """Every file and folder below `folder`, by its relative path: what a
    run wrote there."""
    return sorted(os.path.relpath(os.path.join(d, f), folder) for d, dirs, files in os.walk(folder)
                  for f in files + dirs)


class MakeRun:
    def __init__(self, build_dir, data, home, headless=False, display=None, extra_env=None):
        env = dict(os.environ, BUILD_DIR=build_dir, HALVERN_RUN_DIR=data, HEADLESS="1" if headless else "0",
                   HOME=home)
        env.pop("DISPLAY", None)
        if display:
            env["DISPLAY"] = display
        env.update(extra_env or {})
        self.lines = []
        self._cond = threading.Condition()
        self.proc = subprocess.Popen([os.path.join(ROOT, "scripts", "run.sh")], env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, start_new_session=True)
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for raw in self.proc.stdout:
            with self._cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self.lines.append(None)
            self._cond.notify_all()

    def mark(self):
        """Where the lines printed from now on begin, for `wait`."""
        with self._cond:
            return len(self.lines)

    def wait(self, pattern, timeout=120, since=0):
        """The first printed line from `since` on matching `pattern`, its match."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.lines[since:]:
                    if line is None:
                        raise AssertionError(f"the run ended before {pattern!r}:\n{self.text()}")
                    m = re.search(pattern, line)
                    if m:
                        return m
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no {pattern!r} within {timeout} s:\n{self.text()}")
                self._cond.wait(left)

    def text(self):
        with self._cond:
            return "\n".join(l for l in self.lines if l is not None)

    def interrupt(self, sig=signal.SIGINT):
        """Ctrl-C, as at the terminal (or another signal to the whole run); the exit code."""
        if self.proc.poll() is None:
            os.killpg(self.proc.pid, sig)
        return self.ended()

    def ended(self, timeout=60):
        """The run's exit code once it has ended, with every line it printed."""
        code = self.proc.wait(timeout)
        with self._cond:
            self._cond.wait_for(lambda: self.lines and self.lines[-1] is None, timeout)
        self.proc.stdout.close()
        return code
