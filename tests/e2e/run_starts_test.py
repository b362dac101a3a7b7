"""`make run` started again and again in one data folder, each start ended
once it has printed its addresses (as a user who starts it, sees it come
up and stops it): every start prints the addresses of its own stand-in
backend, read from what that backend wrote, never from the lines an
earlier start left in the same console file.

The run's own namespace lives inside the test's, which has only lo; the
test's X server stands in for the user's display, and the agent runs its
headless shell, so that a start costs what the run itself costs.

Starts ended by SIGTERM to their process group one after another in one
data folder each write their clean-up once, and leave the folder's lock
free for the next.

Every way a run is ended ends all it started: Ctrl-C with its output kept
through tee (which the same Ctrl-C ends), SIGTERM, a closed terminal, a
Ctrl-C sent to the run's shell alone while it waits for its agent and while
it asks for the first code, the whole run or its shell alone killed, a
closed terminal whose session make leads, SIGINT or SIGHUP to make alone,
make alone killed, and a Ctrl-C once the output's reader has gone; each
leaves no process of the run, its lock and its ports free, and where it is
ended once its agent is linked, the agent's goodbye reached the backend.
These runs start their own X server, scene and bus, as a run without a
display does.

BUILD_DIR names the build folder with halvern_app, halvern-devbackend and
the test scene (CTest sets it)."""

import fcntl
import os
import shutil
import select
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness.make_run import MakeRun, files_under, read_lines  # noqa: E402
from harness.netns import ensure_loopback_namespace  # noqa: E402
from harness.processes import command_line, has_env, parent_of, processes_with_env, signal_process  # noqa: E402
from harness.waiting import wait  # noqa: E402
from harness.xserver import XServer  # noqa: E402

BUILD_DIR = os.environ.get("BUILD_DIR")
STARTS = 50
SIGTERM_STARTS = 30


class RunStarts(unittest.TestCase):
    def folders(self, name):
        """A data folder and an empty home folder of the test's own, gone at its end."""
        data = tempfile.mkdtemp(prefix=f"halvern-e2e-{name}-")
        self.addCleanup(shutil.rmtree, data, True)
        home = tempfile.mkdtemp(prefix=f"halvern-e2e-{name}-home-")
        self.addCleanup(shutil.rmtree, home, True)
        return data, home

    def display(self):
        x = XServer(size="320x200")
        self.addCleanup(x.close)
        return x.display

    def test_every_start_in_a_row_prints_its_own_backends_addresses(self):
        data, home = self.folders("run-starts")
        display = self.display()
        console = os.path.join(data, "devbackend.log")
        for start in range(STARTS):
            with self.subTest(start=start):
                run = MakeRun(BUILD_DIR, data, home, headless=True, display=display)
                try:
                    agent_link = run.wait(r"^run: backend (wss://127\.0\.0\.1:\d+/ws/agent)$", 90)[1]
                    viewer = run.wait(r"^run: open the viewer at (http://127\.0\.0\.1:\d+/); Ctrl-C ends both$", 30)[1]
                finally:
                    code = run.interrupt()
                self.assertEqual(code, 0, run.text())
                self.assertNotIn("did not start", run.text())
                with open(console, errors="replace") as f:
                    lines = f.read().splitlines()
                # The backend listens on a new port at every start: the
                # address printed is the one this start's backend wrote.
                self.assertIn(f"listening {agent_link}", "\n".join(lines))
                self.assertTrue(any(l.startswith(f"viewer {viewer}") for l in lines), lines[:5])
        self.assertEqual(os.listdir(home), [], "the runs wrote into the home folder")

    def test_starts_ended_by_sigterm_one_after_another_each_clean_up_once(self):
        # A signal to the run's whole process group reaches the copies of
        # its shell that are about to become a program or a pause too; such
        # a copy must neither run the clean-up a second time nor keep the
        # run's lock, so the next start at once takes it.
        data, home = self.folders("run-sigterm")
        display = self.display()
        for start in range(SIGTERM_STARTS):
            with self.subTest(start=start):
                run = MakeRun(BUILD_DIR, data, home, headless=True, display=display)
                try:
                    run.wait(r"Ctrl-C ends both$", 90)
                finally:
                    code = run.interrupt(signal.SIGTERM)
                text = run.text()
                self.assertNotIn("another `make run` is running", text)
                self.assertEqual(code, 0, text)
                self.assertEqual(text.count("run: stopping"), 1, text)
                self.assertEqual(text.count(f"run: data and logs in {data}"), 1, text)
                self.assertTrue(lock_is_free(data), f"the run's lock is held once the run has ended:\n{text}")

    def test_a_program_started_as_the_runs_shell_is_killed_never_outlives_it(self):
        # The kernel tells a program of its parent's death only once the
        # program has asked for it, a moment after it was started: a run
        # killed in that moment must not leave it running. A stand-in for
        # setpriv holds the agent's start back until the run's shell has
        # died, so the moment is always the one between the two.
        data, home = self.folders("run-killed-early")
        shims = tempfile.mkdtemp(prefix="halvern-e2e-setpriv-")
        self.addCleanup(shutil.rmtree, shims, True)
        started_late = os.path.join(shims, "started-late")
        with open(os.path.join(shims, "setpriv"), "w") as f:
            f.write(f"""#!/bin/bash
case " $* " in
  *halvern_app*)
    # Until this program's parent is no longer the shell that started it.
    for ((i = 0; i < 1200; i++)); do
      [ "$(cut -d' ' -f4 /proc/$$/stat)" = "$PPID" ] || break
      sleep 0.05
    done
    : >{started_late} ;;
esac
exec {shutil.which("setpriv")} "$@"
""")
        os.chmod(os.path.join(shims, "setpriv"), 0o700)
        mark = uuid.uuid4().hex
        ours = lambda: processes_with_env("HALVERN_E2E_RUN_MARK", mark)  # noqa: E731
        run = MakeRun(BUILD_DIR, data, home, headless=True,
                      extra_env={"HALVERN_E2E_RUN_MARK": mark, "PATH": f"{shims}:{os.environ['PATH']}"})
        left = None
        try:
            run.wait(r"Ctrl-C ends both$", 90)
            shell = next(p for p in ours() if is_the_runs_shell(p))
            os.kill(shell, signal.SIGKILL)
            wait(lambda: os.path.exists(started_late), 60, "the agent's start once the run's shell had died")
            left = left_after(ours, 40)
        finally:
            kill_what_is_left(ours, mark)
            run.ended()
        self.assertIsNone(left, f"still running 40 s after the run's shell was killed: {run.text()}")

    def test_every_end_of_a_run_ends_all_it_started(self):
        ports = {"VIEWER_PORT": 8780, "TURN_PORT": 8781}
        # (case, how the run is started: its output and whether through
        # make, how it is ended, the signal, whether its clean-up runs,
        # whether it is ended once its agent is linked: its goodbye then
        # reaches the backend before the backend is ended)
        cases = [
            ("Ctrl-C, output through tee", dict(output="tee"), "group", signal.SIGINT, True, False),
            ("SIGTERM, output through tee", dict(output="tee"), "group", signal.SIGTERM, True, False),
            ("the terminal closed", dict(output="terminal"), "hang up, then the group", signal.SIGHUP, True, False),
            ("a Ctrl-C to the run's shell alone while it waits for its agent", dict(output="pipe"), "shell",
             signal.SIGINT, True, False),
            ("the whole run killed", dict(output="pipe"), "group", signal.SIGKILL, False, False),
            ("the run's shell alone killed while it waits for its agent", dict(output="pipe"), "shell",
             signal.SIGKILL, False, False),
            ("the terminal closed, make leading its session", dict(output="terminal", through_make=True),
             "hang up", None, True, True),
            ("SIGINT to make alone", dict(through_make=True), "make", signal.SIGINT, True, True),
            ("SIGHUP to make alone", dict(through_make=True), "make", signal.SIGHUP, True, True),
            ("make alone killed", dict(through_make=True), "make", signal.SIGKILL, True, True),
            ("Ctrl-C once tee, the output's reader, has gone", dict(output="tee"), "reader gone, then the group",
             signal.SIGINT, True, True),
            ("a Ctrl-C to the run's shell alone while it asks for the first code", dict(output="pipe"),
             "shell, while it asks", signal.SIGINT, True, True),
            # The agent's desktop libraries would start a bus through the
            # display themselves, which would outlive the run.
            ("Ctrl-C on a display of the user's with no session bus", dict(output="pipe", users_display=True),
             "group", signal.SIGINT, True, True),
        ]
        for case, started_as, how, sig, cleans_up, linked in cases:
            with self.subTest(case):
                data, home = self.folders("run-ends")
                mark = uuid.uuid4().hex
                ours = lambda: processes_with_env("HALVERN_E2E_RUN_MARK", mark)  # noqa: E731
                backend_log = os.path.join(data, "devbackend.log")
                started_as = dict(started_as)
                display = self.display() if started_as.pop("users_display", False) else None
                run = MakeRun(BUILD_DIR, data, home, headless=True, display=display,
                              extra_env={"HALVERN_E2E_RUN_MARK": mark, **{k: str(v) for k, v in ports.items()}},
                              **started_as)
                left, backend = None, None
                try:
                    if how == "shell, while it asks":
                        backend = self.hold_the_first_code(run, ours, data)
                    run.wait(r"Ctrl-C ends both$", 90)
                    if linked:
                        wait(lambda: agent_linked(data), 60, "the agent linked to the backend")
                    started = ours()
                    # Its shell's end, seen as it comes (whatever runs it).
                    shell_ended = os.pidfd_open(next(p for p in started if is_the_runs_shell(p)))
                    self.addCleanup(os.close, shell_ended)
                    if how.startswith("hang up"):
                        run.hang_up()
                    if how == "reader gone, then the group":
                        tee = [p for p in started if command_line(p).startswith("tee ")]
                        signal_process(tee[0], signal.SIGKILL, has_env("HALVERN_E2E_RUN_MARK", mark))
                        wait(lambda: tee[0] not in ours(), 30, "the end of tee")
                    if how in ("group", "hang up, then the group", "reader gone, then the group"):
                        os.killpg(run.proc.pid, sig)
                    elif how != "hang up":
                        os.kill(run.proc.pid, sig)  # the run's shell, or make
                    if backend:
                        os.kill(backend, signal.SIGCONT)
                    # Nothing of the run holds its lock from the moment its
                    # shell has ended, however it ended.
                    lock_free = select.select([shell_ended], [], [], 40)[0] and lock_is_free(data)
                    left = left_after(ours, 40)
                finally:
                    kill_what_is_left(ours, mark)
                    code = run.ended()
                self.assertIsNone(left, f"still running 40 s after the run's end; its output:\n{run.text()}")
                self.assertGreaterEqual(len(started), 8 if display is None else 6, f"the run was not up: {run.text()}")
                self.assertEqual(files_under(home), [], f"the run wrote into the home folder: {run.text()}")
                self.assertTrue(lock_free, f"the run's shell did not end, or its lock is held once it has: "
                                f"{run.text()}")
                for name, port in ports.items():
                    with socket.socket() as s:
                        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
                        try:
                            s.bind(("127.0.0.1", port))
                            s.listen()
                        except OSError as e:
                            self.fail(f"{name} {port} is not free after the run's end: {e}")
                if cleans_up:
                    # The clean-up's last step, which it reaches with its
                    # output gone: the agent's runtime folder emptied.
                    self.assertEqual(os.listdir(os.path.join(data, "runtime")), [], run.text())
                if linked:
                    self.assertIn("devbackend: the agent said goodbye", "\n".join(read_lines(backend_log)),
                                  run.text())
                if how == "reader gone, then the group":
                    # Its words to a pipe no one reads ended neither the run
                    # nor its clean-up.
                    self.assertEqual(code, 0, run.text())
                if started_as.get("output", "pipe") == "pipe" and cleans_up:
                    if not started_as.get("through_make"):
                        self.assertEqual(code, 0, run.text())
                    self.assertIn("run: stopping", run.text())
                    self.assertIn(f"run: data and logs in {data}", run.text())

    def test_the_runs_own_session_bus_comes_up_at_a_path_that_fits_or_its_lack_is_said_at_once(self):
        # A socket's address holds 107 bytes: a runtime folder of 300 bytes
        # cannot hold the bus's socket. (case, the runtime folder's length,
        # whether dbus-daemon fails at once)
        cases = [("a runtime folder of 300 bytes", 300, False),
                 ("a bus that does not start", None, True)]
        for case, runtime_bytes, bus_fails in cases:
            with self.subTest(case):
                data, home = self.folders("run-bus")
                if runtime_bytes:
                    data = deep_folder(data, runtime_bytes - len("/runtime"))
                mark = uuid.uuid4().hex
                ours = lambda: processes_with_env("HALVERN_E2E_RUN_MARK", mark)  # noqa: E731
                extra = {"HALVERN_E2E_RUN_MARK": mark}
                if bus_fails:
                    extra["PATH"] = self.failing_bus_daemon() + ":" + os.environ["PATH"]
                started = time.monotonic()
                run = MakeRun(BUILD_DIR, data, home, headless=True, extra_env=extra)
                try:
                    backend_line = run.wait(r"^run: backend wss://", 90)
                    print(f"{case}: the backend's address {time.monotonic() - started:.1f} s after the start",
                          flush=True)
                    wait(lambda: agent_linked(data), 60, "the agent linked to the backend")
                    agent = [p for p in ours() if command_line(p).endswith("/halvern_app")]
                    self.assertEqual(len(agent), 1, run.text())
                    given = environment_of(agent[0]).get("DBUS_SESSION_BUS_ADDRESS")
                    lines = run.text().splitlines()
                    before_backend = lines[:lines.index(backend_line.string)]
                    if bus_fails:
                        said = [l for l in before_backend if l.startswith("run: no session bus started (")]
                        self.assertEqual(len(said), 1, run.text())
                        self.assertIn("a test's own refusal", said[0])
                        self.assertIn("no tray icon and no notifications", said[0])
                        # Given the bus that is not there: the agent's libraries
                        # start none of their own through the display.
                        self.assertTrue(given and given.startswith("unix:path="), given)
                        self.assertFalse([p for p in ours() if "dbus-launch" in command_line(p)])
                        bus = None
                    else:
                        up = [l for l in before_backend if " has no session bus; the agent has one of the run's own at " in l]
                        self.assertEqual(len(up), 1, run.text())
                        bus = up[0].rsplit(" at ", 1)[1]
                        self.assertLessEqual(len(os.fsencode(bus)), 107, bus)
                        self.assertEqual(given, f"unix:path={bus}")
                        folder = os.stat(os.path.dirname(bus))
                        self.assertEqual((folder.st_mode & 0o777, folder.st_uid), (0o700, os.getuid()))
                        asked = subprocess.run(["dbus-send", f"--bus={given}", "--print-reply",
                                                "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus.GetId"], capture_output=True, text=True,
                                               timeout=60)
                        self.assertEqual(asked.returncode, 0, asked.stderr)
                finally:
                    code = run.interrupt()
                self.assertEqual(code, 0, run.text())
                wait(lambda: not ours(), 40, "the end of every process the run started")
                if bus:
                    self.assertFalse(os.path.exists(os.path.dirname(bus)), f"{bus}'s folder is left")
                self.assertEqual(files_under(home), [], f"the run wrote into the home folder: {run.text()}")

    def failing_bus_daemon(self):
        """A folder whose `dbus-daemon` fails at once, as one that cannot
        bind its address does."""
        folder = tempfile.mkdtemp(prefix="halvern-e2e-no-bus-")
        self.addCleanup(shutil.rmtree, folder, True)
        with open(os.path.join(folder, "dbus-daemon"), "w") as f:
            f.write("#!/bin/sh\necho \"dbus-daemon[$$]: Failed to start message bus: a test's own refusal\" >&2\n"
                    "exit 1\n")
        os.chmod(os.path.join(folder, "dbus-daemon"), 0o755)
        return folder

    def hold_the_first_code(self, run, ours, run_data):
        """Holds the run while it asks for the first code: its shell is
        stopped before its agent is linked, the backend once it is (so that
        no code comes), and the shell goes on until it asks. The backend's
        pid, for the SIGCONT that lets it go."""
        run.wait(r"^run: backend wss://", 90)
        os.kill(run.proc.pid, signal.SIGSTOP)
        asking = lambda: [p for p in ours() if "request_pairing" in command_line(p)]  # noqa: E731
        try:
            backend_log = read_lines(os.path.join(run_data, "devbackend.log"))
            self.assertFalse(asking() or any("a pairing code for the PC" in l for l in backend_log),
                             "the run asked for a code before it could be held")
            wait(lambda: agent_linked(run_data), 60, "the agent linked to the backend")
            backend = [p for p in ours() if "halvern-devbackend" in command_line(p)][0]
            os.kill(backend, signal.SIGSTOP)
        finally:
            os.kill(run.proc.pid, signal.SIGCONT)
        wait(asking, 60, "the run asking for the first code")
        return backend


def agent_linked(data):
    """Whether the run's agent has said it is linked to the backend, as the
    run itself reads it before it asks for the first code."""
    return any("authenticated;" in line for line in read_lines(os.path.join(data, "agent.log")))


def left_after(ours, seconds):
    """What of the run is still running `seconds` from now (None once
    nothing is), each process with its command line."""
    try:
        wait(lambda: not ours(), seconds, "end of every process the run started")
    except AssertionError:
        return [f"{pid} {command_line(pid)}" for pid in ours()]
    return None


def kill_what_is_left(ours, mark):
    for pid in ours():
        signal_process(pid, signal.SIGKILL, has_env("HALVERN_E2E_RUN_MARK", mark))


def deep_folder(base, length):
    """A folder made under `base` whose path is `length` bytes long."""
    path = base
    while len(os.fsencode(path)) < length:
        path = os.path.join(path, "d" * min(100, length - len(os.fsencode(path)) - 1))
    os.makedirs(path)
    return path


def environment_of(pid):
    """A process's environment, by name."""
    with open(f"/proc/{pid}/environ", "rb") as f:
        pairs = [entry.split(b"=", 1) for entry in f.read().split(b"\0") if b"=" in entry]
    return {k.decode(errors="replace"): v.decode(errors="replace") for k, v in pairs}


def is_the_runs_shell(pid):
    """Whether process `pid` is the shell of scripts/run.sh (not a helper
    that names the script, nor a shell that runs it as a command, nor a
    copy of that shell forked to become one of its programs: its parent is
    the shell, and once pids wrap round a copy may come first)."""
    def runs_the_script(p):
        args = command_line(p).split()
        return len(args) >= 2 and args[0] == "bash" and args[1].endswith("scripts/run.sh")
    return runs_the_script(pid) and not runs_the_script(parent_of(pid))


def lock_is_free(data):
    """Whether a start could take the run's lock of `data` now."""
    with open(os.path.join(data, "run.lock"), "a") as lock:
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            return False
    return True


if __name__ == "__main__":
    ensure_loopback_namespace()
    if not BUILD_DIR:
        raise SystemExit("BUILD_DIR names the build folder")
    unittest.main(verbosity=2)
