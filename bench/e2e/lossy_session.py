"""A long session on a lossy link, as a viewer has it: `halvern_app` with its
session socket behind the test link shaper, the stand-in backend, the test
scene on a private X server (a quiet screen, or a busy one with a band of
fresh noise every frame), headless Chromium on the viewer page through the
TURN relay, all in a network namespace with only lo. The link loses,
delays and jitters both ways for the whole session; a blackout may be put
in at a given second.

Printed at the end: the frames a second the page presented (over the whole
session, and from the blackout's end), the share of the agent's
once-a-second reports at each rung, the budget against the estimate (the
share of reports with the budget at 0.8 of the estimate or more, the
estimate's range and how many different values it took), the share of
reports at the top rung among those whose estimate affords it, and, with a
blackout, when the session stood at its rung from before the blackout
again.

usage: lossy_session.py [--minutes 10] [--screen busy|quiet] [--size 1280x720] [--loss 0.05] [--delay-ms 100]
                        [--jitter-ms 30] [--clean-s 20] [--blackout-at-s S] [--blackout-s 3] [--cpus 12-14]
                        [--agent-log FILE]
The session starts on a clean link and the lossy one comes `--clean-s` in;
the minutes and the blackout's second count from then.
The whole run (every program it starts) is pinned to `--cpus`. BUILD_DIR
names the build of the agent (build/default)."""

import argparse
import collections
import json
import os
import re
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from session_parts import APP, DEVBACKEND, SCENE, end_all  # noqa: E402

from harness.agent import Agent  # noqa: E402
from harness.backend import Backend, telegram_args  # noqa: E402
from harness.browser import Browser  # noqa: E402
from harness.log_lines import line_time  # noqa: E402
from harness.netns import LAN_ADDRESS, ensure_loopback_namespace, give_lo_a_lan_address  # noqa: E402
from harness.pairing import pair_page  # noqa: E402
from harness.shaper import ShaperControl  # noqa: E402
from harness.turn import Turn  # noqa: E402
from harness.xserver import XServer  # noqa: E402

# The busy screen's share of fresh noise each frame (what a game costs the
# encoder); the quiet screen has none.
NOISE = {"busy": "40", "quiet": "0"}
# The built-in ladder's top rung, and the estimate from which it is
# affordable: its price at the balanced quality (0.75 of the 1000 kbit/s a
# 1280x720 picture at 30 fps is rated) at the spend share of 90 %.
TOP = "720p@30"
AFFORD_KBPS = 750 / 0.9
# The page's presented frames, counted as the video element shows them.
COUNTER = """(() => {
  if (window.presented) return true;
  const video = document.getElementById("screen");
  window.presented = {count: 0};
  const step = () => { window.presented.count++; video.requestVideoFrameCallback(step); };
  video.requestVideoFrameCallback(step);
  return true;
})()"""


def cpus(text):
    out = set()
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        out.update(range(int(lo), int(hi or lo) + 1))
    return out


def pipeline_fields(lines):
    """The fields of the agent's once-a-second pipeline reports, each with
    its time."""
    for line in lines:
        if "halvern_core::agent: pipeline " in line:
            yield line_time(line), dict(re.findall(r'\b(\w+)="?([^" ]*)', line))


def pipeline_reports(lines):
    """The agent's once-a-second pipeline reports: time, rung, budget and
    estimate."""
    rows = []
    for t, fields in pipeline_fields(lines):
        try:
            rows.append((t, fields.get("rung"), float(fields["budget_kbps"]), float(fields["estimate_kbps"])))
        except (KeyError, ValueError):
            continue
    return rows


def quantiles(values):
    values = sorted(values)
    if not values:
        return "-"
    return "/".join(f"{values[min(len(values) - 1, int(q * len(values)))]:g}" for q in (0.1, 0.5, 0.9, 0.99))


def loadavg():
    with open("/proc/loadavg") as f:
        return f.read().split()[0]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--minutes", type=float, default=10)
    ap.add_argument("--screen", choices=sorted(NOISE), default="busy")
    ap.add_argument("--size", default="1280x720")
    ap.add_argument("--loss", type=float, default=0.05)
    ap.add_argument("--delay-ms", type=int, default=100)
    ap.add_argument("--jitter-ms", type=int, default=30)
    ap.add_argument("--blackout-at-s", type=float, default=None)
    ap.add_argument("--blackout-s", type=float, default=3)
    ap.add_argument("--clean-s", type=float, default=20,
                    help="how long the session runs on a clean link before the lossy one (a user moving onto it: "
                         "the round trip rises after the receiver's first reports)")
    ap.add_argument("--afford-kbps", type=float, default=AFFORD_KBPS,
                    help="the estimate from which the top rung counts as affordable")
    ap.add_argument("--cpus", default="12-14")
    ap.add_argument("--agent-log", default=None)
    args = ap.parse_args()
    os.sched_setaffinity(0, cpus(args.cpus))
    ensure_loopback_namespace()
    give_lo_a_lan_address()

    folder = tempfile.mkdtemp(prefix="halvern-lossy-")
    x = XServer(size=args.size, scene=SCENE, scene_args=("--noise", NOISE[args.screen]))
    turn = Turn(LAN_ADDRESS, folder)
    backend = Backend(DEVBACKEND, extra=[*telegram_args()])
    browser = Browser()
    agent = shaper = None
    samples = []  # (wall time, presented count)
    loads = []
    try:
        page = browser.open(backend.viewer_url)
        page.evaluate("viewer.ready")
        control = os.path.join(folder, "shaper.sock")
        agent = Agent(APP, backend, x.env, extra_env=dict(backend.telegram_env, HALVERN_TEST_LINK_SHAPER=control))
        agent.start()
        backend.wait_line(lambda l: "agent authenticated" in l, 30, "the agent's link")
        shaper = ShaperControl(control)
        pair_page(agent, backend, page)
        options = {"gum": True, "iceServers": [turn.ice_server()], "relayOnly": True}
        page.evaluate(f"viewer.connect({json.dumps(options)})")
        page.wait_for("viewer.inbound().then(s => s && s.framesDecoded > 0)", timeout=20)
        page.evaluate(COUNTER)
        time.sleep(args.clean_s)
        link = dict(egress_loss=args.loss, egress_delay_ms=args.delay_ms, egress_jitter_ms=args.jitter_ms,
                    ingress_loss=args.loss, ingress_delay_ms=args.delay_ms, ingress_jitter_ms=args.jitter_ms)
        shaper.set(**link)
        started = time.time()
        since = len(agent.program.lines)
        blackout_end = None
        end = started + args.minutes * 60
        while time.time() < end:
            time.sleep(1)
            now = time.time()
            samples.append((now, page.evaluate("presented.count")))
            if len(samples) % 30 == 0:
                loads.append(float(loadavg()))
            if args.blackout_at_s is not None and blackout_end is None and now - started >= args.blackout_at_s:
                shaper.set(**link, blackout=True)
                time.sleep(args.blackout_s)
                shaper.set(**link)
                blackout_end = time.time()
                print(f"blackout of {args.blackout_s} s at {blackout_end - started - args.blackout_s:.0f} s",
                      file=sys.stderr, flush=True)
            if len(samples) % 60 == 0:
                print(f"{(now - started) / 60:.0f} min: {samples[-1][1]} frames presented, load {loadavg()}",
                      file=sys.stderr, flush=True)
        lines = agent.program.lines[since:]
    finally:
        if args.agent_log and agent and agent.program:
            with open(args.agent_log, "w") as f:
                f.write("\n".join(agent.program.lines) + "\n")
        end_all((shaper.close if shaper else None, browser.close, agent.close if agent else None, backend.stop,
                      turn.stop, x.close), folder)

    reports = pipeline_reports(lines)
    span = samples[-1][0] - samples[0][0]
    print(f"session: {args.minutes:g} min, {args.screen} screen {args.size}, loss {args.loss:.0%}, delay "
          f"{args.delay_ms} ms, jitter {args.jitter_ms} ms both ways, pinned to cpus {args.cpus}; machine load "
          f"(1 min) {min(loads, default=0):.1f}-{max(loads, default=0):.1f}")
    print(f"presented: {(samples[-1][1] - samples[0][1]) / span:.1f} frames/s")
    rungs = collections.Counter(r for _, r, _, _ in reports)
    print(f"reports: {len(reports)}; at each rung: " +
          ", ".join(f"{r} {n} ({n / len(reports):.0%})" for r, n in rungs.most_common()))
    afford = args.afford_kbps
    affordable = [r for _, r, _, e in reports if e >= afford]
    at_top = sum(1 for r in affordable if r == TOP)
    print(f"while the estimate affords {TOP} (>= {afford:.0f} kbit/s): {len(affordable)} reports, "
          f"{at_top / len(affordable) if affordable else 0:.0%} at {TOP}")
    budgets = sorted(b for _, _, b, _ in reports)
    estimates = [e for _, _, _, e in reports]
    near = sum(1 for _, _, b, e in reports if e > 0 and b >= 0.8 * e)
    print(f"budget {budgets[0]:.0f}-{budgets[-1]:.0f} kbit/s (median {budgets[len(budgets) // 2]:.0f}); estimate "
          f"{min(estimates):.0f}-{max(estimates):.0f} kbit/s, {len(set(estimates))} different values; budget >= 0.8x "
          f"the estimate in {near / len(reports):.0%} of reports")
    fields = [f for _, f in pipeline_fields(lines)]
    braked = sum(1 for f in fields if f.get("brake", "-") != "-")
    losses = [float(f["loss_pct"]) for f in fields if f.get("loss_pct", "-") not in ("-", "")]
    rtts = [float(f["rtt_ms"]) for f in fields if f.get("rtt_ms", "-") not in ("-", "")]
    print(f"brake in force in {braked / len(fields):.0%} of reports; loss % (p10/p50/p90/p99) {quantiles(losses)}; "
          f"round trip ms {quantiles(rtts)}")
    if blackout_end is not None:
        before = [r for t, r, _, _ in reports if blackout_end - args.blackout_s - 60 <= t < blackout_end - args.blackout_s]
        held = collections.Counter(before).most_common(1)[0][0] if before else None
        back = next((t - blackout_end for t, r, _, _ in reports if t >= blackout_end and r == held), None)
        after = [r for t, r, _, _ in reports if t >= blackout_end + 60]
        after_samples = [s for s in samples if s[0] >= blackout_end]
        fps = ((after_samples[-1][1] - after_samples[0][1]) / (after_samples[-1][0] - after_samples[0][0])
               if len(after_samples) > 1 else 0)
        print(f"blackout: the rung of the minute before {held}; back at it {'-' if back is None else f'{back:.0f} s'} "
              f"after the blackout's end; from a minute after it {sum(1 for r in after if r == held)} of "
              f"{len(after)} reports at it; {fps:.1f} frames/s presented after it")
        tail = [(round(t - blackout_end), r, b, e) for t, r, b, e in reports if t >= blackout_end][:90:5]
        print(f"after the blackout (s, rung, budget, estimate): {tail}")


if __name__ == "__main__":
    main()
