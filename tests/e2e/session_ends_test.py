"""Ends that end, with the real program: in a network namespace with only lo,
a private X server with the test scene, the stand-in backend, `halvern_app`
and headless Chromium on the viewer page. An orchestrator that ends for
good takes its session down with it (the peer closed, input refused, the
capture stopped); a long text typed by the viewer stops at the session's
end; a pairing request left unanswered leaves the PC's screen when it
lapses; and the PC's end of a session gives the page's pointer and keyboard
back.

What happens on the X server is ordered against the agent's lines by a
marker: a pointer move the test makes on the server itself once the agent
has said its line. Whatever the scene reports before the marker reached the
server before it.

HALVERN_DEVBACKEND, HALVERN_APP and HALVERN_E2E_SCENE name the programs
(CTest sets them)."""

import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, __file__.rsplit("/", 1)[0])

from harness.agent import Agent  # noqa: E402
from harness.backend import Backend, telegram_args  # noqa: E402
from harness.browser import Browser  # noqa: E402
from harness.commands import Commands  # noqa: E402
from harness.log_lines import line_time  # noqa: E402
from harness.netns import LAN_ADDRESS, run_program_tests  # noqa: E402
from harness.pairing import pair_page  # noqa: E402
from harness.turn import Turn  # noqa: E402
from harness.waiting import wait  # noqa: E402
from harness.xserver import StopsWhenTheXServerDies, XServer  # noqa: E402

APP = os.environ.get("HALVERN_APP")
SCENE = os.environ.get("HALVERN_E2E_SCENE")
SIZE = (1280, 720)
# How long the stand-in lets a pairing request wait for the PC's answer:
# long enough for the other cases' pairings on a loaded machine.
PAIR_WAIT_S = 20


def capture_stopped(lines, sid):
    """Whether the agent's `lines` say session `sid`'s capture stopped: its
    capture-stop job stopped it, or (the capture mid-restart, its lock held
    by the encode thread) the job left it to the encode thread, whose
    pipeline supervisor stopped it as it finished."""
    def said(*parts):
        return any(all(p in l for p in parts) for l in lines)

    return (said("capture stop: stopped", f"session={sid}")
            or (said("capture stop: left to the encode thread", f"session={sid}")
                and said("pipeline supervisor finished; capture stopped")))


class CaptureStopLines(unittest.TestCase):
    def test_each_path_of_the_stop_is_read_as_the_capture_stopped(self):
        sid = "s-ecfbfad1cd6b780cb700a07c"
        job = "2026-12-29T15:40:54.885Z DEBUG halvern_core::agent: capture stop: {} session={} took_ms=2"
        supervisor = "2026-12-29T15:40:54.972Z DEBUG halvern_core::pipeline: pipeline supervisor finished; {}"
        left = job.format("left to the encode thread: the capture is mid-restart; it stops it on exit", sid)
        cases = [
            ("the job stopped it", [job.format("stopped", sid)], True),
            ("the job stopped it, its lock poisoned", [job.format("stopped (lock poisoned)", sid)], True),
            ("the supervisor first, then the job", [supervisor.format("capture stopped"), job.format("stopped", sid)],
             True),
            ("left to the encode thread, which stopped it", [left, supervisor.format("capture stopped")], True),
            ("the encode thread stopped it before the job said so", [supervisor.format("capture stopped"), left],
             True),
            ("left to the encode thread, not stopped yet", [left], False),
            ("another session's stop", [job.format("stopped", "s-other")], False),
        ]
        for name, lines, stopped in cases:
            with self.subTest(name):
                self.assertEqual(capture_stopped(lines, sid), stopped)


class SessionEnds(StopsWhenTheXServerDies, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.x = XServer(size=f"{SIZE[0]}x{SIZE[1]}", scene=SCENE)
        cls.folder = tempfile.mkdtemp(prefix="halvern-e2e-ends-")
        cls.turn = Turn(LAN_ADDRESS, cls.folder)
        cls.backend = Backend(extra=[*telegram_args(), "--pair-wait-s", str(PAIR_WAIT_S)])
        cls.browser = Browser()
        cls.page = cls.browser.open(cls.backend.viewer_url)
        cls.page.evaluate("viewer.ready")
        cls.agents = []
        cls.shared = None
        cls.markers = 0

    @classmethod
    def tearDownClass(cls):
        # Whole logs for a look after the run, when asked for.
        if os.environ.get("HALVERN_E2E_LOG_DIR"):
            for i, agent in enumerate(cls.agents):
                with open(os.path.join(os.environ["HALVERN_E2E_LOG_DIR"], f"ends-agent-{i}.log"), "w") as f:
                    f.write("\n".join(agent.program.lines if agent.program else []) + "\n")
        for close in (cls.browser.close, *(a.close for a in cls.agents), cls.backend.stop, cls.turn.stop,
                      cls.x.close):
            try:
                close()
            except Exception as e:  # noqa: BLE001 - every part gets its end
                print(f"teardown: {e}")
        shutil.rmtree(cls.folder, ignore_errors=True)

    def start_agent(self, before=lambda agent: None):
        """A PC for the case; `before` lays out its folders first."""
        agent = Agent(APP, self.backend, self.x.env, extra_env=self.backend.telegram_env)
        type(self).agents.append(agent)
        before(agent)
        agent.start()
        agent.wait_line(lambda l: "authenticated; " in l and " binding(s)" in l, 60, "the agent's link")
        return agent

    def shared_agent(self):
        """The PC of the cases that leave it running."""
        if type(self).shared is None:
            type(self).shared = self.start_agent()
        return type(self).shared

    def report(self, agent):
        try:
            page = [f"getStats: {json.dumps(self.page.evaluate('viewer.inbound()'))}", "page log:",
                    *self.page.evaluate("viewer.state.log")[-30:]]
        except Exception as e:  # noqa: BLE001 - a page that cannot say is said so
            page = [f"page: {e}"]
        return "\n".join(page + ["agent:", agent.tail(80), "backend:", self.backend.tail(20)])

    def run_case(self, agent, body):
        try:
            body()
        except Exception:
            print(self.report(agent))
            self.page.evaluate("viewer.end()")
            raise

    def watch(self, agent):
        """The page paired with `agent` and watching it, its input channel
        open; the session's id."""
        known = getattr(agent, "device_id", None)
        if not known or self.page.evaluate("viewer.state.deviceId") != known:
            agent.device_id = pair_page(agent, self.backend, self.page)["device_id"]
        options = {"gum": True, "iceServers": [self.turn.ice_server()], "relayOnly": True}
        sid = self.page.evaluate(f"viewer.connect({json.dumps(options)})")
        self.page.wait_for("viewer.inbound().then(s => s && s.framesDecoded > 0)", timeout=30)
        self.page.wait_for("viewer.state.input && viewer.state.input.readyState === 'open'", timeout=15)
        return sid

    def press_end_hotkey(self):
        """The owner's End session hotkey (Ctrl+F3), pressed on the PC
        itself. The scene gets the press of its Ctrl (the rest goes to the
        hotkey's grab); taken here, so that no later case takes that press
        for one of its own."""
        subprocess.run(["xdotool", "key", "ctrl+F3"], env=self.x.env, check=True)
        self.x.scene.wait_event("key", 30, down=True, keysym="Control_L")

    def release_line(self, agent, start, sid):
        """The line that says the session's input ended (its gate closed and
        its held input released), from the agent's line `start` on."""
        return wait(lambda: next((l for l in agent.program.lines[start:]
                                  if "(gate closed and released" in l and f"session={sid}" in l), None),
                    60, "the session's release line")

    def page_closed(self, sid, released):
        """How long after the release line (its time `released`) the page
        closed the PC's session of its own accord, in seconds."""
        closed = self.page.wait_for(f"viewer.state.pcClosed && viewer.state.pcClosed.session === {json.dumps(sid)} "
                                    "&& viewer.state.pcClosed", timeout=30)
        return closed["at"] / 1000 - released

    def scene_events(self, start=0):
        """The scene's events from its line `start` on, up to a marker (made
        first, at a place of its own); and those after it so far."""
        type(self).markers += 1
        marker = (2 + type(self).markers, 3)
        subprocess.run(["xdotool", "mousemove", str(marker[0]), str(marker[1])], env=self.x.env, check=True)
        self.x.scene.wait_event("motion", 30, x=marker[0], y=marker[1])
        events = [json.loads(l) for l in self.x.scene.lines[start:] if l.startswith("{")]
        at = next(i for i, e in enumerate(events) if e.get("event") == "motion" and (e["x"], e["y"]) == marker)
        return events[:at], events[at + 1:]

    def test_an_orchestrator_that_ends_for_good_ends_its_session(self):
        # Three relaunches within the hour already: this end stays down.
        def seeded(agent):
            now_ms = int(time.time() * 1000)
            os.makedirs(agent.data_file(""), mode=0o700)
            fd = os.open(agent.data_file("relaunches.json"), os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
            with os.fdopen(fd, "w") as f:
                json.dump({"at": [now_ms - 1_800_000, now_ms - 600_000, now_ms - 60_000]}, f)

        agent = self.start_agent(seeded)

        def body():
            sid = self.watch(agent)
            # The viewer moves the pointer all along, across the end, and the
            # page notes when its last video packet came.
            start = len(self.x.scene.lines)
            self.page.evaluate("""(window.__moves = setInterval(() => viewer.sendInput(
                {t: 'm', x: 0.2 + 0.1 * Math.random(), y: 0.6}), 20),
              window.__video = setInterval(() => viewer.state.pc && viewer.state.pc.getStats().then(r => r.forEach(
                s => { if (s.type === 'inbound-rtp' && s.kind === 'video') window.__lastVideo =
                  s.lastPacketReceivedTimestamp; })), 50), true)""")
            self.x.scene.wait_event("motion", 30)
            lines = len(agent.program.lines)
            self.assertIs(Commands(agent.command_socket, timeout=30).test_hook("end_orchestrator"), True)
            ended = line_time(agent.wait_line(
                lambda l: "test commands: the orchestrator's command channel closed" in l and l, 15,
                "the orchestrator's end"))

            def logged(what, *parts):
                return wait(lambda: any(all(p in l for p in parts) for l in agent.program.lines[lines:]), 60, what)

            logged("the sessions ended with the orchestrator", "the orchestrator ended as asked with sessions live",
                   " sessions=1 ")
            logged("the session's end without the orchestrator", "session ended without the orchestrator",
                   f"session={sid}")
            # A move the viewer sends now does not reach the PC.
            self.page.evaluate("(clearInterval(window.__moves), viewer.sendInput({t: 'm', x: 0.9, y: 0.1}), true)")
            logged("the supervisor's judgement", "supervise: the orchestrator's end handled", "StaysDown")
            # The peer closed and the picture's pipeline ended: no frame leaves.
            logged("the peer's end", "webrtc peer loop ended", "reason=peer_closed")
            wait(lambda: capture_stopped(agent.program.lines[lines:], sid), 60, "the capture's stop")
            logged("the encode loop's end", "encode loop finished")
            self.page.wait_for("!viewer.state.input || viewer.state.input.readyState !== 'open'", timeout=30)
            # The page learnt of the end from the transport itself (no word
            # can come through the backend), at once, and says so.
            released = line_time(self.release_line(agent, lines, sid))
            took = self.page_closed(sid, released)
            self.assertLessEqual(took, 1.0, "the page's peer stayed open past a second after the PC's release")
            # (Its words wait a moment for a reason from the backend, which
            # never comes here.)
            self.page.wait_for("viewer.state.status.text === 'ended: the PC closed the connection'", timeout=30)
            # The history shows the session ended, with its reason.
            def journal_end():
                try:
                    with open(agent.data_file("connections.jsonl")) as f:
                        versions = [json.loads(l) for l in f if l.strip()]
                except FileNotFoundError:
                    return None
                mine = [v for v in versions if v.get("id") == sid]
                return mine and "end" in mine[-1] and mine[-1]
            entry = wait(journal_end, 30, "the journal's end of the session")
            self.assertEqual(entry["reason"], "agent_ended")
            self.assertGreaterEqual(entry["end"], entry["at"])
            last = agent.call("get_status")["home"]["journal_last"]
            self.assertEqual((last["id"], last["live"]), (sid, False))
            before, _ = self.scene_events(start)
            late = [e for e in before if e.get("event") == "motion" and abs(e["x"] - 0.9 * SIZE[0]) <= 2
                    and abs(e["y"] - 0.1 * SIZE[1]) <= 2]
            self.assertEqual(late, [], "a move sent after the end reached the X server")
            last_video = self.page.evaluate("(clearInterval(window.__video), window.__lastVideo || null)")
            last_move = max(e["t_us"] for e in before if e.get("event") == "motion") / 1e6
            video = f"{1000 * (last_video / 1000 - ended):.0f} ms" if last_video else "-"
            print(f"after the orchestrator's end: the last move applied {1000 * (last_move - ended):.0f} ms, "
                  f"the last video packet {video} (read every 50 ms); the page closed the session "
                  f"{1000 * took:.0f} ms after the PC's release line")

        self.run_case(agent, body)

    def test_the_pcs_close_reaches_a_page_that_keeps_its_peer_open(self):
        agent = self.shared_agent()
        page = self.page
        ends = [
            ("the owner's End session", lambda: agent.call("end_sessions"), None),
            ("the owner's hotkey", self.press_end_hotkey, None),
            ("the owner's pause", lambda: agent.call("kill_switch"), lambda: agent.call("resume_sessions")),
        ]
        figures = []

        def body():
            for name, end, after in ends:
                sid = self.watch(agent)
                # This page keeps its peer whatever it is told, and moves the
                # pointer into its channel for as long as the channel is open.
                page.evaluate("""(() => { const pc = viewer.state.pc, input = viewer.state.input;
                  pc.close = () => {};
                  const kept = window.__kept = { pc, input, closedAt: null, sentAt: [] };
                  input.addEventListener('close', () => { kept.closedAt = Date.now(); });
                  kept.moves = setInterval(() => { if (input.readyState === 'open') {
                    input.send(JSON.stringify({t: 'm', x: 0.3 + 0.1 * Math.random(), y: 0.4}));
                    kept.sentAt.push(Date.now()); } }, 10);
                  return true; })()""")
                lines = len(agent.program.lines)
                end()
                page.wait_for("viewer.state.sessionEnd", timeout=30)
                released = line_time(self.release_line(agent, lines, sid))
                closed_at = page.wait_for("window.__kept.closedAt", timeout=30)
                took = closed_at / 1000 - released
                sent_after = page.evaluate(f"window.__kept.sentAt.filter(t => t > {released * 1000}).length")
                page.evaluate("(clearInterval(window.__kept.moves), delete window.__kept.pc.close, "
                              "window.__kept.pc.close(), true)")
                if after:
                    after()
                self.assertLessEqual(took, 1.0, f"{name}: the kept peer stayed open past a second after the release")
                figures.append(f"{name}: {1000 * took:.0f} ms, {sent_after} moves sent into it after the line")
            print("a page that kept its peer: its channel closed after the PC's release line by " + "; ".join(figures))

        self.run_case(agent, body)

    def test_moves_in_flight_at_the_hotkeys_end_reach_the_pc_before_its_release(self):
        agent = self.shared_agent()
        page = self.page
        rounds, late = 5, []

        def body():
            for n in range(rounds):
                sid = self.watch(agent)
                page.evaluate("""(window.__moves = setInterval(() => viewer.sendInput(
                    {t: 'm', x: 0.2 + 0.6 * Math.random(), y: 0.6 + 0.2 * Math.random()}), 10), true)""")
                self.x.scene.wait_event("motion", 30)
                lines = len(agent.program.lines)
                start = len(self.x.scene.lines)
                self.press_end_hotkey()
                release = self.release_line(agent, lines, sid)
                # The release line on the X server's clock (its monotonic
                # milliseconds): both stamps are cut to the millisecond.
                offset = time.time() - time.monotonic()
                release_ms = (line_time(release) - offset) * 1000
                self.assertEqual(page.wait_for("viewer.state.sessionEnd", timeout=30)["reason"], "owner_ended")
                page.evaluate("(clearInterval(window.__moves), true)")
                before, _ = self.scene_events(start)
                for e in before:
                    if e.get("event") != "motion" or e["y"] < 10:  # the markers' row
                        continue
                    past = (e["server_ms"] - release_ms + 2**31) % 2**32 - 2**31
                    if past > 1:
                        late.append((n, e, past))
            self.assertEqual(late, [], "a move reached the X server after the session's release line")
            print(f"the hotkey's end, {rounds} times with moves every 10 ms: no move on the X server after the "
                  f"release line")

        self.run_case(agent, body)

    def test_the_pages_own_new_connect_ends_its_earlier_session_at_the_pc(self):
        agent = self.shared_agent()

        def body():
            first = self.watch(agent)
            lines = len(agent.program.lines)
            second = self.watch(agent)
            self.assertNotEqual(first, second)
            ended = wait(lambda: next((l for l in agent.program.lines[lines:]
                                       if "session ended: tearing down peer" in l and f"session={first}" in l), None),
                         30, "the earlier session's end at the PC")
            # The backend's word, not the old peer's own end found later.
            self.assertIn(" reason=server_ended ", ended + " ")
            self.page.evaluate("viewer.end()")

        self.run_case(agent, body)

    def test_typing_stops_at_the_sessions_end(self):
        agent = self.shared_agent()

        def body():
            sid = self.watch(agent)
            subprocess.run(["setxkbmap", "-display", self.x.display, "us"], check=True)
            # Letters no key of the layout types: each goes by a spare keycode
            # mapped for it, one press a letter. Texts enough to keep the PC
            # typing well past the end.
            letters = "абвгдежзийклмнопрстуфхцчшщъыьэюя"
            length, texts = 1024, 12
            text = "".join(letters[i % len(letters)] for i in range(length))
            start = len(self.x.scene.lines)
            sent = self.page.evaluate(f"""(() => {{ let n = 0; for (let i = 0; i < {texts}; i++)
                n += viewer.sendInput({{t: 'text', text: {json.dumps(text)}}}) ? 1 : 0; return n; }})()""")
            self.assertEqual(sent, texts)
            self.x.scene.wait_event("key", 30, down=True)
            self.page.evaluate("viewer.end()")
            stopped = agent.wait_line(lambda l: "text typing stopped" in l and l, 60, "the text's stop")
            agent.wait_line(lambda l: "session input ended (gate closed and released" in l and f"session={sid}" in l,
                            30, "the end's release")
            typed = int(re.search(r" typed=(\d+)", stopped)[1])
            dropped = int(re.search(r" dropped=(\d+)", stopped)[1])
            self.assertEqual(typed + dropped, length)
            self.assertGreater(dropped, 0)
            # The X server got the texts typed whole before the end and the
            # part of the one in flight, and no key after the end's release.
            before, after = self.scene_events(start)
            presses = len([e for e in before if e.get("event") == "key" and e["down"]])
            whole, part = divmod(presses - typed, length)
            self.assertEqual(part, 0, f"{presses} presses for {typed} letters of the text in flight")
            self.assertEqual([e for e in after if e.get("event") == "key"], [])
            print(f"typing stopped at the end: {whole} texts of {length} letters whole, {typed} of the next, "
                  f"{dropped} dropped")

        self.run_case(agent, body)

    def test_a_pairing_request_left_to_lapse_leaves_the_pcs_screen(self):
        agent = self.shared_agent()

        def body():
            agent.call("request_pairing")
            code = self.backend.wait_line(
                lambda l: (m := re.search(r"a pairing code for the PC.* code=(\d+)", l)) and m[1], 15, "a pairing code")
            self.page.evaluate(f"(viewer.state.pairing = viewer.pair({json.dumps(code)}).catch(e => String(e)), true)")
            request = self.backend.wait_line(
                lambda l: (m := re.search(r"a code entered; the PC is asked .*request_id=(\S+)", l)) and m[1], 15,
                "the pairing request")
            agent.wait_line(lambda l: "pairing prompt raised" in l and f"request_id={request}" in l, 15,
                            "the request window")
            self.assertEqual((agent.call("get_status")["pending_pair"] or {}).get("request_id"), request)
            # Nobody answers: it lapses, and goes from the PC's screen.
            agent.wait_line(lambda l: f"pairing request {request} withdrawn (Timeout)" in l, PAIR_WAIT_S + 60,
                            "the request's lapse")
            agent.wait_line(lambda l: "pairing request resolved; prompt hidden" in l and f"request_id={request}" in l,
                            15, "the request window hidden")
            self.assertIsNone(agent.call("get_status")["pending_pair"])
            self.assertIn("timeout", self.page.evaluate("viewer.state.pairing"))
            self.assertIn("did not answer in time", self.page.evaluate("viewer.state.status.text"))

        self.run_case(agent, body)

    def test_the_pcs_end_gives_the_pages_pointer_and_keyboard_back(self):
        agent = self.shared_agent()
        page = self.page

        def body():
            self.watch(agent)
            # Fullscreen by a real click: the keyboard is locked with it.
            x, y = page.evaluate("(() => { const r = document.getElementById('fullscreen').getBoundingClientRect();"
                                 " return [r.left + r.width / 2, r.top + r.height / 2]; })()")
            for kind in ("mousePressed", "mouseReleased"):
                page.cdp.call("Input.dispatchMouseEvent",
                              {"type": kind, "x": x, "y": y, "button": "left", "clickCount": 1}, session=page.session)
            page.wait_for("viewer.state.keyboardLocked", timeout=15)
            # The pointer locked to the picture, as a viewer's click locks it.
            page.cdp.call("Runtime.evaluate", {"expression": "document.getElementById('screen').requestPointerLock()",
                                               "userGesture": True, "awaitPromise": True}, session=page.session)
            page.wait_for("viewer.state.pointerLocked", timeout=15)
            # The owner ends every session at the PC.
            agent.call("end_sessions")
            self.assertEqual(page.wait_for("viewer.state.sessionEnd", timeout=30)["reason"], "owner_ended")
            page.wait_for("!document.pointerLockElement && !viewer.state.pointerLocked && !viewer.state.keyboardLocked",
                          timeout=15)
            page.evaluate("document.fullscreenElement ? document.exitFullscreen().then(() => true) : true")

        self.run_case(agent, body)


if __name__ == "__main__":
    run_program_tests(HALVERN_APP=APP, HALVERN_E2E_SCENE=SCENE)
