// The peer task: the loop over the six sources, and the end.

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "transport/webrtc/detail/fields.hpp"
#include "base/runtime/async.hpp"
#include "transport/webrtc/log_target.hpp"
#include "transport/webrtc/pair_watch.hpp"
#include "transport/webrtc/peer_end.hpp"
#include "transport/webrtc/peer_lanes.hpp"
#include "transport/webrtc/peer_paths.hpp"
#include "transport/webrtc/peer_steering.hpp"
#include "transport/webrtc/peer_task.hpp"

namespace halvern::transport::webrtc {

namespace {

constexpr std::size_t kReceiveBuffer = 2048;
constexpr std::size_t kArms = 6;

using detail::whole_ms;

// What one select gives.
namespace arm {
struct Timer {};
struct Datagram {
    base::Result<udp::Received> got;
};
struct Frame {
    std::optional<EncodedFrame> frame;
};
struct Close {
    std::expected<void, base::rt::RecvError> changed;
};
struct Signal {
    std::optional<ViewerSignal> signal;
};
struct Control {
    std::optional<PeerControl> control;
};
}  // namespace arm
using Arm = std::variant<arm::Timer, arm::Datagram, arm::Frame, arm::Close, arm::Signal, arm::Control>;

// What one select of the close gives.
namespace close_arm {
struct Timer {};
struct Datagram {
    base::Result<udp::Received> got;
};
}  // namespace close_arm
using CloseArm = std::variant<close_arm::Timer, close_arm::Datagram>;

// How long the close waits for the viewer's side of the SCTP shutdown: a
// round trip on any path that still works, with room for a loaded PC; past
// it the association is aborted and the close alert follows at once.
constexpr base::Duration kOrderlyCloseWait = std::chrono::milliseconds(400);

// The select's random start: a small generator seeded once per loop.
class ArmPicker {
public:
    explicit ArmPicker(base::RandomSource& random) {
        std::array<std::uint8_t, 8> seed{};
        (void)random.fill(seed);
        for (auto b : seed) state_ = (state_ << 8) | b;
        if (state_ == 0) state_ = 0x9E3779B97F4A7C15ull;
    }
    std::size_t next() {
        state_ ^= state_ << 13;
        state_ ^= state_ >> 7;
        state_ ^= state_ << 17;
        return static_cast<std::size_t>(state_ % kArms);
    }

private:
    std::uint64_t state_ = 0;
};

// Whether a close was asked, or every closer is gone: the reason, else none.
std::optional<std::string_view> close_reason(const base::rt::WatchReceiver<bool>& close) {
    if (close.get()) return "asked";
    if (close.is_closed()) return "closer_dropped";
    return std::nullopt;
}

std::optional<base::Instant> held_deadline(const PeerState& peer) {
    if (!peer.stun.held_answer) return std::nullopt;
    return peer.stun.held_answer->deadline;
}

void refresh_video_gauges(PeerState& peer, base::Instant now) {
    if (!peer.media.video_mid) return;
    auto queue = peer.rtc->stream_queue(*peer.media.video_mid);
    const std::uint64_t queued = queue ? queue->queued_bytes : 0;
    const std::uint64_t total = queued + peer.gauges->frames_in_flight_bytes.load();
    peer.gauges->video_in_flight_bytes.store(static_cast<std::uint32_t>(std::min<std::uint64_t>(total, UINT32_MAX)));
    std::optional<QueueSnapshot> snapshot;
    if (queue) snapshot = QueueSnapshot{queue->taken, queue->oldest_unsent};
    peer.gauges->send_queue_age_ms.store(send_queue_age_ms(snapshot, now));
}

// A received datagram, in the order the loop handles it.
base::rt::Awaitable<std::expected<void, RtcError>> take_datagram(PeerState& peer, PeerChannels& channels,
                                                                 const udp::Received& got,
                                                                 std::span<const std::uint8_t> bytes) {
    if (peer.stun.discovery && co_await offer_to_discovery(peer, channels, got.from, bytes)) co_return std::expected<void, RtcError>{};
    if (peer.hooks && !peer.hooks->accept_datagram(got.from)) {
        HLOG_TRACE(kTarget, "datagram refused by the host's hooks", {"source", got.from.to_string()});
        co_return std::expected<void, RtcError>{};
    }
    const base::Instant now = peer.now();
    const DatagramNote note = account_datagram(peer.paths.traffic, Way::In, std::nullopt, got.from, bytes, now);
    if (note.kind == DatagramKind::Dtls) trace_dtls_datagram(peer, Way::In, got.from, bytes.size(), note, now);
    viewer_heard(peer.frame_hold, FrameHoldLinks{channels.events, peer.gauges->frames_withheld},
                 peer.link.connected && peer.media.video_mid.has_value(), now);
    auto sorted = pelago::new_receive(pelago::Protocol::Udp, got.from, peer.addresses.local_addr, bytes);
    if (!sorted) {
        count_unparsed(peer.paths.traffic, got.from);
        HLOG_TRACE(kTarget, fmt::format("skip datagram: {}", sorted.error().text()), {"source", got.from.to_string()},
                   {"bytes", bytes.size()});
        co_return std::expected<void, RtcError>{};
    }
    co_return peer.rtc->handle_input(pelago::Received{now, std::move(*sorted)});
}

// A datagram that comes while the PC closes the peer: the stack's alone
// (the viewer's answers to the close); nothing else of the peer runs now.
std::expected<void, RtcError> feed_closing_datagram(PeerState& peer, const udp::Received& got,
                                                    std::span<const std::uint8_t> bytes) {
    if (peer.hooks && !peer.hooks->accept_datagram(got.from)) return {};
    auto sorted = pelago::new_receive(pelago::Protocol::Udp, got.from, peer.addresses.local_addr, bytes);
    if (!sorted) return {};
    return peer.rtc->handle_input(pelago::Received{peer.now(), std::move(*sorted)});
}

// After a close cut short: the viewer's datagrams answered with the close's
// last words until the farewell is over; then a host's socket is closed.
base::rt::Awaitable<void> answer_after_close(socket::PeerSocket socket, Farewell farewell, base::rt::Timers& timers) {
    std::vector<std::uint8_t> buffer(kReceiveBuffer, 0);
    socket::ReadArm read{socket, std::span(buffer)};
    const base::Instant began = timers.now();
    bool reading = true;  // a socket that fails a receive is read no more
    while (reading && !farewell.over(timers.now())) {
        const base::rt::Deadline timer = timers.at(*farewell.poll_timeout());
        CloseArm chosen = co_await base::rt::select_from<CloseArm>(
            0, base::rt::on(timer, [](base::Instant) -> CloseArm { return close_arm::Timer{}; }),
            base::rt::on(read, [](base::Result<udp::Received> r) -> CloseArm { return close_arm::Datagram{std::move(r)}; }));
        auto* d = std::get_if<close_arm::Datagram>(&chosen);
        if (!d) continue;
        if (!d->got) {
            reading = false;
            continue;
        }
        farewell.handle_datagram(timers.now(), d->got->from);
        while (auto t = farewell.poll_transmit()) (void)co_await socket.send_to(t->bytes, t->to);
    }
    HLOG_DEBUG(kTarget,
               "after the close cut short: the viewer's datagrams were answered with the close's last words (SCTP "
               "abort, DTLS close alert)",
               {"viewer", farewell.viewer() ? farewell.viewer()->to_string() : std::string("none")},
               {"heard", farewell.heard()}, {"answers", farewell.answers()},
               {"lasted_ms", whole_ms(timers.now() - began)});
    if (socket.is_host()) co_await socket.close();
}

// The once-a-second "playout" line: the playout pair's state beside the
// retransmission trace's window.
void report_playout(PeerState& peer, base::Instant now) {
    auto& last = peer.media.last_rtx_harvest;
    if (last && now - *last < std::chrono::seconds(1)) return;
    if (!last) {
        last = now;
        return;
    }
    last = now;
    auto w = harvest_rtx(*peer.media.rtx_trace, now);
    if (!w) return;
    const auto& pc = peer.media.playout;
    const auto asked = pc.written();
    std::string keyframes, rtx_rtp;
    for (auto v : w->keyframes_rtp) {
        if (!keyframes.empty()) keyframes += ",";
        keyframes += std::to_string(v);
    }
    for (auto v : w->rtx_rtp) {
        if (!rtx_rtp.empty()) rtx_rtp += ",";
        rtx_rtp += std::to_string(v);
    }
    std::optional<std::string_view> engine;
    if (pc.engine()) engine = playout::engine_name(*pc.engine());
    HLOG_DEBUG(kTarget, "playout", {"lossy", pc.phase() == playout::PlayoutPhase::holding},
               {"phase", playout::phase_name(pc.phase())}, {"target_min_ms", pc.target_min_ms()},
               {"min_ms", asked.min_ms}, {"max_ms", asked.max_ms},
               {"viewer_target_ms", detail::or_none(pc.viewer_target_ms())},
               {"viewer_report_age_ms", detail::or_none(pc.viewer_report_age_ms(now))},
               {"engine", detail::or_none(engine)}, {"rtt_envelope_ms", detail::or_none(pc.rtt_envelope_rounded_ms())},
               {"cushion_ms", detail::or_none(pc.cushion_ms())}, {"outage", pc.outage_first_sign().has_value()},
               {"stalls", pc.count_recent_stalls(now)}, {"frames", w->frames}, {"nacked", w->nacked},
               {"renacked", w->renacked}, {"rtx", w->rtx}, {"rtx_ms", rtx_ms_text(w->rtx_delays_us)},
               {"unanswered", w->unanswered}, {"spurious", w->spurious},
               {"rtp_anchor_ms", detail::or_none(w->rtp_anchor_ms)}, {"keyframes_rtp", keyframes}, {"rtx_rtp", rtx_rtp});
}

}  // namespace

std::optional<std::uint64_t> ms_left(std::optional<base::Instant> deadline, base::Instant now) {
    if (!deadline) return std::nullopt;
    return whole_ms(*deadline - now);
}

base::rt::Awaitable<void> close_by_orchestrator(PeerState& peer, PeerChannels& channels, std::string_view why) {
    HLOG_DEBUG(kTarget, "peer closing on the orchestrator's word", {"why", why});
    // The viewer learns of the end from the transport itself: the SCTP
    // association shut down, so its data channels close, and the DTLS close
    // alert behind it. Nothing else may tell it (the backend may be gone).
    const base::Instant began = peer.now();
    peer.link.closing = true;
    if (auto told = peer.rtc->close_told(); !told) {
        HLOG_DEBUG(kTarget, fmt::format("the orderly close could not start: {}", told.error().text()));
        peer.rtc->close_told_now();
    }
    std::vector<std::uint8_t> buffer(kReceiveBuffer, 0);
    socket::ReadArm read{peer.socket, std::span(buffer)};
    const base::Instant cut_at = base::rt::saturating_add(began, kOrderlyCloseWait);
    bool cut_short = false;
    bool reading = true;  // a socket that fails a receive is read no more here
    std::uint64_t datagrams = 0;
    for (;;) {
        auto next = co_await drive_rtc_output(peer, channels);
        if (!next) {
            HLOG_DEBUG(kTarget, fmt::format("drain after close failed: {}", next.error().text()));
            break;
        }
        if (!peer.rtc->alive()) break;
        const base::Instant now = peer.now();
        if (now >= cut_at) {
            if (cut_short) break;
            // The viewer did not answer the shutdown in time: the rest at
            // once, its datagrams kept to be said again after the end.
            cut_short = true;
            peer.farewell.emplace();
            peer.rtc->close_told_now();
            continue;
        }
        const base::rt::Deadline timer = peer.env.timers.at(std::min(*next, cut_at));
        CloseArm chosen = co_await base::rt::select_from<CloseArm>(
            0, base::rt::on(timer, [](base::Instant) -> CloseArm { return close_arm::Timer{}; }),
            base::rt::when(reading, base::rt::on(read, [](base::Result<udp::Received> r) -> CloseArm {
                               return close_arm::Datagram{std::move(r)};
                           })));
        if (auto* d = std::get_if<close_arm::Datagram>(&chosen)) {
            if (!d->got) {
                reading = false;
                continue;
            }
            ++datagrams;
            if (auto fed = feed_closing_datagram(peer, *d->got, std::span(buffer.data(), d->got->bytes)); !fed) {
                HLOG_DEBUG(kTarget, fmt::format("a datagram during the close failed: {}", fed.error().text()));
            }
        } else if (auto fed = peer.rtc->handle_input(pelago::Timeout{peer.now()}); !fed) {
            HLOG_DEBUG(kTarget, fmt::format("the close's timer step failed: {}", fed.error().text()));
        }
    }
    const bool done = !peer.rtc->alive();
    // A close cut short told the viewer nothing it answered: the end goes
    // to it again whenever it is heard from, for a while.
    if (peer.farewell && !(done && peer.farewell->has_words())) peer.farewell.reset();
    if (peer.farewell) peer.farewell->begin(peer.now());
    const char* said = "peer closed: the viewer was told by the transport (SCTP ended, DTLS close alert sent)";
    if (!done) {
        said = "peer closed before its close was through (the viewer may learn of it only by its own checks)";
    } else if (cut_short && datagrams == 0) {
        said = "peer closed: the close was cut short with nothing back from the viewer (SCTP aborted, DTLS close "
               "alert sent into a silent path)";
    } else if (cut_short) {
        said = "peer closed: the close was cut short before the viewer's answer was through (SCTP aborted, DTLS "
               "close alert sent)";
    }
    HLOG_DEBUG(kTarget, said, {"why", why}, {"cut_short", cut_short}, {"took_ms", whole_ms(peer.now() - began)},
               {"datagrams", datagrams},
               {"answered_for_ms", peer.farewell ? whole_ms(Farewell::kAnswerFor) : std::uint64_t{0}});
    peer.rtc->clear_alive();
}

base::rt::Awaitable<void> release_held_answer(PeerState& peer, PeerChannels& channels, std::string_view why) {
    if (!peer.stun.held_answer) co_return;
    HeldAnswer held = std::move(*peer.stun.held_answer);
    peer.stun.held_answer.reset();
    HLOG_INFO(kTarget,
              fmt::format("{} answer released (why=mapping_arrived: the candidate follows it at once; why=budget: the "
                          "discovery goes on and trickles a mapping if one comes; why=viewer_not_relay_only: the "
                          "viewer offered more than relays meanwhile)",
                          held.offer_word),
              {"why", why}, {"ufrag", held.ufrag}, {"offer", held.offer_word},
              {"held_ms", whole_ms(peer.now() - held.since)},
              {"srflx", peer.stun.local_srflx ? peer.stun.local_srflx->to_string() : std::string("none")},
              {"discovery_running", peer.stun.discovery.has_value()});
    PeerEvent answer = event::Answer{std::move(held.sdp)};
    (void)co_await send_peer_event(channels.events, std::move(answer),
                                   "the orchestrator is gone; the held answer has nowhere to go");
}

base::rt::Awaitable<LoopEnd> peer_loop(PeerState& peer, PeerChannels& channels) {
    std::vector<std::uint8_t> buffer(kReceiveBuffer, 0);
    socket::ReadArm read{peer.socket, std::span(buffer)};
    ArmPicker picker(peer.env.random);
    bool frames_open = true;
    PeerTurn& turn = peer.turn;
    TrafficWindow& window = turn.window;

    for (;;) {
        // 1. Close check.
        if (auto why = close_reason(channels.close)) {
            co_await close_by_orchestrator(peer, channels, *why);
            co_return PeerEnd::Closed;
        }
        // 2, 3. A stalled lane may end or kick; what waits on "input" goes.
        if (peer.cursor.stall) send_cursor_message(peer, std::nullopt);
        if (!peer.reliable.entries.empty()) flush_reliable(peer);

        // 4-6. The stack's output.
        const std::uint64_t sent_before = window.packets;
        auto next = co_await drive_rtc_output(peer, channels);
        if (!next) co_return std::unexpected(std::move(next.error()));
        turn.next_timeout = *next;
        if (!peer.rtc->alive()) {
            const PeerEnd end = peer.link.viewer_goodbye ? PeerEnd::ViewerClosed : PeerEnd::RtcClosed;
            HLOG_INFO(kTarget,
                      fmt::format("pelago closed the connection {}",
                                  peer.link.viewer_goodbye ? "after the viewer's goodbye: the viewer ended it"
                                                           : "by itself, with no goodbye from the viewer"),
                      {"end", peer_end_name(end)}, {"viewer_goodbye", peer.link.viewer_goodbye});
            co_return end;
        }
        turn.sent_this_turn = window.packets > sent_before;
        window.turns += 1;

        base::Instant now = peer.now();
        // The video gauges and the traffic window.
        refresh_video_gauges(peer, now);
        (void)summarize_traffic(window, peer.gauges->egress, now);
        if (peer.media.rtx_trace) report_playout(peer, now);
        // A running discovery and a held answer.
        if (peer.stun.discovery) co_await drive_running_discovery(peer);
        if (peer.stun.held_answer) co_await check_held_answer(peer, channels);
        turn.turn_time = peer.now();
        report_dtls_stall(peer, turn.turn_time);
        if (!turn.last_path_publish || turn.turn_time - *turn.last_path_publish >= std::chrono::seconds(1)) {
            turn.last_path_publish = turn.turn_time;
            publish_peer_path(peer, turn.turn_time, "clock");
        }
        if (auto watched = co_await watch_send_pair(peer, channels, turn.turn_time); !watched) {
            co_return std::unexpected(std::move(watched.error()));
        }
        // 16. Grace expiry, checked before every select.
        if (peer.grace.grace_ends_at && turn.turn_time >= *peer.grace.grace_ends_at) {
            const bool restarting = peer.grace.restart_applied_at.has_value();
            std::optional<double> window_s;
            if (peer.grace.grace_opened_at) {
                window_s = std::chrono::duration<double>(*peer.grace.grace_ends_at - *peer.grace.grace_opened_at).count();
            }
            std::optional<std::uint64_t> outage_ms;
            if (peer.grace.outage_since) outage_ms = whole_ms(turn.turn_time - *peer.grace.outage_since);
            HLOG_WARN(kTarget,
                      "ICE path lost for the whole grace window and nothing brought it back (restarting=true: a "
                      "restart was applied and found no path; page_hidden=true: the hidden page's window); ending "
                      "the peer",
                      {"window_s", detail::or_none(window_s)}, {"page_hidden", peer.grace.grace_page_hidden}, {"outage_ms", detail::or_none(outage_ms)},
                      {"restarting", restarting});
            peer.rtc->clear_alive();
            co_return PeerEnd::IceTimeout;
        }

        // 17. The wait.
        WaitInputs wait{turn.turn_time, turn.next_timeout, turn.sent_this_turn, discovery_wait(peer, turn.turn_time),
                        held_deadline(peer), peer.grace.grace_ends_at, next_dtls_stall_check(peer),
                        next_pair_watch(peer)};
        turn.planned_wait = plan_wait(wait);
        turn.immediate_turns = 0;
        while (may_turn_at_once(turn.planned_wait, turn.sent_this_turn, turn.immediate_turns)) {
            ++turn.immediate_turns;
            if (auto fed = peer.rtc->handle_input(pelago::Timeout{peer.now()}); !fed) {
                co_return std::unexpected(std::move(fed.error()));
            }
            const std::uint64_t before = window.packets;
            auto again = co_await drive_rtc_output(peer, channels);
            window.turns += 1;
            if (!again) co_return std::unexpected(std::move(again.error()));
            turn.next_timeout = *again;
            if (!(peer.rtc->alive() && window.packets > before && turn.next_timeout <= peer.now())) break;
        }

        const base::rt::Deadline timer = peer.env.timers.at(base::rt::saturating_add(turn.turn_time, turn.planned_wait));
        Arm chosen = co_await base::rt::select_from<Arm>(
            picker.next(), base::rt::on(timer, [](base::Instant) -> Arm { return arm::Timer{}; }),
            base::rt::when(turn.receive_failures.datagram_arm_open(),
                           base::rt::on(read, [](base::Result<udp::Received> r) -> Arm {
                               return arm::Datagram{std::move(r)};
                           })),
            base::rt::when(frames_open, base::rt::on(channels.frames,
                                                     [](std::optional<EncodedFrame> f) -> Arm {
                                                         return arm::Frame{std::move(f)};
                                                     })),
            base::rt::on(channels.close,
                         [](std::expected<void, base::rt::RecvError> c) -> Arm { return arm::Close{c}; }),
            base::rt::on(channels.signals.receiver,
                         [](std::optional<ViewerSignal> s) -> Arm { return arm::Signal{std::move(s)}; }),
            base::rt::on(channels.control,
                         [](std::optional<PeerControl> c) -> Arm { return arm::Control{std::move(c)}; }));

        now = peer.now();
        if (std::holds_alternative<arm::Timer>(chosen)) {
            note_timer_wake(window, turn.turn_time, turn.planned_wait, now);
            turn.receive_failures.timer_woke();
            if (auto fed = peer.rtc->handle_input(pelago::Timeout{now}); !fed) {
                co_return std::unexpected(std::move(fed.error()));
            }
        } else if (auto* d = std::get_if<arm::Datagram>(&chosen)) {
            window.woke_socket += 1;
            if (!d->got) {
                turn.receive_failures.failed(d->got.error().display(), now);
                continue;
            }
            auto taken = co_await take_datagram(peer, channels, *d->got,
                                                std::span<const std::uint8_t>(buffer.data(), d->got->bytes));
            if (!taken) co_return std::unexpected(std::move(taken.error()));
        } else if (auto* f = std::get_if<arm::Frame>(&chosen)) {
            if (!f->frame) {
                frames_open = false;
                continue;
            }
            // A written frame's packets wait for the stack's next timeout,
            // which is due at once; the next turn would find nothing sent
            // and hold it back the idle millisecond, so it is fed here.
            if (write_video_frame(peer, channels, std::move(*f->frame))) {
                if (auto fed = peer.rtc->handle_input(pelago::Timeout{peer.now()}); !fed) {
                    co_return std::unexpected(std::move(fed.error()));
                }
            }
        } else if (std::holds_alternative<arm::Close>(chosen)) {
            // A change to "not asked" is no close; the next turn looks again.
            if (auto why = close_reason(channels.close)) {
                co_await close_by_orchestrator(peer, channels, *why);
                co_return PeerEnd::Closed;
            }
        } else if (auto* s = std::get_if<arm::Signal>(&chosen)) {
            if (!s->signal) continue;
            note_signal_taken(*channels.signals.counters, *s->signal);
            auto end = co_await handle_viewer_signal(peer, channels, std::move(*s->signal));
            if (end && end->close_reason) {
                co_await close_by_orchestrator(peer, channels, *end->close_reason);
                co_return PeerEnd::Closed;
            }
            if (end && end->restart_failed) co_return PeerEnd::RestartFailed;
        } else if (auto* c = std::get_if<arm::Control>(&chosen)) {
            if (!c->control) {
                co_await close_by_orchestrator(peer, channels, "control_channel_closed");
                co_return PeerEnd::Closed;
            }
            auto applied = co_await handle_peer_control(peer, channels, std::move(*c->control));
            if (!applied) co_return std::unexpected(std::move(applied.error()));
        }
    }
}

base::rt::Awaitable<void> run_peer(std::unique_ptr<PeerState> state, PeerChannels channels) {
    PeerState& peer = *state;
    LoopEnd loop = co_await peer_loop(peer, channels);
    // The hooks told, the host socket closed.
    if (peer.hooks) peer.hooks->on_peer_end();
    // A farewell still to run closes a host's socket at its own end.
    if (peer.socket.is_host() && !peer.farewell) co_await peer.socket.close();
    // How the peer ended.
    EndRecord record;
    if (!loop) {
        record.end = PeerEnd::Error;
        record.failure = loop.error().text();
        HLOG_WARN(kTarget, fmt::format("webrtc peer loop failed: {}", *record.failure),
                  {"dtls_connected", peer.link.connected}, {"dtls_role", peer.link.dtls_role},
                  {"pair", describe_pair(peer)}, {"dtls_out", dtls_summary(peer, Way::Out)},
                  {"dtls_in", dtls_summary(peer, Way::In)});
    } else {
        record.end = *loop;
    }
    const base::Instant now = peer.now();
    // An answer still held is sent.
    if (peer.stun.held_answer) {
        HeldAnswer held = std::move(*peer.stun.held_answer);
        peer.stun.held_answer.reset();
        HLOG_DEBUG(kTarget, fmt::format("a held {} answer was never sent: the peer ended first", held.offer_word),
                   {"end", peer_end_name(record.end)}, {"ufrag", held.ufrag}, {"held_ms", whole_ms(now - held.since)});
    }
    const std::uint64_t lived_ms = whole_ms(now - peer.link.started_at);
    const std::string paths = describe_paths(peer);
    if (peer.link.connected) {
        HLOG_DEBUG(kTarget, "peer paths over the session", {"lived_ms", lived_ms}, {"paths", paths});
    } else {
        const NeverConnected stage = never_connected(peer.link.ice_connected_at, now);
        std::string_view verdict = "-";
        std::string_view hint = "ICE found no working pair; the STUN counts in paths say which of the viewer's "
                                "candidates answered";
        if (peer.link.ice_connected_at) {
            std::optional<SocketAddr> remote = peer.paths.send_pair ? peer.paths.send_pair : peer.paths.nominated_remote;
            const DtlsStallVerdict v = dtls_stall_verdict(peer, remote);
            verdict = v.word;
            hint = v.hint;
        }
        HLOG_DYN(stage.level, kTarget, "peer ended before the connection came up", {"end", peer_end_name(record.end)},
                 {"reason", peer_end_word(record.end)}, {"failure", detail::or_none(record.failure)}, {"stage", stage.stage},
                 {"lived_ms", lived_ms}, {"ice_up_ms", detail::or_none(stage.ice_up_ms)}, {"dtls_role", peer.link.dtls_role},
                 {"verdict", verdict}, {"hint", hint}, {"pair", describe_pair(peer)},
                 {"dtls_out", dtls_summary(peer, Way::Out)},
                 {"dtls_in", dtls_summary(peer, Way::In)},
                 {"stun_from", stun_sources(peer.paths.traffic)}, {"paths", paths});
    }
    // The path the session took, kept for its end.
    PeerPath path = build_peer_path(peer, now);
    store_peer_path(*peer.peer_path, path);
    const SignalCounters& counters = *channels.signals.counters;
    HLOG_INFO(kTarget, "webrtc peer loop ended", {"end", peer_end_name(record.end)},
              {"reason", peer_end_word(record.end)}, {"stage", path.stage},
              {"verdict", path.verdict.value_or("-")}, {"dtls_after_ice_ms", detail::or_none(path.dtls_after_ice_ms)},
              {"pair_local_kind", path.pair_local_kind.value_or("-")},
              {"pair_remote_kind", path.pair_remote_kind.value_or("-")},
              {"relay_transport", path.relay_transport.value_or("-")},
              {"remote_candidates", peer.candidates.signalled_candidates.size()},
              {"signals_queued", counters.queued.load()}, {"signals_taken", counters.taken.load()},
              {"signals_dropped", counters.dropped_total.load()}, {"signals_max_depth", counters.max_depth.load()},
              {"signals_left", std::min<std::size_t>(channels.signals.receiver.len(), UINT32_MAX)});
    // 11. Signals still queued are dropped; later ones are refused.
    channels.signals.receiver.close();
    { auto dropped = std::move(channels.signals.receiver); }
    // What the session may no longer hold up: the socket, the session and
    // the timer hold go before the last event waits for room, so a reader
    // that neither reads nor drops its end keeps none of them. After a close
    // cut short the socket goes to the farewell, which ends by itself.
    if (peer.farewell) {
        (void)base::rt::spawn(peer.env.executor, "halvern-webrtc-farewell",
                              answer_after_close(std::move(peer.socket), std::move(*peer.farewell), peer.env.timers));
        peer.farewell.reset();
    } else {
        auto released_socket = std::move(peer.socket);
    }
    peer.rtc.reset();
    transport::timer::release_timer_resolution(peer.timer_hold);
    { auto frames = std::move(channels.frames); }
    { auto control = std::move(channels.control); }
    PeerEvent ended = event::PeerEnded{record.end};
    auto sent = co_await channels.events.send(std::move(ended));
    if (!sent) {
        HLOG_DEBUG(kTarget, "nobody is listening for this peer's end: the session is gone",
                   {"end", peer_end_name(record.end)});
    }
    // 13. The state goes with the task.
}

}  // namespace halvern::transport::webrtc
