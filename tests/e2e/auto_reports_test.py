"""The automatic reports end to end: in a network namespace with only lo, a
private X server, the stand-in backend keeping reports in a folder
(`--reports DIR`) and `halvern_app`. A run killed with SIGKILL is reported
once at the next start (trigger crash, the killed run's last lines in
"system.previous-run.log", the crash place in "system.log"); with three
reports in the limits' record's window a crash sends nothing and is counted
in `diag_auto.json`; an outage of the backend (SIGUSR1, SIGUSR2 of the
stand-in) of 65 s gives one offline report. A server that answers 429 with
a wait over an hour or none, 413, 503 or 401 has the report dropped after
its one attempt; a wait within the hour puts one more try after it (a
minute's is waited out: it goes again, and is sent); a gateway's 502 after
the whole body, or a close without an answer, counts it as sent; a redirect
drops it, never followed.

With a viewer page in headless Chromium (through the TURN relay, the agent's
session socket behind the test link shaper): a session with typing that a
blackout ends once ICE gives up is reported once as session_failed, its
session file inside without key lines or the account's folder name, and a
closed page (viewer_closed) is not; a run killed with SIGKILL mid-session is
reported once at the next start, and an outage of 65 s after it is refused
by the gap after the last report and counted. No setting shortens the
outage's minute of awake time, so those 65 s are real.

HALVERN_DEVBACKEND and HALVERN_APP name the programs (CTest sets them)."""

import json
import os
import re
import shutil
import signal
import socket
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
from harness.shaper import ShaperControl  # noqa: E402
from harness.turn import Turn  # noqa: E402
from harness.xserver import XServer  # noqa: E402

APP = os.environ.get("HALVERN_APP")
# The account the agent's data folder lies under, as a profile under home.
ACCOUNT = "pcowner-e2e"
# What the session types: letters, keys whose names the filter knows, and a
# code no keyboard has (its name is logged as the agent refuses it).
TYPED = [("KeyH", "h"), ("KeyI", "i"), ("Enter", "Enter"), ("F5", "F5"), ("Lang10", "x")]


def until(what, pred, timeout, tail):
    deadline = time.monotonic() + timeout
    while True:
        value = pred()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"{what} did not come; agent:\n{tail()}")
        time.sleep(0.1)


def read_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def read_json(path):
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def whole_json(path):
    """The JSON file at `path`, or None while there is none whole."""
    try:
        return read_json(path)
    except (OSError, ValueError):
        return None


def sent_on_disk(agent, triggers):
    """The agent's record of its reports once it counts `triggers` as sent:
    the agent logs an outcome before it writes the record."""
    return until("the outcome on disk", lambda: (r := whole_json(agent.data_file("diag_auto.json")))
                 and [m["trigger"] for m in r["sent"]] == triggers and r, 30, agent.tail)


def ends_with_the_last_line(packed, before):
    """Whether a packed log ends with the line `before` ends with. The
    packing masks what a field named for a secret holds ("grant_token=false"
    reads "grant_token=<masked>"), so a line is known by what stands before
    its first field."""
    def last(text):
        return text.rstrip(b"\n").rsplit(b"\n", 1)[-1].split(b"=", 1)[0]
    return last(packed) == last(before)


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
        shutil.rmtree(self.reports, ignore_errors=True)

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
        meta = read_json(os.path.join(self.reports, "r-1.json"))["meta"]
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
        self.assertTrue(ends_with_the_last_line(previous, before), (before[-300:], previous[-300:]))
        record = sent_on_disk(self.agent, ["crash"])
        self.assertEqual(len(record["attempts"]), 1)

    def test_a_refusing_server_drops_the_report_after_one_attempt(self):
        cases = [
            ({"status": 429, "headers": {"retry-after": "3601"}}, "over the server's budget; dropped"),
            ({"status": 429}, "over the server's budget; dropped"),
            # Within the hour: one more try after the wait, not before.
            ({"status": 429, "headers": {"retry-after": "3600"}}, "over the server's budget; tried once more after its wait"),
            ({"status": 413}, "the server refused the report; dropped"),
            ({"status": 503}, "the server refused the report; dropped"),
            ({"status": 401}, "the server refused the report; dropped"),
            # A gateway's answer after the whole body: it may be stored, so it
            # counts as sent and goes neither again nor the other way.
            ({"status": 502}, "the whole report went but no answer came; counted as sent, not sent again"),
            ({"kind": "silent_end"}, "the whole report went but no answer came; counted as sent, not sent again"),
        ]
        for reply, line in cases:
            counted = ["crash"] if reply.get("status") == 502 or "kind" in reply else []
            with self.subTest(reply=reply):
                self.agent.close()
                self.agent = Agent(APP, self.backend, self.x.env)
                self.killed_run()
                with open(os.path.join(self.reports, "next.json"), "w", encoding="utf-8") as f:
                    json.dump({"replies": [reply]}, f)
                self.agent.start()
                self.agent.wait_line(lambda l, line=line: line in l, 90, line)
                record = sent_on_disk(self.agent, counted)
                self.assertEqual(len(record["attempts"]), 1)
                self.assertEqual(self.stored(), [])

    def test_a_wait_of_a_minute_from_the_server_is_kept_and_the_report_tried_once_more(self):
        self.killed_run()
        with open(os.path.join(self.reports, "next.json"), "w", encoding="utf-8") as f:
            json.dump({"replies": [{"status": 429, "headers": {"retry-after": "60"}}]}, f)
        self.agent.start()
        self.agent.wait_line(lambda l: "over the server's budget; tried once more after its wait" in l
                             and "retry_after_s=60" in l, 90, "the server's wait")
        waited = time.monotonic()
        # The minute itself: nothing to wait for but the time.
        names = until("the second try", self.stored, 150, self.agent.tail)
        self.assertGreaterEqual(time.monotonic() - waited, 55)
        self.assertEqual(names, ["r-1.json"])
        self.agent.wait_line(lambda l: "diagnostics: auto: report sent" in l and "attempt=2" in l, 30, "the sent line")
        record = sent_on_disk(self.agent, ["crash"])
        self.assertEqual(len(record["attempts"]), 2)

    def test_a_redirect_is_never_followed(self):
        elsewhere = socket.socket()
        self.addCleanup(elsewhere.close)
        elsewhere.bind(("127.0.0.1", 0))
        elsewhere.listen(4)
        elsewhere.setblocking(False)
        self.killed_run()
        location = f"http://127.0.0.1:{elsewhere.getsockname()[1]}/reports"
        with open(os.path.join(self.reports, "next.json"), "w", encoding="utf-8") as f:
            json.dump({"replies": [{"status": 307, "headers": {"location": location}}]}, f)
        self.agent.start()
        self.agent.wait_line(lambda l: "the report's address answered with a redirect, not followed" in l, 90,
                             "the redirect")
        self.agent.wait_line(lambda l: "diagnostics: auto: the server refused the report; dropped" in l
                             and "failure=redirected" in l, 30, "the report dropped")
        with self.assertRaises(BlockingIOError):
            elsewhere.accept()  # nobody came to the redirect's address
        self.assertEqual(len(read_json(self.agent.data_file("diag_auto.json"))["attempts"]), 1)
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
        meta = read_json(os.path.join(self.reports, "r-1.json"))["meta"]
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


class SessionReports(unittest.TestCase):
    """Reports of sessions: a viewer page, the relay, the link shaper."""

    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.mkdtemp(prefix="halvern-e2e-auto-sessions-")
        cls.x = XServer(size="640x480")
        cls.turn = Turn(LAN_ADDRESS, cls.folder)
        cls.browser = Browser()

    @classmethod
    def tearDownClass(cls):
        for close in (cls.browser.close, cls.turn.stop, cls.x.close):
            try:
                close()
            except Exception as e:  # noqa: BLE001 - every part gets its end
                print(f"teardown: {e}")
        shutil.rmtree(cls.folder, ignore_errors=True)

    def setUp(self):
        self.reports = tempfile.mkdtemp(prefix="halvern-e2e-auto-reports-")
        self.backend = Backend(extra=[*telegram_args(), "--reports", self.reports])
        # A socket's path is short: a folder of its own for each test.
        self.control = os.path.join(tempfile.mkdtemp(dir=self.folder), "shaper.sock")
        self.agent = Agent(APP, self.backend, self.x.env,
                           extra_env=dict(self.backend.telegram_env, HALVERN_TEST_LINK_SHAPER=self.control))
        # The data folder under an account's profile: its name is in the
        # paths the agent logs.
        appdata = os.path.join(self.agent.home, "home", ACCOUNT, "AppData")
        os.makedirs(appdata)
        self.agent.appdata = appdata
        self.agent.env["APPDATA"] = appdata
        self.pages = []
        self.shaper = None

    def tearDown(self):
        if os.environ.get("HALVERN_E2E_LOG_DIR") and self.agent.program:
            with open(os.path.join(os.environ["HALVERN_E2E_LOG_DIR"], f"{self._testMethodName}.log"), "w") as f:
                f.write("\n".join(self.agent.program.lines) + "\n")
        closes = [lambda page=page: self.browser.close_page(page) for page in self.pages]
        if self.shaper:
            closes.append(self.shaper.close)
        for close in closes + [self.agent.close, self.backend.stop]:
            try:
                close()
            except Exception as e:  # noqa: BLE001 - every part gets its end
                print(f"teardown: {e}")
        shutil.rmtree(self.reports, ignore_errors=True)

    def start_agent(self):
        self.agent.start()
        self.backend.wait_line(lambda l: "agent authenticated" in l, 60, "the agent's link")
        self.agent.wait_line(lambda l: "diagnostics: auto: automatic reports on" in l, 30, "the reports' start")

    def page(self):
        page = self.browser.open(self.backend.viewer_url)
        page.evaluate("viewer.ready")
        self.pages.append(page)
        return page

    def watch(self, page):
        """A session on the page, frames decoded; its id."""
        options = {"gum": True, "iceServers": [self.turn.ice_server()], "relayOnly": True}
        sid = page.evaluate(f"viewer.connect({json.dumps(options)})")
        page.wait_for("viewer.inbound().then(s => s && s.framesDecoded > 0)", timeout=30)
        return sid

    def type_keys(self, page):
        for code, key in TYPED:
            for down in (1, 0):
                message = {"t": "k", "d": down, "code": code, "key": key}
                self.assertTrue(page.evaluate(f"viewer.sendInput({json.dumps(message)})"), message)

    def stored(self):
        return sorted(n for n in os.listdir(self.reports) if n.endswith(".json"))

    def session_file(self, sid):
        """The name of the session's file once it is open."""
        folder = self.agent.data_file("logs/sessions")

        def opened():
            for name in os.listdir(folder) if os.path.isdir(folder) else []:
                with open(os.path.join(folder, name), "rb") as f:
                    if f"session log opened session={sid} ".encode() in f.readline():
                        return name
            return None
        return until("the session's file", opened, 30, self.agent.tail)

    def report_of(self, name):
        """The stored report's metadata and its zip's entries."""
        until(f"{name}'s zip", lambda: os.path.exists(os.path.join(self.reports, name + ".zip")), 10,
              self.agent.tail)
        meta = until(f"{name}'s record", lambda: self.meta(name), 10, self.agent.tail)
        with zipfile.ZipFile(os.path.join(self.reports, name + ".zip")) as z:
            self.assertIsNone(z.testzip())
            entries = {n: z.read(n) for n in z.namelist()}
        return meta, entries

    def meta(self, name):
        return (whole_json(os.path.join(self.reports, name + ".json")) or {}).get("meta")

    def test_a_session_lost_to_a_blackout_is_reported_and_a_closed_page_is_not(self):
        self.start_agent()
        self.shaper = ShaperControl(self.control)
        page = self.page()
        pair_page(self.agent, self.backend, page)
        sid = self.watch(page)
        self.agent.wait_line(lambda l: "link shaper wraps this peer's socket" in l, 10, "the shaped socket")
        self.type_keys(page)
        # The keys go out on the input channel and the blackout must not come
        # before they have reached the agent (on two busy cores it did).
        typed = os.path.join(self.agent.data_file("logs/sessions"), self.session_file(sid))
        until("the typed keys in the session's file", lambda: b" halvern_input::key_names:" in read_bytes(typed), 60,
              self.agent.tail)

        # Nothing comes through either way until the agent gives the path up;
        # the page waits for the agent's word instead of giving up first.
        page.evaluate("(viewer.state.pc.onconnectionstatechange = null, true)")
        self.shaper.set(blackout=True)
        ended = self.agent.wait_line(
            lambda l: (m := re.search(r"diagnostics: auto: a session failed, and no sleep explains it.* "
                                      r"reason=\"?(\w+)", l)) and m[1], 180, "the session's failure")
        self.shaper.set()
        self.assertEqual(ended, "ice_timeout")
        names = until("the session's report", self.stored, 120, self.agent.tail)
        self.assertEqual(names, ["r-1.json"])
        meta, entries = self.report_of("r-1")
        self.assertEqual(meta["auto"]["trigger"], "session_failed")
        self.assertEqual(meta["auto"]["detail"], "ice_timeout")
        session_files = [n for n in entries if n.startswith("sessions/")]
        self.assertEqual(session_files, [f"sessions/{self.session_file(sid)}"], sorted(entries))
        # The file on disk names the keys and the account; the report's copy neither.
        on_disk = read_bytes(os.path.join(self.agent.data_file("logs"), *session_files[0].split("/")))
        inside = entries[session_files[0]]
        self.assertIn(f"session log opened session={sid} ".encode(), inside.split(b"\n", 1)[0])
        key_lines = [l for l in on_disk.split(b"\n") if b" halvern_input::key_names:" in l]
        self.assertTrue(key_lines, "the session file on disk holds no key line")
        self.assertNotIn(b" halvern_input::key_names:", inside)
        for name, data in entries.items():
            if name.endswith(".log"):
                self.assertNotIn(ACCOUNT.encode(), data, name)
        system = read_bytes(self.agent.data_file(os.path.join("logs", "system.log")))
        self.assertIn(ACCOUNT.encode(), system)
        self.agent.wait_line(lambda l: "diagnostics: auto: report sent" in l, 30, "the sent line")

        # A page closed by its viewer ends the session as the viewer's: no report.
        page.evaluate("viewer.end()")
        self.browser.close_page(page)
        self.pages.remove(page)
        closing = self.page()
        closed = self.watch(closing)
        self.browser.close_page(closing)
        self.pages.remove(closing)
        # The backend's word that the viewer's page left, or the agent's own
        # peer's that the viewer closed.
        self.agent.wait_line(
            lambda l: f"session_end {closed} (viewer_closed)" in l
            or (f"session {closed} closed (peer)" in l and "end=ViewerClosed" in l), 60, "the viewer's end")
        self.agent.wait_line(
            lambda l: "diagnostics: auto: a session ended, not a failure on this side; no report" in l
            and closed in l, 60, "the closed page's end")
        self.assertEqual(self.stored(), ["r-1.json"])
        sent_on_disk(self.agent, ["session_failed"])

    def test_a_run_killed_mid_session_is_reported_and_the_next_outage_waits_for_the_gap(self):
        self.start_agent()
        page = self.page()
        pair_page(self.agent, self.backend, page)
        self.session_file(self.watch(page))
        self.agent.program.stop(sig=signal.SIGKILL)
        before = read_bytes(self.agent.data_file(os.path.join("logs", "system.log")))

        self.start_agent()
        names = until("the crash report", self.stored, 120, self.agent.tail)
        self.assertEqual(names, ["r-1.json"])
        meta, entries = self.report_of("r-1")
        self.assertEqual((meta["auto"]["trigger"], meta["auto"]["detail"]), ("crash", "crash"))
        report = json.loads(entries["report.json"])
        self.assertEqual(report["crash_place"]["file"], "system.log")
        self.assertEqual(report["crash_place"]["offset"], len(before))
        previous = entries["system.previous-run.log"]
        self.assertTrue(ends_with_the_last_line(previous, before), (before[-300:], previous[-300:]))
        self.agent.wait_line(lambda l: "diagnostics: auto: report sent" in l, 30, "the sent line")

        # An outage of a minute of awake time, 15 min within the crash's report.
        self.backend.proc.send_signal(signal.SIGUSR1)
        self.agent.wait_line(lambda l: "the link to the server is down; reports wait" in l, 30, "the outage")
        time.sleep(65)  # the outage itself must last a minute: nothing to wait for but the time
        self.backend.proc.send_signal(signal.SIGUSR2)
        self.agent.wait_line(lambda l: "Long { ms: " in l, 120, "the outage judged long")
        self.agent.wait_line(lambda l: "a trigger not reported (a limit); counted for the next report" in l
                             and "min_gap" in l, 30, "the gap's refusal")

        def counted():
            return read_json(self.agent.data_file("diag_auto.json")).get("skipped") == {"offline": 1}
        until("the skipped count on disk", counted, 30, self.agent.tail)
        record = read_json(self.agent.data_file("diag_auto.json"))
        self.assertEqual([m["trigger"] for m in record["sent"]], ["crash"])
        self.assertEqual(self.stored(), ["r-1.json"])


if __name__ == "__main__":
    run_program_tests(HALVERN_APP=APP)
