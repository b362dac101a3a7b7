"""«Отправить логи» end to end: in a network namespace with only lo, a
private X server with the test scene, the stand-in backend keeping reports
in a folder (`--reports DIR`), coturn, headless Chromium and `halvern_app`.
The owner pairs the page and watches the PC once; `send_logs` over the
command socket, with a Cyrillic comment and that session's id, answers
"sent"; the stored zip passes `unzip -t` and Python's zipfile, its
report.json shows the full cap of a bound PC, it holds the session's file,
the metadata carries the comment (the stand-in's session ids are not UUIDs,
so the id is refused and logged), and no entry holds the device's secret
key. Then, with a 3 MB log of random
text in the logs folder: a 413 above the small cap ("sent" after one
repacking), a 429, a server clock an hour off ("sent", signed at the
server's time) and a 503.

HALVERN_DEVBACKEND, HALVERN_APP and HALVERN_E2E_SCENE name the programs
(CTest sets them)."""

import base64
import json
import os
import shutil
import random
import string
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
from harness.netns import LAN_ADDRESS, run_program_tests  # noqa: E402
from harness.pairing import pair_page  # noqa: E402
from harness.turn import Turn  # noqa: E402
from harness.xserver import XServer  # noqa: E402

APP = os.environ.get("HALVERN_APP")
SCENE = os.environ.get("HALVERN_E2E_SCENE")
SMALL_CAP = 1966080
FULL_CAP = 25165824


class SendLogs(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.x = XServer(size="1280x720", scene=SCENE)
        cls.folder = tempfile.mkdtemp(prefix="halvern-e2e-send-logs-")
        cls.reports = os.path.join(cls.folder, "reports")
        cls.turn = Turn(LAN_ADDRESS, cls.folder)
        cls.backend = Backend(extra=[*telegram_args(), "--reports", cls.reports])
        cls.browser = Browser()
        cls.page = cls.browser.open(cls.backend.viewer_url)
        cls.page.evaluate("viewer.ready")
        cls.agent = Agent(APP, cls.backend, cls.x.env, extra_env=cls.backend.telegram_env)
        cls.agent.start()
        cls.backend.wait_line(lambda l: "agent authenticated" in l, 30, "the agent's link")

    @classmethod
    def tearDownClass(cls):
        for close in (cls.browser.close, cls.agent.close, cls.backend.stop, cls.turn.stop, cls.x.close):
            try:
                close()
            except Exception as e:  # noqa: BLE001 - every part gets its end
                print(f"teardown: {e}")
        shutil.rmtree(cls.folder, ignore_errors=True)

    def stored(self, n, timeout=60):
        path = os.path.join(self.reports, f"r-{n}.json")
        deadline = time.monotonic() + timeout
        while not os.path.exists(path):
            if time.monotonic() > deadline:
                self.fail(f"report r-{n} was not stored; agent:\n{self.agent.tail(60)}")
            time.sleep(0.1)
        with open(path, encoding="utf-8") as f:
            record = json.load(f)
        with open(os.path.join(self.reports, f"r-{n}.zip"), "rb") as f:
            return record, f.read()

    def script(self, **control):
        with open(os.path.join(self.reports, "next.json"), "w", encoding="utf-8") as f:
            json.dump(control, f)

    def send(self, **args):
        return self.agent.call("send_logs", comment=args.get("comment"), sessionId=args.get("session"))

    def test_reports_sent_checked_and_their_answers(self):
        pair_page(self.agent, self.backend, self.page)
        sid = self.page.evaluate("viewer.connect(%s)" % json.dumps(
            {"gum": True, "iceServers": [self.turn.ice_server()], "relayOnly": True}))
        self.page.wait_for("viewer.inbound().then(s => s && s.framesDecoded > 0)", timeout=15)
        self.page.evaluate("viewer.end()")
        self.agent.wait_line(lambda l: "encode loop finished" in l, 20, "the session's end")

        comment = "Картинка застыла на втором мониторе"
        answer = self.send(comment=comment, session=sid)
        self.assertEqual(answer, {"outcome": "sent", "report_id": "r-1", "retry_after_s": None, "failure": None})
        record, data = self.stored(1)
        self.assertEqual(record["meta"]["comment"], comment)
        # The stand-in names its sessions "s-…", not UUIDs: the report takes
        # none of them first (nor in its list), and says so.
        self.assertNotIn("session_ids", record["meta"])
        self.agent.wait_line(lambda l: "the session asked for is not a UUID" in l, 5, "the session's refusal")
        path = os.path.join(self.folder, "r-1.zip")
        with open(path, "wb") as f:
            f.write(data)
        subprocess.run(["unzip", "-t", "-qq", path], check=True)
        with zipfile.ZipFile(path) as z:
            self.assertIsNone(z.testzip())
            names = z.namelist()
            report = json.loads(z.read("report.json"))
            texts = {n: z.read(n) for n in names}
        self.assertEqual(report["cap"], {"bytes": FULL_CAP, "why": "bound"})
        logs = [n for n in names if n.endswith(".log") and n != "recent-debug.log"]
        self.assertTrue(any(n.startswith("sessions/") for n in logs), f"the session's file: {names}")
        with open(self.agent.data_file("identity.json"), encoding="utf-8") as f:
            identity = json.load(f)
        secret = identity["secret_key"]
        forms = {secret, secret.rstrip("=")}
        try:
            forms.add(base64.b64decode(secret + "=" * (-len(secret) % 4)).hex())
        except ValueError:
            pass
        for name, text in texts.items():
            for form in forms:
                self.assertNotIn(form.encode(), text, name)

        # A 3 MB log of random text: more than the small cap, even packed.
        rng = random.Random(7)
        with open(self.agent.data_file(os.path.join("logs", "halvern-watchdog.2026-12-17.log")), "w", encoding="ascii") as f:
            for _ in range(3 * 1024 * 1024 // 64):
                f.write("".join(rng.choice(string.ascii_letters) for _ in range(63)) + "\n")
        self.script(too_large_above=SMALL_CAP)
        self.assertEqual(self.send()["outcome"], "sent")
        self.agent.wait_line(lambda l: "packing once more at the small cap" in l, 5, "the repacking")
        record, data = self.stored(2)
        with open(path, "wb") as f:
            f.write(data)
        with zipfile.ZipFile(path) as z:
            self.assertEqual(json.loads(z.read("report.json"))["cap"],
                             {"bytes": SMALL_CAP, "why": "too_large_at_full_cap"})

        self.script(too_large_above=None, replies=[{"status": 429, "headers": {"retry-after": "120"}}])
        self.assertEqual(self.send(), {"outcome": "too_often", "report_id": None, "retry_after_s": 120,
                                       "failure": None})

        self.script(clock_offset_ms=3600000)
        self.assertEqual(self.send()["outcome"], "sent")
        record, _ = self.stored(3)
        stamp = int(dict(record["headers"])["x-halvern-timestamp"])
        self.assertGreater(stamp, time.time() * 1000 + 3000000)

        self.script(clock_offset_ms=0, replies=[{"status": 503}])
        self.assertEqual(self.send(), {"outcome": "failed", "report_id": None, "retry_after_s": None,
                                       "failure": "unavailable"})


if __name__ == "__main__":
    run_program_tests(HALVERN_APP=APP, HALVERN_E2E_SCENE=SCENE)
