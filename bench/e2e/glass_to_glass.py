"""Glass to glass: what a player feels, from the wall clock the test scene
paints into the shared screen to the frame the browser presents, for
`halvern_app` and, in the same run, GStreamer's webrtcbin sending the same
screen (ximagesrc ! videoconvert ! openh264enc ! rtph264pay ! webrtcbin).

Per screen size: a private X server with the scene, the stand-in backend,
the agent paired with the viewer page, a TURN relay (the browser offers
loopback candidates only), then RUNS runs of FRAMES presented frames from
each sender, alternating. Reported per sender: latency p50/p95/p99 (ms),
the presented frame rate, the time from the clock to the frame's last
packet at the browser, and the sender's CPU (% of one core). All traffic
stays in a network namespace with only lo.

The backend sends the agent a quality profile whose ladder reaches 60 fps
(tests/e2e/profiles/sixty.json, started at its top rung, 1080p at 60 fps),
as the built-in policy stops at 720p at 30 fps; `--profile builtin` sends
none.

usage: glass_to_glass.py [--runs 8] [--frames 600] [--sizes 1920x1080,1280x720] [--profile FILE|builtin]
                         [--repaint-ms MS] [--agent-log PREFIX]
`--repaint-ms` has the scene repaint the screen every MS milliseconds (a
busy screen: 2 repaints it five hundred times a second) instead of twice a
frame.
`--agent-log` keeps the agent's log of each screen size in PREFIX-WxH.log
(its per-second "pipeline" lines give the capture and encode rates and the
encode time of every second), for profiling.
BUILD_DIR names the build of the agent (build/default); the GStreamer
sender is build/bench's halvern_bench_gst_sender (`cmake --preset bench`,
then `cmake --build build/bench --target halvern_bench_gst_sender`), or
GST_SENDER."""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from session_parts import APP, DEVBACKEND, ROOT, SCENE, end_all  # noqa: E402

from harness.agent import Agent  # noqa: E402
from harness.backend import Backend, top_rung_profile  # noqa: E402
from harness.browser import Browser  # noqa: E402
from harness.netns import LAN_ADDRESS, ensure_loopback_namespace, give_lo_a_lan_address  # noqa: E402
from harness.pairing import pair_page  # noqa: E402
from harness.turn import Turn  # noqa: E402
from harness.xserver import XServer  # noqa: E402

GST_SENDER = os.environ.get("GST_SENDER", os.path.join(ROOT, "build", "bench", "bench", "e2e", "halvern_bench_gst_sender"))
# The scene's clock reader first, then what reads frames with it.
MEASURE = "\n".join(open(path).read() for path in (os.path.join(ROOT, "tests", "e2e", "harness", "scene_clock.js"),
                                                   os.path.join(HERE, "measure.js")))


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def measure(page, video_js, width, frames, pid):
    cpu0, t0 = cpu_seconds(pid), time.monotonic()
    rows = page.evaluate(f"glassToGlass({video_js}, {width}, {frames})", timeout=150)
    picture = page.evaluate(f"(v => `${{v.videoWidth}}x${{v.videoHeight}}`)({video_js})")
    cpu = (cpu_seconds(pid) - cpu0) / (time.monotonic() - t0)
    span = (rows[-1]["at"] - rows[0]["at"]) / 1000
    return {
        "latency": [r["latency"] for r in rows],
        "to_last_packet": [r["toLastPacket"] for r in rows if r["toLastPacket"] is not None],
        "fps": (rows[-1]["presented"] - rows[0]["presented"]) / span if span > 0 else 0,
        "cpu": cpu * 100,
        "picture": picture,
    }


class GstSender:
    def __init__(self, page, env, display, turn, fps):
        self.proc = subprocess.Popen(
            [GST_SENDER, "--display", display, "--fps", str(fps), "--address", LAN_ADDRESS],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, env=env, text=True, bufsize=1,
        )
        self.page = page
        self.proc.stdout.readline()  # ready
        offer = page.evaluate(f"comparisonPeer({json.dumps([turn.ice_server()])})")
        self.send({"type": "offer", "sdp": offer})
        for c in page.evaluate("comparison.candidates"):
            self.send({"type": "ice", "candidate": c["candidate"], "mline": c["sdpMLineIndex"]})
        self.answers = []
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def send(self, j):
        self.proc.stdin.write(json.dumps(j) + "\n")
        self.proc.stdin.flush()

    def _read(self):
        for line in self.proc.stdout:
            self.answers.append(json.loads(line))

    def signal(self):
        """Hands what the sender said so far to the page."""
        while self.answers:
            j = self.answers.pop(0)
            if j["type"] == "answer":
                self.page.evaluate(f"comparison.pc.setRemoteDescription({{type: 'answer', sdp: {json.dumps(j['sdp'])}}})"
                                   ".then(() => true)")
            elif j["type"] == "ice":
                self.page.evaluate(f"comparison.pc.addIceCandidate({{candidate: {json.dumps(j['candidate'])}, "
                                   f"sdpMLineIndex: {j['mline']}}}).then(() => true, () => false)")

    def stop(self):
        try:
            self.send({"type": "stop"})
            self.proc.wait(10)
        except (OSError, subprocess.TimeoutExpired):
            self.proc.kill()
            self.proc.wait()
        self.page.evaluate("comparison.pc.close(); comparison.video.remove(); true")


def profile_args(profile, folder):
    """The backend's arguments for `profile`: a file sent as it is, but
    started at its top rung, so each run measures that rung at once."""
    if profile == "builtin":
        return ()
    return ("--quality-profile", top_rung_profile(profile, folder))


def one_size(size, runs, frames, fps, profile, agent_log=None, repaint_ms=None):
    width = int(size.split("x")[0])
    repaints = round(1000 / repaint_ms) if repaint_ms else fps * 2
    x = XServer(size=size, scene=SCENE, scene_args=("--fps", str(repaints)))
    folder = tempfile.mkdtemp(prefix="halvern-g2g-")
    turn = Turn(LAN_ADDRESS, folder)
    backend = Backend(DEVBACKEND, extra=profile_args(profile, folder))
    browser = Browser()
    agent = None
    results = {"halvern": [], "gstreamer": []}
    try:
        page = browser.open(backend.viewer_url)
        page.evaluate("viewer.ready")
        page.evaluate(MEASURE + "; true")
        agent = Agent(APP, backend, x.env, extra_env={"HALVERN_LOG": "info"})
        agent.start()
        backend.wait_line(lambda l: "agent authenticated" in l, 30, "the agent's link")
        pair_page(agent, backend, page)
        options = {"gum": True, "iceServers": [turn.ice_server()], "relayOnly": True}
        for run in range(runs):
            page.evaluate(f"viewer.connect({json.dumps(options)})")
            page.wait_for("viewer.inbound().then(s => s && s.framesDecoded > 30)", timeout=20)
            results["halvern"].append(measure(page, "document.getElementById('screen')", width, frames,
                                              agent.program.proc.pid))
            page.evaluate("viewer.end()")

            gst = GstSender(page, x.env, x.display, turn, fps)
            deadline = time.monotonic() + 20
            while time.monotonic() < deadline:
                gst.signal()
                if page.evaluate("comparison.video.videoWidth > 0"):
                    break
                time.sleep(0.1)
            try:
                results["gstreamer"].append(measure(page, "comparison.video", width, frames, gst.proc.pid))
            finally:
                gst.stop()
            line = ", ".join(f"{name} p50 {pct(r[-1]['latency'], 50):.0f} ms {r[-1]['fps']:.1f} fps "
                             f"{r[-1]['cpu']:.0f} % CPU {r[-1]['picture']}" for name, r in results.items())
            print(f"{size} run {run + 1}/{runs}: {line}", file=sys.stderr, flush=True)
    finally:
        if agent_log and agent and agent.program:
            with open(f"{agent_log}-{size}.log", "w") as f:
                f.write("\n".join(agent.program.lines) + "\n")
        end_all((browser.close, agent.close if agent else None, backend.stop, turn.stop, x.close), folder)
    return results


def pct(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(q / 100 * (len(values) - 1))))] if values else float("nan")


def summary(runs):
    latency = [v for r in runs for v in r["latency"]]
    packet = [v for r in runs for v in r["to_last_packet"]]
    return {
        "p50": pct(latency, 50), "p95": pct(latency, 95), "p99": pct(latency, 99),
        "fps": statistics.mean(r["fps"] for r in runs),
        "to_last_packet_p50": pct(packet, 50),
        "cpu": statistics.mean(r["cpu"] for r in runs),
        "picture": ", ".join(sorted({r["picture"] for r in runs})),
    }


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--runs", type=int, default=8)
    ap.add_argument("--frames", type=int, default=600)
    ap.add_argument("--sizes", default="1920x1080,1280x720")
    ap.add_argument("--fps", type=int, default=60)
    ap.add_argument("--profile", default=os.path.join(ROOT, "tests", "e2e", "profiles", "sixty.json"))
    ap.add_argument("--repaint-ms", type=float, default=None)
    ap.add_argument("--agent-log", default=None)
    args = ap.parse_args()
    ensure_loopback_namespace()
    give_lo_a_lan_address()
    print("| screen | sender | picture | p50 ms | p95 ms | p99 ms | presented fps | clock→last packet p50 ms "
          "| sender CPU % |")
    print("|---|---|---|---|---|---|---|---|---|")
    ratios = []
    for size in args.sizes.split(","):
        results = one_size(size, args.runs, args.frames, args.fps, args.profile,
                           os.path.abspath(args.agent_log) if args.agent_log else None, args.repaint_ms)
        s = {name: summary(runs) for name, runs in results.items()}
        for name, v in s.items():
            print(f"| {size} | {name} | {v['picture']} | {v['p50']:.0f} | {v['p95']:.0f} | {v['p99']:.0f} | {v['fps']:.1f} | "
                  f"{v['to_last_packet_p50']:.0f} | {v['cpu']:.0f} |", flush=True)
        h, g = s["halvern"], s["gstreamer"]
        ratios.append(f"{size}: p50 {h['p50'] / g['p50']:.2f}x, CPU {h['cpu'] / g['cpu']:.2f}x, "
                      f"fps {h['fps']:.1f} vs {g['fps']:.1f}")
    print("\nhalvern against gstreamer: " + "; ".join(ratios))


if __name__ == "__main__":
    main()
