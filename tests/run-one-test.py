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
- gives the test a temporary folder of its own (TMPDIR), this user's
  alone, and beside it a folder that other users may pass through but not
  write, for a test that acts as another user (HALVERN_TEST_OTHERS_DIR),
  both in a folder made new for the test under the one it was given (or
  under /tmp, where that one is too long a path for the sockets under the
  test's TMPDIR to fit an address);
- removes them once nothing the test started runs: what the test, its
  browsers and its servers wrote there goes with them, however the test
  ended, and a process outside the test's tree removes them when this
  launcher is killed (CTest's time limit kills the whole tree). The removal
  goes by descriptors from the folder made for the test: a link in it is
  removed as a name and never followed, a mount in it is never entered,
  and nothing outside it is changed, whatever is put in it or swapped
  meanwhile.

Its exit status is the test's own (a test killed by a signal is reported
killed by it, without a core of the launcher's own beside the test's), so
CTest sees the entry as it would without the launcher.
With HALVERN_TEST_TIMES naming a file, it adds a line there, the entry's
start and end (Unix seconds) and its name, so that the suite's home check
can name the tests that ran when something was written. It never makes
that file: one gone (the home check removes its own at its end, which may
come while this launcher still ends what its test started) takes no line.
"""

import ctypes
import errno
import os
import resource
import signal
import stat
import sys
import tempfile
import time

PR_SET_PDEATHSIG = 1
PR_SET_NAME = 15
PR_SET_CHILD_SUBREAPER = 36
# A sweeper's name (start_sweeper), as /proc shows it: 15 bytes at most.
SWEEPER_NAME = b"run-one-sweeper"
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
    """The live processes below `root`, read from /proc.

    /proc is read one process at a time, in the order of the ids, which
    wrap round (at 32768 on an ordinary machine) so that a child's id may be
    lower than its parent's. A parent that ends while /proc is read hands
    its children on (to this launcher, or to a subreaper below it) as it
    ends: a child read before that and its parent read after would belong
    to no one this reading knows, and the whole subtree would be missed
    (what a test left in sessions of its own, when the test dies of a
    terminal's SIGHUP as this launcher reads). So /proc is read twice, the second time after every end the first one
    saw, and what either finds below `root` counts. A process whose first
    thread has ended while others still run reads as a zombie, yet runs: it
    counts, and so do its children."""
    found = set()
    for _ in range(2):
        found |= read_below(root)
    return sorted(found)


def read_below(root):
    """The live processes below `root` in one reading of /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", "rb") as f:
                stat = f.read()
            # The name, in parentheses, may hold spaces and parentheses itself.
            fields = stat[stat.rindex(b")") + 2:].split()
            if fields[0] == b"Z":
                with open(f"/proc/{entry}/status", "rb") as f:
                    if int(f.read().split(b"\nThreads:")[1].split()[0]) < 2:
                        continue
        except (OSError, ValueError, IndexError):
            continue
        children.setdefault(int(fields[1]), []).append(int(entry))
    found, todo = set(), [root]
    while todo:
        for child in children.get(todo.pop(), []):
            if child not in found:
                found.add(child)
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
    within ASKED_S, and collects them all. The sweeper of a launcher below
    this one (a test that runs entries of its own) goes last: it ends by
    itself within moments of its launcher's end, once it has removed that
    entry's folders, so it is given ASKED_S for that before it is killed."""
    def not_sweepers():
        return [pid for pid in descendants(me) if not is_sweeper(pid)]
    settle(not_sweepers, signal.SIGTERM)
    settle(lambda: descendants(me), None)
    reap()


def settle(listed, ask):
    """Asks the processes `listed()` names to end by `ask` (None: none is
    sent), waits ASKED_S for them, then kills what is left."""
    left = listed()
    if not left:
        return
    if ask is not None:
        signal_all(left, ask)
    deadline = time.monotonic() + ASKED_S
    while left and time.monotonic() < deadline:
        reap()
        left = listed()
        time.sleep(0.05)
    for _ in range(50):  # a process may start another as it goes
        left = listed()
        if not left:
            break
        signal_all(left, signal.SIGKILL)
        time.sleep(0.02)
        reap()


def is_sweeper(pid):
    """Whether the process `pid` is a launcher's sweeper (by its name)."""
    try:
        with open(f"/proc/{pid}/comm", "rb") as f:
            return f.read().strip() == SWEEPER_NAME
    except OSError:
        return False


class Asked(Exception):
    pass


# A Unix socket's address holds 107 bytes of path, and what a test starts
# binds its sockets under the test's TMPDIR: the deepest the suite makes
# lies 56 bytes below it (a run's session bus,
# /halvern-e2e-run-window-XXXXXXXX/run/runtime/session-bus), Chromium's
# singleton socket 46 (/.org.chromium.Chromium.XXXXXX/SingletonSocket). So
# the test's TMPDIR holds at most this many bytes, which leaves those room
# with a margin: where the folder it was given would make it longer, the
# test's folder is made in /tmp.
TMPDIR_BYTES = 43

# How many times a folder is listed while it is emptied: what was put in it
# meanwhile goes too, and what keeps coming stays.
LISTINGS = 5


class Scratch:
    """The test's own folders, in a folder made new for it (ht-XXXXXXXX, this
    user's, which other users may pass through to `others` alone):

    - tmp (0700), the test's TMPDIR: no other user may enter it, so none can
      take a name there before the test does, or put a link there while it
      runs;
    - others (0711), HALVERN_TEST_OTHERS_DIR, for a test that acts as
      another user (one run as root, a check run for an ordinary user): the
      folders that user is to reach are made here, and other users may pass
      through it, but neither list it nor make a name in it.

    The folder, and the one it was made in, are held open from the start:
    it is removed by what it holds, through those descriptors alone."""

    def __init__(self, where):
        self.outer = os.open(where, os.O_PATH | os.O_DIRECTORY | os.O_CLOEXEC)
        self.path = tempfile.mkdtemp(prefix="ht-", dir=where)
        self.name = os.path.basename(self.path)
        self.fd = os.open(self.name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=self.outer)
        held = os.fstat(self.fd)
        if held.st_uid != os.geteuid() or held.st_mode & 0o777 != 0o700:
            raise OSError(f"{self.path} is not the folder made for the test")
        self.tmp, self.others = os.path.join(self.path, "tmp"), os.path.join(self.path, "others")
        for name, mode in (("tmp", 0o700), ("others", 0o711)):
            os.mkdir(name, 0o700, dir_fd=self.fd)
            made = os.open(name, os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=self.fd)
            try:
                os.fchmod(made, mode)
            finally:
                os.close(made)
        os.fchmod(self.fd, 0o711)

    def remove(self):
        """Removes the folder and all in it; the names that stayed, none
        when it is gone whole."""
        left = []
        empty(self.fd, self.path, left)
        try:
            named = os.stat(self.name, dir_fd=self.outer, follow_symlinks=False)
            held = os.fstat(self.fd)
            # Its name, while it still names this folder (a folder removed
            # already, or one made at the same name since, is left alone).
            if (named.st_dev, named.st_ino) == (held.st_dev, held.st_ino):
                os.rmdir(self.name, dir_fd=self.outer)
        except FileNotFoundError:
            pass
        except OSError as e:
            left.append(f"{self.path} ({e.strerror})")
        return left


def empty(fd, where, left):
    """Removes all the folder open at `fd` (shown as `where`) holds, through
    descriptors alone, so that nothing outside it is reached whatever is
    put in it meanwhile: each name is looked up in its folder's descriptor;
    a folder is opened without following a link, on the same file system
    (a mount is left, never entered), and removed once emptied; anything
    else, a link included, is removed as a name and never followed. A
    folder of this user's that the test made unreadable or unwritable is
    opened up through a descriptor of its own. What stays is added to
    `left`."""
    try:
        os.fchmod(fd, 0o700)
    except OSError:
        pass
    device = os.fstat(fd).st_dev
    seen = set()
    # Listed again until nothing new is found: a name put in meanwhile (a
    # folder moved aside in place of a link) goes too.
    for _ in range(LISTINGS):
        try:
            names = [n for n in os.listdir(fd) if n not in seen]
        except OSError as e:
            left.append(f"{where} ({e.strerror})")
            return
        if not names:
            return
        seen.update(names)
        remove_names(fd, where, names, device, left)


def remove_names(fd, where, names, device, left):
    """Removes `names` of the folder open at `fd` (see `empty`)."""
    for name in names:
        path = os.path.join(where, name)
        try:
            st = os.stat(name, dir_fd=fd, follow_symlinks=False)
            if not stat.S_ISDIR(st.st_mode):
                os.unlink(name, dir_fd=fd)
                continue
            if st.st_dev != device:
                left.append(f"{path} (another file system)")
                continue
            sub = open_folder(fd, name)
            try:
                if os.fstat(sub).st_dev != device:
                    left.append(f"{path} (another file system)")
                    continue
                empty(sub, path, left)
            finally:
                os.close(sub)
            os.rmdir(name, dir_fd=fd)
        except FileNotFoundError:
            pass
        except OSError as e:
            if e.errno not in (errno.ENOTDIR, errno.ELOOP):
                left.append(f"{path} ({e.strerror})")
                continue
            # A folder swapped for a link or a file since it was looked at:
            # a name, removed as one.
            try:
                os.unlink(name, dir_fd=fd)
            except FileNotFoundError:
                pass
            except OSError as e:
                left.append(f"{path} ({e.strerror})")


def open_folder(parent, name):
    """A descriptor of the folder `name` in `parent`, never through a link;
    one this user made unreadable is opened up first, through a descriptor
    that names that very folder."""
    flags = os.O_RDONLY | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC
    try:
        return os.open(name, flags, dir_fd=parent)
    except PermissionError:
        pinned = os.open(name, os.O_PATH | os.O_DIRECTORY | os.O_NOFOLLOW | os.O_CLOEXEC, dir_fd=parent)
        try:
            # The magic link of an O_PATH descriptor reaches its own folder,
            # whatever its name has come to be.
            os.chmod(f"/proc/self/fd/{pinned}", 0o700)
            return os.open(f"/proc/self/fd/{pinned}", flags)
        finally:
            os.close(pinned)


def scratch_folder():
    """The test's own folders (Scratch), under TMPDIR (or /tmp), or under
    /tmp where a socket's path under the test's TMPDIR would not fit an
    address there; None where none can be made (the test then runs with
    TMPDIR as it was)."""
    given = where = os.environ.get("TMPDIR") or "/tmp"
    test_tmpdir = os.path.join(given, "ht-XXXXXXXX", "tmp")
    if len(os.fsencode(test_tmpdir)) > TMPDIR_BYTES and os.access("/tmp", os.W_OK | os.X_OK):
        where = "/tmp"
        print(f"run-one-test: TMPDIR ({given}) is too long a path for the sockets under it to fit an address: "
              f"the test's folder is made in /tmp", file=sys.stderr)
    try:
        return Scratch(where)
    except OSError as e:
        print(f"run-one-test: no temporary folder of the test's own: {e}", file=sys.stderr)
        return None


def start_sweeper(scratch):
    """Starts what removes the test's folders once this launcher has ended,
    whatever ended it; the descriptor whose closing, at this launcher's
    end, tells it so.

    CTest ends a test at its time limit by SIGKILL to each process of the
    launcher's tree, this launcher with it, whose own removal then never
    runs. The sweeper is no part of that tree: it is started before this
    launcher becomes the subreaper of what the test starts, and leaves its
    parent at once (it is then the child of the machine's first process, or
    of the nearest subreaper above this launcher), in a session of its own
    that no terminal's signal reaches, without the output CTest reads. It
    waits for the end of a pipe that only this launcher holds, which comes
    when this launcher ends however it ends: by then the test's processes
    have been ended, by this launcher or by CTest before it ended this one.
    It then removes the folders through the descriptors it shares with this
    launcher (Scratch.remove), which after this launcher's own removal
    finds nothing left. Below another launcher (a test that runs entries of
    its own), it is that launcher's child, which lets it finish before it
    kills what is left."""
    ended, end = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            os.setsid()
            if os.fork() == 0:
                # Named so that a launcher above this one lets it finish
                # (end_what_is_left), and deaf to the signals that end a
                # test: it ends by itself, once this launcher has. They are
                # held from the launcher's start, so none ends it before.
                ctypes.CDLL(None).prctl(PR_SET_NAME, ctypes.c_char_p(SWEEPER_NAME), 0, 0, 0)
                for sig in ENDED_SIGNALS:
                    signal.signal(sig, signal.SIG_IGN)
                quiet = os.open(os.devnull, os.O_RDWR)
                for fd in (0, 1, 2):
                    os.dup2(quiet, fd)
                kept = {0, 1, 2, ended, scratch.fd, scratch.outer}
                for fd in map(int, os.listdir("/proc/self/fd")):
                    if fd not in kept:
                        try:
                            os.close(fd)
                        except OSError:
                            pass
                while os.read(ended, 1):
                    pass
                scratch.remove()
        finally:
            os._exit(0)
    os.close(ended)
    os.waitpid(pid, 0)
    return end


def remove_folder(scratch):
    """Removes the test's folders and all in them, what the test made
    read-only or unreadable included."""
    left = scratch.remove()
    if left:
        print(f"run-one-test: {scratch.path} could not be removed whole: {', '.join(left)}", file=sys.stderr)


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
    # Held until the handlers are in place (run): a signal that ended this
    # launcher once its folder is made, or its sweeper before that is deaf
    # to them, would leave the folder behind.
    signal.pthread_sigmask(signal.SIG_BLOCK, ENDED_SIGNALS)
    parent = os.getppid()
    prctl(PR_SET_PDEATHSIG, signal.SIGTERM)
    if os.getppid() != parent:  # ctest ended before the line above
        return 128 + signal.SIGTERM
    started = time.time()
    scratch = scratch_folder()
    # Before this launcher is the subreaper, so that the sweeper leaves its
    # tree; the pipe's end is held until this launcher ends.
    sweeper = start_sweeper(scratch) if scratch else None  # noqa: F841
    prctl(PR_SET_CHILD_SUBREAPER, 1)
    me = os.getpid()
    if scratch:
        os.environ["TMPDIR"] = scratch.tmp
        os.environ["HALVERN_TEST_OTHERS_DIR"] = scratch.others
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
        # The signals are held from the launcher's start (main): one that
        # came meanwhile, or while the test starts, is handled once `test`
        # names it.
        try:
            test = start(command)
        finally:
            signal.pthread_sigmask(signal.SIG_UNBLOCK, ENDED_SIGNALS)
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
        try:
            line = os.open(times, os.O_WRONLY | os.O_APPEND | os.O_CLOEXEC)
        except OSError:
            pass
        else:
            with os.fdopen(line, "a") as f:
                f.write(f"{started:.3f} {time.time():.3f} {name}\n")
    if asked or status is None:
        return 128 + (asked[0] if asked else signal.SIGKILL), None
    if os.WIFSIGNALED(status):
        return 128 + os.WTERMSIG(status), os.WTERMSIG(status)
    return os.WEXITSTATUS(status), None


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
