"""Input at game rates, as a player feels it: headless Chromium on the viewer
page sends pointer moves to `halvern_app` on a private X server with the
test scene, which logs each move it receives with the wall clock's
microseconds. Each move goes to a pixel of its own, so the scene's line of a
move is found again. All traffic stays in a network namespace with only lo.

Reported:
- per offered rate (60 … 1,000 moves a second, DURATION s each): the moves
  the X server delivered per second, the page-send to X-event latency
  p50/p99 (ms), and the most the page's "input" channel held unsent (bytes);
- a typing job (texts of 1,024 letters that the layout has no key for, one
  every 100 ms for TYPING s): the characters typed per second and the frame
  interval the page saw while it ran, median and longest (ms).

The page's clock is set against this machine's wall clock (the scene's)
before each rate, from the narrowest of several readings, so the latency
does not carry the browser's clock offset. Each rate runs REPEAT times; the
machine's load average is printed beside each run, as the figures depend on
it.

With --trace, the UDP packets on lo are captured during each rate and each
move is followed hop by hop (input_hops.py): p50/p99 of each hop, and what
each hop took on average in the moves at or past the whole's p99.

usage: input_rates.py [--rates 60,125,250,500,1000] [--duration 12] [--typing 10] [--repeat 1]
                      [--trace [--no-lane-trace]]
BUILD_DIR names the build of the agent (build/default)."""

import argparse
import json
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from session_parts import APP, DEVBACKEND, SCENE, end_all  # noqa: E402

from harness.agent import Agent  # noqa: E402
from harness.backend import Backend  # noqa: E402
from harness.browser import Browser  # noqa: E402
from harness.netns import LAN_ADDRESS, ensure_loopback_namespace, give_lo_a_lan_address  # noqa: E402
from harness.pairing import pair_page  # noqa: E402
from harness.turn import Turn  # noqa: E402
from harness.xserver import XServer  # noqa: E402

import input_hops  # noqa: E402

W, H = 1280, 720

# Paced moves: each turn of the page's loop sends the moves that are due by
# the clock, to pixels numbered from `first`, and notes when each went and
# how much the channel held.
PACER = """
window.pace = (rate, seconds, first) => new Promise((done) => {
  const sent = [], ch = viewer.state.input;
  let n = 0, maxBuffered = 0;
  const t0 = performance.now();
  const turn = () => {
    const now = performance.now();
    const due = Math.min(Math.floor((now - t0) * rate / 1000), Math.floor(rate * seconds));
    while (n < due) {
      const p = first + n, px = p % %W%, py = Math.floor(p / %W%) % %H%;
      viewer.sendInput({t: 'm', x: (px + 0.5) / %W%, y: (py + 0.5) / %H%});
      sent.push([px, py, performance.timeOrigin + performance.now()]);
      n++;
    }
    maxBuffered = Math.max(maxBuffered, ch.bufferedAmount);
    if (n >= rate * seconds) return done({sent, maxBuffered});
    setTimeout(turn, 0);
  };
  turn();
});
true
""".replace("%W%", str(W)).replace("%H%", str(H))


def pct(values, q):
    values = sorted(values)
    return values[min(len(values) - 1, int(round(q / 100 * (len(values) - 1))))] if values else float("nan")


def motions(scene, start, with_server_time=False):
    """The scene's motion lines from line `start` on: {(x, y): t_us}, or
    {(x, y): (t_us, server_ms)}."""
    out = {}
    for line in scene.lines[start:]:
        if '"motion"' not in line:
            continue
        try:
            j = json.loads(line)
        except ValueError:
            continue
        out.setdefault((j["x"], j["y"]), (j["t_us"], j.get("server_ms")) if with_server_time else j["t_us"])
    return out


def page_clock_offset(page, tries=15):
    """The page's wall clock minus this machine's (ms), from the reading
    whose round trip was the shortest."""
    best = None
    for _ in range(tries):
        t0 = time.time() * 1000
        p = page.evaluate("performance.timeOrigin + performance.now()")
        t1 = time.time() * 1000
        if best is None or t1 - t0 < best[0]:
            best = (t1 - t0, p - (t0 + t1) / 2)
    return best[1], best[0]


def one_rate(page, scene, rate, seconds, first, capture_path=None, turn_port=None, agent=None):
    offset, spread = page_clock_offset(page)
    start = len(scene.lines)
    agent_start, wall_start = len(agent.program.lines) if agent else 0, time.time()
    capture = input_hops.Capture(capture_path) if capture_path else None
    waits_before = input_hops.thread_waits(agent.program.proc.pid) if capture and agent else None
    r = page.evaluate(f"pace({rate}, {seconds}, {first})", timeout=seconds * 10 + 60)
    # What is still on its way lands within a few seconds, or never.
    time.sleep(3)
    hops = None
    if capture:
        waits = input_hops.waits_between(waits_before, input_hops.thread_waits(agent.program.proc.pid)) if agent else []
        capture.stop()
        sent = [((px, py), sent_ms - offset) for px, py, sent_ms in r["sent"]]
        lane = input_hops.lane_batches(agent.program.lines[agent_start:], wall_start) if agent else None
        hops = input_hops.trace(sent, motions(scene, start, True), input_hops.udp_packets(capture_path), turn_port,
                                input_hops.monotonic_to_wall_ms(), lane) + (waits,)
        os.remove(capture_path)
    got = motions(scene, start)
    latencies, arrived = [], []
    for px, py, sent_ms in r["sent"]:
        t = got.get((px, py))
        if t is not None:
            latencies.append(t / 1000 - (sent_ms - offset))
            arrived.append(t)
    span = (max(arrived) - min(arrived)) / 1e6 if len(arrived) > 1 else 0
    return {
        "offered": rate, "sent": len(r["sent"]), "delivered": len(arrived),
        "per_s": len(arrived) / span if span else 0.0,
        "p50": pct(latencies, 50), "p99": pct(latencies, 99), "max_buffered": r["maxBuffered"],
        "offset": offset, "spread": spread, "hops": hops,
    }


def print_hops(rate, traced):
    hops, to_relay, to_agent, waits = traced
    whole = hops["whole"]
    if not whole:
        print(f"rate {rate}: no move traced ({to_relay} packets to the relay, {to_agent} to the agent)")
        return
    cut = pct(whole, 99)
    slow = [i for i, w in enumerate(whole) if w >= cut]
    print(f"\nrate {rate}: {len(whole)} moves traced; {to_relay} channel packets to the relay, {to_agent} to the agent")
    print("| hop | p50 ms | p99 ms | mean in the moves at or past the whole's p99 ms |")
    print("|---|---|---|---|")
    for name, values in hops.items():
        print(f"| {name} | {pct(values, 50):.2f} | {pct(values, 99):.2f} "
              f"| {sum(values[i] for i in slow) / len(slow):.2f} |")
    if waits:
        print("\nthe agent's threads during the rate, the most waiting for a CPU first:")
        print("| thread | ran ms | waited runnable ms |")
        print("|---|---|---|")
        for name, ran, waited in waits[:8]:
            print(f"| {name} | {ran:.0f} | {waited:.0f} |")


def typing(page, scene, seconds):
    letters = "абвгдежзийклмнопрстуфхцчшщъыьэюя"
    page.evaluate("""(() => { const v = document.getElementById('screen'); window.__frameAt = [];
        const f = (now) => { window.__frameAt.push(now); v.requestVideoFrameCallback(f); };
        v.requestVideoFrameCallback(f); return true; })()""")
    start_line = len(scene.lines)
    t0 = page.evaluate("performance.now()")
    texts = int(seconds * 10)
    page.evaluate(f"""new Promise((done) => {{ const l = {json.dumps(letters)}; let i = 0;
        const one = () => {{ let t = ''; for (let j = 0; j < 1024; j++) t += l[(i + j) % l.length];
          viewer.sendInput({{t: 'text', text: t}}); if (++i < {texts}) setTimeout(one, 100);
          else {{ viewer.sendInput({{t: 'text', text: '~'}}); done(true); }} }};
        one(); }})""", timeout=seconds * 10 + 60)
    scene.wait_line(lambda l: '"asciitilde"' in l and l, 600, "the typing job's end")
    t1 = page.evaluate("performance.now()")
    frames = page.evaluate(f"window.__frameAt.filter(t => t >= {t0} && t <= {t1})")
    gaps = [b - a for a, b in zip(frames, frames[1:])]
    typed = sum(1 for l in scene.lines[start_line:] if '"event":"key"' in l and '"down":true' in l)
    return {"chars": typed, "seconds": (t1 - t0) / 1000, "gap_p50": pct(gaps, 50), "gap_max": max(gaps or [0]),
            "frames": len(frames)}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rates", default="60,125,250,500,1000")
    ap.add_argument("--duration", type=float, default=12)
    ap.add_argument("--typing", type=float, default=10)
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--trace", action="store_true")
    # The lane's trace lines cost its thread a log line a batch: without
    # them the agent's part stays one hop, and the threads' figures are
    # the agent's own.
    ap.add_argument("--no-lane-trace", action="store_true")
    args = ap.parse_args()
    ensure_loopback_namespace()
    give_lo_a_lan_address()
    x = XServer(size=f"{W}x{H}", scene=SCENE)
    folder = tempfile.mkdtemp(prefix="halvern-input-")
    turn = Turn(LAN_ADDRESS, folder)
    backend = Backend(DEVBACKEND)
    browser = Browser()
    agent = None
    try:
        page = browser.open(backend.viewer_url)
        page.evaluate("viewer.ready")
        page.evaluate(PACER)
        log = "info,halvern_session::lane=trace" if args.trace and not args.no_lane_trace else "info"
        agent = Agent(APP, backend, x.env, extra_env={"HALVERN_LOG": log})
        agent.start()
        backend.wait_line(lambda l: "agent authenticated" in l, 30, "the agent's link")
        pair_page(agent, backend, page)
        options = {"gum": True, "iceServers": [turn.ice_server()], "relayOnly": True}
        page.evaluate(f"viewer.connect({json.dumps(options)})")
        page.wait_for("viewer.inbound().then(s => s && s.framesDecoded > 30)", timeout=30)
        page.wait_for("viewer.state.input && viewer.state.input.readyState === 'open'")
        print("| offered /s | sent | delivered | delivered /s | latency p50 ms | p99 ms | most unsent bytes "
              "| page clock offset ms (±) | load 1 min |")
        print("|---|---|---|---|---|---|---|---|---|")
        first = 0
        for rate in map(int, args.rates.split(",")):
            for _ in range(args.repeat):
                r = one_rate(page, x.scene, rate, args.duration, first,
                             os.path.join(folder, "lo.pcap") if args.trace else None, turn.port, agent)
                first += r["sent"]
                print(f"| {rate} | {r['sent']} | {r['delivered']} | {r['per_s']:.0f} | {r['p50']:.2f} | {r['p99']:.2f} "
                      f"| {r['max_buffered']} | {r['offset']:.2f} ({r['spread'] / 2:.2f}) | {os.getloadavg()[0]:.1f} |",
                      flush=True)
                if r["hops"]:
                    print_hops(rate, r["hops"])
        if args.typing > 0:
            t = typing(page, x.scene, args.typing)
            print(f"\ntyping: {t['chars']} characters in {t['seconds']:.1f} s "
                  f"({t['chars'] / t['seconds']:.0f} /s); {t['frames']} frames shown, interval median "
                  f"{t['gap_p50']:.0f} ms, longest {t['gap_max']:.0f} ms; load {os.getloadavg()[0]:.1f}", flush=True)
        session_end = page.evaluate("viewer.state.sessionEnd")
        print(f"session end: {session_end}")
        page.evaluate("viewer.end()")
    finally:
        end_all((browser.close, agent.close if agent else None, backend.stop, turn.stop, x.close), folder)


if __name__ == "__main__":
    main()
