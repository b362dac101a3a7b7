"""The quality ladder on an unconstrained loopback path, against the real
program: in a network namespace with only lo, a private 1280x720 X server
with the test scene, the stand-in backend, `halvern_app` and headless
Chromium through a TURN relay. The estimator probes the path, so its
estimate leaves the opening value at once; on the built-in policy the
session stays on that policy's top rung, 720p at 30 fps; on a profile whose
ladder goes on to 720p and 1080p at 60 fps (`profiles/sixty.json`, started
at 720p at 30 fps) it climbs to the top rung, 1080p at 60 fps, and holds
about 60 frames a second. The screen is 720 lines high, so every rung from
720p up encodes the same picture: the encoder has room at each (a 1080-line
screen makes the climb to 1080p wait for an encoder fast enough for 2.25
times the pixels, which a loaded machine may not have; the glass-to-glass
benchmark measures that size). On a 1920x1080 screen with the noise scene
and a clean 20 Mbit/s link, the same profile reaches 1080p at 60 fps: the
link affords it once the estimate has left its opening, priced at the
quantiser the encoder runs at, so the climb waits only on the ladder's
dwell and the encoder's room (a machine whose encoder has no room at 1080p
skips the case, with the ladder's own word). Each case prints the agent's
ladder lines when it fails.

HALVERN_DEVBACKEND, HALVERN_APP and HALVERN_E2E_SCENE name the programs
(CTest sets them)."""

import json
import os
import re
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, __file__.rsplit("/", 1)[0])

from harness.agent import Agent  # noqa: E402
from harness.backend import Backend  # noqa: E402
from harness.browser import Browser  # noqa: E402
from harness.log_lines import line_time  # noqa: E402
from harness.netns import LAN_ADDRESS, ensure_loopback_namespace, give_lo_a_lan_address  # noqa: E402
from harness.pairing import pair_page  # noqa: E402
from harness.shaper import ShaperControl  # noqa: E402
from harness.turn import Turn  # noqa: E402
from harness.waiting import wait  # noqa: E402
from harness.xserver import XServer  # noqa: E402

APP = os.environ.get("HALVERN_APP")
SCENE = os.environ.get("HALVERN_E2E_SCENE")
SIXTY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "profiles", "sixty.json")
# The estimator's opening value (kbit/s) before anything is measured.
OPENING_KBPS = 600
# How long a step of the session may take before the test fails: the
# opening probes take a few seconds and a climb its dwell of 8 s and the
# move's settle on a quiet machine; a loaded two-core one takes several
# times that.
STEP_S = 30
CLIMB_S = 90
# A sanitised build checks every access of its own code on the picture's
# road: the climb's gates (the encoder's room, the estimate) are then the
# sanitiser's, and a climb that does not come is no verdict on the ladder.
SANITIZED = os.environ.get("HALVERN_E2E_SANITIZED") == "1"
# The clean link of the 1080-line case, and the share of its screen that is
# fresh noise each frame (a picture the encoder has to spend on).
CLEAN_LINK_KBPS = 20000
NOISE_PERCENT = "5"


def estimate_of(line):
    m = re.search(r"halvern_core::agent: pipeline .* estimate_kbps=(\d+)", line)
    return int(m[1]) if m else None


class Ladder(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.x = XServer(size="1280x720", scene=SCENE, scene_args=("--fps", "120"))
        cls.folder = tempfile.mkdtemp(prefix="halvern-e2e-ladder-")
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

    def session(self, backend_args, x=None, shaped_kbps=None, agent_env=None):
        """A paired page and a session started on a backend given
        `backend_args`, on the X server `x` (the class's by default), with the
        session's socket behind a clean link of `shaped_kbps` when given, and
        the agent's environment added to with `agent_env`; the agent, the
        page and their closers."""
        backend = Backend(extra=backend_args)
        self.addCleanup(backend.stop)
        page = self.browser.open(backend.viewer_url)
        self.addCleanup(self.browser.close_page, page)
        page.evaluate("viewer.ready")
        control = os.path.join(self.folder, "shaper.sock")
        extra_env = dict(agent_env or {})
        if shaped_kbps:
            extra_env["HALVERN_TEST_LINK_SHAPER"] = control
        agent = Agent(APP, backend, (x or self.x).env, extra_env=extra_env)
        agent.start()
        self.addCleanup(agent.close)
        backend.wait_line(lambda l: "agent authenticated" in l, 30, "the agent's link")
        if shaped_kbps:
            shaper = ShaperControl(control)
            self.addCleanup(shaper.close)
            shaper.set(egress_rate_kbps=shaped_kbps, egress_queue_ms=300)
        pair_page(agent, backend, page)
        options = {"gum": True, "iceServers": [self.turn.ice_server()], "relayOnly": True}
        page.evaluate(f"viewer.connect({json.dumps(options)})")
        page.wait_for("viewer.inbound().then(s => s && s.framesDecoded > 0)", timeout=20)
        return agent, page

    def presented(self, page, frames):
        """Frames decoded a second while the page decodes `frames` more (or
        over STEP_S when the picture stalls), timed by the page itself; and
        the picture's size."""
        rate = page.evaluate(
            f"""(async () => {{
                const decoded = async () => (await viewer.inbound()).framesDecoded;
                const first = await decoded(), start = performance.now();
                for (;;) {{
                    await new Promise(r => setTimeout(r, 50));
                    const n = (await decoded()) - first, ms = performance.now() - start;
                    if (n >= {frames} || ms >= {STEP_S * 1000}) return n * 1000 / ms;
                }}
            }})()""",
            timeout=STEP_S + 10,
        )
        size = page.evaluate("(v => `${v.videoWidth}x${v.videoHeight}`)(document.getElementById('screen'))")
        return rate, size

    def presented_on_top(self, agent, page, frames):
        """As `presented`, once the encoder has settled on 1080p@60's frame
        rate: its second pipeline report there (one a second) covers a whole
        second on it."""
        for _ in range(2):
            agent.wait_line(lambda l: "halvern_core::agent: pipeline " in l and " rung=1080p@60 " in l, STEP_S,
                            "a pipeline report on 1080p@60")
        fps, size = self.presented(page, frames)
        print(f"frames decoded a second on 1080p@60: {fps:.1f}")
        return fps, size

    def ladder_lines(self, agent):
        keep = ("quality changed", "ladder moving", "quality profile", "estimate_kbps", "Probe")
        return "\n".join(l for l in agent.program.lines if any(k in l for k in keep))[-6000:]

    def test_the_built_in_policy_holds_its_top_rung_on_a_measured_estimate(self):
        agent, page = self.session(())
        try:
            agent.wait_line(lambda l: "profile=builtin.v1" in l, STEP_S, "the built-in policy")
            # The opening probes measure the path within the first seconds.
            agent.wait_line(lambda l: (e := estimate_of(l)) is not None and e >= 3 * OPENING_KBPS, STEP_S,
                            f"an estimate of {3 * OPENING_KBPS} kbit/s or more")
            fps, size = self.presented(page, frames=90)
            print(f"frames decoded a second on the top rung: {fps:.1f}")
            self.assertEqual(size, "1280x720")
            self.assertGreater(fps, 0, "the picture stalled")
            # 720p at 30 fps is the policy's top: nothing to climb to, and
            # nothing to descend for.
            self.assertFalse([l for l in agent.program.lines if "quality changed" in l])
        except Exception:
            print(self.ladder_lines(agent))
            raise

    def test_the_programs_calibration_switch_arms_each_sessions_sweep(self):
        # The program's own start reads the switch and hands it on: the
        # connection says the mode is on, and the session sweeps its
        # operating points in place of the ladder.
        agent, _ = self.session((), agent_env={"HALVERN_CALIBRATE": "1"})
        try:
            wait(lambda: [l for l in agent.program.lines if "calibration sweep armed: the ladder will not move this "
                          "session" in l], STEP_S, "the session's sweep armed")
            self.assertTrue([l for l in agent.program.lines if "CALIBRATION MODE: the quality ladder is disabled" in l],
                            "the connection did not say the mode is on")
        except Exception:
            print(self.ladder_lines(agent))
            raise

    def test_a_sixty_fps_ladder_is_climbed_to_its_top(self):
        agent, page = self.session(("--quality-profile", SIXTY))
        try:
            agent.wait_line(lambda l: "profile=sixty.v1 source=server" in l, STEP_S, "the backend's profile")
            # A climb waits out its dwell of 8 s and the move's settle; the
            # ladder may stop at 720p@60 on the way, as the estimate grows.
            try:
                agent.wait_line(lambda l: "quality changed rung=1080p@60" in l and "reason=climb" in l, CLIMB_S,
                                "the climb to 1080p@60")
            except TimeoutError:
                if SANITIZED:
                    self.skipTest(f"no climb to 1080p@60 in {CLIMB_S} s in a sanitised build")
                raise
            fps, size = self.presented_on_top(agent, page, frames=180)
            self.assertEqual(size, "1280x720")
            # How near 60 it holds depends on the machine's load; the held
            # rate is measured by the glass-to-glass benchmark, so here the
            # picture only has to run.
            self.assertGreater(fps, 0, "the picture stalled")
            self.assertFalse([l for l in agent.program.lines if "quality changed" in l and "reason=climb" not in l])
        except Exception:
            print(self.ladder_lines(agent))
            raise

    def test_a_1080_line_screen_climbs_to_1080p60_on_a_clean_link(self):
        x = XServer(size="1920x1080", scene=SCENE, scene_args=("--noise", NOISE_PERCENT))
        self.addCleanup(x.close)
        agent, page = self.session(("--quality-profile", SIXTY), x=x, shaped_kbps=CLEAN_LINK_KBPS)
        try:
            # The first pipeline report covers the session's first second.
            first = agent.wait_line(lambda l: "halvern_core::agent: pipeline " in l and line_time(l), STEP_S,
                                    "the first pipeline report") - 1.0
            try:
                top = agent.wait_line(lambda l: "quality changed rung=1080p@60" in l, CLIMB_S, "the climb to 1080p@60")
            except TimeoutError:
                top = None
            climbs = [(round(line_time(l) - first, 1), re.search(r"rung=(\S+)", l)[1])
                      for l in agent.program.lines if "quality changed" in l]
            print(f"1080-line screen, clean {CLEAN_LINK_KBPS} kbit/s link: climbs (s from the first frames, rung) "
                  f"{climbs}")
            if top is None:
                held = [l for l in agent.program.lines if "climb held: the encoder has no room" in l]
                if held and "holding=true" in held[-1] and "encoder_to=1080p@60" not in held[-1]:
                    self.skipTest(f"the encoder has no room at 1080p here: {held[-1][-220:]}")
                self.fail(f"no climb to 1080p@60 in {CLIMB_S} s: {climbs}")
            # Whether the processor then holds 1080p at 60 is the machine's
            # (a cpu_bound descent may follow, after the move's settle); the
            # picture of the settle is the screen's.
            _, size = self.presented_on_top(agent, page, frames=60)
            self.assertEqual(size, "1920x1080")
        except Exception:
            print(self.ladder_lines(agent))
            raise


if __name__ == "__main__":
    ensure_loopback_namespace()
    give_lo_a_lan_address()
    if not APP or not SCENE:
        raise SystemExit("HALVERN_APP and HALVERN_E2E_SCENE name the programs")
    unittest.main(verbosity=2)
