#!/usr/bin/env python3
"""Runs one CTest entry and ends all it started, however the entry ends.

  run-one-test.py NAME -- COMMAND [ARG...]

CTest ends a test's whole tree at the test's time limit, but nothing else
does: a test ended by a signal (a CI step's limit, `timeout`, a Ctrl-C),
or ctest ended itself, leaves whatever the test started running (its
program under test, browsers, X servers, a re-run of itself in a
namespace). So every entry runs under this launcher, which

- is the subreaper of all the test starts: what the test leaves behind,
  in whichever session, comes back to it rather than to the machine's
  first process, and is ended here;
- starts the test with every signal at its default and none blocked:
  neither this launcher's handlers, nor the SIGPIPE and SIGXFSZ that
  Python ignores, nor what was left ignored where ctest started, reach it;
- is sent SIGTERM by the kernel when ctest ends, however it ends;
- hands SIGTERM, SIGINT and SIGHUP on to the test, gives it a moment to
  end on its own, then ends what is left: asked first, then killed, each
  through a pidfd while it is still below this launcher, so that a pid
  that changed hands is never signalled;
- once the test has ended (passed or not), ends whatever it left running;
- gives the test a temporary folder of its own (TMPDIR, a folder of a few
  bytes under the one it was given, so that socket paths under it still
  fit an address) and removes it once nothing the test started runs: what
  the test, its browsers and its servers wrote there goes with it, however
  the test ended.

Its exit status is the test's own (a test killed by a signal is reported
killed by it, without a core of the launcher's own beside the test's), so
CTest sees the entry as it would without the launcher.
With HALVERN_TEST_TIMES naming a file, it adds a line there, the entry's
start and end (Unix seconds) and its name, so that the suite's home check
can name the tests that ran when something was written.
"""

import ctypes
import os
import resource
import shutil
import signal
import sys
import tempfile
import time

PR_SET_PDEATHSIG = 1
PR_SET_CHILD_SUBREAPER = 36
# A test asked to end gets this long to end on its own, and what it left
# as long again once asked in turn, before they are killed: well within
# the few seconds a person or a CI step waits after a SIGTERM.
ASKED_S = 3.0
ENDED_SIGNALS = (signal.SIGTERM, signal.SIGINT, signal.SIGHUP)


def prctl(option, value):
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.prctl(option, value, 0, 0, 0) != 0:
        raise OSError(ctypes.get_errno(), f"prctl({option})")


def descendants(root):
    """The live processes below `root`, read from /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                stat = f.read()
        except OSError:
            continue
        # The name, in parentheses, may hold spaces and parentheses itself.
        fields = stat[stat.rindex(b")") + 2:].split()
        if fields[0] != b"Z":
            children.setdefault(int(fields[1]), []).append(int(entry))
    found, todo = [], [root]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def reap():
    """Collects every child that has ended (orphans come here too); the
    statuses by pid."""
    ended = {}
    while True:
        try:
            pid, status = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return ended
        if pid == 0:
            return ended
        ended[pid] = status


def parent_of(pid):
    """A process's parent, or None once it has ended."""
    try:
        with open(f"/proc/{pid}/stat", "rb") as f:
            stat = f.read()
    except OSError:
        return None
    return int(stat[stat.rindex(b")") + 2:].split()[1])


def signal_all(pids, sig):
    """Signals each of `pids`, processes below this one a moment ago, while
    it still is: a pid read from /proc names another process once its own
    has ended and been reaped by its parent. Each goes through a pidfd,
    which names one process for good, opened before the process is seen to
    hang below this one (or one of `pids`): if the pid changed hands
    meanwhile, the pidfd's process has ended and takes nothing."""
    below = set(pids) | {os.getpid()}
    for pid in pids:
        try:
            fd = os.pidfd_open(pid)
        except OSError:
            continue
        try:
            if parent_of(pid) in below:
                signal.pidfd_send_signal(fd, sig)
        except (ProcessLookupError, PermissionError):
            pass
        finally:
            os.close(fd)


def end_what_is_left(me):
    """Asks every process still below this one to end, kills what has not
    within ASKED_S, and collects them all."""
    left = descendants(me)
    if not left:
        return
    signal_all(left, signal.SIGTERM)
    deadline = time.monotonic() + ASKED_S
    while time.monotonic() < deadline:
        reap()
        if not descendants(me):
            return
        time.sleep(0.05)
    for _ in range(50):  # a process may start another as it goes
        left = descendants(me)
        if not left:
            break
        signal_all(left, signal.SIGKILL)
        time.sleep(0.02)
        reap()
    reap()


class Asked(Exception):
    pass


def scratch_folder():
    """A temporary folder for the test, under TMPDIR (or /tmp); None where
    none can be made there (the test then runs with TMPDIR as it was)."""
    try:
        folder = tempfile.mkdtemp(prefix="ht-", dir=os.environ.get("TMPDIR") or "/tmp")
        # It stands in for the shared temporary folder, and is open as that
        # one is (sticky, and open to all): a test that acts as another
        # user (one run as root, a check run for an ordinary user) makes its
        # own folders in it too. What is in the folder it was made in is as
        # open as it was.
        os.chmod(folder, 0o1777)
        return folder
    except OSError as e:
        print(f"run-one-test: no temporary folder of the test's own: {e}", file=sys.stderr)
        return None


def remove_folder(folder):
    """Removes `folder` and all in it, what the test made read-only or
    unreadable included."""
    def opened_up(_function, path, _error):
        try:
            os.chmod(os.path.dirname(path), 0o700)
            if os.path.isdir(path) and not os.path.islink(path):
                os.chmod(path, 0o700)
                shutil.rmtree(path, onerror=lambda *_: None)
            else:
                os.unlink(path)
        except OSError:
            pass
    shutil.rmtree(folder, onerror=opened_up)
    if os.path.lexists(folder):
        print(f"run-one-test: {folder} could not be removed whole", file=sys.stderr)


# rt_sigaction's number, by machine: glibc's own two signals (32 and 33),
# which its sigaction refuses to name, are set to their default by the
# system call itself.
RT_SIGACTION = {"x86_64": 13, "aarch64": 134}.get(os.uname().machine)


def to_default(sig):
    """Sets `sig`'s handling to its default, glibc's own signals included."""
    if sig in signal.valid_signals():
        signal.signal(sig, signal.SIG_DFL)
    elif RT_SIGACTION is not None:
        # A kernel sigaction of zeros: SIG_DFL, no flags, an empty mask.
        default = (ctypes.c_ulong * 4)()
        ctypes.CDLL(None, use_errno=True).syscall(RT_SIGACTION, sig, ctypes.byref(default), None, 8)


def start(command):
    """Starts `command` with every signal at its default and none blocked;
    its pid. Forked and executed here, every signal set by hand: what is
    ignored at an exec stays ignored, posix_spawn leaves glibc's own two
    ignored in what it starts, and what started ctest may have left them so
    (make starts its recipes with posix_spawn, and CTest hands them on). A
    command that cannot be run ends with 127, as a shell's would. The
    caller blocks the signals it handles around this, so that no handler of
    its runs in the child before the child's are reset."""
    pid = os.fork()
    if pid:
        return pid
    try:
        for sig in range(1, signal.NSIG):
            if sig not in (signal.SIGKILL, signal.SIGSTOP):
                to_default(sig)
        signal.pthread_sigmask(signal.SIG_SETMASK, ())
        os.execvp(command[0], command)
    except OSError as e:
        print(f"run-one-test: {command[0]}: {e.strerror}", file=sys.stderr, flush=True)
    finally:
        os._exit(127)


def main(argv):
    if len(argv) < 3 or argv[1] != "--":
        print(__doc__, file=sys.stderr)
        return 2
    name, command = argv[0], argv[2:]
    parent = os.getppid()
    prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
    if os.getppid() != parent:  # ctest ended before the line above
        return 128 + signal.SIGTERM
    prctl(PR_SET_CHILD_SUBREAPER, 1)
    me = os.getpid()
    started = time.time()
    scratch = scratch_folder()
    if scratch:
        os.environ["TMPDIR"] = scratch
    try:
        code, died_of = run(name, command, me, started)
    finally:
        if scratch:
            remove_folder(scratch)
    if died_of:
        # Reported as the test's own death, as CTest would see it.
        try:
            signal.signal(died_of, signal.SIG_DFL)
        except (OSError, ValueError):
            pass
        # A signal that dumps a core would dump this launcher's over the
        # test's, which is the one worth reading: none of ours.
        resource.setrlimit(resource.RLIMIT_CORE, (0, resource.getrlimit(resource.RLIMIT_CORE)[1]))
        os.kill(me, died_of)
    return code


def run(name, command, me, started):
    """Runs the test and ends all it started; the launcher's exit status,
    and the signal the test died of (the launcher then dies of it too)."""

    asked = []

    def on_signal(sig, _frame):
        asked.append(sig)
        if len(asked) == 1 and waiting:
            raise Asked()

    waiting = True
    for sig in ENDED_SIGNALS:
        signal.signal(sig, on_signal)
    test, status = None, None
    try:
        # A signal that comes while the test starts is handled once `test`
        # names it.
        held = signal.pthread_sigmask(signal.SIG_BLOCK, ENDED_SIGNALS)
        try:
            test = start(command)
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, held)
        while status is None:
            pid, st = os.waitpid(-1, 0)
            if pid == test:
                status = st
    except Asked:
        pass
    except OSError as e:  # no process for the test
        print(f"run-one-test: {command[0]}: {e.strerror}", file=sys.stderr)
        return 127, None
    waiting = False
    if asked and test is not None and status is None:
        signal_all([test], asked[0])
        deadline = time.monotonic() + ASKED_S
        while status is None and time.monotonic() < deadline:
            status = reap().get(test)
            time.sleep(0.05)
    end_what_is_left(me)
    times = os.environ.get("HALVERN_TEST_TIMES")
    if times:
        with open(times, "a") as f:
            f.write(f"{started:.3f} {time.time():.3f} {name}\n")
    if asked or status is None:
        return 128 + (asked[0] if asked else signal.SIGKILL), None
    if os.WIFSIGNALED(status):
        return 128 + os.WTERMSIG(status), os.WTERMSIG(status)
    return os.WEXITSTATUS(status), None


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
