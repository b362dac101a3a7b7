"""The stand-in backend in live mode: its agent link, its viewer page and
its Telegram stand-in."""

import json
import os
import re
import secrets
import shutil
import tempfile

from .processes import Program


class Backend(Program):
    def __init__(self, binary=None, extra=(), ca_dir=None):
        binary = binary or os.environ["HALVERN_DEVBACKEND"]
        self._own_dir = None if ca_dir else tempfile.mkdtemp(prefix="halvern-e2e-backend-")
        self.ca_file = os.path.join(ca_dir or self._own_dir, "ca.pem")
        super().__init__([binary, "--live", "--ca-out", self.ca_file, *extra], "devbackend")
        self.agent_url = self.wait_line(lambda l: (m := re.match(r"listening (wss://\S+)", l)) and m[1], what="its address")
        self.page_url = self.wait_line(lambda l: (m := re.match(r"viewer (http://\S+)", l)) and m[1], what="its viewer page")
        # The page as the tests drive it: it pairs, connects and retries only
        # when told.
        self.viewer_url = self.page_url + "?scripted"
        # The Telegram stand-in's bot and key, as the agent is to be told.
        self.telegram_env = {}
        if "--tg-bot-id" in extra:
            bot, key = self.wait_line(lambda l: (m := re.match(r"telegram bot (\d+) key ([0-9a-f]{64})", l)) and m.groups())
            self.telegram_env = {"HALVERN_TG_BOT_ID": bot, "HALVERN_TG_PUBLIC_KEY": key}

    def stop(self, *args, **kwargs):
        """Ends the backend; the folder it made for its CA file goes with it."""
        try:
            return super().stop(*args, **kwargs)
        finally:
            if self._own_dir:
                shutil.rmtree(self._own_dir, ignore_errors=True)


def telegram_args(bot_id=7700123):
    """A test bot and a fresh signing key for the Telegram stand-in."""
    return ["--tg-bot-id", str(bot_id), "--tg-key-seed", secrets.token_hex(32)]


def top_rung_profile(profile, folder):
    """The quality profile in the file `profile`, written into `folder` as
    it is but started at its top rung (a session there at once, not after
    the climbs the encoder's room allows); its path."""
    with open(profile) as f:
        p = json.load(f)
    p["values"]["start_rung_index"] = 0
    path = os.path.join(folder, "top-rung-profile.json")
    with open(path, "w") as f:
        json.dump(p, f)
    return path
