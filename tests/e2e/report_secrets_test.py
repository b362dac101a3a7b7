"""A real session's logs packed as a report hold none of its secrets.

In a network namespace with only lo: a private X server with the test
scene, the stand-in backend (grant tokens on), coturn, headless Chromium
and `halvern_app` logging at trace. The owner pairs the page (the code read
with `get_status`, as the window shows it), the page watches the PC through
the TURN relay, clicks on its screen, and ends. The program is stopped, and
`halvern_e2e_report_pack` packs its logs folder at the full cap: the archive
passes `unzip -t` and Python's zipfile and zlib, and no entry holds the
device's secret key (base64 or hex), the pairing code, either side's ICE
password, the TURN credential or the grant token. Which secrets the logs on
disk hold is printed; the archive must hold none.

HALVERN_DEVBACKEND, HALVERN_APP, HALVERN_E2E_SCENE, HALVERN_E2E_REPORT_PACK
and HALVERN_CHECK_ZIP name the programs (CTest sets them)."""

import base64
import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest
import zipfile

sys.path.insert(0, __file__.rsplit("/", 1)[0])

from harness.agent import Agent  # noqa: E402
from harness.backend import Backend, telegram_args  # noqa: E402
from harness.browser import Browser  # noqa: E402
from harness.clicks import click_at  # noqa: E402
from harness.netns import LAN_ADDRESS, run_program_tests  # noqa: E402
from harness.processes import near  # noqa: E402
from harness.turn import Turn  # noqa: E402
from harness.xserver import XServer  # noqa: E402

APP = os.environ.get("HALVERN_APP")
SCENE = os.environ.get("HALVERN_E2E_SCENE")
PACK = os.environ.get("HALVERN_E2E_REPORT_PACK")
CHECK_ZIP = os.environ.get("HALVERN_CHECK_ZIP")
SIZE = (1280, 720)


def ice_pwds(sdp):
    return re.findall(r"a=ice-pwd:(\S+)", sdp or "")


def forms_of_key(raw):
    """The key as a log line could show it."""
    b64 = base64.b64encode(raw).decode()
    url = base64.urlsafe_b64encode(raw).decode().rstrip("=")
    return {b64, b64.rstrip("="), url, raw.hex(), raw.hex().upper()}


def holds(text, secret):
    """Whether `text` holds the secret; a numeric code counts only as a
    number of its own (not inside a longer number or a time's fraction)."""
    if secret.isdigit():
        return re.search(rf"(?<![\d.]){secret}(?!\d)", text) is not None
    return secret in text


class ReportSecrets(unittest.TestCase):
    def setUp(self):
        self.x = XServer(size=f"{SIZE[0]}x{SIZE[1]}", scene=SCENE)
        self.addCleanup(self.x.close)
        folder = tempfile.mkdtemp(prefix="halvern-e2e-report-")
        self.addCleanup(shutil.rmtree, folder, True)
        self.turn = Turn(LAN_ADDRESS, folder)
        self.addCleanup(self.turn.stop)
        self.backend = Backend(extra=[*telegram_args(), "--grant-token"])
        self.addCleanup(self.backend.stop)
        self.browser = Browser()
        self.addCleanup(self.browser.close)
        self.page = self.browser.open(self.backend.viewer_url)
        self.page.evaluate("viewer.ready")
        self.agent = Agent(APP, self.backend, self.x.env,
                           extra_env={**self.backend.telegram_env, "HALVERN_LOG": "trace"})
        self.agent.start()
        self.addCleanup(self.agent.close)
        self.backend.wait_line(lambda l: "agent authenticated" in l, 30, "the agent's link")

    def pair(self):
        self.agent.call("request_pairing")
        sent = self.backend.wait_line(
            lambda l: (m := re.search(r"a pairing code for the PC.* code=(\d+)", l)) and m[1], 15, "a pairing code")
        # The window shows the code once the agent has it: asked until then.
        deadline = time.monotonic() + 15
        code = None
        while not code and time.monotonic() < deadline:
            code = (self.agent.call("get_status") or {}).get("pairing_code")
            if not code:
                time.sleep(0.05)
        self.assertEqual(code, sent, "get_status shows the pairing code")
        self.page.evaluate(f"(viewer.state.pairing = viewer.pair({json.dumps(code)}), true)")
        request = self.backend.wait_line(
            lambda l: (m := re.search(r"a code entered; the PC is asked .*request_id=(\S+)", l)) and m[1], 15,
            "the pairing request")
        self.agent.wait_line(lambda l: "awaiting confirmation" in l, 15, "the pairing prompt")
        self.agent.call("respond_pair", requestId=request, accept=True, role="owner")
        self.page.evaluate("viewer.state.pairing")
        return code

    def test_no_secret_of_the_session_reaches_the_report(self):
        code = self.pair()
        options = {"gum": True, "iceServers": [self.turn.ice_server()], "relayOnly": True}
        sid = self.page.evaluate(f"viewer.connect({json.dumps(options)})")
        self.page.wait_for("viewer.inbound().then(s => s && s.framesDecoded > 0)", timeout=30)
        self.page.wait_for("viewer.state.input && viewer.state.input.readyState === 'open'", timeout=30)
        click_at(self.page, 0.5, 0.5)
        self.x.scene.wait_event("button", 30, down=True, x=near(SIZE[0] / 2), y=near(SIZE[1] / 2))
        local = self.page.evaluate("viewer.state.pc.localDescription.sdp")
        remote = self.page.evaluate("viewer.state.pc.remoteDescription.sdp")
        self.page.evaluate("viewer.end()")
        self.agent.wait_line(lambda l: "session input ended" in l and f"session={sid}" in l, 30,
                             "the session's input end")
        self.agent.program.stop()

        data = os.path.join(self.agent.appdata, "Halvern")
        with open(os.path.join(data, "identity.json")) as f:
            seed_text = json.load(f)["secret_key"]
        seed = None
        for decode in (base64.b64decode, lambda t: base64.urlsafe_b64decode(t + "=" * (-len(t) % 4)), bytes.fromhex):
            try:
                seed = decode(seed_text)
                break
            except ValueError:
                continue
        self.assertIsNotNone(seed, "identity.json's key")
        secrets = {"the device's secret key": forms_of_key(seed) | {seed_text}, "the pairing code": {code},
                   "the TURN credential": {self.turn.credential}}
        # One a media section, the same on each side.
        viewer_pwds, pc_pwds = set(ice_pwds(local)), set(ice_pwds(remote))
        self.assertTrue(viewer_pwds and pc_pwds, "both sides' ICE passwords")
        secrets["the viewer's ICE password"] = viewer_pwds
        secrets["the PC's ICE password"] = pc_pwds
        grants = set()
        for path in glob.glob(os.path.join(data, "**", "*.json"), recursive=True):
            with open(path, errors="replace") as f:
                grants |= set(re.findall(r'"grant_token"\s*:\s*"([^"]+)"', f.read()))
        if grants:
            secrets["the grant token"] = grants
        print("secrets looked for: " + ", ".join(sorted(secrets)))

        logs = os.path.join(data, "logs")
        on_disk = []
        for path in glob.glob(os.path.join(logs, "**", "*"), recursive=True):
            if os.path.isfile(path):
                with open(path, errors="replace") as f:
                    text = f.read()
                on_disk += [f"{what} in {os.path.relpath(path, logs)}" for what, forms in secrets.items()
                            if any(holds(text, s) for s in forms)]
        print("in the logs on disk: " + ("; ".join(on_disk) or "none"))

        out = os.path.join(self.agent.home, "report.zip")
        packed = subprocess.run([PACK, logs, os.path.join(data, "config.json"), out], capture_output=True, text=True)
        self.assertEqual(packed.returncode, 0, packed.stderr)
        print(packed.stdout.strip())
        checked = subprocess.run([sys.executable, CHECK_ZIP, out], capture_output=True, text=True)
        self.assertEqual(checked.stdout.strip(), "ok", checked.stdout + checked.stderr)
        with zipfile.ZipFile(out) as z:
            names = z.namelist()
            self.assertEqual(names[0], "report.json")
            self.assertIn("system.log", names)
            self.assertTrue(any(n.startswith("sessions/") for n in names), names)
            found = []
            for name in names:
                text = z.read(name).decode("utf-8", "replace")
                found += [f"{what} in {name}" for what, forms in secrets.items() if any(holds(text, s) for s in forms)]
        self.assertEqual(found, [], "secrets in the report")


if __name__ == "__main__":
    run_program_tests(HALVERN_APP=APP, HALVERN_E2E_SCENE=SCENE, HALVERN_E2E_REPORT_PACK=PACK, HALVERN_CHECK_ZIP=CHECK_ZIP)
