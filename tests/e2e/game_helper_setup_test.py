"""The game helper's set-up end to end: `halvern_app` in a namespace with
only lo, headless, with a temporary Program Files and a game bound in
config.json whose files are real. Through the test command socket the
helper's switch is turned on with the owner declining the (simulated)
elevation prompt, then on with the prompt confirmed: the elevated copy
installs the carried helper, registers and starts its task, and the
helper's state.json and the set-up's log reach the agent; then off, which
removes the task and the files and keeps setup.log. And the set-up killed
(SIGKILL, by strace at the system call that first touches each file of the
install in turn, and at the rename of the record's temporary) leaves nothing the agent judges as a matching install, and
a fresh install over what it left matches. Last, a game-only session of
the viewer page (the owner's own, game-only on) turns the Allow event's
byte to '1' while it is connected, and back to '0' once it has ended.

HALVERN_DEVBACKEND and HALVERN_APP name the programs (CTest sets them)."""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, __file__.rsplit("/", 1)[0])

from harness.agent import Agent  # noqa: E402
from harness.backend import Backend  # noqa: E402
from harness.browser import Browser  # noqa: E402
from harness.netns import LAN_ADDRESS  # noqa: E402
from harness.pairing import pair_page  # noqa: E402
from harness.turn import Turn  # noqa: E402
from harness.netns import run_program_tests  # noqa: E402
from harness.xserver import XServer  # noqa: E402

APP = os.environ.get("HALVERN_APP")

# The least PE32+ image: headers only, no manifest.
BARE_PROGRAM = bytearray(0x40 + 4 + 20 + 240)
BARE_PROGRAM[0:2] = b"MZ"
BARE_PROGRAM[0x3C] = 0x40
BARE_PROGRAM[0x40:0x44] = b"PE\0\0"
BARE_PROGRAM[0x44:0x46] = b"\x64\x86"
BARE_PROGRAM[0x54] = 240
BARE_PROGRAM[0x58:0x5A] = b"\x0b\x02"
BARE_PROGRAM[0x58 + 108] = 16


def wait(pred, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        got = pred()
        if got:
            return got
        time.sleep(0.2)
    raise AssertionError(f"no {what} within {timeout} s")


class GameHelperSetup(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.x = XServer(size="640x480")
        cls.backend = Backend()
        cls.tree = tempfile.mkdtemp(prefix="halvern-e2e-setup-")
        cls.sid = f"S-1-22-1-{os.getuid()}"
        cls.program_files = os.path.join(cls.tree, "ProgramFiles")
        cls.install = os.path.join(cls.program_files, "Halvern", "GameHelper", cls.sid)
        cls.task = os.path.join(cls.program_files, "Halvern", "Tasks", f"Halvern Game Helper {cls.sid}.task")
        games = os.path.join(cls.tree, "Games", "Foo")
        os.makedirs(games)
        cls.game = os.path.join(games, "game.exe")
        with open(cls.game, "wb") as f:
            f.write(BARE_PROGRAM)
        cls.agent = None

    @classmethod
    def tearDownClass(cls):
        for close in (cls.stop_agent, cls.backend.stop, cls.x.close):
            try:
                close()
            except Exception as e:  # noqa: BLE001 - every part gets its end
                print(f"teardown: {e}")
        shutil.rmtree(cls.tree, ignore_errors=True)

    @classmethod
    def stop_agent(cls):
        if cls.agent is not None:
            cls.agent.close()
            cls.agent = None

    @classmethod
    def start_agent(cls, elevation):
        cls.stop_agent()
        cls.agent = Agent(APP, cls.backend, cls.x.env,
                          extra_env={"ProgramFiles": cls.program_files, "HALVERN_SIM_ELEVATION": elevation})
        config = cls.agent.data_file("config.json")
        cls.agent.start()
        wait(lambda: os.path.exists(config), 60, "config.json")
        cls.agent.program.stop()
        with open(config) as f:
            settings = json.load(f)
        settings.update(game={"exe_path": cls.game, "window_class": "GameWindow", "display_name": "Game"})
        with open(config, "w") as f:
            json.dump(settings, f, indent=2)
        cls.agent.start()

    def system_log(self):
        path = self.agent.data_file(os.path.join("logs", "system.log"))
        if not os.path.exists(path):
            return ""
        with open(path, encoding="utf-8", errors="replace") as f:
            return f.read()

    def test_declined_then_installed_then_removed(self):
        self.start_agent("decline")
        view = self.agent.call("set_game_helper", enabled=True)
        self.assertFalse(view["helper"]["enabled"], view)
        self.assertFalse(os.path.exists(self.task))
        wait(lambda: "the owner did not confirm Windows' prompt" in self.system_log(), 20, "the declined line")

        self.start_agent("accept")
        view = self.agent.call("set_game_helper", enabled=True)
        self.assertTrue(view["helper"]["enabled"], view)
        self.assertTrue(view["helper"]["installed"], view)
        self.assertIsNone(view["helper"]["mismatch"], view)
        with open(self.task) as f:
            task = json.load(f)
        self.assertEqual(task["program"], os.path.join(self.install, "halvern-game-helper.exe"))
        self.assertEqual(task["priority"], 5)
        # An elevated helper (effective uid 0, as in this namespace) writes
        # beside itself, one without rights in `user`.
        states = [os.path.join(self.install, "state.json"), os.path.join(self.install, "user", "state.json")]
        wait(lambda: any(os.path.exists(p) for p in states), 20, "the helper's state.json")
        # Turning on again while it matches asks no prompt and reads the helper's state anew.
        wait(lambda: self.agent.call("set_game_helper", enabled=True)["helper"]["state"] == "idle", 30,
             "the helper's idle state in the view")
        mirrored = wait(lambda: [l for l in self.system_log().split("\n")
                                 if "halvern_app_lib::game_helper::helper" in l and "exits with code 0 (done)" in l],
                        30, "setup.log mirrored")
        self.assertTrue(mirrored)
        allow = os.path.join(self.agent.env["XDG_RUNTIME_DIR"], "Halvern.GameHelper.Allow")
        with open(allow) as f:
            self.assertEqual(f.read(), "0", "no session: not allowed")

        view = self.agent.call("set_game_helper", enabled=False)
        self.assertFalse(view["helper"]["enabled"], view)
        self.assertFalse(os.path.exists(self.task))
        self.assertFalse(os.path.exists(os.path.join(self.install, "halvern-game-helper.exe")))
        self.assertFalse(os.path.exists(os.path.join(self.install, "record.json")))
        self.assertTrue(os.path.exists(os.path.join(self.install, "setup.log")))


    def test_a_set_up_killed_at_each_step_is_judged_and_installed_afresh(self):
        self.start_agent("accept")
        helper_dir = os.path.dirname(self.install)
        def first_touch(path):
            return os.path.basename(path), ["-P", path, "-e", "inject=all:signal=KILL"]

        # The record's writer names its temporary anew each time, and works
        # by the folder's descriptor: it is killed at the temporary's rename
        # over record.json, the second rename in the folder (the first puts
        # the helper's program in place), its temporary written whole.
        renames = "rename,renameat,renameat2"
        record_temporary = ("record.json's temporary",
                            ["-P", self.install, "-e", f"trace={renames}", "-e", f"inject={renames}:signal=KILL:when=2"])
        # The files the install touches, in its order.
        steps = [first_touch(os.path.join(helper_dir, f"{self.sid}.lock")),
                 first_touch(os.path.join(self.install, "setup.log")),
                 first_touch(os.path.join(self.install, "halvern-game-helper.exe.tmp")),
                 first_touch(os.path.join(self.install, "halvern-game-helper.exe")),
                 record_temporary,
                 first_touch(os.path.join(self.install, "record.json")),
                 first_touch(os.path.join(self.install, "user")),
                 first_touch(self.task)]
        env = dict(self.agent.env)
        for step, kill in steps:
            with self.subTest(killed_at=step):
                setup = subprocess.run(
                    ["strace", "-f", "-qq", "-o", "/dev/null", *kill,
                     APP, "--game-helper-setup", "install", self.sid, self.game, self.game, "GameWindow", "en"],
                    env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
                self.assertEqual(setup.returncode, -9, f"the set-up was not killed at {step}")
                if kill is record_temporary[1]:
                    left = [n for n in os.listdir(self.install) if n.startswith(".record.json.") and n.endswith(".tmp")]
                    self.assertEqual(len(left), 1, os.listdir(self.install))
                    self.assertGreater(os.path.getsize(os.path.join(self.install, left[0])), 0)
                # A record never names a helper that is not there.
                if os.path.exists(os.path.join(self.install, "record.json")):
                    self.assertTrue(os.path.exists(os.path.join(self.install, "halvern-game-helper.exe")))
                view = self.agent.call("get_game_only")
                self.assertIsNotNone(view["helper"]["mismatch"], view)

                view = self.agent.call("set_game_helper", enabled=True)
                self.assertTrue(view["helper"]["installed"], view)
                self.assertIsNone(view["helper"]["mismatch"], view)
                view = self.agent.call("set_game_helper", enabled=False)
                self.assertFalse(view["helper"]["enabled"], view)
                self.assertFalse(os.path.exists(self.task))
                left = [n for n in os.listdir(self.install) if n.endswith(".tmp")]
                self.assertEqual(left, [], "no temporary outlives the removal")


    def test_a_game_only_session_sets_the_allow_signal(self):
        self.start_agent("accept")
        view = self.agent.call("set_game_helper", enabled=True)
        self.assertIsNone(view["helper"]["mismatch"], view)
        self.agent.call("set_game_only", enabled=True)
        allow = os.path.join(self.agent.env["XDG_RUNTIME_DIR"], "Halvern.GameHelper.Allow")

        def byte():
            with open(allow) as f:
                return f.read()

        self.assertEqual(byte(), "0", "no session yet")
        turn = Turn(LAN_ADDRESS, self.tree)
        browser = Browser()
        try:
            page = browser.open(self.backend.viewer_url)
            page.evaluate("viewer.ready")
            pair_page(self.agent, self.backend, page)
            options = {"gum": True, "iceServers": [turn.ice_server()], "relayOnly": True}
            page.evaluate(f"viewer.connect({json.dumps(options)})")
            wait(lambda: byte() == "1", 60, "the Allow byte '1' with the game-only session connected")
            page.evaluate("viewer.end()")
            wait(lambda: byte() == "0", 60, "the Allow byte '0' once the session ended")
        finally:
            browser.close()
            turn.stop()
        self.agent.call("set_game_helper", enabled=False)


if __name__ == "__main__":
    run_program_tests(own_processes=True, HALVERN_APP=APP)
