"""Game-only mode and the game helper's owner side end to end: `halvern_app`
with the GTK shell on a private X server, in a namespace with only lo, with
a temporary Program Files. A window of a program named game.exe is open;
the Settings page's picker binds it, the page's switches turn game-only and
«Только для гостей» on (config.json holds them, the section shows the game),
GTK's file dialog closed with Escape changes nothing, and the launcher
chosen in it (driven with xdotool) is installed by the (simulated)
elevated set-up; then an outdated
record makes the page offer «Обновить», and pressing it installs this
build's revision. A screenshot of the open dialog is kept.

HALVERN_DEVBACKEND and HALVERN_APP name the programs (CTest sets them);
HALVERN_SCREENSHOT_DIR is where the screenshot goes."""

import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, __file__.rsplit("/", 1)[0])

from harness import local_socket  # noqa: E402
from harness.agent import Agent  # noqa: E402
from harness.backend import Backend  # noqa: E402
from harness.commands import Commands  # noqa: E402
from harness.netns import run_program_tests  # noqa: E402
from harness.processes import Program, end_processes_under  # noqa: E402
from harness.reporting import screenshots_folder  # noqa: E402
from harness.xserver import XServer  # noqa: E402

APP = os.environ.get("HALVERN_APP")
SECTION = "section[data-section=gameOnly]"

# The least PE32+ image: headers only, no manifest (a launcher the set-up reads).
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


class GameOnly(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.x = XServer(size="1280x800")
        cls.backend = Backend()
        cls.tree = tempfile.mkdtemp(prefix="halvern-e2e-game-only-")
        cls.sid = f"S-1-22-1-{os.getuid()}"
        cls.program_files = os.path.join(cls.tree, "ProgramFiles")
        cls.install = os.path.join(cls.program_files, "Halvern", "GameHelper", cls.sid)
        games = os.path.join(cls.tree, "Games", "Foo")
        os.makedirs(os.path.join(games, "Launcher"))
        cls.game = os.path.join(games, "game.exe")
        shutil.copy("/usr/bin/xmessage", cls.game)
        cls.launcher = os.path.join(games, "Launcher", "run.exe")
        with open(cls.launcher, "wb") as f:
            f.write(BARE_PROGRAM)
        cls.window = Program([cls.game, "-name", "GameWindow", "the game"], "game", env=cls.x.env)
        # An Xt program names no _NET_WM_PID of its own: the picker finds its process by it.
        found = subprocess.run(["xdotool", "search", "--sync", "--classname", "GameWindow"], env=cls.x.env,
                               capture_output=True, text=True, timeout=30).stdout.split()
        for wid in found:
            subprocess.run(["xprop", "-id", wid, "-f", "_NET_WM_PID", "32c", "-set", "_NET_WM_PID",
                            str(cls.window.proc.pid)], env=cls.x.env, check=True, timeout=30)

        cls.agent = Agent(APP, cls.backend, cls.x.env,
                          extra_env={"HALVERN_SHELL": "gtk", "ProgramFiles": cls.program_files,
                                     "HALVERN_SIM_ELEVATION": "accept"})
        cls.config = cls.agent.data_file("config.json")
        cls.agent.start()
        wait(lambda: os.path.exists(cls.config), 60, "config.json")
        cls.agent.program.stop()
        settings = cls.read_config()
        settings.update(lang="en")
        with open(cls.config, "w") as f:
            json.dump(settings, f, indent=2)
        cls.agent.start()

    @classmethod
    def tearDownClass(cls):
        # The installed helper's task run outlives the agent: it ends with the
        # test's Program Files.
        for close in (cls.agent.close, cls.window.stop, cls.backend.stop, cls.x.close,
                      lambda: end_processes_under(cls.program_files)):
            try:
                close()
            except Exception as e:  # noqa: BLE001 - every part gets its end
                print(f"teardown: {e}")
        shutil.rmtree(cls.tree, ignore_errors=True)

    @classmethod
    def read_config(cls):
        with open(cls.config) as f:
            return json.load(f)

    def page(self, script):
        """The script's value as the main window's page gives it (text)."""
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
            s.settimeout(20)
            local_socket.connect(s, self.agent.command_socket)
            s.sendall((json.dumps({"eval": script, "window": "main"}) + "\n").encode())
            buf = b""
            while b"\n" not in buf:
                chunk = s.recv(65536)
                if not chunk:
                    break
                buf += chunk
        answer = json.loads(buf.split(b"\n", 1)[0])
        return answer.get("ok", f"(error: {answer.get('error')})")

    def click(self, selector, text=None, within=SECTION):
        """Clicks the first element of `selector` (holding `text`) inside `within`."""
        script = ("(() => { const root = document.querySelector(%s); if (!root) return 'no root';"
                  " const found = [...root.querySelectorAll(%s)].find(e => %s);"
                  " if (!found) return 'none'; if (found.disabled) return 'disabled'; found.click(); return 'clicked'; })()"
                  % (json.dumps(within), json.dumps(selector),
                     "true" if text is None else f"e.textContent.includes({json.dumps(text)}) || (e.title || '').includes({json.dumps(text)})"))
        last = {}

        def clicked():
            last["answer"] = self.page(script)
            return last["answer"] == "clicked"
        try:
            return wait(clicked, 30, f"{selector} {text or ''} to click")
        except AssertionError as e:
            raise AssertionError(f"{e}: {last.get('answer')}; the page: {self.page('document.body.innerText')!r}; windows: {self.windows()}") from None

    def open_settings(self):
        """The Settings view, shown afresh so that its section reads the view again."""
        if self.page("document.querySelector('section[data-section=gameOnly]') ? 'yes' : 'no'") == "yes":
            self.click('button[aria-label="Back"]', within="body")
            wait(lambda: self.page("document.querySelector('section[data-section=gameOnly]') ? 'yes' : 'no'") == "no", 30,
                 "the main view")
        self.click('button[aria-label="Settings"]', within="body")
        wait(lambda: self.page("document.querySelector('section[data-section=gameOnly]') ? 'yes' : 'no'") == "yes", 30,
             "the game-only section")

    def windows(self):
        try:
            return Commands(self.agent.command_socket).call("list_game_windows")
        except Exception as e:  # noqa: BLE001 - only for the failure's text
            return str(e)

    def section(self):
        return self.page("document.querySelector('section[data-section=gameOnly]')?.innerText || ''")

    def switch(self, label):
        return self.page(f"document.querySelector('section[data-section=gameOnly] [role=switch][aria-label={json.dumps(label)}]')"
                         "?.getAttribute('aria-checked') || 'absent'")

    def record(self):
        path = os.path.join(self.install, "record.json")
        if not os.path.exists(path):
            return None
        with open(path) as f:
            return json.load(f)

    def screenshot(self, name):
        os.makedirs(screenshots_folder(), exist_ok=True)
        path = os.path.join(screenshots_folder(), f"{name}.png")
        subprocess.run(["gst-launch-1.0", "-q", "ximagesrc", f"display-name={self.x.display}", "num-buffers=1", "!",
                        "videoconvert", "!", "pngenc", "!", "filesink", f"location={path}"],
                       check=False, timeout=30, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return path

    def xdotool(self, *args):
        return subprocess.run(["xdotool", *args], env=self.x.env, capture_output=True, text=True, timeout=30)

    def in_dialog(self, act):
        """`choose_game_launch`'s answer once `act` has answered GTK's dialog."""
        answers = {}

        def choose():
            c = Commands(self.agent.command_socket, timeout=120)
            try:
                answers["view"] = c.call("choose_game_launch")
            except Exception as e:  # noqa: BLE001 - reported by the caller
                answers["error"] = str(e)
            finally:
                c.close()

        chooser = threading.Thread(target=choose)
        chooser.start()
        dialog = wait(lambda: self.xdotool("search", "--onlyvisible", "--name", "Choose the game launcher").stdout.split(), 60,
                      "the file dialog")[0]
        self.xdotool("windowfocus", "--sync", dialog)
        act(dialog)
        chooser.join(120)
        self.assertFalse(chooser.is_alive(), "choose_game_launch did not answer")
        # The next dialog is found by its own window.
        wait(lambda: not self.xdotool("search", "--onlyvisible", "--name", "Choose the game launcher").stdout.split(), 30,
             "the dialog closed")
        return answers

    def test_picker_switches_dialog_and_update(self):
        # The first start's socket file may still be there: the second start
        # answers on it once it has bound it again.
        def shell_object():
            try:
                return self.page("window.__HALVERN__ ? 'yes' : 'no'") == "yes"
            except (FileNotFoundError, ConnectionRefusedError):
                return False
        wait(shell_object, 60, "the page's shell object")
        self.open_settings()

        # The page's picker binds the game's window.
        self.click("button", "Choose")
        self.click(".picker-item", self.game, within="body")
        bound = wait(lambda: (self.read_config().get("game") or {}).get("exe_path") == self.game and self.read_config(),
                     30, "the game in config.json")
        self.assertEqual(bound["game"]["display_name"], "game.exe")
        shown = f"(() => {{ const e = [...document.querySelectorAll('{SECTION} [title]')].find(e => e.title === {json.dumps(self.game)}); return e ? e.textContent : ''; }})()"
        wait(lambda: "Not chosen" not in self.section() and "game.exe" in self.page(shown), 30,
             "the game's name in the section")

        # Game-only, then «Только для гостей», by the page's switches.
        self.click('[role=switch][aria-label="Show only the game"]')
        wait(lambda: self.read_config().get("game_only") is True, 30, "game_only in config.json")
        wait(lambda: self.switch("Show only the game") == "true", 30, "the switch on")
        self.click('[role=switch][aria-label="Guests only"]')
        wait(lambda: self.read_config().get("game_only_for_guests") is True, 30, "game_only_for_guests in config.json")

        # Escape closes GTK's dialog without a choice: nothing changes.
        answers = self.in_dialog(lambda dialog: self.xdotool("key", "Escape"))
        self.assertNotIn("error", answers, f"{answers}\n{self.agent.tail(80)}")
        self.assertFalse(answers["view"]["helper"]["enabled"], answers)
        self.assertIsNone(self.read_config().get("game_launch_exe"))

        # The launcher chosen in GTK's dialog; the set-up installs the helper for it.
        def type_path(dialog):
            self.screenshot("game_only_file_dialog")
            # The location entry opens on Ctrl+L; the keys after it reach it in order.
            self.xdotool("key", "--clearmodifiers", "ctrl+l")
            self.xdotool("type", "--delay", "20", self.launcher)
            self.xdotool("key", "Return")
        answers = self.in_dialog(type_path)
        self.assertNotIn("error", answers, f"{answers}\n{self.agent.tail(80)}")
        view = answers["view"]
        self.assertTrue(view["helper"]["enabled"], view)
        self.assertTrue(view["helper"]["installed"], view)
        self.assertEqual(view["helper"]["launch_exe"], self.launcher)
        self.assertEqual(self.read_config().get("game_launch_exe"), self.launcher)
        self.assertEqual(self.record()["launch_exe"], self.launcher)

        # An outdated record: the page offers «Обновить», which installs revision 2.
        record = self.record()
        record["helper_revision"] = 1
        # Written whole and then put in place, as an installer does: the
        # agent re-reads the file on its own and must never read it half written.
        path = os.path.join(self.install, "record.json")
        with open(path + ".new", "w") as f:
            json.dump(record, f, indent=2)
        os.replace(path + ".new", path)
        wait(lambda: Commands(self.agent.command_socket).call("get_game_only")["helper"]["outdated"], 30,
             "the outdated record read")
        self.open_settings()
        self.click("button", "Update")
        wait(lambda: (self.record() or {}).get("helper_revision") == 2, 60, "revision 2 in record.json")
        self.assertEqual(self.record()["launch_exe"], self.launcher, "the installed launch exe is kept")


if __name__ == "__main__":
    run_program_tests(HALVERN_APP=APP)
