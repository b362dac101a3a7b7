"""Programs the scenarios start: their output read line by line on a thread
of its own (kept for the failure report), waits on a line with a limit, and
an end that asks first (SIGINT or SIGTERM) and kills only when asked in vain."""

import json
import os
import queue
import signal
import subprocess
import threading
import time


class Program:
    def __init__(self, args, name, env=None, cwd=None):
        self.name = name
        self.lines = []
        self._queue = queue.Queue()
        self.proc = subprocess.Popen(
            args,
            stdout=subprocess.PIPE,
            stderr=subprocess.STDOUT,
            stdin=subprocess.DEVNULL,
            env=env,
            cwd=cwd,
            start_new_session=True,
        )
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for raw in self.proc.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            self.lines.append(line)
            self._queue.put(line)
        self._queue.put(None)

    def wait_line(self, pred, timeout=20.0, what="a line"):
        """The first line not yet taken for which `pred` holds (a regular
        expression's match object, a parsed JSON line or True)."""
        deadline = time.monotonic() + timeout
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"{self.name}: no {what} within {timeout} s; last lines:\n{self.tail()}")
            try:
                line = self._queue.get(timeout=left)
            except queue.Empty:
                continue
            if line is None:
                raise RuntimeError(f"{self.name} ended ({self.proc.wait()}) before {what}; last lines:\n{self.tail()}")
            got = pred(line)
            if got:
                return got

    def wait_event(self, event, timeout=20.0, **fields):
        """The next JSON line {"event": event, …} whose fields match: a
        field given a value holds that value, one given a callable (such as
        `near(320)`) holds a value the callable accepts."""

        def matches(value, want):
            return want(value) if callable(want) else value == want

        def match(line):
            try:
                j = json.loads(line)
            except ValueError:
                return None
            if isinstance(j, dict) and j.get("event") == event and all(
                    matches(j.get(k), v) for k, v in fields.items()):
                return j
            return None

        return self.wait_line(match, timeout, what=f"event {event} {fields or ''}")

    def wait_quiet(self, quiet, timeout, what="a quiet moment"):
        """Takes every line not yet taken until none has come for `quiet`
        seconds, so that a wait after it sees only what comes later; the
        lines it took. Fails when the program never falls quiet within
        `timeout` seconds, or ends."""
        deadline = time.monotonic() + timeout
        taken = []
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError(f"{self.name}: no {what} ({quiet} s without a line) within {timeout} s; "
                                   f"{len(taken)} lines came meanwhile, the last:\n" + "\n".join(taken[-20:]))
            try:
                line = self._queue.get(timeout=min(quiet, left))
            except queue.Empty:
                if left >= quiet:
                    return taken
                continue
            if line is None:
                self._queue.put(None)  # the end stays for the next wait
                raise RuntimeError(f"{self.name} ended ({self.proc.wait()}) before {what}; last lines:\n{self.tail()}")
            taken.append(line)

    def tail(self, n=60):
        return "\n".join(self.lines[-n:])

    def stop(self, sig=signal.SIGTERM, timeout=10.0):
        """Asks the program to end; its exit code (killed when it does not)."""
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self._reader.join(5)
        return self.proc.returncode


class near:
    """A field's value within `by` of `value` (for `wait_event`), shown as
    such in what a wait names."""

    def __init__(self, value, by=1):
        self.value, self.by = value, by

    def __call__(self, got):
        return isinstance(got, (int, float)) and abs(got - self.value) <= self.by

    def __repr__(self):
        return f"{self.value:g}±{self.by:g}"


def _stat_fields(pid):
    """The fields of a process's /proc stat after its name (its state
    first, its parent next), or None once it has ended: a process listed a
    moment ago may be gone when it is read."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read()
    except (FileNotFoundError, ProcessLookupError):
        return None
    # The name, in parentheses, may hold spaces and parentheses itself.
    return stat[stat.rindex(b")") + 2:].split()


def parent_of(pid):
    """A process's parent, or None once it has ended."""
    fields = _stat_fields(pid)
    return int(fields[1]) if fields else None


def state_of(pid):
    """A process's state letter ("T" for one stopped), or None once it has
    ended."""
    fields = _stat_fields(pid)
    return fields[0].decode() if fields else None


def processes_under(folder):
    """The ids of the processes whose program lies under `folder`."""
    prefix = os.path.join(os.path.realpath(folder), "")
    pids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                if os.readlink(f"/proc/{entry}/exe").startswith(prefix):
                    pids.append(int(entry))
            except OSError:
                pass
    return pids


def command_line(pid):
    """A process's program and arguments as one line ("" once it has gone)."""
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            return f.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return ""


def has_env(name, value):
    """For `signal_process`: the process's environment holds NAME=VALUE."""
    entry = f"{name}={value}".encode()

    def check(pid):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                return entry in f.read().split(b"\0")
        except OSError:
            return False
    return check


def processes_with_env(name, value):
    """The ids of the processes whose environment holds NAME=VALUE: every
    process a program started, in whichever session or namespace it runs,
    when the value is that program's alone."""
    entry = f"{name}={value}".encode()
    pids = []
    for pid in os.listdir("/proc"):
        if pid.isdigit():
            try:
                with open(f"/proc/{pid}/environ", "rb") as f:
                    if entry in f.read().split(b"\0"):
                        pids.append(int(pid))
            except OSError:
                pass
    return pids


def signal_process(pid, sig, is_it):
    """Sends `sig` to the process `pid` names while it is the one meant;
    whether it was sent. A pid read earlier (from /proc, a log, a record)
    may name another process by the time it is used, once its own has
    ended: the signal goes through a pidfd, which names one process for
    good, and only after `is_it(pid)` (which reads /proc/PID) has held with
    the pidfd open. Had the pid changed hands in between, the pidfd's
    process has ended and nothing is sent."""
    try:
        fd = os.pidfd_open(pid)
    except ProcessLookupError:
        return False
    try:
        if not is_it(pid):
            return False
        signal.pidfd_send_signal(fd, sig)
        return True
    except ProcessLookupError:
        return False
    finally:
        os.close(fd)


def runs_program_under(folder):
    """For `signal_process`: the process runs a program under `folder`."""
    prefix = os.path.join(os.path.realpath(folder), "")

    def check(pid):
        try:
            return os.readlink(f"/proc/{pid}/exe").startswith(prefix)
        except OSError:
            return False
    return check


def runs_command_with(part):
    """For `signal_process`: the process's command line holds `part`."""
    return lambda pid: part in command_line(pid)


def end_processes_under(folder):
    """Kills what still runs a program under `folder`: what the program
    started on its own there (a scheduled task's run) would outlive the
    test."""
    for pid in processes_under(folder):
        signal_process(pid, signal.SIGKILL, runs_program_under(folder))
