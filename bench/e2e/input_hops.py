"""Where a paced move's time goes between the page and the X server, from
outside the programs: the UDP packets on lo are captured (dumpcap, kernel
time stamps on the wall clock), and each move is followed through

  page     the page's sendInput call (its clock set against this machine's);
  to relay the first packet of the "input" channel's kind after it leaving
           the browser for the TURN server (its send);
  to agent the first such packet after that one leaving the relay for the
           agent (the relay's hop);
  offered  the agent's hand-over of the message to its injection lane
           (the lane's trace lines, "halvern_session::lane=trace"): the
           packet's way through the agent's socket, DTLS, SCTP, the peer
           task's wake and the input contract;
  taken    the lane's thread taking the batch it is in (its wake);
  written  the batch's XTest requests written to the X connection;
  server   the X server's time of the motion event (its monotonic
           milliseconds, put on the wall clock, so 0.5 ms early on
           average): the server taking the request;
  scene    the scene's reading of the event (the test window's own wake).

A packet is of the channel's kind when it is a DTLS record (first byte 23)
longer than an SCTP acknowledgement: the browser also sends acknowledgements
for the video's DTLS data and RTCP, which are told apart by that. Matching a
move to "the first packet after" is exact while nothing is queued in the
browser, and a lower bound of the hop before it otherwise."""

import os
import re
import signal
import struct
import subprocess
import time

# An SCTP packet with a DATA chunk of a move (some 50 bytes of JSON) in a
# DTLS record is over 100 bytes; one with a SACK alone is 65.
MIN_DATA_RECORD = 90


class Capture:
    """UDP on lo into a pcap file, while it runs."""

    def __init__(self, path):
        self.path = path
        self.proc = subprocess.Popen(["dumpcap", "-q", "-P", "-i", "lo", "-f", "udp", "-B", "64", "-w", path],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 10
        while not (os.path.exists(path) and os.path.getsize(path) >= 24):
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"dumpcap did not start: {self.proc.stderr.read().decode(errors='replace')}")
            time.sleep(0.05)

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        self.proc.wait(10)


def udp_packets(path):
    """(time s, src ip, src port, dst ip, dst port, payload) of each UDP
    packet in a pcap file of lo (Ethernet frames)."""
    with open(path, "rb") as f:
        data = f.read()
    magic = struct.unpack_from("<I", data)[0]
    scale = 1e-9 if magic == 0xA1B23C4D else 1e-6
    pos, out = 24, []
    while pos + 16 <= len(data):
        sec, frac, incl, _ = struct.unpack_from("<IIII", data, pos)
        frame = data[pos + 16:pos + 16 + incl]
        pos += 16 + incl
        if len(frame) < 14 + 20 + 8 or frame[12:14] != b"\x08\x00":
            continue
        ip = frame[14:]
        ihl = (ip[0] & 0x0F) * 4
        if ip[9] != 17:
            continue
        src, dst = ".".join(map(str, ip[12:16])), ".".join(map(str, ip[16:20]))
        sport, dport, length = struct.unpack_from("!HHH", ip, ihl)
        out.append((sec + frac * scale, src, sport, dst, dport, ip[ihl + 8:ihl + length]))
    return out


def is_channel_record(dtls):
    return len(dtls) >= MIN_DATA_RECORD and dtls[0] == 23


def hop_times(packets, turn_port):
    """The times of the channel's packets leaving the browser for the relay
    and leaving the relay for the agent, each sorted."""
    to_relay, by_flow = [], {}
    for t, src, sport, dst, dport, payload in packets:
        if dst == "127.0.0.1" and dport == turn_port and src == "127.0.0.1":
            # TURN ChannelData: a channel number 0x4000-0x7FFF, a length, the datagram.
            if len(payload) > 4 and 0x40 <= payload[0] <= 0x7F and is_channel_record(payload[4:]):
                to_relay.append(t)
        elif src != "127.0.0.1" and dst != "127.0.0.1":
            by_flow.setdefault((src, sport, dst, dport), []).append((t, payload))
    # The agent's port is the one the video leaves from (RTP, first byte
    # 128-191), the relay's the one it goes to.
    video = max(by_flow, key=lambda k: sum(len(p) for _, p in by_flow[k] if 128 <= p[0] <= 191), default=None)
    to_agent = []
    if video:
        agent_ip, agent_port, relay_ip, relay_port = video
        to_agent = [t for t, p in by_flow.get((relay_ip, relay_port, agent_ip, agent_port), []) if is_channel_record(p)]
    return sorted(to_relay), sorted(to_agent)


def first_at_or_after(times, t, start):
    """Index of the first of sorted `times` at or after t, from `start` on."""
    i = start
    while i < len(times) and times[i] < t:
        i += 1
    return i


def monotonic_to_wall_ms():
    """Milliseconds to add to a CLOCK_MONOTONIC reading to get the wall clock."""
    best = None
    for _ in range(9):
        a = time.time()
        m = time.clock_gettime(time.CLOCK_MONOTONIC)
        b = time.time()
        if best is None or b - a < best[0]:
            best = (b - a, ((a + b) / 2 - m) * 1000)
    return best[1]


LANE_LINE = re.compile(r"input lane: batch injected .*?offered_us=(\S+) taken_us=(\d+) written_us=(\d+)")


def lane_batches(agent_lines, since_wall_s):
    """Per message the lane took from `since_wall_s` on, in order: (offered,
    taken, written), wall clock ms."""
    out = []
    for line in agent_lines:
        m = LANE_LINE.search(line)
        if not m:
            continue
        first, *rest = m.group(1).split(",")
        offers = [int(first)] + [int(first) + int(d) for d in rest]
        if offers[0] < since_wall_s * 1e6:
            continue
        out += [(o / 1000, int(m.group(2)) / 1000, int(m.group(3)) / 1000) for o in offers]
    return out


def trace(sent, scene_moves, packets, turn_port, wall_minus_mono_ms, lane=None):
    """Per hop, the milliseconds of each traced move: `sent` is
    [(key, page send on this machine's clock, ms)], `scene_moves`
    {key: (scene's reading µs, server's time ms)}, `lane` the lane's
    (offered, taken, written) of each message in order (one per sent move),
    or None."""
    to_relay, to_agent = hop_times(packets, turn_port)
    if lane is not None and len(lane) != len(sent):
        lane = None  # some were not handed over (the backlog's drain): no match by order
    names = ["page to relay", "relay to agent"]
    names += ["agent to lane", "lane wake", "lane injects", "written to X server"] if lane else ["agent to X server"]
    names += ["X server to scene", "whole"]
    hops = {name: [] for name in names}
    ia = ib = 0
    for n, (key, sent_ms) in enumerate(sorted(sent, key=lambda s: s[1])):
        got = scene_moves.get(key)
        if got is None:
            continue
        ia = first_at_or_after(to_relay, sent_ms / 1000, ia)
        if ia >= len(to_relay):
            break
        a_ms = to_relay[ia] * 1000
        ib = first_at_or_after(to_agent, to_relay[ia], ib)
        if ib >= len(to_agent):
            break
        b_ms = to_agent[ib] * 1000
        scene_ms = got[0] / 1000
        server_ms = got[1] + wall_minus_mono_ms
        hops["page to relay"].append(a_ms - sent_ms)
        hops["relay to agent"].append(b_ms - a_ms)
        if lane:
            offered, taken, written = lane[n]
            hops["agent to lane"].append(offered - b_ms)
            hops["lane wake"].append(taken - offered)
            hops["lane injects"].append(written - taken)
            hops["written to X server"].append(server_ms - written)
        else:
            hops["agent to X server"].append(server_ms - b_ms)
        hops["X server to scene"].append(scene_ms - server_ms)
        hops["whole"].append(scene_ms - sent_ms)
    return hops, len(to_relay), len(to_agent)


def thread_waits(pid):
    """Per thread name of process `pid`: [ms run, ms waited for a CPU while
    runnable] so far (the scheduler's own account, /proc/PID/task/*/schedstat)."""
    out = {}
    base = f"/proc/{pid}/task"
    for tid in os.listdir(base):
        try:
            with open(f"{base}/{tid}/comm") as f:
                name = f.read().strip()
            with open(f"{base}/{tid}/schedstat") as f:
                ran, waited, _ = (int(v) for v in f.read().split())
        except OSError:
            continue
        acc = out.setdefault(name, [0.0, 0.0])
        acc[0] += ran / 1e6
        acc[1] += waited / 1e6
    return out


def waits_between(before, after):
    """What each thread name ran and waited between two readings, the most
    waiting first."""
    rows = []
    for name, (ran, waited) in after.items():
        r0, w0 = before.get(name, (0.0, 0.0))
        rows.append((name, ran - r0, waited - w0))
    return sorted(rows, key=lambda r: -r[2])
