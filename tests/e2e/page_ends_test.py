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
again during the owner's pause (from its start, under one line that stays,
with no line of the PC's log per ask), within seconds of the owner's
resume, a resume 3 s into the pause included; End during the pause leaves
no try planned. A request the PC refused for a cause a later one does not
meet (a nonce it spent) is asked again by itself, and plays; so does a
session the PC could not start capturing for (its display held), once the
PC is back; and an attempt that replaced one waiting for its answer takes
its own answer, not the earlier one's. A still screen reads "playing";
a picture that stopped (the PC's display hangs) is told in words within
seconds, naming the display as the PC says, and plays again with its next
frame; a picture the link stopped (the relay frozen) is not put down to the
display, and one whose agent was killed is told as the agent gone. After too
many wrong codes the page counts the wait down by itself and gives Pair back
when it is over.

HALVERN_DEVBACKEND, HALVERN_APP and HALVERN_E2E_SCENE name the programs
(CTest sets them)."""

import json
import os
import re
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
from harness.reporting import ReportsWhenItFails  # noqa: E402
from harness.turn import Turn  # noqa: E402
from harness.waiting import wait  # noqa: E402
from harness.xserver import StopsWhenTheXServerDies, XServer  # noqa: E402

APP = os.environ.get("HALVERN_APP")
SCENE = os.environ.get("HALVERN_E2E_SCENE")
# How long the page waits for a reason after its transport closed (the
# page's own figure), and its first try after an end by the network.
PAGE_REASON_WAIT_S = 2
FIRST_NETWORK_RETRY_S = 1
# The page's words for each reason, and the wait of the owner's pause: one
# line from the pause's start to its end, however often the page asks.
PAUSED_WORDS = "paused by the PC's owner; asking again in 2 s, and connecting once they resume it"
NO_NONCE_WORDS = "ended: the PC gave no nonce for this session (it is busy or not answering); trying again in"
STALE_NONCE_WORDS = "ended: the PC no longer knew the nonce this browser signed with; trying again in 1 s"
OWNER_ENDED_WORDS = "ended: the PC's owner ended the session: press Connect to ask again"
REMOVED_WORDS = "ended: the PC's owner removed this browser: enter a new code to pair again"
ENDED_BY_HAND_WORDS = "ended: you ended the session; press Connect to start again"
CAPTURE_FAILED_WORDS = "ended: the PC could not start capturing its screen; trying again in 5 s"
AGENT_GONE_WORDS = "ended: the PC's agent has gone (no picture, no word from it, and its link to the backend has ended)"
PAUSED_RETRY_S = 2


# Run in the page before its own scripts: every peer connection it makes
# takes relayed paths only.
RELAY_ONLY = """(() => {
  const Real = window.RTCPeerConnection;
  const Relayed = function (config) { return new Real({ ...(config || {}), iceTransportPolicy: 'relay' }); };
  Relayed.prototype = Real.prototype;
  Object.setPrototypeOf(Relayed, Real);
  window.RTCPeerConnection = Relayed;
})();"""


class PageOnThePc(StopsWhenTheXServerDies, ReportsWhenItFails, unittest.TestCase):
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
            self.assertEqual((at["status"]["kind"], at["status"]["text"]),
                             ("paused" if reason == "kill_switch" else "ended", words))
            if reason == "kill_switch":
                self.assertIsNotNone(at["retryIn"], "the pause is asked again")
                self.assertLessEqual(at["retryIn"], PAUSED_RETRY_S * 1000, "the pause asked again late")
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


# A still screen's picture keeps coming about once a second; a picture with
# no frame for 3 s has stopped (the page's own figure). The page says so on
# its next look, once a second, and plays again with the next frame: the
# deadlines below leave room for a loaded two-core machine.
STOPPED_WORDS = "the picture from the PC has stopped: no frame for "
DISPLAY_WORDS = "(the PC's display does not answer; the session is still up)"
STOPPED_TOLD_WITHIN_S = 10
PLAYS_AGAIN_WITHIN_S = 5
STOPPED_LINE = "capture: the display stopped answering; no picture is sent until it answers"
ANSWERS_LINE = "capture: the display answers again; its pictures are sent again"


class ThePcsDisplayStopped(PageOnThePc):
    def decoded(self):
        return self.page.evaluate("viewer.inbound().then(s => s ? s.framesDecoded : 0)")

    def test_a_still_screen_plays_and_a_stopped_display_is_told_then_plays_with_its_next_frame(self):
        page = self.page

        def body():
            self.play()
            # A still screen: nothing draws (the scene is stopped), the X
            # server answers. Its picture keeps coming, and the page keeps
            # saying "playing" past its figure for a stopped picture.
            scene = self.x.scene.proc
            shown = len(page.evaluate("viewer.state.statuses"))
            scene.send_signal(signal.SIGSTOP)
            try:
                start = self.decoded()
                page.wait_for(f"viewer.inbound().then(s => s && s.framesDecoded >= {start + 6})", timeout=60)
                kinds = [s["kind"] for s in page.evaluate("viewer.state.statuses")[shown:]]
                self.assertEqual(set(kinds), {"playing"}, f"a still screen did not read playing: {kinds}")
                self.assertEqual(page.evaluate("viewer.state.status.kind"), "playing")
            finally:
                scene.send_signal(signal.SIGCONT)

            # The PC's display hangs: no frame comes, and the page says so
            # in words within seconds; the agent says once that its capture
            # stopped answering.
            with self.x.held():
                held = time.time()
                said = page.wait_for(f"viewer.state.status.text.startsWith({json.dumps(STOPPED_WORDS)}) && "
                                     "viewer.state.status.text", timeout=60, every=0.05)
                told = time.time() - held
                # The PC says its capture gives nothing: the words name its display.
                self.assertTrue(said.endswith(DISPLAY_WORDS), said)
                self.agent.wait_line(lambda l: STOPPED_LINE in l, 60, "the agent's word of a stopped display")
                self.assertTrue(page.evaluate("!document.getElementById('notice').hidden"),
                                "the words are not shown over the picture")
            resumed = time.time()
            page.wait_for("viewer.state.status.kind === 'playing'", timeout=60, every=0.05)
            back = time.time() - resumed
            self.agent.wait_line(lambda l: ANSWERS_LINE in l, 60, "the agent's word that its display answers")
            print(f"the display stopped: told {told:.1f} s after; playing again {back:.2f} s after it went on",
                  flush=True)
            self.assertLess(told, STOPPED_TOLD_WITHIN_S, "the stopped picture was not told within seconds")
            self.assertLess(back, PLAYS_AGAIN_WITHIN_S, "the page did not play again soon after the display went on")
            self.assertTrue(page.evaluate("document.getElementById('notice').hidden"), "the words stayed up")

        self.run_case(body)


class TheLinkDown(PageOnThePc):
    def test_a_picture_stopped_by_the_link_is_not_put_down_to_the_pcs_display(self):
        page = self.page

        def body():
            self.play()
            shown = len(page.evaluate("viewer.state.statuses"))
            # The relay, the page's one path to the PC, stops carrying
            # anything: neither frames nor the PC's word come through.
            self.turn.proc.send_signal(signal.SIGSTOP)
            try:
                said = page.wait_for(f"viewer.state.status.text.startsWith({json.dumps(STOPPED_WORDS)}) && "
                                     "viewer.state.status.text", timeout=60, every=0.05)
                # The page's connection gives the path up as `disconnected`
                # within seconds; its words then are the same.
                page.wait_for("viewer.state.pc && viewer.state.pc.connectionState === 'disconnected'", timeout=60,
                              every=0.1)
                disconnected = page.evaluate("viewer.state.status.text")
            finally:
                self.turn.proc.send_signal(signal.SIGCONT)
            told = [t["text"] for t in page.evaluate("viewer.state.statuses")[shown:]]
            print(f"the link stopped: {said!r}; once disconnected: {disconnected!r}", flush=True)
            self.assertNotIn("display", said)
            self.assertNotIn("display", disconnected)
            self.assertFalse([t for t in told if "display" in t], told)

        self.run_case(body)


class ThePcsAgentGone(PageOnThePc):
    def test_a_picture_stopped_by_the_agents_end_is_told_as_the_agent_gone(self):
        page = self.page

        def body():
            self.play()
            shown = len(page.evaluate("viewer.state.statuses"))
            # The agent killed outright: no word of the session's end, its
            # link to the backend closed.
            self.agent.program.proc.send_signal(signal.SIGKILL)
            said = page.wait_for("viewer.state.status.kind !== 'playing' && viewer.state.status.kind !== 'stalled' "
                                 "&& viewer.state.status.text", timeout=60, every=0.05)
            told = [t["text"] for t in page.evaluate("viewer.state.statuses")[shown:]]
            print(f"the agent killed: {told}", flush=True)
            self.assertTrue(said.startswith(AGENT_GONE_WORDS), told)
            self.assertFalse([t for t in told if "display" in t], told)

        self.run_case(body)


# How soon after the owner's resume the picture must be back: nothing tells
# the page of the resume but the PC's answer to its next ask, which comes
# every 2 s from the pause's start. After a pause long enough to spend the
# backend's nonces, that ask may find none and wait a second for the batch
# it brings.
RESUME_PLAYS_WITHIN_S = 4
LONG_PAUSE_RESUME_PLAYS_WITHIN_S = 6
# How far into the pause the owner resumes, in the short pause.
SHORT_PAUSE_S = 3


class TheOwnersResume(PageOnThePc):
    refused = "Object.values(viewer.state.ends).filter(r => r === 'paused_on_pc').length"

    def pause(self):
        """The owner's pause of a session that plays: its end reaches the
        page, which says so in its one line, asking again soon; the status
        lines said from the pause's end on, and when the pause was."""
        self.play()
        self.agent.call("kill_switch")
        paused_at = time.time()
        at = self.page.wait_for("viewer.state.status.kind === 'paused' && {text: viewer.state.status.text, retryIn: "
                                "viewer.state.retryAt === null ? null : viewer.state.retryAt - Date.now(), "
                                "shown: viewer.state.statuses.length - 1}", timeout=60, every=0.05)
        self.assertEqual(at["text"], PAUSED_WORDS)
        self.assertIsNotNone(at["retryIn"], "the paused PC is asked again")
        self.assertLessEqual(at["retryIn"], PAUSED_RETRY_S * 1000, "the paused PC asked again late")
        return paused_at, at["shown"]

    def resume(self, shown):
        """The owner's resume; the picture back, within seconds of it."""
        self.agent.call("resume_sessions")
        resumed = time.time()
        self.page.wait_for("viewer.state.status.kind === 'playing'", timeout=60, every=0.05)
        took = self.played_at() - resumed
        said = [s["text"] for s in self.page.evaluate("viewer.state.statuses")[shown:]]
        # While paused the page kept its one line: its quiet asks showed
        # nothing of their own until the PC answered one.
        self.assertEqual(said[0], PAUSED_WORDS)
        self.assertNotIn(PAUSED_WORDS, said[1:])
        self.assertTrue(all(t.startswith("connecting: ") or t.startswith("playing") for t in said[1:]), said)
        return took

    def test_a_page_asking_again_during_a_pause_plays_within_seconds_of_the_resume(self):
        page = self.page

        def body():
            before = page.evaluate(self.refused)
            since = os.path.getsize(self.agent.data_file("logs/system.log"))
            _, shown = self.pause()
            # It asks again by itself while the PC stays paused, and is
            # refused again, writing no line of its own in the PC's log.
            page.wait_for(f"{self.refused} >= {before + 2}", timeout=60, every=0.1)
            def written():
                with open(self.agent.data_file("logs/system.log"), "rb") as f:
                    f.seek(since)
                    return f.read().decode("utf-8", "replace").splitlines()

            summary = wait(lambda: next((l for l in written() if "session requests not admitted in the last" in l
                                         and "paused_on_pc" in l), None), 60, "the refusals' summary")
            during = written()
            refused = page.evaluate("Object.entries(viewer.state.ends).filter(([, r]) => r === 'paused_on_pc')"
                                    ".map(([sid]) => sid)")
            per_ask = [l for l in during if any(sid in l for sid in refused) or "already in the journal" in l]
            self.assertEqual(per_ask, [], f"lines of the paused asks outside their summary ({summary})")
            took = self.resume(shown)
            asks = page.evaluate(self.refused) - before
            print(f"its first frame {took:.2f} s after the owner's resume ({asks} ask(s) refused as paused)",
                  flush=True)
            self.assertLess(took, LONG_PAUSE_RESUME_PLAYS_WITHIN_S, "the page did not play again soon after the resume")

        self.run_case(body)

    def test_a_resume_3_s_into_a_pause_plays_within_seconds(self):
        def body():
            paused_at, shown = self.pause()
            # The owner changes their mind a few seconds in (the scenario's
            # own time, not a wait for the page).
            time.sleep(max(0.0, paused_at + SHORT_PAUSE_S - time.time()))
            took = self.resume(shown)
            print(f"resumed {SHORT_PAUSE_S} s into the pause: its first frame {took:.2f} s after", flush=True)
            self.assertLess(took, RESUME_PLAYS_WITHIN_S, "the page waited out a calm pace after a short pause")

        self.run_case(body)

    def test_end_during_a_pause_leaves_no_planned_try(self):
        page = self.page

        def body():
            self.pause()
            try:
                # Pressed while the page waits for its next ask (not during an
                # ask, which has nothing to end yet).
                page.wait_for("(b => !b.disabled && (b.click(), true))(document.getElementById('end'))", timeout=30,
                              every=0.05)
                at = page.evaluate("({status: viewer.state.status, retryAt: viewer.state.retryAt, "
                                   "end: document.getElementById('end').disabled})")
                self.assertEqual(at["status"]["text"], ENDED_BY_HAND_WORDS)
                self.assertIsNone(at["retryAt"], "the page's state names a try it will not make")
                self.assertTrue(at["end"], "End still offered with nothing to end")
            finally:
                self.agent.call("resume_sessions")

        self.run_case(body)


class APcSideFailure(PageOnThePc):
    def test_a_capture_that_cannot_start_is_told_tried_again_and_plays_once_the_pc_is_back(self):
        page = self.page

        def body():
            self.play()
            # The PC's display hangs as the page asks anew: the PC cannot
            # start capturing it, and says so.
            with self.x.held():
                page.evaluate("document.getElementById('connect').click(), true")
                at = page.wait_for(f"viewer.state.status.text === {json.dumps(CAPTURE_FAILED_WORDS)} && "
                                   "viewer.state.retryAt", timeout=120, every=0.1)
                self.assertGreater(at, page.evaluate("Date.now()"), "no try planned after the PC's failure")
            # The owner restarts the program: once its link is up, the page
            # plays again without a click.
            self.agent.program.stop()
            back = self.start_agent()
            page.wait_for("viewer.state.status.kind === 'playing'", timeout=60, every=0.05)
            took = self.played_at() - back
            print(f"after the PC's own failure: its first frame {took:.2f} s after its link came up again", flush=True)
            self.assertLess(took, BACK_WITHIN_S, "the page did not play again soon after the PC's return")

        self.run_case(body)


class ALateAnswer(PageOnThePc):
    def test_the_answer_to_a_request_given_up_is_not_taken_by_the_one_after_it(self):
        page = self.page
        connect_once_more = "(asked => (document.getElementById('connect').click(), asked))(viewer.asks())"

        def body():
            self.play()
            # Connect pressed twice while the backend holds both requests:
            # the first attempt is given up while it waits for its answer,
            # which comes first, before the second's.
            backend = self.backend.proc
            backend.send_signal(signal.SIGSTOP)
            try:
                asked = page.evaluate(connect_once_more)
                page.wait_for(f"viewer.asks() === {asked + 1}", timeout=30)
                shown = len(page.evaluate("viewer.state.statuses"))
                page.evaluate(connect_once_more)
                page.wait_for(f"viewer.asks() === {asked + 2}", timeout=30)
            finally:
                backend.send_signal(signal.SIGCONT)
            page.wait_for("viewer.state.status.kind === 'playing'", timeout=60, every=0.05)
            said = [s["text"] for s in page.evaluate("viewer.state.statuses")[shown:]]
            self.assertFalse([t for t in said if t.startswith("ended")], f"the second attempt ended on the way: {said}")

        self.run_case(body)


class TheWrongCodesWait(PageOnThePc):
    # Wrong codes a page may enter before it waits (the stand-in's rule).
    FREE_TRIES = 5

    def test_the_wait_after_too_many_wrong_codes_counts_down_by_itself_and_gives_pair_back(self):
        page = self.page
        code = """(f => { f.value = '000000'; f.dispatchEvent(new Event('input')); return true; })(
                    document.getElementById('code'))"""
        pair = "(b => !b.disabled && (b.click(), true))(document.getElementById('pair'))"
        refusals = "viewer.state.refusals.filter(m => m.type === 'pair_refused').length"

        def body():
            page.evaluate(code)
            for n in range(1, self.FREE_TRIES + 1):
                page.wait_for(pair, timeout=30)
                page.wait_for(f"{refusals} >= {n}", timeout=30)
            waits = page.wait_for("viewer.state.status.kind === 'pair_wait' && viewer.state.status.text", timeout=30)
            self.assertIn("too many wrong codes from this page: wait ", waits)
            self.assertTrue(page.evaluate("document.getElementById('pair').disabled"), "Pair offered during the wait")
            # It counts down by itself, and gives Pair back once the wait is
            # over, to a code the backend takes again.
            page.wait_for("!document.getElementById('pair').disabled", timeout=90, every=0.2)
            said = [s["text"] for s in page.evaluate("viewer.state.statuses")
                    if s["kind"] in ("pair_wait", "pair_again")]
            seconds = [int(re.search(r"wait (\d+) s", t)[1]) for t in said[:-1]]
            self.assertEqual(said[-1], "the wait is over: enter the PC's code again")
            self.assertEqual(seconds, sorted(seconds, reverse=True), said)
            self.assertGreater(len(set(seconds)), 20, f"the wait did not count down: {said}")
            self.assertLessEqual(seconds[-1], 2, said)
            page.wait_for(pair, timeout=30)
            page.wait_for(f"{refusals} >= {self.FREE_TRIES + 1}", timeout=30)
            self.assertEqual(page.evaluate("viewer.state.refusals.filter(m => m.type === 'pair_refused').pop().reason"),
                             "unknown_code")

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
