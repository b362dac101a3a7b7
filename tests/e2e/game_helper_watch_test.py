"""The game helper's watch end to end: `halvern_app` in a namespace with
only lo, headless, with a temporary Program Files that holds the helper's
record for the game bound in config.json and a task naming the build's
`halvern-game-helper`. The task is started at the app's start, the
helper's lines reach system.log at their levels, its state.json is read,
a killed helper's task is started again after the back-off and found
fresh, and a launcher that starts the game is learned into config.json.

HALVERN_DEVBACKEND, HALVERN_APP and HALVERN_GAME_HELPER name the programs
(CTest sets them)."""

import json
import os
import re
import shutil
import signal
import sys
import tempfile
import time
import unittest

sys.path.insert(0, __file__.rsplit("/", 1)[0])

from harness.agent import Agent  # noqa: E402
from harness.backend import Backend  # noqa: E402
from harness.netns import run_program_tests  # noqa: E402
from harness.processes import Program, runs_command_with, signal_process  # noqa: E402
from harness.xserver import XServer  # noqa: E402

APP = os.environ.get("HALVERN_APP")
HELPER = os.environ.get("HALVERN_GAME_HELPER")



class GameHelperWatch(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.x = XServer(size="640x480")
        cls.backend = Backend()
        cls.tree = tempfile.mkdtemp(prefix="halvern-e2e-helper-")
        sid = f"S-1-22-1-{os.getuid()}"
        cls.program_files = os.path.join(cls.tree, "ProgramFiles")
        cls.install = os.path.join(cls.program_files, "Halvern", "GameHelper", sid)
        os.makedirs(os.path.join(cls.install, "user"))
        games = os.path.join(cls.tree, "Games", "Foo")
        os.makedirs(os.path.join(games, "bin"))
        cls.launcher = os.path.join(games, "launcher.exe")
        cls.game = os.path.join(games, "bin", "game.exe")
        shutil.copy("/bin/sh", cls.launcher)
        shutil.copy("/bin/sleep", cls.game)

        # The build's own helper, installed as the set-up installs it.
        helper = os.path.join(cls.install, "halvern-game-helper")
        shutil.copy(HELPER, helper)
        os.chmod(helper, 0o700)
        tasks = os.path.join(cls.program_files, "Halvern", "Tasks")
        os.makedirs(tasks)
        with open(os.path.join(tasks, f"Halvern Game Helper {sid}.task"), "w") as f:
            json.dump({"program": helper, "enabled": True}, f)
        record = {"format": 1, "helper_sha256": "ab" * 32, "sid": sid, "launch_exe": cls.game,
                  "window_exe": cls.game, "window_class": "GameWindow", "run_level": "lua",
                  "run_level_why": "manifest asInvoker; no RUNASADMIN layer", "written_ms": 1,
                  "task_priority": 5, "helper_revision": 2}
        with open(os.path.join(cls.install, "record.json"), "w") as f:
            json.dump(record, f, indent=2)

        cls.agent = Agent(APP, cls.backend, cls.x.env, extra_env={"ProgramFiles": cls.program_files})
        # A first run makes the data folder and config.json; the game is bound in it.
        cls.agent.start()
        config = cls.agent.data_file("config.json")
        cls.wait(lambda: os.path.exists(config), 60, "config.json")
        cls.agent.program.stop()
        # The first run may have got as far as its own start lines (a game
        # helper that is off): the test reads only the second run's.
        cls.second_run = len(cls.system_log())
        with open(config) as f:
            settings = json.load(f)
        settings.update(game_helper=True, game={"exe_path": cls.game, "window_class": "GameWindow",
                                                "display_name": "Game"})
        with open(config, "w") as f:
            json.dump(settings, f, indent=2)
        cls.config = config
        cls.agent.start()

    @classmethod
    def tearDownClass(cls):
        for close in (cls.kill_helper, cls.agent.close, cls.backend.stop, cls.x.close):
            try:
                close()
            except Exception as e:  # noqa: BLE001 - every part gets its end
                print(f"teardown: {e}")
        shutil.rmtree(cls.tree, ignore_errors=True)

    @staticmethod
    def wait(pred, timeout, what):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            got = pred()
            if got:
                return got
            time.sleep(0.2)
        raise AssertionError(f"no {what} within {timeout} s")

    @classmethod
    def helper_pid(cls):
        runs = os.path.join(cls.agent.env["XDG_RUNTIME_DIR"], "halvern-tasks")
        for name in os.listdir(runs) if os.path.isdir(runs) else []:
            if name.endswith(".run"):
                with open(os.path.join(runs, name)) as f:
                    return int(f.read().split()[0])
        return None

    @classmethod
    def kill_helper(cls):
        pid = cls.helper_pid()
        # The pid is read from the task's record: it names the helper only
        # while the helper that wrote it runs.
        return bool(pid) and signal_process(pid, signal.SIGKILL, runs_command_with(cls.install))

    @classmethod
    def system_log(cls):
        path = cls.agent.data_file(os.path.join("logs", "system.log"))
        if not os.path.exists(path):
            return ""
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def line(self, part, timeout=30, after=None):
        """The first line of system.log holding `part`, past `after` characters
        (by default, from the second run's start)."""
        if after is None:
            after = self.second_run

        def find():
            text = self.system_log()[after:]
            for l in text.split("\n"):
                if part in l:
                    return l
            return None
        try:
            return self.wait(find, timeout, part)
        except AssertionError:
            self.fail(f"no line with {part!r} in system.log within {timeout} s; agent:\n{self.agent.tail(80)}")

    def test_the_watch_starts_restarts_mirrors_and_learns(self):
        start = self.line("game helper at the app's start")
        self.assertIn("mismatch=none", start)
        self.assertIn("enabled=true", start)
        self.line("game helper: its task started (the app started)")
        # The helper's own lines reach system.log at their levels.
        for level, text in (("INFO", "started: pid "), ("WARN", "UI Automation unavailable (no UI Automation on this system)"),
                            ("DEBUG", "no state.json from a last run")):
            line = self.line(text)
            self.assertRegex(line, rf"Z {level} +halvern_app_lib::game_helper::helper: \d{{4}}-.{{18}}Z helper: {re.escape(text)}")

        # The launcher run by hand is learned into config.json.
        launcher = Program([self.launcher, "-c", f"{self.game} 20; :"], "launcher")
        try:
            def learned():
                with open(self.config) as f:
                    return json.load(f).get("game_launch_learned")
            self.assertEqual(self.wait(learned, 30, "game_launch_learned in config.json"), self.launcher)
        finally:
            launcher.stop(signal.SIGKILL)

        # The helper killed: its task is started again after the back-off.
        mark = len(self.system_log())
        killed = self.helper_pid()
        self.assertTrue(self.kill_helper(), "the helper named by its task's record was not running")
        started_again = self.line("game helper: its task started again — ", timeout=100, after=mark)
        self.assertIn("restart=1", started_again)
        self.assertIn("next_look_in_s=120", started_again)
        self.assertNotEqual(self.helper_pid(), killed)
        fresh = self.line("game helper: its state.json is fresh again after its task was started again", timeout=20,
                          after=mark)
        self.assertIn("restarts=1", fresh)


if __name__ == "__main__":
    run_program_tests(own_processes=True, HALVERN_APP=APP, HALVERN_GAME_HELPER=HELPER)
