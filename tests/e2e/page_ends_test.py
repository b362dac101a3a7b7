"""The viewer page's ends and its tries again, with the real program: in a
network namespace with only lo, a private X server with the test scene,
the stand-in backend handing out a TURN relay, `halvern_app` and headless
Chromium on the viewer page as a person has it (it tries again by itself).

The PC's ends with a reason (the owner's pause, End session, the End
session hotkey, a removal of the browser's key) reach the page twice over:
by the transport, which closes at once, and by the backend's reason, which
the stand-in holds back here, briefly (within the page's wait for a reason)
or past the page's own next try. Whatever comes first, the page's last
words and its pace of asking again are the reason's. And a page that waited
out its longest wait with the PC away plays again within seconds of the
PC's return; so does one whose PC stalled (its agent stopped, its link left
open) until an attempt found no nonce of the PC's left, and one asking
again during the owner's pause, within seconds of the owner's resume. A
request the PC refused for a cause a later one does not meet (a nonce it
spent) is asked again by itself, and plays.

HALVERN_DEVBACKEND, HALVERN_APP and HALVERN_E2E_SCENE name the programs
(CTest sets them)."""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, __file__.rsplit("/", 1)[0])

from harness.agent import Agent  # noqa: E402
from harness.backend import Backend, telegram_args  # noqa: E402
from harness.browser import Browser  # noqa: E402
from harness.log_lines import line_time  # noqa: E402
from harness.netns import LAN_ADDRESS, run_program_tests  # noqa: E402
from harness.pairing import pair_page  # noqa: E402
from harness.turn import Turn  # noqa: E402
from harness.xserver import StopsWhenTheXServerDies, XServer  # noqa: E402

APP = os.environ.get("HALVERN_APP")
SCENE = os.environ.get("HALVERN_E2E_SCENE")
# How long the page waits for a reason after its transport closed (the
# page's own figure), and its first try after an end by the network.
PAGE_REASON_WAIT_S = 2
FIRST_NETWORK_RETRY_S = 1
# The page's words for each reason, and the wait of the owner's pause.
PAUSED_WORDS = "ended: the PC's owner paused access; asking again in 10 s, and connecting once they resume it"
STILL_PAUSED_WORDS = ("ended: the PC's owner has paused access; asking again in 2 s, and connecting once they "
                      "resume it")
NO_NONCE_WORDS = "ended: the PC gave no nonce for this session (it is busy or not answering); trying again in"
STALE_NONCE_WORDS = "ended: the PC no longer knew the nonce this browser signed with; trying again in 1 s"
OWNER_ENDED_WORDS = "ended: the PC's owner ended the session: press Connect to ask again"
REMOVED_WORDS = "ended: the PC's owner removed this browser: enter a new code to pair again"
PAUSED_RETRY_S = 10
STILL_PAUSED_RETRY_S = 2


# Run in the page before its own scripts: every peer connection it makes
# takes relayed paths only.
RELAY_ONLY = """(() => {
  const Real = window.RTCPeerConnection;
  const Relayed = function (config) { return new Real({ ...(config || {}), iceTransportPolicy: 'relay' }); };
  Relayed.prototype = Real.prototype;
  Object.setPrototypeOf(Relayed, Real);
  window.RTCPeerConnection = Relayed;
})();"""


class PageOnThePc(StopsWhenTheXServerDies, unittest.TestCase):
    """One PC, one backend (started with `backend_extra`) and one page as a
    person has it, paired as the PC's owner."""

    backend_extra = ()

    @classmethod
    def setUpClass(cls):
        cls.x = XServer(size="1280x720", scene=SCENE)
        cls.folder = tempfile.mkdtemp(prefix="halvern-e2e-page-ends-")
        cls.turn = Turn(LAN_ADDRESS, cls.folder, shared_secret=True)
        cls.backend = Backend(extra=[*telegram_args(), *cls.turn.backend_args(), *cls.backend_extra])
        cls.agent = Agent(APP, cls.backend, cls.x.env, extra_env=cls.backend.telegram_env)
        cls.start_agent()
        cls.browser = Browser()
        # Not scripted: the page tries again by itself; ?gum lets it gather
        # its loopback address, from which it reaches the relay, the one
        # path it takes (as a viewer behind a strict NAT).
        cls.page = cls.browser.open(cls.backend.page_url + "?gum", init_script=RELAY_ONLY)
        cls.page.evaluate("viewer.ready")
        pair_page(cls.agent, cls.backend, cls.page)

    @classmethod
    def start_agent(cls):
        cls.agent.start()
        return line_time(cls.agent.wait_line(lambda l: "authenticated; " in l and " binding(s)" in l and l, 60,
                                             "the agent's link"))

    @classmethod
    def tearDownClass(cls):
        for close in (cls.browser.close, cls.agent.close, cls.backend.stop, cls.turn.stop, cls.x.close):
            try:
                close()
            except Exception as e:  # noqa: BLE001 - every part gets its end
                print(f"teardown: {e}")
        shutil.rmtree(cls.folder, ignore_errors=True)

    def report(self):
        try:
            page = ["page statuses:", *(s["text"] for s in self.page.evaluate("viewer.state.statuses")[-12:]),
                    "page log:", *self.page.evaluate("viewer.state.log")[-40:]]
        except Exception as e:  # noqa: BLE001 - a page that cannot say is said so
            page = [f"page: {e}"]
        return "\n".join(page + ["agent:", self.agent.tail(60), "backend:", self.backend.tail(30)])

    def run_case(self, body):
        try:
            body()
        except Exception:
            print(self.report(), flush=True)
            raise

    def played_at(self):
        """When the page showed its current session's first frame (Unix s)."""
        return self.page.evaluate("Date.now() - (performance.now() - viewer.state.firstFrameAt)") / 1000

    def play(self):
        """A session of the page's own asking that plays; its id."""
        sid = self.page.evaluate("viewer.connect({gum: true})", timeout=60)
        self.page.wait_for(f"viewer.state.session === {json.dumps(sid)} && viewer.state.status.kind === 'playing'",
                           timeout=60)
        self.page.wait_for("viewer.state.input && viewer.state.input.readyState === 'open'", timeout=30)
        return sid

    def press_end_hotkey(self):
        """The owner's End session hotkey (Ctrl+F3), on the PC itself."""
        subprocess.run(["xdotool", "key", "ctrl+F3"], env=self.x.env, check=True)

    def remove_the_pages_key(self):
        key = self.page.evaluate("viewer.keyId()")
        self.agent.call("remove_trusted_device", keyId=key)


class ReasonsHeldBack:
    """The four ends, each from a session that plays: the page's words and
    its pace once the reason came, and what it said on the way."""

    def ends_follow_their_reasons(self):
        page = self.page
        ends = [
            ("the owner's pause", lambda: self.agent.call("kill_switch"), "kill_switch", PAUSED_WORDS,
             lambda: self.agent.call("resume_sessions")),
            ("the owner's End session", lambda: self.agent.call("end_sessions"), "owner_ended", OWNER_ENDED_WORDS,
             None),
            ("the owner's hotkey", self.press_end_hotkey, "owner_ended", OWNER_ENDED_WORDS, None),
            # Last: the page is paired no more.
            ("the owner's removal of the browser", self.remove_the_pages_key, "key_revoked", REMOVED_WORDS, None),
        ]
        seen = []

        def one(name, end, reason, words, after):
            sid = self.play()
            shown_before = len(page.evaluate("viewer.state.statuses"))
            end()
            got = page.wait_for(f"viewer.state.ends[{json.dumps(sid)}] !== undefined && "
                                f"{{reason: viewer.state.ends[{json.dumps(sid)}]}}", timeout=60)
            self.assertEqual(got["reason"], reason)
            # The reason's words the moment it came, and its pace.
            at = page.evaluate("({status: viewer.state.status, retryIn: viewer.state.retryAt === null ? "
                               "null : viewer.state.retryAt - Date.now(), session: viewer.state.session, "
                               "pc: viewer.state.pc !== null, closedFirst: viewer.state.pcClosed !== null "
                               f"&& viewer.state.pcClosed.session === {json.dumps(sid)}}})")
            self.assertEqual((at["status"]["kind"], at["status"]["text"]), ("ended", words))
            if reason == "kill_switch":
                self.assertIsNotNone(at["retryIn"], "the pause is asked again")
                self.assertGreater(at["retryIn"], (PAUSED_RETRY_S - 3) * 1000,
                                   "the pause asked again at the network's pace")
            else:
                self.assertIsNone(at["retryIn"], f"{name}: the page means to try again by itself")
                self.assertFalse(at["pc"], f"{name}: the page kept a connection going")
            shown = [s["text"] for s in page.evaluate("viewer.state.statuses")[shown_before:]]
            self.check_words_on_the_way(name, shown)
            seen.append(f"{name}: close first {at['closedFirst']}, said {len(shown)} line(s)")
            if after:
                after()

        for name, end, reason, words, after in ends:
            with self.subTest(end=name):
                self.run_case(lambda: one(name, end, reason, words, after))
        print(f"held {self.hold_ms} ms: " + "; ".join(seen), flush=True)


class ReasonsHeldBriefly(ReasonsHeldBack, PageOnThePc):
    # Well within the page's wait for a reason after its transport closed.
    hold_ms = 300
    backend_extra = ("--hold-session-end-ms", str(hold_ms))

    def check_words_on_the_way(self, name, shown):
        # The reason came within the page's wait: the transport's close was
        # never worded, nor tried again on its account.
        self.assertFalse([t for t in shown if "the PC closed the connection" in t or "trying again" in t],
                         f"{name}: {shown}")

    def test_the_pages_words_and_pace_are_the_reasons(self):
        self.ends_follow_their_reasons()


class ReasonsHeldPastTheRetry(ReasonsHeldBack, PageOnThePc):
    # Past the page's wait and its first try again: the page's own next
    # attempt has begun (it may even play) when the reason comes.
    hold_ms = (PAGE_REASON_WAIT_S + FIRST_NETWORK_RETRY_S + 3) * 1000
    backend_extra = ("--hold-session-end-ms", str(hold_ms))

    def check_words_on_the_way(self, name, shown):
        # The page said the transport's end and tried again meanwhile; the
        # reason had the last word.
        self.assertTrue(any("the PC closed the connection; trying again in 1 s" in t for t in shown),
                        f"{name}: {shown}")

    def test_a_reason_after_the_pages_next_try_still_has_the_last_word(self):
        self.ends_follow_their_reasons()


# The page's longest wait between tries while the PC is away (an end by the
# network: 1, 2, 4, 8, then 10 s), and how soon after the PC's return its
# picture must be back: well within that wait.
LONGEST_WAIT_S = 10
BACK_WITHIN_S = 6


class ThePcBack(PageOnThePc):
    def test_a_page_in_its_longest_wait_plays_within_seconds_of_the_pcs_return(self):
        page = self.page

        def body():
            self.play()
            # The PC goes away (its agent quits): the page tries again and
            # again, the backend saying the PC is offline, until it waits its
            # longest.
            self.agent.program.stop()
            page.wait_for(f"viewer.state.status.text.endsWith('trying again in {LONGEST_WAIT_S} s')", timeout=90,
                          every=0.05)
            waiting_since = time.time()
            back = self.start_agent()
            page.wait_for("viewer.state.status.kind === 'playing'", timeout=60, every=0.05)
            took = self.played_at() - back
            print(f"the PC back {back - waiting_since:.1f} s into the page's {LONGEST_WAIT_S} s wait: its first "
                  f"frame {took:.2f} s after the PC's link came up", flush=True)
            self.assertLess(took, BACK_WITHIN_S, "the page waited out its wait with the PC back")

        self.run_case(body)


# How soon after a stalled PC is let go its picture must be back: the page
# tries again by itself, whatever ended its attempts meanwhile.
STALL_BACK_WITHIN_S = 15


class ThePcStalled(PageOnThePc):
    def test_a_page_that_ran_out_of_nonces_plays_within_seconds_of_the_stalled_pcs_return(self):
        page = self.page

        def body():
            self.play()
            # The PC stalls: its agent stops, its link to the backend stays
            # open. The page's path fails, its offers find no answer, and
            # once the backend has none of the PC's nonces left an attempt
            # ends without one.
            agent = self.agent.program.proc
            agent.send_signal(signal.SIGSTOP)
            stopped = time.time()
            try:
                page.wait_for("viewer.state.log.some(l => l.includes('the PC gave no nonce for this session'))",
                              timeout=240, every=0.2)
            finally:
                agent.send_signal(signal.SIGCONT)
            back = time.time()
            page.wait_for("viewer.state.status.kind === 'playing'", timeout=60, every=0.05)
            took = self.played_at() - back
            told = [s["text"] for s in page.evaluate("viewer.state.statuses")]
            heard = [l for l in page.evaluate("viewer.state.log") if "the PC is online again" in l]
            print(f"the PC stalled {back - stopped:.0f} s: its first frame {took:.2f} s after it was let go "
                  f"({'told online again' if heard else 'no word of its link'})", flush=True)
            self.assertTrue(any(t.startswith(NO_NONCE_WORDS) for t in told), "the attempt without a nonce in words")
            self.assertLess(took, STALL_BACK_WITHIN_S, "the page did not play again soon after the PC's return")

        self.run_case(body)


# How soon after the owner's resume the picture must be back: nothing tells
# the page of the resume but the PC's answer to its next ask, which comes
# soon while the PC refuses it as paused.
RESUME_PLAYS_WITHIN_S = 15


class TheOwnersResume(PageOnThePc):
    def test_a_page_asking_again_during_a_pause_plays_within_seconds_of_the_resume(self):
        page = self.page
        refused = "Object.values(viewer.state.ends).filter(r => r === 'paused_on_pc').length"

        def body():
            self.play()
            before = page.evaluate(refused)
            self.agent.call("kill_switch")
            # The paused PC refuses the page's ask: the page says so, and its
            # next ask is as near as its words say, not the calm pace of the
            # pause's own end.
            at = page.wait_for("viewer.state.status.text.includes('has paused access') && "
                               "{text: viewer.state.status.text, retryIn: viewer.state.retryAt === null ? null : "
                               "viewer.state.retryAt - Date.now()}", timeout=60, every=0.05)
            self.assertEqual(at["text"], STILL_PAUSED_WORDS)
            self.assertIsNotNone(at["retryIn"], "the paused PC is asked again")
            self.assertLessEqual(at["retryIn"], STILL_PAUSED_RETRY_S * 1000, "the paused PC asked again late")
            # It asks again by itself while the PC stays paused, and is
            # refused again.
            page.wait_for(f"{refused} >= {before + 2}", timeout=60, every=0.1)
            self.agent.call("resume_sessions")
            resumed = time.time()
            page.wait_for("viewer.state.status.kind === 'playing'", timeout=60, every=0.05)
            took = self.played_at() - resumed
            asks = page.evaluate(refused) - before
            print(f"its first frame {took:.2f} s after the owner's resume ({asks} ask(s) refused as paused)",
                  flush=True)
            self.assertLess(took, RESUME_PLAYS_WITHIN_S, "the page did not play again soon after the resume")

        self.run_case(body)


class AStaleNonce(PageOnThePc):
    def test_a_request_refused_for_a_stale_nonce_is_asked_again_and_plays(self):
        page = self.page

        def body():
            self.play()
            # Trusted devices on: an offer signed with a nonce the PC has
            # spent is refused for it, which a later request with a fresh
            # nonce does not meet.
            self.agent.set_trusted_mode(True)
            try:
                self.agent.wait_line(lambda l: "key_mode sent" in l and "mode=strict" in l, 30, "the strict mode")
                stale = json.dumps(page.evaluate("viewer.connect({gum: true, replay: true})", timeout=60))
                page.wait_for(f"viewer.state.status.kind === 'playing' && viewer.state.session !== {stale}",
                              timeout=60)
                self.assertEqual(page.evaluate(f"viewer.state.ends[{stale}]"), "nonce_stale")
                told = [s["text"] for s in page.evaluate("viewer.state.statuses")]
                self.assertIn(STALE_NONCE_WORDS, told)
            finally:
                self.agent.set_trusted_mode(False)

        self.run_case(body)


if __name__ == "__main__":
    run_program_tests(HALVERN_APP=APP, HALVERN_E2E_SCENE=SCENE)
