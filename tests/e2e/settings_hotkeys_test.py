"""Settings → Hotkeys in the agent's own window (the GTK shell on a private
X server, against the stand-in backend, in a namespace with only lo), with
config.json as a new user's has it (no `hotkeys` key) and with each
combination set: the view is opened as soon as the window's page takes a
press, and its two fields show the keys in force, pressable, never
"Not set".

HALVERN_DEVBACKEND and HALVERN_APP name the programs (CTest sets them)."""

import json
import os
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from harness.agent import Agent  # noqa: E402
from harness.backend import Backend  # noqa: E402
from harness.commands import CommandError, Commands  # noqa: E402
from harness.netns import run_program_tests  # noqa: E402
from harness.waiting import wait  # noqa: E402
from harness.xserver import XServer  # noqa: E402

APP = os.environ.get("HALVERN_APP")
ROWS = "document.querySelectorAll('.hotkey-row')"
# Each row's action, its button's text and whether it can be pressed, once
# the Settings view is on screen.
READ_ROWS = ("(() => { const rows = [...%s]; if (rows.length === 0) return 'none';"
             " return JSON.stringify(rows.map(r => { const b = r.querySelector('.hotkey-button');"
             " return [r.dataset.action, b.textContent, !b.disabled]; })); })()" % ROWS)
OPEN_SETTINGS = ("(() => { const gear = document.querySelector('button[aria-label=\"Settings\"]');"
                 " if (!gear) return 'no gear'; gear.click(); return 'clicked'; })()")


class SettingsHotkeys(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.x = XServer(size="1024x768")
        cls.addClassCleanup(cls.x.close)
        cls.backend = Backend()
        cls.addClassCleanup(cls.backend.stop)

    def start_agent(self, hotkeys):
        """An agent whose config.json has `hotkeys` (None: no such key)."""
        agent = Agent(APP, self.backend, self.x.env, extra_env={"HALVERN_SHELL": "gtk"})
        self.addCleanup(agent.close)
        config = agent.data_file("config.json")
        agent.start()
        wait(lambda: os.path.exists(config), 60, "config.json")
        agent.program.stop()
        with open(config) as f:
            settings = json.load(f)
        settings["lang"] = "en"
        settings.pop("hotkeys", None)
        if hotkeys is not None:
            settings["hotkeys"] = hotkeys
        with open(config, "w") as f:
            json.dump(settings, f, indent=2)
        agent.start()
        return agent

    def page(self, commands, script):
        try:
            return commands.evaluate(script)
        except CommandError as e:
            return f"(no answer: {e})"

    def open_and_read(self, commands):
        """The Settings view opened as soon as the page has its gear, and its
        rows as soon as both read as keys (or what they read at the end)."""
        wait(lambda: self.page(commands, OPEN_SETTINGS) == "clicked", 60, "the gear to press")
        opened = time.monotonic()
        last = {}

        def shown():
            last["rows"] = self.page(commands, READ_ROWS)
            try:
                rows = json.loads(last["rows"])
            except ValueError:
                return None
            return rows if all(pressable and text != "Not set" for _, text, pressable in rows) else None

        try:
            rows = wait(shown, 30, "both hotkey fields to show keys")
        except AssertionError as e:
            raise AssertionError(f"{e}: {last.get('rows')}") from None
        return {action: text for action, text, _ in rows}, time.monotonic() - opened

    def test_the_fields_show_the_keys_in_force_from_the_views_opening(self):
        rows = [
            ("no hotkeys key, as a new user's config.json", None,
             {"end_session": "Ctrl+F3", "pause": "Ctrl+Shift+F3"}),
            ("End session set", {"end_session": "Ctrl+Alt+KeyE"},
             {"end_session": "Ctrl+Alt+E", "pause": "Ctrl+Shift+F3"}),
            ("Pause set", {"pause": "Ctrl+Alt+KeyP"},
             {"end_session": "Ctrl+F3", "pause": "Ctrl+Alt+P"}),
            ("both set", {"end_session": "Ctrl+Shift+F7", "pause": "Ctrl+Shift+F8"},
             {"end_session": "Ctrl+Shift+F7", "pause": "Ctrl+Shift+F8"}),
        ]
        for name, hotkeys, expected in rows:
            with self.subTest(name):
                agent = self.start_agent(hotkeys)
                wait(lambda: os.path.exists(agent.command_socket), 60, "the command socket")
                commands = Commands(agent.command_socket, timeout=60)
                self.addCleanup(commands.close)
                try:
                    shown, took = self.open_and_read(commands)
                except AssertionError:
                    print(agent.tail(40), flush=True)
                    raise
                print(f"{name}: {shown} within {took:.1f} s of the view's opening", flush=True)
                self.assertEqual(shown, expected)
                agent.close()


if __name__ == "__main__":
    run_program_tests(HALVERN_APP=APP, HALVERN_DEVBACKEND=os.environ.get("HALVERN_DEVBACKEND"))
