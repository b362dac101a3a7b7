"""The agent's main job end to end, as a user sees it: in a network
namespace with only lo, a private X server with the test scene, the stand-in
backend, `halvern_app` and headless Chromium on the viewer page. The owner
pairs the page once through the agent's own commands (as the window calls
them); every scenario then watches with that key. Each scenario prints what
it saw when it fails: the agent's and the backend's last lines, the page's
log, its ICE pairs and its getStats.

HALVERN_DEVBACKEND, HALVERN_APP and HALVERN_E2E_SCENE name the programs
(CTest sets them); HALVERN_E2E_LOG_DIR, when set, receives the whole logs."""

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
from harness.clicks import click_at  # noqa: E402
from harness.pairing import pair_page  # noqa: E402
from harness.netns import LAN_ADDRESS, run_program_tests  # noqa: E402
from harness.processes import near  # noqa: E402
from harness.turn import Turn  # noqa: E402
from harness.waiting import wait  # noqa: E402
from harness.xserver import StopsWhenTheXServerDies, XServer  # noqa: E402

APP = os.environ.get("HALVERN_APP")
SCENE = os.environ.get("HALVERN_E2E_SCENE")
SIZE = (1280, 720)
# How long the scene goes without an event before a scenario starts: input
# the PC still injects (a drained backlog, a long text) comes as a steady
# stream, not with pauses this long.
QUIET_S = 1.5


class Scenarios(StopsWhenTheXServerDies, unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.x = XServer(size=f"{SIZE[0]}x{SIZE[1]}", scene=SCENE)
        cls.folder = tempfile.mkdtemp(prefix="halvern-e2e-")
        cls.turn = Turn(LAN_ADDRESS, cls.folder)
        cls.backend = Backend(extra=telegram_args())
        cls.browser = Browser()
        cls.page = cls.browser.open(cls.backend.viewer_url)
        cls.page.evaluate("viewer.ready")
        cls.agent = Agent(APP, cls.backend, cls.x.env, extra_env=cls.backend.telegram_env)
        cls.agent.start()
        cls.device = cls.backend.wait_line(
            lambda l: "agent authenticated" in l and l.rsplit("device_id=", 1)[-1].split()[0], 30, "the agent's link"
        )
        cls.paired = None
        # The sessions whose input the PC opened and whose end the next
        # scenario waits for.
        cls.with_input = []

    def setUp(self):
        """Each scenario starts from a quiet scene: the input of every
        session before it has ended on the PC, and what the PC injected has
        all reached the scene, so that a wait for an event finds the one
        this scenario caused and not a late one of the scenario before."""
        for sid in list(self.with_input):
            wait(lambda sid=sid: any("session input ended" in l and f"session={sid}" in l
                                     for l in self.agent.program.lines), 60, f"input end of session {sid}")
            self.with_input.remove(sid)
        self.x.scene.wait_quiet(QUIET_S, 180, "quiet scene")

    def pair(self):
        """The owner asks for a code in the agent's window, the page pairs
        with it, the owner allows the request: the page's key is the PC's."""
        if self.paired:
            return self.paired
        paired = pair_page(self.agent, self.backend, self.page)
        self.assertEqual(paired["device_id"], self.device, paired)
        type(self).paired = paired
        return paired

    @classmethod
    def tearDownClass(cls):
        # Whole logs for a look after the run, when asked for.
        if os.environ.get("HALVERN_E2E_LOG_DIR"):
            for name, lines in (("agent", cls.agent.program and cls.agent.program.lines), ("backend", cls.backend.lines),
                                ("turn", cls.turn.lines)):
                with open(os.path.join(os.environ["HALVERN_E2E_LOG_DIR"], f"{name}.log"), "w") as f:
                    f.write("\n".join(lines or []) + "\n")
        for close in (cls.browser.close, cls.agent.close, cls.backend.stop, cls.turn.stop, cls.x.close):
            try:
                close()
            except Exception as e:  # noqa: BLE001 - every part gets its end
                print(f"teardown: {e}")
        shutil.rmtree(cls.folder, ignore_errors=True)

    def report(self):
        lines = []
        for name, page in (("second tab", getattr(self, "second_tab", None)), ("page", self.page)):
            if page is None:
                continue
            try:
                lines += [f"{name} getStats: {json.dumps(page.evaluate('viewer.inbound()'))}",
                          f"{name} ICE: {json.dumps(page.evaluate('viewer.iceReport()'))}",
                          f"{name} log:", *page.evaluate("viewer.state.log")[-30:]]
            except Exception as e:  # noqa: BLE001 - a closed tab has nothing to say
                lines.append(f"{name}: {e}")
        return "\n".join(
            lines + [
                "agent:",
                self.agent.tail(80),
                "backend:",
                self.backend.tail(20),
            ]
        )

    def run_scenario(self, body):
        try:
            body()
        except Exception:
            print(self.report())
            # The next scenario starts with no session of this one's left.
            self.page.evaluate("viewer.end()")
            if getattr(self, "second_tab", None):
                self.browser.close_page(self.second_tab)
                self.second_tab = None
            raise

    def frames(self, page=None):
        s = (page or self.page).evaluate("viewer.inbound()")
        return s["framesDecoded"] if s else 0

    def connect_options(self, **more):
        """The page's session options: the browser's candidates through
        the TURN relay (its loopback candidates pair with no LAN address)."""
        return {"gum": True, "iceServers": [self.turn.ice_server()], "relayOnly": True, **more}

    def watch(self, page=None):
        """A session on: frames decoded, its id."""
        page = page or self.page
        self.pair()
        sid = page.evaluate(f"viewer.connect({json.dumps(self.connect_options())})")
        page.wait_for("viewer.inbound().then(s => s && s.framesDecoded > 0)", timeout=15)
        self.with_input.append(sid)
        return sid

    def test_view(self):
        def body():
            self.watch()
            # How soon the first frame came is the glass-to-glass benchmark's
            # figure; here it is only printed.
            shown = self.page.wait_for("viewer.state.firstFrameAt && viewer.state.firstFrameAt - viewer.state.offerAt")
            print(f"ms from the offer to the first frame shown: {shown:.0f}")
            # Frames keep coming, and the picture moves. The rate they come
            # at depends on the machine's load and is measured by the
            # benchmark.
            before = self.frames()
            a = self.page.evaluate("viewer.frameDigest()")
            self.page.wait_for(f"viewer.inbound().then(s => s && s.framesDecoded >= {before + 30})", timeout=30)
            b = self.page.evaluate("viewer.frameDigest()")
            self.assertNotEqual(a["hash"], b["hash"], "the picture did not change")
            self.assertEqual((b["width"], b["height"]), SIZE)
            self.page.evaluate("viewer.end()")

        self.run_scenario(body)

    def click_at(self, fx, fy):
        """A real click on the page's video, at fractions of the picture."""
        click_at(self.page, fx, fy)

    def press(self, code, key):
        for kind in ("keyDown", "keyUp"):
            self.page.cdp.call(
                "Input.dispatchKeyEvent", {"type": kind, "code": code, "key": key}, session=self.page.session
            )

    # Long enough for a loaded two-core machine: the event goes through the
    # browser, the data channel, the agent and the X server. The fields name
    # the event the scenario caused (a click's place, a key's symbol).
    def scene_event(self, event, timeout=30, **fields):
        return self.x.scene.wait_event(event, timeout, **fields)

    def click_lands(self, fx, fy, timeout=30):
        """The press of a click at fractions of the picture, at its place on
        the PC's screen (within a pixel)."""
        self.click_at(fx, fy)
        return self.scene_event("button", timeout, down=True, x=near(fx * SIZE[0]), y=near(fy * SIZE[1]))

    def test_input_reaches_the_pc(self):
        def body():
            sid = self.watch()
            self.page.wait_for("viewer.state.input && viewer.state.input.readyState === 'open'")
            for fx, fy in ((0.25, 0.5), (0.8, 0.1)):
                self.click_lands(fx, fy)
            # The PC's layout gives the key its symbol. Each key is let go on
            # the PC before the next layout: a key whose release is still on
            # its way is repeated by the X server, and a repeat after the
            # change would read as the next layout's symbol.
            for layout, code, key, keysym in (("us", "KeyA", "a", "a"), ("de", "KeyY", "y", "z"),
                                              ("ru", "KeyF", "f", "Cyrillic_a")):
                with self.subTest(layout=layout):
                    subprocess.run(["setxkbmap", "-display", self.x.display, layout], check=True)
                    self.press(code, key)
                    got = self.scene_event("key", down=True, keysym=keysym)
                    self.scene_event("key", down=False, keycode=got["keycode"])
            subprocess.run(["setxkbmap", "-display", self.x.display, "us"], check=True)
            self.page.evaluate("viewer.end()")
            # The session's input end settles its reach account once: no
            # press was found blocked. (No window manager names the window
            # in front on this X server, so the presses count as landed
            # where the backend cannot tell, and too few are known to have
            # got through for that verdict.)
            account = self.agent.wait_line(
                lambda l: "input reach: the session's account" in l and f"session={sid}" in l and l, 15,
                "the session's input reach account")
            self.assertIn(" lost=0 ", account)
            self.assertIn(" episodes=0 ", account)
            self.assertNotIn("verdict=blocked", account)
            self.agent.wait_line(lambda l: "session input ended (gate closed and released" in l
                                 and f"session={sid}" in l, 5, "the session's input end")

        self.run_scenario(body)

    def consent_answers(self):
        """The STUN answers the page's ICE pair has had from the PC (its
        consent checks among them)."""
        return self.page.evaluate(
            """viewer.state.pc.getStats().then(r => { let n = 0; r.forEach(s => {
                if (s.type === 'candidate-pair' && s.nominated) n = Math.max(n, s.responsesReceived || 0); });
                return n; })""")

    def test_a_burst_of_input_leaves_the_session_up(self):
        def body():
            sid = self.watch()
            self.page.wait_for("viewer.state.input && viewer.state.input.readyState === 'open'")
            answers = self.consent_answers()
            # 20,000 messages at once, moves and key taps (some 520 KB).
            sent = self.page.evaluate(
                """(() => { let n = 0; for (let i = 0; i < 10000; i++) {
                    n += viewer.sendInput({t: 'm', x: (i % 1000) / 1000, y: 0.5}) ? 1 : 0;
                    n += viewer.sendInput({t: 'k', d: i % 2 === 0 ? 1 : 0, code: 'KeyA', key: 'a'}) ? 1 : 0; }
                    return n; })()""")
            self.assertEqual(sent, 20000)
            self.page.wait_for("viewer.state.input.bufferedAmount === 0", timeout=120)
            # What the PC could not inject as fast as it came was drained as a
            # stall's backlog is (presses dropped, releases passed), and the
            # drain ended.
            def drains(what):
                return sum(what in l and f"session={sid}" in l for l in self.agent.program.lines)

            deadline = time.monotonic() + 60
            while drains("input backlog: the viewer's input arrives faster than it can be injected") > drains(
                    "input backlog over: input is injected again") and time.monotonic() < deadline:
                time.sleep(0.2)
            # Once the PC has caught up, a click behind the burst lands. A
            # press that comes while the injector is still a whole queue
            # behind is drained like the rest, so the click is tried again.
            landed = None
            for _ in range(12):
                try:
                    landed = self.click_lands(0.5, 0.5, timeout=10)
                    break
                except TimeoutError:
                    continue
            self.assertIsNotNone(landed, "no click behind the burst landed")
            # The PC went on answering the page's consent checks (every 5 s or so).
            self.page.wait_for(f"""viewer.state.pc.getStats().then(r => {{ let n = 0; r.forEach(s => {{
                if (s.type === 'candidate-pair' && s.nominated) n = Math.max(n, s.responsesReceived || 0); }});
                return n > {answers + 1}; }})""", timeout=60)
            self.assertIsNone(self.page.evaluate("viewer.state.sessionEnd"))
            before = self.frames()
            self.page.wait_for(f"viewer.inbound().then(s => s && s.framesDecoded > {before + 10})", timeout=30)
            self.page.evaluate("viewer.end()")

        self.run_scenario(body)

    def test_typing_leaves_the_picture_moving(self):
        def body():
            self.watch()
            self.page.wait_for("viewer.state.input && viewer.state.input.readyState === 'open'")
            subprocess.run(["setxkbmap", "-display", self.x.display, "us"], check=True)
            # Letters the PC's layout has no key for: each goes by a spare
            # keycode mapped for it, the heaviest way of typing for the X server.
            letters = "абвгдежзийклмнопрстуфхцчшщъыьэюя"
            texts = 20
            self.page.evaluate("""(() => { const v = document.getElementById('screen'); window.__frameAt = [];
                const f = (now) => { window.__frameAt.push(now); v.requestVideoFrameCallback(f); };
                v.requestVideoFrameCallback(f); return true; })()""")
            start = self.page.evaluate("performance.now()")
            sent = self.page.evaluate(f"""(() => {{ let n = 0; const l = {json.dumps(letters)};
                for (let i = 0; i < {texts}; i++) {{ let t = ''; for (let j = 0; j < 1024; j++) t += l[(i + j) % l.length];
                  n += viewer.sendInput({{t: 'text', text: t}}) ? 1 : 0; }}
                n += viewer.sendInput({{t: 'text', text: '~'}}) ? 1 : 0; return n; }})()""")
            self.assertEqual(sent, texts + 1)
            # The last character (by its own key) is typed after every one before it.
            self.x.scene.wait_line(lambda l: '"asciitilde"' in l and l, 180, "the typing job's end")
            end = self.page.evaluate("performance.now()")
            frames = self.page.evaluate(f"window.__frameAt.filter(t => t >= {start} && t <= {end})")
            gaps = [b - a for a, b in zip(frames, frames[1:])]
            print(f"typing {texts} x 1024 letters: {end - start:.0f} ms, {len(frames)} frames shown, "
                  f"longest frame interval {max(gaps or [0]):.0f} ms")
            # The picture kept coming while the PC typed.
            self.assertGreater(len(frames), 10, "frames shown during the typing job")
            self.page.evaluate("viewer.end()")

        self.run_scenario(body)

    def refused(self, verdict, **opts):
        """A session the PC refuses with `verdict`: the page is told, no
        frame comes, no input channel opens, and the PC starts no capture
        and no input for it."""
        sid = self.page.evaluate(f"viewer.connect({json.dumps(self.connect_options(**opts))})")
        ended = self.page.wait_for("viewer.state.sessionEnd", timeout=15)
        self.agent.wait_line(lambda l: "refused" in l and sid in l and f"reason={verdict}" in l, 10,
                             f"{verdict} for {sid}")
        self.assertEqual(ended["reason"], verdict, ended)
        self.assertEqual(self.frames(), 0)
        self.assertFalse(self.page.evaluate("viewer.sendInput({t: 'd', b: 0})"))
        started = [l for l in self.agent.program.lines if sid in l and ("capture-start" in l or "input-open" in l)]
        self.assertEqual(started, [])

    def test_refusals_reach_neither_capture_nor_input(self):
        def body():
            # Trusted devices on: only a proven device key is let in.
            self.pair()
            self.agent.set_trusted_mode(True)
            self.agent.wait_line(lambda l: "key_mode sent" in l and "mode=strict" in l, 10, "the strict mode")
            try:
                # A session that spends its nonce first, for the replay.
                self.watch()
                self.page.evaluate("viewer.end()")
                for opts, verdict in (({"proof": False}, "key_required"), ({"replay": True}, "nonce_stale")):
                    with self.subTest(verdict=verdict):
                        self.run_scenario(lambda opts=opts, verdict=verdict: self.refused(verdict, **opts))
                # The owner pauses access in the window: even a proven key is refused.
                self.agent.call("kill_switch")
                try:
                    self.refused("paused_on_pc")
                finally:
                    self.agent.call("resume_sessions")
            finally:
                self.agent.set_trusted_mode(False)

        self.run_scenario(body)

    def test_signalling_outage(self):
        def body():
            sid = self.watch()
            authenticated = sum("agent authenticated" in l for l in self.backend.lines)
            self.backend.proc.send_signal(signal.SIGUSR1)
            self.backend.wait_line(lambda l: l.startswith("outage: not listening"), 5, "the outage")
            start = self.frames()
            time.sleep(20)
            during = self.frames()
            self.backend.proc.send_signal(signal.SIGUSR2)
            self.backend.wait_line(lambda l: l.startswith("outage over"), 5, "the end of the outage")
            self.backend.wait_line(lambda l: "agent authenticated" in l, 60, "the agent's new link")
            self.assertGreater(sum("agent authenticated" in l for l in self.backend.lines), authenticated)
            self.agent.wait_line(lambda l: "live session re-announced" in l and f"session={sid}" in l, 10,
                                 "the session announced on the new link")
            self.assertGreater(during - start, 20 * 10, "frames while the backend was away")
            self.page.wait_for(f"viewer.inbound().then(s => s && s.framesDecoded > {during + 20})", timeout=10)
            self.assertIsNone(self.page.evaluate("viewer.state.sessionEnd"))
            self.assertEqual(self.page.evaluate("viewer.state.session"), sid)
            self.page.evaluate("viewer.end()")

        self.run_scenario(body)

    def agent_threads_and_sockets(self):
        """The agent's thread count and its sockets by kind ({"udp": n, …})."""
        pid = self.agent.program.proc.pid
        kinds = {}
        for kind in ("udp", "udp6", "tcp", "tcp6", "unix"):
            with open(f"/proc/{pid}/net/{kind}") as f:
                for row in f.readlines()[1:]:
                    cols = row.split()
                    kinds[cols[6] if kind == "unix" else cols[9]] = kind.rstrip("6")
        sockets = {}
        for fd in os.listdir(f"/proc/{pid}/fd"):
            try:
                link = os.readlink(f"/proc/{pid}/fd/{fd}")
            except OSError:
                continue
            if link.startswith("socket:["):
                kind = kinds.get(link[8:-1], "other")
                sockets[kind] = sockets.get(kind, 0) + 1
        return len(os.listdir(f"/proc/{pid}/task")), sockets

    def test_the_viewer_closes_the_page(self):
        def body():
            # One session first: what the program opens once at a first
            # session and keeps (its X connections for input) is no leak.
            threads = self.agent_threads_and_sockets()[0]
            first = self.watch()
            self.page.evaluate("viewer.end()")
            self.agent.wait_line(lambda l: "session ended: tearing down" in l and f"session={first}" in l, 10,
                                 "the first session's end")
            deadline = time.monotonic() + 10
            while (before := self.agent_threads_and_sockets())[0] > threads and time.monotonic() < deadline:
                time.sleep(0.1)
            # A second tab of the same browser: the same device key and pairing.
            page = self.second_tab = self.browser.open(self.backend.viewer_url)
            page.evaluate("viewer.ready")
            sid = self.watch(page)
            # Watched a while, as a person would, before the tab goes.
            page.wait_for(f"viewer.inbound().then(s => s && s.framesDecoded > 60)", timeout=10)
            self.browser.close_page(page)
            self.second_tab = None
            # The agent ends it as the viewer's end: the backend's word that
            # the viewer's page left, or its own peer's that the viewer closed.
            why = self.agent.wait_line(
                lambda l: (f"session_end {sid} (viewer_closed)" in l and "backend")
                or (f"session {sid} closed (peer)" in l and "end=ViewerClosed by_viewer=true" in l and "peer"),
                15, "the viewer's end of the session")
            self.agent.wait_line(lambda l: "session ended: tearing down" in l and f"session={sid}" in l, 10,
                                 f"the teardown after the {why}'s end")
            # Nothing of the session stays: its threads end and its sockets close.
            def left():
                threads, sockets = self.agent_threads_and_sockets()
                more = {k: n - before[1].get(k, 0) for k, n in sockets.items() if n > before[1].get(k, 0)}
                return max(threads - before[0], 0), more

            deadline = time.monotonic() + 10
            while (now := left()) != (0, {}) and time.monotonic() < deadline:
                time.sleep(0.2)
            self.assertEqual(now, (0, {}), f"threads and sockets left after the session (before it: {before})")
            with self.subTest("the journal shows the end"):
                journal = self.agent.data_file("connections.jsonl")
                rows = []
                deadline = time.monotonic() + 10
                while not rows and time.monotonic() < deadline:
                    if os.path.exists(journal):
                        rows = [r for r in map(json.loads, open(journal)) if r.get("id") == sid and r.get("end")]
                    time.sleep(0.2)
                self.assertTrue(rows, "the journal has the session's end")
                self.assertIn(rows[-1].get("reason"), ("viewer_left", "viewer_closed"), rows[-1])

        self.run_scenario(body)


if __name__ == "__main__":
    run_program_tests(HALVERN_APP=APP, HALVERN_E2E_SCENE=SCENE)
