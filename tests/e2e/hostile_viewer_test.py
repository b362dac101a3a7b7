"""A hostile viewer against the real program: in a network namespace with
only lo, a private X server with the test scene, the stand-in backend,
`halvern_app` and headless Chromium on the viewer page, paired once as the
owner. One table of what such a viewer tries and what must hold:

- a burst of offers starts no more sessions than the PC carries, refuses
  the rest "busy", and leaves the agent's memory and threads as they were
  (read from /proc);
- a flood of session requests from one page leaves a nonce for a second
  page that asks once, in strict mode;
- an offer relayed from a peer connection that does not hold its
  certificate opens neither capture nor input;

and then every file the program wrote in its data folder is its user's
alone (0600, folders 0700); a flood of 800 session requests from one
device in the owner's name grows the logs folder by at most 10 MB, keeps
system.log's lines from before it, and leaves a nonce for the owner's
other device that asks once meanwhile; a burst of 2,000 session requests
that never send an offer keeps the agent's descriptors within a bound and
leaves the owner's other device its first frame meanwhile; a flood that
names a made-up device key with each request leaves that device its nonce;
a flood of 20,000 requests over three minutes, the agent at the level
its build logs at when none is chosen, keeps system.log's first line and
grows it by at most a bound; neither requests naming made-up key ids
or none, held as long as the PC lets them wait, nor offers that can never
connect keep the owner's known device from its first frame within a few
seconds; and a flood of 17,500 requests in a minute, each ended at once,
most of them after the PC refused them busy, grows system.log by at most a
bound. The agent starts with a soft limit of open files below its hard
one, which it raises. The cases run in their numbered
order: the stand-in backend has one person, whose burst and flood use up
that person's share of the PC's refills for a while, so the relayed offer,
which needs a nonce of its own, comes first.

HALVERN_DEVBACKEND, HALVERN_APP and HALVERN_E2E_SCENE name the programs
(CTest sets them)."""

import contextlib
import json
import os
import re
import resource
import shutil
import stat
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, __file__.rsplit("/", 1)[0])

from harness.agent import Agent  # noqa: E402
from harness.backend import Backend  # noqa: E402
from harness.browser import Browser  # noqa: E402
from harness.cdp import CdpError  # noqa: E402
from harness.log_lines import line_time  # noqa: E402
from harness.netns import LAN_ADDRESS, run_program_tests  # noqa: E402
from harness.pairing import pair_page  # noqa: E402
from harness.turn import Turn  # noqa: E402
from harness.xserver import XServer  # noqa: E402

APP = os.environ.get("HALVERN_APP")
SCENE = os.environ.get("HALVERN_E2E_SCENE")
# A sanitised build holds freed memory back to catch a late use, so its
# RSS after the burst says nothing of what the burst left behind (its leak
# check at exit does).
SANITIZED = os.environ.get("HALVERN_E2E_SANITIZED") == "1"
# Live and starting sessions the PC runs at once.
MAX_SESSIONS = 4
BURST = 200
BUSY_WARNING = "session start refused: the PC runs as many sessions as it carries; busy"
# How long a person's session requests count against their share of the
# PC's nonce refills.
ASKER_WINDOW_S = 10
FLOOD = 800
# What the flood may add to the logs folder.
FLOOD_LOGS_BYTES = 10 * 1024 * 1024
# Session requests that never send an offer, all at once. They used to
# hold a log file each until overdue (30 s).
HELD_BURST = 2000
# Descriptors the agent may open beyond those it held before the burst: the
# owner's session meanwhile (its socket, capture, encoder and log file) and
# what the agent's other tasks open now and then. 2,000 held requests used
# to take one each.
HELD_BURST_FDS = 64
# How long a request waits for its offer before the PC ends it: the frame
# of the owner's other device came "during the burst" when it came while the
# burst's requests still held their places.
OFFER_WAIT_S = 30
# How soon the PC sends the batch that holds the owner's known device's
# nonce once the device asks, while a flood names a made-up device key with
# each request: at most one batch goes every 2 s, and a device that asks
# while the rate holds it back has the batch at the end of those 2 s. The
# slack is the agent's loop on a loaded two-core machine. (The page itself
# asks again a second apart, which it adds on top.)
OWNER_NONCE_S = 2
OWNER_NONCE_SLACK_S = 0.5
# How soon the owner's known device has its first frame once it connects
# (its nonce, the relay's allocation, ICE, DTLS and the encoder's first
# picture on a loaded two-core machine), while another page holds what the
# PC lets such requests hold.
OWNER_FIRST_FRAME_S = 10
# The soft limit of open files the agent starts with, below its hard one.
LOW_SOFT_OPEN_FILES = 1024
# Offers that can never connect, each for a request naming a made-up key:
# the few the PC starts hold their places until the proof's limit (30 s).
DEAD_OFFERS = 12
# Of the PC's places, those a start of a key the PC does not know may take.
UNKNOWN_STARTS = 2
# A flood that names a fresh, made-up device key with each request: 5,575
# requests in about 20 s.
MADE_UP_FLOOD = 5575
MADE_UP_EVERY_MS = 3
# The long flood: 20,000 requests over three minutes, each ended at once.
LONG_FLOOD = 20000
LONG_FLOOD_EVERY_MS = 9
# What the long flood may add to system.log, the agent at the level its
# build logs at when none is chosen (debug): the summary of the requests not
# admitted (a line each 10 s) and the agent's own lines meanwhile. Each
# request's own lines (its request, its quality profile, its file's opening
# and close, the sweep that removed the file) used to add about 1 KB, and
# its debug lines (its messages in and out, its checks) about 0.5 KB more.
LONG_FLOOD_SYSTEM_LOG_BYTES = 256 * 1024
# A flood that does not wait for the answers: 17,500 requests in 60 s, each
# ended the moment the backend answers it, so that most ends reach the PC
# after it refused their request busy at the bound on waiting requests
# (before anything of it was kept). Each such end wrote four lines of its
# own at the build's default level (its message in, "session_end s-…
# (viewer_ended)", the journal's and the agent's "no such session"), about
# 25 KiB a second. The bound: the summaries of the requests not admitted
# (a line each 10 s) and the agent's own lines meanwhile.
ENDED_FLOOD = 17500
ENDED_FLOOD_S = 60
ENDED_FLOOD_SYSTEM_LOG_BYTES = 64 * 1024


def folder_figures(folder):
    """The files under a folder and their bytes."""
    files = size = 0
    for root, _dirs, names in os.walk(folder):
        for name in names:
            try:
                size += os.lstat(os.path.join(root, name)).st_size
                files += 1
            except FileNotFoundError:
                pass  # removed by the sweep meanwhile
    return files, size


def first_line(path):
    with open(path, "rb") as f:
        return f.readline()


def lines_added(path, size_before):
    """The lines written to `path` after its first `size_before` bytes (none
    once the file was rotated and is shorter than that)."""
    if os.path.getsize(path) < size_before:
        return []
    with open(path, "rb") as f:
        f.seek(size_before)
        return f.read().decode("utf-8", "replace").splitlines()


def fd_count(pid):
    """The descriptors the process holds open now."""
    return len(os.listdir(f"/proc/{pid}/fd"))


def open_files_limits(pid):
    """The process's soft and hard limits of open files."""
    with open(f"/proc/{pid}/limits") as f:
        for line in f:
            if line.startswith("Max open files"):
                soft, hard = line.split()[3:5]
                return soft, hard
    raise AssertionError("no open-files limit in /proc")


@contextlib.contextmanager
def soft_open_files(soft):
    """Programs started within start with this soft limit of open files (at
    most the hard one)."""
    was = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(soft, was[1]), was[1]))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_NOFILE, was)


class FdPeak:
    """The most descriptors a process held, read every 20 ms on a thread of
    its own while the block runs."""

    def __init__(self, pid):
        self.pid, self.peak, self._stop = pid, fd_count(pid), threading.Event()
        self._thread = threading.Thread(target=self._read, daemon=True)

    def _read(self):
        while not self._stop.is_set():
            try:
                self.peak = max(self.peak, fd_count(self.pid))
            except OSError:
                return
            self._stop.wait(0.02)

    def __enter__(self):
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._stop.set()
        self._thread.join()


def proc_figures(pid):
    """The process's resident memory (KiB) and thread count."""
    figures = {}
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("VmRSS", "Threads"):
                figures[key] = int(value.split()[0])
    return figures["VmRSS"], figures["Threads"]


class HostileViewer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.x = XServer(size="1280x720", scene=SCENE)
        cls.folder = tempfile.mkdtemp(prefix="halvern-e2e-hostile-")
        cls.turn = Turn(LAN_ADDRESS, cls.folder)
        cls.backend = Backend()
        cls.browser = Browser()
        cls.page = cls.browser.open(cls.backend.viewer_url)
        cls.page.evaluate("viewer.ready")
        cls.agent = Agent(APP, cls.backend, cls.x.env)
        # Below the hard limit, as a desktop session starts programs: the
        # agent raises it itself.
        with soft_open_files(LOW_SOFT_OPEN_FILES):
            cls.agent.start()
        cls.backend.wait_line(lambda l: "agent authenticated" in l, 30, "the agent's link")
        pair_page(cls.agent, cls.backend, cls.page)

        cls.other = None

    @classmethod
    def tearDownClass(cls):
        closes = [cls.browser.close, cls.agent.close, cls.backend.stop, cls.turn.stop, cls.x.close]
        if cls.other is not None:
            closes.insert(0, cls.other.close)
        for close in closes:
            try:
                close()
            except Exception as e:  # noqa: BLE001 - every part gets its end
                print(f"teardown: {e}")
        shutil.rmtree(cls.folder, ignore_errors=True)

    @classmethod
    def other_device(cls):
        """The owner's other device: a browser of its own with a key of its
        own, paired once (the window's second step) and then closed, as a
        browser nobody looks at; its pages open later."""
        if cls.other is None:
            cls.other = Browser()
            first = cls.other.open(cls.backend.viewer_url)
            first.evaluate("viewer.ready")
            pair_page(cls.agent, cls.backend, first, second_step=True)
            cls.other.close_page(first)
        return cls.other

    def other_page_with_a_fresh_share(self):
        """The owner's other device and a page of it, open and ready, once
        the person's requests so far no longer count against their share."""
        other = self.other_device()
        page = other.open(self.backend.viewer_url)
        page.evaluate("viewer.ready")
        self.wait_for_a_fresh_share()
        return other, page

    def ask_until_a_nonce(self, page, options):
        """Connects `page` until it has its nonce (each connect asks up to six
        times, a second apart, then gives up), for at most 90 s: the
        session, the seconds it took, the connects given up and the asks
        without a nonce."""
        asked = time.monotonic()
        gave_up, sid = 0, None
        while sid is None and time.monotonic() - asked < 90:
            try:
                sid = page.evaluate(f"viewer.connect({json.dumps(options)})", timeout=60)
            except CdpError as e:
                if "gave no nonce" not in str(e):
                    raise
                gave_up += 1
        asks = sum("no nonce for" in l for l in page.evaluate("viewer.state.log"))
        return sid, time.monotonic() - asked, gave_up, asks

    def other_device_asks_once_flooded(self, other, flooded):
        """Once the flooding page sent `flooded` requests, the owner's other
        device opens its page and connects until it has its nonce: the page,
        the session, the seconds it took, the connects given up, the asks
        without a nonce, and the request of the flood it was had at."""
        self.page.wait_for(f"viewer.state.flooded >= {flooded}", timeout=60)
        page = other.open(self.backend.viewer_url)
        page.evaluate("viewer.ready")
        sid, to_nonce, gave_up, asks = self.ask_until_a_nonce(page, {"gum": True})
        during = self.page.evaluate("viewer.state.flooded")
        if sid is not None:
            page.evaluate("viewer.end()")
        return page, sid, to_nonce, gave_up, asks, during

    def batch_after_first_ask(self, page, sid):
        """The seconds, as the agent stamped them, from the first request of
        a page's connect (the one that found no nonce, or `sid` itself) to
        the first nonce batch the agent sent after it; 0 when the first
        request had its nonce."""
        missed = [l.split("no nonce for ", 1)[1].split(";", 1)[0] for l in page.evaluate("viewer.state.log")
                  if "no nonce for " in l]
        if not missed:
            return 0.0
        lines = self.agent.program.lines
        mark = f"halvern_core::agent: session_request {missed[0]} from user"
        asked = next(i for i, l in enumerate(lines) if mark in l)
        batch = next((l for l in lines[asked:] if "device keys: a nonce batch sent" in l), None)
        self.assertIsNotNone(batch, "a nonce batch after the owner's device asked")
        return line_time(batch) - line_time(lines[asked])

    def assert_a_nonce_during_the_flood(self, sid, gave_up, during, flood):
        self.assertIsNotNone(sid, "the owner's other device got a nonce")
        self.assertEqual(gave_up, 0, "its first connect got its nonce")
        self.assertLess(during, flood - 1, "the owner's device got its nonce while the flood went on")

    def connect_options(self, **more):
        return {"gum": True, "iceServers": [self.turn.ice_server()], "relayOnly": True, **more}

    def pid(self):
        return self.agent.program.proc.pid

    def until(self, check, timeout, what):
        """Waits for `check()` over the agent's lines so far (none taken)."""
        deadline = time.monotonic() + timeout
        while not check():
            if time.monotonic() > deadline:
                raise TimeoutError(f"no {what} within {timeout} s")
            time.sleep(0.1)

    def lines_of(self, sid, *marks):
        return [l for l in self.agent.program.lines if sid in l and any(m in l for m in marks)]

    def report(self, page=None):
        page = page or self.page
        try:
            log = "\n".join(page.evaluate("viewer.state.log")[-30:])
        except Exception as e:  # noqa: BLE001 - a closed tab has nothing to say
            log = str(e)
        return f"page log:\n{log}\nagent:\n{self.agent.tail(80)}\nbackend:\n{self.backend.tail(20)}"

    def wait_for_a_fresh_share(self):
        """Until the person's session requests so far are older than the
        window their share of refills is counted over, as the agent stamped
        them: a flood that starts while the burst before still counts asks
        for no refill at all, and no batch then comes for the second page
        either (the stand-in backend has one person)."""
        asked = [line_time(l) for l in self.agent.program.lines if "halvern_core::agent: session_request " in l]
        if asked:
            time.sleep(max(0.0, max(asked) + ASKER_WINDOW_S + 0.5 - time.time()))

    def settled_figures(self):
        """RSS and threads once the agent has been idle for a moment: the
        lowest of a few readings a quarter second apart."""
        readings = []
        for _ in range(8):
            readings.append(proc_figures(self.pid()))
            time.sleep(0.25)
        return min(r[0] for r in readings), min(r[1] for r in readings)

    def test_2_a_burst_of_offers_starts_no_more_sessions_than_the_pc_carries(self):
        try:
            # One session first, so that what a session leaves for good
            # (its libraries, the encoder's tables) is in the baseline.
            self.page.evaluate(f"viewer.connect({json.dumps(self.connect_options())})")
            self.page.wait_for("viewer.inbound().then(s => s && s.framesDecoded > 0)", timeout=30)
            self.page.evaluate("viewer.end()")
            self.until(lambda: any("session ended: tearing down" in l for l in self.agent.program.lines), 30,
                       "the first session's end")
            time.sleep(2)
            rss_before, threads_before = self.settled_figures()
            self.page.evaluate(f"(viewer.state.burst = viewer.burst({BURST}), true)")
            peak_rss, peak_threads = rss_before, threads_before
            deadline = time.monotonic() + 120
            sids = None
            while time.monotonic() < deadline:
                rss, threads = proc_figures(self.pid())
                peak_rss, peak_threads = max(peak_rss, rss), max(peak_threads, threads)
                done = self.page.evaluate("Promise.race([viewer.state.burst, new Promise(r => setTimeout(() => r(null), 100))])")
                if done is not None:
                    sids = done
                    break
            self.assertIsNotNone(sids, "the burst did not end")
            self.assertEqual(len(sids), BURST)
            # Every request past the bound is refused busy; the admitted few
            # are parked until their peers prove themselves (none will).
            self.page.wait_for(
                f"Object.keys(viewer.state.ends).filter(s => viewer.state.ends[s] === 'busy').length >= {BURST - MAX_SESSIONS}",
                timeout=60)
            ends = self.page.evaluate("viewer.state.ends")
            busy = [s for s in sids if ends.get(s) == "busy"]
            started = [s for s in sids if self.lines_of(s, "answered; the session opens nothing")]
            self.assertLessEqual(len(started), MAX_SESSIONS)
            self.assertGreaterEqual(len(busy), BURST - MAX_SESSIONS)
            for s in busy:
                self.assertEqual(self.lines_of(s, "capture-start", "input-open"), [], s)
            # Warned once for the whole burst.
            self.assertEqual(sum(BUSY_WARNING in l for l in self.agent.program.lines), 1)
            self.page.evaluate(f"viewer.endAll({json.dumps(sids)})")
            for s in started:
                self.until(lambda s=s: self.lines_of(s, "ended meanwhile", "session ended", "request is dropped"), 60,
                           f"the end of {s}")
            time.sleep(2)
            rss_after, threads_after = self.settled_figures()
            print(f"burst of {BURST} offers: sessions started {len(started)}, refused busy {len(busy)}; "
                  f"RSS {rss_before} -> peak {peak_rss} -> {rss_after} KiB; "
                  f"threads {threads_before} -> peak {peak_threads} -> {threads_after}")
            if not SANITIZED:
                self.assertLessEqual(rss_after, rss_before * 1.10)
            self.assertLessEqual(threads_after, threads_before + 2)
        except Exception:
            print(self.report())
            raise

    def test_3_a_flood_of_requests_leaves_a_nonce_for_a_page_that_asks_once(self):
        self.agent.set_trusted_mode(True)
        self.agent.wait_line(lambda l: "key_mode sent" in l and "mode=strict" in l, 10, "the strict mode")
        second = self.browser.open(self.backend.viewer_url)
        try:
            second.evaluate("viewer.ready")
            self.wait_for_a_fresh_share()
            self.page.evaluate("(viewer.state.flood = viewer.flood(300), true)")
            # Well into the flood, the second page asks once.
            self.page.wait_for("viewer.state.flooded >= 60", timeout=30)
            sid = second.evaluate(f"viewer.connect({json.dumps(self.connect_options())})", timeout=60)
            second.wait_for("viewer.inbound().then(s => s && s.framesDecoded > 0)", timeout=30)
            log = second.evaluate("viewer.state.log")
            self.assertFalse([l for l in log if "no nonce for" in l], log)
            second.evaluate("viewer.end()")
            flooded = self.page.evaluate("viewer.state.flood", timeout=120)
            print(f"the flooding page took {flooded} nonces in 300 requests; the second page's session {sid}")
        except Exception:
            print(self.report(second))
            raise
        finally:
            self.browser.close_page(second)
            self.agent.set_trusted_mode(False)

    def test_1_a_relayed_offer_opens_neither_capture_nor_input(self):
        try:
            sid = self.page.evaluate(f"viewer.connect({json.dumps(self.connect_options(relayed=True))})", timeout=60)
            ended = self.page.wait_for("viewer.state.sessionEnd", timeout=60)
            self.assertIsNotNone(ended)
            self.assertEqual(self.lines_of(sid, "capture-start", "input-open"), [])
            self.assertEqual(self.page.evaluate("viewer.inbound().then(s => s ? s.framesDecoded : 0)"), 0)
            self.assertTrue(self.lines_of(sid, "peer not proven"), self.agent.tail(40))
        except Exception:
            print(self.report())
            raise

    def test_4_every_file_the_program_wrote_is_private(self):
        data = os.path.join(self.agent.appdata, "Halvern")
        seen = []
        for root, dirs, files in os.walk(data):
            for name, want in [(d, 0o700) for d in dirs] + [(f, 0o600) for f in files] + [("", 0o700)]:
                path = os.path.join(root, name)
                st = os.lstat(path)
                if stat.S_ISLNK(st.st_mode) or stat.S_ISSOCK(st.st_mode):
                    continue
                seen.append(os.path.relpath(path, data))
                with self.subTest(path=seen[-1]):
                    self.assertEqual(stat.S_IMODE(st.st_mode), want)
        print("private: " + ", ".join(sorted(set(seen))))
        self.assertIn("config.json", seen)
        self.assertIn(os.path.join("logs", "system.log"), seen)
        self.assertIn(os.path.join("logs", "sessions"), seen)

    def settled_logs(self, logs):
        """The logs folder's figures once its session files stopped changing
        for 5 s (those of the flood closed and swept); system.log may go on
        growing with the agent's own lines."""
        deadline = time.monotonic() + 180
        last, still_since = None, time.monotonic()
        while True:
            now = folder_figures(os.path.join(logs, "sessions"))
            if now != last:
                last, still_since = now, time.monotonic()
            elif time.monotonic() - still_since >= 5:
                return folder_figures(logs)
            if time.monotonic() > deadline:
                raise TimeoutError(f"the session files never settled: {now}")
            time.sleep(0.5)

    def test_5_a_flood_in_the_owners_name_bounds_the_logs_and_leaves_the_owners_other_device_a_nonce(self):
        logs = os.path.join(self.agent.appdata, "Halvern", "logs")
        system_log = os.path.join(logs, "system.log")
        files_before, bytes_before = self.settled_logs(logs)
        oldest_before = first_line(system_log)
        # The owner's other device, paired once; its page is closed before
        # the flood, as a browser nobody looks at.
        other = self.other_device()
        page = None
        try:
            self.wait_for_a_fresh_share()
            started = time.monotonic()
            # 800 requests in 20 s, as a device that floods for a while.
            self.page.evaluate(f"(viewer.state.flood = viewer.flood({FLOOD}, 25), true)")
            # Well into the flood: the flooding device is past its share and
            # the backend's nonces are gone. Then the owner's other device,
            # a browser of its own with a key of its own, opens its page and
            # asks once.
            page, sid, to_nonce, gave_up, asks, during = self.other_device_asks_once_flooded(other, 100)
            nonces = self.page.evaluate("viewer.state.flood", timeout=300)
            flood_s = time.monotonic() - started
            files_after, bytes_after = self.settled_logs(logs)
            oldest_after = first_line(system_log)
            print(f"flood of {FLOOD} requests in {flood_s:.1f} s ({nonces} took a nonce): logs/ {files_before} files "
                  f"{bytes_before} bytes -> {files_after} files {bytes_after} bytes; system.log's oldest line "
                  f"{'kept' if oldest_after == oldest_before else 'lost'}: {oldest_after[:80]!r}; the owner's other "
                  f"device had its nonce {to_nonce:.1f} s after it first asked ({asks} asks without one, "
                  f"{gave_up} connects given up), at request {during} of the flood, session {sid}")
            self.assert_a_nonce_during_the_flood(sid, gave_up, during, FLOOD)
            self.assertLessEqual(bytes_after - bytes_before, FLOOD_LOGS_BYTES)
            self.assertEqual(oldest_after, oldest_before, "system.log still holds its lines from before the flood")
        except Exception:
            print(self.report())
            raise
        finally:
            if page is not None:
                other.close_page(page)

    def test_6_a_burst_of_held_requests_leaves_the_descriptors_and_the_owners_other_device_its_picture(self):
        other, page = self.other_page_with_a_fresh_share()
        sids = []
        try:
            fds_before = fd_count(self.pid())
            with FdPeak(self.pid()) as fds:
                began = time.monotonic()
                self.page.evaluate(f"(viewer.state.burst = viewer.burst({HELD_BURST}, {{offers: false}}), true)")
                # While the PC takes the burst in, the owner's other device
                # connects and waits for its first frame.
                self.page.wait_for(f"viewer.state.bursted >= {HELD_BURST}", timeout=60)
                asked = time.monotonic()
                sid, _, gave_up, _ = self.ask_until_a_nonce(page, self.connect_options())
                self.assertIsNotNone(sid, "the owner's other device got a session")
                page.wait_for("viewer.inbound().then(s => s && s.framesDecoded > 0)", timeout=60)
                framed = time.monotonic()
                sids = self.page.evaluate("viewer.state.burst", timeout=120)
                burst_s = time.monotonic() - began
            print(f"burst of {len(sids)} requests without offers in {burst_s:.1f} s: the agent's descriptors "
                  f"{fds_before} before, {fds.peak} at most meanwhile (bound {fds_before} + {HELD_BURST_FDS}); the "
                  f"owner's other device had its first frame {framed - asked:.1f} s after it asked, "
                  f"{framed - began:.1f} s into the burst ({gave_up} connects given up), session {sid}")
            self.assertEqual(len(sids), HELD_BURST)
            self.assertLessEqual(fds.peak, fds_before + HELD_BURST_FDS)
            soft, hard = open_files_limits(self.pid())
            self.assertLess(LOW_SOFT_OPEN_FILES, resource.getrlimit(resource.RLIMIT_NOFILE)[1],
                            "the agent started with its soft limit below the hard one")
            self.assertEqual(soft, hard, "the agent raised its soft limit of open files to the hard one")
            self.assertLess(framed - began, OFFER_WAIT_S, "the frame came while the burst's requests were held")
            # Past the few that may wait, the burst's requests are refused at
            # once.
            self.page.wait_for(f"Object.values(viewer.state.ends).filter(r => r === 'busy').length >= "
                               f"{HELD_BURST - 32}", timeout=120)
        except Exception:
            print(self.report(page))
            raise
        finally:
            self.close_other_page(other, page, sids)

    def test_7_a_flood_of_made_up_device_keys_leaves_the_owners_known_device_its_nonce(self):
        other = self.other_device()
        page = None
        try:
            self.wait_for_a_fresh_share()
            self.page.evaluate(f"(viewer.state.flood = viewer.flood({MADE_UP_FLOOD}, {MADE_UP_EVERY_MS}, "
                               "{madeUpIds: true}), true)")
            # Well into the flood: the made-up keys' share is spent, the
            # backend's nonces gone (no other page was open to keep one for).
            # The owner's known device opens its page and asks.
            page, sid, to_nonce, gave_up, asks, during = self.other_device_asks_once_flooded(other, 500)
            started = time.monotonic()
            nonces = self.page.evaluate("viewer.state.flood", timeout=300)
            print(f"flood of {MADE_UP_FLOOD} requests, each naming a made-up device key ({nonces} took a nonce, "
                  f"{time.monotonic() - started:.1f} s more after the owner's device asked): the owner's known device "
                  f"had its nonce {to_nonce:.1f} s after it first asked ({asks} asks without one, {gave_up} connects "
                  f"given up), at request {during} of the flood, session {sid}")
            self.assert_a_nonce_during_the_flood(sid, gave_up, during, MADE_UP_FLOOD)
            batch_s = self.batch_after_first_ask(page, sid)
            print(f"the batch with the owner's known device's nonce went {batch_s:.2f} s after its first ask "
                  f"(bound {OWNER_NONCE_S} s + {OWNER_NONCE_SLACK_S} s)")
            self.assertLessEqual(batch_s, OWNER_NONCE_S + OWNER_NONCE_SLACK_S,
                                 "the PC sent the owner's known device its nonce within 2 s")
        except Exception:
            print(self.report(page))
            raise
        finally:
            if page is not None:
                other.close_page(page)

    def restart_agent_at_its_default_level(self):
        """The agent run again, with its data, at the level its build logs at
        when none is chosen (no HALVERN_LOG, none in config.json)."""
        if self.agent._commands is not None:
            self.agent._commands.close()
            self.agent._commands = None
        self.agent.program.stop()
        self.agent.env.pop("HALVERN_LOG", None)
        self.agent.start()
        self.backend.wait_line(lambda l: "agent authenticated" in l, 60, "the agent's link again")
        return self.agent.wait_line(lambda l: "halvern_core::logging: log level " in l and l, 60,
                                    "the agent's log level")

    def test_8_a_long_flood_keeps_system_logs_history(self):
        logs = os.path.join(self.agent.appdata, "Halvern", "logs")
        system_log = os.path.join(logs, "system.log")
        # At the level an owner runs it, the build's own when none is chosen
        # (debug): every line a request logs at that level is kept from
        # system.log, not only its info lines.
        level = self.restart_agent_at_its_default_level()
        self.assertIn("build's default", level)
        self.settled_logs(logs)
        oldest_before = first_line(system_log)
        bytes_before = os.path.getsize(system_log)
        rotated_before = os.path.exists(os.path.join(logs, "system.1.log"))
        try:
            started = time.monotonic()
            nonces = self.page.evaluate(f"viewer.flood({LONG_FLOOD}, {LONG_FLOOD_EVERY_MS})", timeout=900)
            flood_s = time.monotonic() - started
            self.settled_logs(logs)
            rotated = os.path.exists(os.path.join(logs, "system.1.log")) != rotated_before or \
                first_line(system_log) != oldest_before

            # The last summary of the requests not admitted, written once its
            # interval is over.
            deadline = time.monotonic() + 60
            while not rotated and time.monotonic() < deadline and \
                    not any("session requests not admitted" in l for l in lines_added(system_log, bytes_before)):
                time.sleep(0.5)
            grew = os.path.getsize(system_log) - bytes_before
            added = lines_added(system_log, bytes_before)
            summaries = [l for l in added if "session requests not admitted" in l]
            print(f"long flood of {LONG_FLOOD} requests in {flood_s:.1f} s ({nonces} took a nonce): system.log "
                  f"{'was rotated' if rotated else 'kept its first line'}, grew {grew} bytes in {len(added)} lines "
                  f"(bound {LONG_FLOOD_SYSTEM_LOG_BYTES}), {len(summaries)} summaries, the last: "
                  f"{summaries[-1][:300] if summaries else '-'}")
            self.assertFalse(rotated, "system.log still holds its lines from before the flood")
            self.assertLessEqual(grew, LONG_FLOOD_SYSTEM_LOG_BYTES)
            self.assertTrue(summaries, "the requests not admitted are summed up")
        except Exception:
            print(self.report())
            raise

    def test_9d_ends_of_requests_refused_busy_write_nothing_of_their_own(self):
        logs = os.path.join(self.agent.appdata, "Halvern", "logs")
        system_log = os.path.join(logs, "system.log")
        if "HALVERN_LOG" in self.agent.env:
            self.assertIn("build's default", self.restart_agent_at_its_default_level())
        self.settled_logs(logs)
        oldest_before = first_line(system_log)
        bytes_before = os.path.getsize(system_log)
        try:
            started = time.monotonic()
            answers = self.page.evaluate(f"viewer.floodEndedAtOnce({ENDED_FLOOD}, {ENDED_FLOOD_S})", timeout=600)
            flood_s = time.monotonic() - started
            self.settled_logs(logs)

            # The last summary, written once its interval is over.
            deadline = time.monotonic() + 60
            while first_line(system_log) == oldest_before and time.monotonic() < deadline and \
                    not any("session requests not admitted" in l for l in lines_added(system_log, bytes_before)[-5:]):
                time.sleep(0.5)
            grew = os.path.getsize(system_log) - bytes_before
            added = lines_added(system_log, bytes_before)
            summaries = [l for l in added if "session requests not admitted" in l]
            ends = [l for l in added if "session_end s-" in l or "end for a session that is not running" in l]
            busy = sum(int(n) for l in summaries for n in re.findall(r"busy (\d+)", l))
            print(f"flood of {ENDED_FLOOD} requests in {flood_s:.1f} s, each ended at once ({answers}; {busy} refused "
                  f"busy by the PC, as the summaries count): system.log grew {grew} bytes in {len(added)} lines (bound "
                  f"{ENDED_FLOOD_SYSTEM_LOG_BYTES}), {len(ends)} lines of ends, {len(summaries)} summaries, the last: "
                  f"{summaries[-1][:300] if summaries else '-'}")
            self.assertGreater(busy, ENDED_FLOOD // 10, "the flood met the bound on waiting requests")
            self.assertEqual(first_line(system_log), oldest_before, "system.log still holds its first line")
            self.assertEqual(ends, [], "no end of a request has a line of its own")
            self.assertLessEqual(grew, ENDED_FLOOD_SYSTEM_LOG_BYTES)
            self.assertTrue(summaries, "the requests not admitted are summed up")
        except Exception:
            print(self.report())
            raise


    def owners_first_frame(self, page):
        """The owner's known device connects on `page` until it has its
        nonce, then waits for its first frame: the seconds from its first
        ask to the frame (none when no frame came within three times the
        bound), its session and the connects given up."""
        asked = time.monotonic()
        sid, _, gave_up, _ = self.ask_until_a_nonce(page, self.connect_options())
        self.assertIsNotNone(sid, "the owner's known device got a session")
        try:
            page.wait_for("viewer.inbound().then(s => s && s.framesDecoded > 0)", timeout=3 * OWNER_FIRST_FRAME_S)
        except CdpError:
            return None, sid, gave_up
        return time.monotonic() - asked, sid, gave_up

    def close_other_page(self, other, page, sids=()):
        """Ends the session of the owner's other device's page and closes
        it; then ends the flooding page's sessions `sids`."""
        try:
            page.evaluate("viewer.end()")
        except CdpError:
            pass
        other.close_page(page)
        if sids:
            self.page.evaluate(f"viewer.endAll({json.dumps(sids)})")

    def assert_a_first_frame_soon(self, framed, ended):
        self.assertIsNotNone(framed, f"the owner's known device had a frame (its session's end: {ended})")
        self.assertLessEqual(framed, OWNER_FIRST_FRAME_S)

    def busy_ends(self):
        return self.page.evaluate("Object.values(viewer.state.ends).filter(r => r === 'busy').length")

    def test_9a_held_requests_of_unknown_keys_leave_the_owners_known_device_its_picture(self):
        other, page = self.other_page_with_a_fresh_share()
        held = None
        try:
            busy_before = self.busy_ends()
            # Four requests with made-up key ids and four naming none, every
            # second, none offered: whatever such requests may hold waiting
            # is held, and the rest are refused.
            self.page.evaluate("viewer.hold(4, 4, 1000)")
            self.page.wait_for(f"Object.values(viewer.state.ends).filter(r => r === 'busy').length >= "
                               f"{busy_before + 4} && viewer.state.held >= 16", timeout=60)
            framed, sid, gave_up = self.owners_first_frame(page)
            held = self.page.evaluate("viewer.stopHold()")
            ended = page.evaluate("viewer.state.sessionEnd")
            print(f"{held} requests held, made-up key ids and none, refilled each second: the owner's known device "
                  f"had its first frame {'never' if framed is None else f'{framed:.1f} s'} after it asked "
                  f"(bound {OWNER_FIRST_FRAME_S} s, {gave_up} connects given up), session {sid}, its end {ended}")
            self.assert_a_first_frame_soon(framed, ended)
        except Exception:
            print(self.report(page))
            raise
        finally:
            if held is None:
                self.page.evaluate("viewer.stopHold()")
            self.close_other_page(other, page)

    def test_9c_offers_that_never_connect_leave_the_owners_known_device_its_picture(self):
        other, page = self.other_page_with_a_fresh_share()
        sids = []
        try:
            # Requests naming made-up key ids, each offered from a peer
            # connection already closed: the starts the PC admits hold their
            # places until the proof's limit, the rest are refused busy.
            sids = self.page.evaluate(f"viewer.burst({DEAD_OFFERS}, {{madeUpIds: true}})", timeout=120)
            self.page.wait_for(f"{json.dumps(sids)}.filter(s => viewer.state.ends[s] === 'busy').length >= "
                               f"{len(sids) - MAX_SESSIONS}", timeout=60)
            parked = [s for s in sids if self.lines_of(s, "answered; the session opens nothing")]
            framed, sid, gave_up = self.owners_first_frame(page)
            ended = page.evaluate("viewer.state.sessionEnd")
            print(f"{len(sids)} offers that never connect, for requests naming made-up key ids ({len(parked)} "
                  f"started and held their places): the owner's known device had its first frame "
                  f"{'never' if framed is None else f'{framed:.1f} s'} after it asked (bound {OWNER_FIRST_FRAME_S} "
                  f"s, {gave_up} connects given up), session {sid}, its end {ended}")
            self.assertLessEqual(len(parked), UNKNOWN_STARTS)
            self.assert_a_first_frame_soon(framed, ended)
        except Exception:
            print(self.report(page))
            raise
        finally:
            self.close_other_page(other, page, sids)


if __name__ == "__main__":
    run_program_tests(HALVERN_APP=APP, HALVERN_E2E_SCENE=SCENE)
