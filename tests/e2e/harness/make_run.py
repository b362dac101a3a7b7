"""`scripts/run.sh` as `make run` runs it, in its own session, or `make run`
itself; its printed lines kept as they come."""

import os
import pty
import re
import select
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


def make_run_command(build_dir):
    """`make run` with the build the tests use, its build step left out
    (the build is there, and the suite builds nothing), as a newcomer's
    environment would give it (no make of an outer `make test` around it)."""
    preset = os.path.relpath(os.path.realpath(build_dir), os.path.join(ROOT, "build"))
    if preset.startswith(".."):
        raise AssertionError(f"`make run` builds in {ROOT}/build/PRESET, and the build is in {build_dir}")
    return ["make", "--no-print-directory", "-C", ROOT, "-o", "run-built", "run", f"PRESET={preset}"]


class MakeRun:
    """The run, its output read here as it comes: `output` "pipe" straight
    from the run, "tee" through `run.sh 2>&1 | tee FILE` in the run's own
    process group (as `make run 2>&1 | tee FILE` leaves it: a Ctrl-C ends
    tee too; the exit code is the run's, once tee has not died of the same
    signal), or "terminal", a pseudo-terminal that `hang_up` closes.

    With `through_make`, the run is `make run` itself (`proc` is make's):
    in its own session with "pipe", and with "terminal" at a terminal whose
    session make leads, as bash leaves it once it has run `exec make run`
    there (`xterm -e make run`, `ssh -t host make run`): the terminal is
    make's input too, and its hang-up goes to make alone."""

    def __init__(self, build_dir, data, home, headless=False, display=None, extra_env=None, output="pipe",
                 through_make=False):
        env = dict(os.environ, BUILD_DIR=build_dir, HALVERN_RUN_DIR=data, HEADLESS="1" if headless else "0",
                   HOME=home)
        env.pop("DISPLAY", None)
        if display:
            env["DISPLAY"] = display
        env.update(extra_env or {})
        self.lines = []
        self._cond = threading.Condition()
        self._terminal = None
        run = [os.path.join(ROOT, "scripts", "run.sh")]
        if through_make:
            for name in ("MAKEFLAGS", "MAKELEVEL", "MFLAGS", "MAKEOVERRIDES"):
                env.pop(name, None)
            run = make_run_command(build_dir)
        if output == "terminal":
            self._terminal, side = pty.openpty()
            self._hang_up_asked, self._hung_up = os.pipe(), threading.Event()
            if through_make:
                self.proc = subprocess.Popen(["setsid", "--ctty", "bash", "-c", 'exec "$@"', "bash", *run], env=env,
                                             stdout=side, stderr=side, stdin=side)
            else:
                self.proc = subprocess.Popen(run, env=env, stdout=side, stderr=side, stdin=subprocess.DEVNULL,
                                             start_new_session=True)
            os.close(side)
            chunks = self._terminal_chunks()
        else:
            args = run
            if output == "tee":
                args = ["bash", "-c", '"${@:2}" 2>&1 | tee "$1"; exit "${PIPESTATUS[0]}"', "bash",
                        os.path.join(data, "tee.log"), *run]
            self.proc = subprocess.Popen(args, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                         stdin=subprocess.DEVNULL, start_new_session=True)
            chunks = self.proc.stdout
        threading.Thread(target=self._read, args=(chunks,), daemon=True).start()

    def _terminal_chunks(self):
        """The terminal's lines, read on the reader's thread, which alone
        closes it: once the run's side is gone, or when `hang_up` asks."""
        pending = b""
        while True:
            ready, _, _ = select.select([self._terminal, self._hang_up_asked[0]], [], [])
            chunk = b""
            if self._terminal in ready:
                try:
                    chunk = os.read(self._terminal, 65536)
                except OSError:  # the run's side closed
                    pass
            if not chunk:
                os.close(self._terminal)
                self._hung_up.set()
                if pending:
                    yield pending
                return
            pending += chunk.replace(b"\r\n", b"\n")
            *whole, pending = pending.split(b"\n")
            for line in whole:
                yield line + b"\n"

    def _read(self, chunks):
        for raw in chunks:
            with self._cond:
                self.lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self.lines.append(None)
            self._cond.notify_all()

    def hang_up(self):
        """The terminal closes: what the run writes there from now on fails."""
        os.write(self._hang_up_asked[1], b"x")
        if not self._hung_up.wait(30):
            raise AssertionError("the terminal's reader did not close it")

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
        if self.proc.stdout:
            self.proc.stdout.close()
        if self._terminal is not None:
            for fd in self._hang_up_asked:
                os.close(fd)
        return code
