"""The automatic reports end to end: in a network namespace with only lo, a
private X server, the stand-in backend keeping reports in a folder
(`--reports DIR`) and `halvern_app`. A run killed with SIGKILL is reported
once at the next start (trigger crash, the killed run's last lines in
"system.previous-run.log", the crash place in "system.log"); with three
reports in the limits' record's window a crash sends nothing and is counted
in `diag_auto.json`; an outage of the backend (SIGUSR1, SIGUSR2 of the
stand-in) of 65 s gives one offline report; a server that answers 429 with a wait over an hour,
or 413, has the report dropped after its one attempt.

HALVERN_DEVBACKEND and HALVERN_APP name the programs (CTest sets them)."""

import json
import os
import signal
import sys
import tempfile
import time
import unittest
import zipfile

sys.path.insert(0, __file__.rsplit("/", 1)[0])

from harness.agent import Agent  # noqa: E402
from harness.backend import Backend  # noqa: E402
from harness.netns import run_program_tests  # noqa: E402
from harness.xserver import XServer  # noqa: E402

APP = os.environ.get("HALVERN_APP")


def until(what, pred, timeout, tail):
    deadline = time.monotonic() + timeout
    while True:
        value = pred()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} did not come; agent:\n{tail()}")
        time.sleep(0.1)


class AutoReports(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.x = XServer(size="640x480")

    @classmethod
    def tearDownClass(cls):
        cls.x.close()

    def setUp(self):
        self.reports = tempfile.mkdtemp(prefix="halvern-e2e-auto-reports-")
        self.backend = Backend(extra=["--reports", self.reports])
        self.agent = Agent(APP, self.backend, self.x.env)

    def tearDown(self):
        for close in (self.agent.close, self.backend.stop):
            try:
                close()
            except Exception as e:  # noqa: BLE001 - every part gets its end
                print(f"teardown: {e}")

    def killed_run(self):
        """A run that connects, then dies without an exit mark; the bytes
        its system.log ended with."""
        self.agent.start()
        self.backend.wait_line(lambda l: "agent authenticated" in l, 60, "the agent's link")
        self.agent.wait_line(lambda l: "diagnostics: auto: automatic reports on" in l, 30, "the reports' start")
        self.agent.program.stop(sig=signal.SIGKILL)
        with open(self.agent.data_file(os.path.join("logs", "system.log")), "rb") as f:
            return f.read()

    def stored(self):
        return sorted(n for n in os.listdir(self.reports) if n.endswith(".json"))

    def test_a_killed_run_is_reported_once_at_the_next_start(self):
        before = self.killed_run()
        self.agent.start()
        names = until("the crash report", self.stored, 90, self.agent.tail)
        self.assertEqual(names, ["r-1.json"])
        time.sleep(0.2)  # the record is written after its zip
        with open(os.path.join(self.reports, "r-1.json"), encoding="utf-8") as f:
            meta = json.load(f)["meta"]
        self.assertEqual(meta["auto"]["trigger"], "crash")
        self.assertEqual(meta["auto"]["detail"], "crash")
        path = os.path.join(self.reports, "r-1.zip")
        with zipfile.ZipFile(path) as z:
            self.assertIsNone(z.testzip())
            report = json.loads(z.read("report.json"))
            previous = z.read("system.previous-run.log")
        self.assertEqual(report["kind"], "auto")
        self.assertEqual(report["crash_place"]["file"], "system.log")
        self.assertEqual(report["crash_place"]["offset"], len(before))
        last_line = before.rstrip(b"\n").rsplit(b"\n", 1)[-1]
        self.assertTrue(previous.rstrip(b"\n").endswith(last_line[-40:]), previous[-200:])
        with open(self.agent.data_file("diag_auto.json"), encoding="utf-8") as f:
            record = json.load(f)
        self.assertEqual([m["trigger"] for m in record["sent"]], ["crash"])
        self.assertEqual(len(record["attempts"]), 1)

    def test_a_refusing_server_drops_the_report_after_one_attempt(self):
        cases = [
            ({"status": 429, "headers": {"retry-after": "3601"}}, "over the server's budget; dropped"),
            ({"status": 413}, "the server refused the report; dropped"),
        ]
        for reply, line in cases:
            with self.subTest(status=reply["status"]):
                self.agent.close()
                self.agent = Agent(APP, self.backend, self.x.env)
                self.killed_run()
                with open(os.path.join(self.reports, "next.json"), "w", encoding="utf-8") as f:
                    json.dump({"replies": [reply]}, f)
                self.agent.start()
                self.agent.wait_line(lambda l, line=line: line in l, 90, line)
                with open(self.agent.data_file("diag_auto.json"), encoding="utf-8") as f:
                    record = json.load(f)
                self.assertEqual(len(record["attempts"]), 1)
                self.assertEqual(record["sent"], [])
                self.assertEqual(self.stored(), [])

    def test_an_outage_of_a_minute_is_reported_once_the_link_is_back(self):
        self.agent.start()
        self.backend.wait_line(lambda l: "agent authenticated" in l, 60, "the agent's link")
        self.agent.wait_line(lambda l: "the outage judged on its awake time" in l, 30, "the first connect")
        self.backend.proc.send_signal(signal.SIGUSR1)
        self.agent.wait_line(lambda l: "the link to the server is down; reports wait" in l, 30, "the outage")
        # The outage itself must last a minute of awake time: nothing to wait for but the time.
        time.sleep(65)
        self.backend.proc.send_signal(signal.SIGUSR2)
        self.agent.wait_line(lambda l: "Long { ms: " in l, 120, "the outage judged long")
        names = until("the offline report", self.stored, 90, self.agent.tail)
        self.assertEqual(names, ["r-1.json"])
        time.sleep(0.2)  # the record is written after its zip
        with open(os.path.join(self.reports, "r-1.json"), encoding="utf-8") as f:
            meta = json.load(f)["meta"]
        self.assertEqual(meta["auto"]["trigger"], "offline")
        self.assertTrue(meta["auto"]["detail"].startswith("outage_s="), meta["auto"])
        self.assertGreaterEqual(int(meta["auto"]["detail"].split("=")[1]), 60)
        self.agent.wait_line(lambda l: "diagnostics: auto: report sent" in l, 30, "the sent line")
        self.assertEqual(self.stored(), ["r-1.json"])

    def test_three_reports_in_the_window_leave_a_crash_unsent_and_counted(self):
        self.killed_run()
        now = int(time.time() * 1000)
        marks = [{"at": now - k * 3600000, "trigger": t} for k, t in ((1, "stall"), (2, "offline"), (3, "stall"))]
        with open(self.agent.data_file("diag_auto.json"), "w", encoding="utf-8") as f:
            json.dump({"format": 0, "sent": marks, "attempts": [], "skipped": {}}, f)
        self.agent.start()
        self.agent.wait_line(lambda l: "a trigger not reported (a limit); counted for the next report" in l, 60,
                             "the limit's refusal")

        def counted():
            with open(self.agent.data_file("diag_auto.json"), encoding="utf-8") as f:
                return json.load(f).get("skipped") == {"crash": 1}
        until("the skipped count on disk", counted, 30, self.agent.tail)
        self.assertEqual(self.stored(), [])


if __name__ == "__main__":
    run_program_tests(HALVERN_APP=APP)
