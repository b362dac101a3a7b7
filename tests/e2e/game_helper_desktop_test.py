"""The game helper's desktop actions end to end: the build's
`halvern-game-helper`, installed with a record.json, runs in a namespace with
only lo on a private Xvfb with openbox (no key or mouse bindings), against
copies of the stand-in game (launcher.exe, game.exe, spoof.exe, overlay.exe),
while this test holds the Allow event set. It shows the launcher handing
over to the game and the helper reporting "running"; the game's focus
taken back from a window that claims the game's pid in `_NET_WM_PID`; an
overlay above the game answered by making the game topmost, and the Allow
signal turned off undoing it; a game that hangs (no ping answers, WM_CLOSE
ignored) taken for gone after 5 s, sent WM_CLOSE at 30 s and ended 10 s
later. Beside it a second install, whose launch exe cannot be started,
fails three starts in a row, gives up and sets the failed-launch mark,
which a restart of its helper carries over. Every check is read from
outside: state.json, helper.log, `xdotool getactivewindow`,
`xprop _NET_WM_STATE`. A screenshot of the stacking is kept.

HALVERN_GAME_HELPER and HALVERN_TEST_GAME name the programs (CTest sets them);
HALVERN_SCREENSHOT_DIR is where the screenshot goes."""

import fcntl
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, __file__.rsplit("/", 1)[0])

from harness.netns import run_program_tests  # noqa: E402
from harness.processes import processes_under, runs_program_under, signal_process  # noqa: E402
from harness.reporting import screenshots_folder  # noqa: E402
from harness.waiting import wait  # noqa: E402
from harness.xserver import Openbox, XServer, xprop  # noqa: E402

HELPER = os.environ.get("HALVERN_GAME_HELPER")
GAME = os.environ.get("HALVERN_TEST_GAME")

class AllowEvent:
    """The agent's side of the Allow event: the file made exclusively, its
    open-file-description lock held for as long as this lives."""

    def __init__(self, path):
        self.fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o600)
        os.write(self.fd, b"0")
        whole_file = struct.pack("hhqqi4x", fcntl.F_WRLCK, os.SEEK_SET, 0, 0, 0)
        fcntl.fcntl(self.fd, fcntl.F_OFD_SETLK, whole_file)

    def set(self, on):
        os.pwrite(self.fd, b"1" if on else b"0", 0)

    def close(self):
        os.close(self.fd)


def install_helper(tree, launch_exe, window_exe):
    """A helper installed as the set-up leaves it, with its record; answers
    the install folder."""
    sid = f"S-1-22-1-{os.getuid()}"
    install = os.path.join(tree, "ProgramFiles", "Halvern", "GameHelper", sid)
    os.makedirs(os.path.join(install, "user"))
    shutil.copy(HELPER, os.path.join(install, "halvern-game-helper"))
    os.chmod(os.path.join(install, "halvern-game-helper"), 0o700)
    record = {"format": 1, "helper_sha256": "ab" * 32, "sid": sid,
              "launch_exe": launch_exe, "window_exe": window_exe,
              "window_class": "HalvernTestGame", "run_level": "lua",
              "run_level_why": "manifest asInvoker; no RUNASADMIN layer", "written_ms": 1,
              "task_priority": 5, "helper_revision": 2}
    with open(os.path.join(install, "record.json"), "w") as f:
        json.dump(record, f, indent=2)
    return install


class Helper:
    """One installed helper with its own runtime folder and Allow event."""

    def __init__(self, tree, install, env):
        self.install = install
        self.runtime = os.path.join(tree, "run")
        os.makedirs(self.runtime, 0o700)
        self.allow = AllowEvent(os.path.join(self.runtime, "Halvern.GameHelper.Allow"))
        self.env = dict(env, XDG_RUNTIME_DIR=self.runtime)
        self.process = None

    def start(self):
        self.process = subprocess.Popen([os.path.join(self.install, "halvern-game-helper")], env=self.env,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()

    def file(self, name):
        for folder in (self.install, os.path.join(self.install, "user")):
            path = os.path.join(folder, name)
            if os.path.exists(path):
                return path
        return None

    def log(self):
        path = self.file("helper.log")
        if path is None:
            return ""
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def state(self):
        path = self.file("state.json")
        if path is None:
            return None
        try:
            with open(path) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None  # caught between the write and the rename


class GameHelperDesktop(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tree = tempfile.mkdtemp(prefix="halvern-e2e-desktop-")
        cls.x = XServer(size="1024x768")
        cls.openbox = Openbox(cls.x, cls.tree)

        cls.games = os.path.join(cls.tree, "Games", "Foo")
        os.makedirs(cls.games)
        for name in ("launcher.exe", "game.exe", "spoof.exe", "overlay.exe"):
            shutil.copy(GAME, os.path.join(cls.games, name))
        cls.game = os.path.join(cls.games, "game.exe")

        cls.install = install_helper(cls.tree, os.path.join(cls.games, "launcher.exe"), cls.game)
        cls.helper_exe = os.path.join(cls.install, "halvern-game-helper")
        cls.runtime = os.path.join(cls.tree, "run")
        os.makedirs(cls.runtime, 0o700)
        cls.allow = AllowEvent(os.path.join(cls.runtime, "Halvern.GameHelper.Allow"))
        cls.peers = []
        cls.helper = None

        # The failing install starts first: its pauses between failed starts
        # (30 s, then 60 s) run while the desktop scenario does.
        failing_tree = os.path.join(cls.tree, "failing")
        broken = os.path.join(failing_tree, "Games", "Broken", "launcher.exe")
        os.makedirs(os.path.dirname(broken))
        shutil.copy(GAME, broken)
        os.chmod(broken, 0o600)  # not executable: every launch fails to start
        window_exe = os.path.join(os.path.dirname(broken), "game.exe")
        cls.failing = Helper(failing_tree, install_helper(failing_tree, broken, window_exe), cls.x.env)
        cls.failing.allow.set(True)
        cls.failing.start()

    @classmethod
    def tearDownClass(cls):
        for close in (cls.stop_helper, cls.failing.stop, cls.stop_games, cls.allow.close, cls.failing.allow.close,
                      cls.openbox.stop, cls.x.close):
            try:
                close()
            except Exception as e:  # noqa: BLE001 - every part gets its end
                print(f"teardown: {e}")
        shutil.rmtree(cls.tree, ignore_errors=True)

    @classmethod
    def stop_helper(cls):
        if cls.helper is not None and cls.helper.poll() is None:
            cls.helper.kill()
            cls.helper.wait()

    @classmethod
    def stop_games(cls):
        # The launcher's game is the helper's child's child: found by its
        # program, a copy in this test's own folder.
        for peer in cls.peers:
            if peer.poll() is None:
                peer.kill()
                peer.wait()
        for pid in cls.copies_running():
            signal_process(pid, signal.SIGKILL, runs_program_under(cls.games))

    @classmethod
    def copies_running(cls):
        return processes_under(cls.games)

    @classmethod
    def xprop(cls, *args):
        return xprop(cls.x, *args)

    @classmethod
    def xdotool(cls, *args):
        return subprocess.run(["xdotool", *args], env=cls.x.env, capture_output=True, text=True, timeout=30).stdout

    def start_helper(self):
        env = dict(self.x.env, XDG_RUNTIME_DIR=self.runtime)
        self.__class__.helper = subprocess.Popen([self.helper_exe], env=env, stdout=subprocess.DEVNULL,
                                                 stderr=subprocess.DEVNULL)

    def helper_file(self, name):
        for folder in (self.install, os.path.join(self.install, "user")):
            path = os.path.join(folder, name)
            if os.path.exists(path):
                return path
        return None

    def helper_log(self):
        path = self.helper_file("helper.log")
        if path is None:
            return ""
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def state(self):
        path = self.helper_file("state.json")
        if path is None:
            return None
        try:
            with open(path) as f:
                return json.load(f)
        except (OSError, ValueError):
            return None  # caught between the write and the rename

    def wait_for(self, pred, timeout, what):
        try:
            return wait(pred, timeout, what)
        except AssertionError as e:
            self.fail(f"{e}; state.json: {self.state()}; helper.log:\n{self.helper_log()[-4000:]}")

    def window_of(self, classname):
        ids = self.xdotool("search", "--onlyvisible", "--classname", f"^{classname}$").split()
        return int(ids[0]) if len(ids) == 1 else None

    def active_window(self):
        out = self.xdotool("getactivewindow").strip()
        return int(out) if out.isdigit() else None

    def wm_state(self, window):
        return self.xprop("-id", str(window), "_NET_WM_STATE")

    def start_peer(self, name):
        peer = subprocess.Popen([os.path.join(self.games, name)], env=self.x.env, stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL)
        self.peers.append(peer)
        return peer

    def command(self, name, text):
        """One command to a running copy, once it has taken it."""
        path = os.path.join(self.games, f"{name}.cmd")
        with open(path + ".tmp", "w") as f:
            f.write(text)
        os.rename(path + ".tmp", path)
        self.wait_for(lambda: not os.path.exists(path), 30, f"{name} taking {text!r}")

    def screenshot(self, name):
        os.makedirs(screenshots_folder(), exist_ok=True)
        path = os.path.join(screenshots_folder(), f"{name}.png")
        subprocess.run(["gst-launch-1.0", "-q", "ximagesrc", f"display-name={self.x.display}", "num-buffers=1", "!",
                        "videoconvert", "!", "pngenc", "!", "filesink", f"location={path}"],
                       check=False, timeout=30, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return path

    def test_launch_focus_and_topmost_under_a_window_manager(self):
        self.allow.set(True)
        self.start_helper()

        # Launch: the launcher starts the game and exits; the helper follows
        # the handover to the game's window and reports it running.
        self.wait_for(lambda: (self.state() or {}).get("state") == "running", 60, "state running in state.json")
        game = self.wait_for(lambda: self.window_of("game"), 30, "the game's window")
        self.wait_for(lambda: self.active_window() == game, 30, "the game in front")

        # Focus: a window claiming the game's pid takes the front; it is
        # not the game to the helper, which brings the game back.
        with open(os.path.join(self.games, "spoof.fakepid"), "w") as f:
            f.write(str(self.xdotool("getwindowpid", str(game)).strip()))
        self.start_peer("spoof.exe")
        spoof = self.wait_for(lambda: self.window_of("spoof"), 30, "the spoofed window")
        self.xdotool("windowactivate", str(spoof))
        self.wait_for(lambda: self.active_window() == game, 30, "the game back in front after the spoofed window")

        # Raising: an always-on-top overlay over the game makes the game
        # topmost; the signal turned off undoes it.
        self.start_peer("overlay.exe")
        overlay = self.wait_for(lambda: self.window_of("overlay"), 30, "the overlay's window")
        self.assertIn("_NET_WM_STATE_ABOVE", self.wm_state(overlay))
        self.wait_for(lambda: "_NET_WM_STATE_ABOVE" in self.wm_state(game), 30, "the game made topmost")
        self.wait_for(lambda: self.active_window() == game, 30, "the game in front over the overlay")
        self.screenshot("game_helper_desktop_topmost")

        self.allow.set(False)
        self.wait_for(lambda: "_NET_WM_STATE_ABOVE" not in self.wm_state(game), 30,
                      "the game's topmost undone at signal-off")
        self.assertIn("_NET_WM_STATE_ABOVE", self.wm_state(overlay), "the overlay's own state is left alone")
        self.assertNotEqual(self.active_window(), spoof)

        # A hang: the game stops answering pings and would ignore WM_CLOSE;
        # the helper takes its window for gone after 5 s, closes it at 30 s
        # and, the game still there 10 s later, ends it.
        game_pid = int(self.xdotool("getwindowpid", str(game)).strip())
        self.command("game", "ignore-close")
        self.command("game", "hang")
        mark = len(self.helper_log())
        self.allow.set(True)
        ended = f"pid {game_pid} ({self.game}): ended by TerminateProcess"
        self.wait_for(lambda: ended in self.helper_log()[mark:], 90, "the hung game ended by TerminateProcess")
        self.wait_for(lambda: not os.path.exists(f"/proc/{game_pid}/exe"), 30, "the hung game's process gone")
        log = self.helper_log()[mark:]
        steps = [f"the game's window is gone; the process that showed it (pid {game_pid}) runs",
                 "the game hangs: its window has been gone",
                 f"WM_CLOSE to window {game:#x} of pid {game_pid} (class HalvernTestGame, title ",
                 "the hung game is still there", ended]
        at = [log.find(step) for step in steps]
        self.assertNotIn(-1, at, log)
        self.assertEqual(at, sorted(at), log)


    def test_three_failed_starts_give_up_and_the_mark_outlives_a_restart(self):
        failing = self.failing

        def failing_wait(pred, timeout, what):
            try:
                return wait(pred, timeout, what)
            except AssertionError as e:
                self.fail(f"{e}; state.json: {failing.state()}; helper.log:\n{failing.log()[-4000:]}")

        failing_wait(lambda: (failing.state() or {}).get("state") == "gave_up", 240, "the failing helper giving up")
        given_up = failing.state()
        self.assertEqual(given_up["failed_starts"], 3, given_up)
        self.assertEqual(given_up["reason"], "3 failed starts in a row", given_up)
        since = given_up.get("failed_launch_since_ms")
        self.assertIsNotNone(since, given_up)
        log = failing.log()
        steps = ["failed start 1 of 3 in a row; the next launch waits 30.0 s after it",
                 "failed start 2 of 3 in a row; the next launch waits 60.0 s after it",
                 "failed start 3 of 3 in a row — no more launches until the next session",
                 "failed-launch mark set (3 failed starts in a row)"]
        at = [log.find(step) for step in steps]
        self.assertNotIn(-1, at, log)
        self.assertEqual(at, sorted(at), log)

        # The helper stopped and started again keeps the mark of the run
        # before: the same moment in its state.json.
        failing.stop()
        mark = len(failing.log())
        failing.start()
        carried = "the last run's failed-launch mark is carried over"
        failing_wait(lambda: carried in failing.log()[mark:], 60, "the mark carried over the restart")
        failing_wait(lambda: (failing.state() or {}).get("pid") == failing.process.pid, 60, "the new run's state.json")
        self.assertEqual(failing.state().get("failed_launch_since_ms"), since, failing.state())


if __name__ == "__main__":
    run_program_tests(own_processes=True, HALVERN_GAME_HELPER=HELPER, HALVERN_TEST_GAME=GAME)
