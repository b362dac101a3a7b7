#include "core/session/session/input_events.hpp"

#include <cmath>

#include "base/log/log.hpp"
#include "base/overload.hpp"
#include "base/runtime/select.hpp"
#include "base/runtime/task.hpp"
#include "core/orchestrator/offload/job.hpp"
#include "core/orchestrator/relay/relay.hpp"
#include "core/session/session/proving.hpp"
#include "core/session/session/start.hpp"
#include "core/session/session/tracked_job.hpp"
#include "transport/webrtc/sdp_reading.hpp"

namespace halvern::core::session {

namespace ev = transport::webrtc::event;
using transport::signaling::AgentToServer;

std::uint32_t loss_parts(std::optional<float> loss) {
    if (!loss) return control::kNoneCell;
    const double v = static_cast<double>(*loss) * 10000.0;
    if (std::isnan(v) || v <= 0) return 0;
    return static_cast<std::uint32_t>(std::min(v, 10000.0));
}

namespace {

// The peer's figures and the viewer's latency reports land in one record.
InputEventSetup with_one_inputs(InputEventSetup setup) {
    setup.path.control_inputs = setup.control_inputs;
    return setup;
}

class InputEvents {
public:
    InputEvents(InputEventSetup setup, base::rt::Timers& timers)
        : s_(with_one_inputs(std::move(setup))), timers_(timers), path_(std::move(s_.path), timers.now()) {}

    base::rt::Awaitable<void> run();

private:
    const std::string& session() { return path_.parts().session; }
    input_session::InputSession& input() { return *path_.parts().input; }
    // One event; the end's reason when the task ends.
    std::optional<transport::webrtc::PeerEnd> on_event(transport::webrtc::PeerEvent event);
    // After what the viewer sent before it, so that no press of theirs
    // lands after the release.
    void release_held(std::string_view) {
        path_.after_injected([input = path_.parts().input] { input_session::release_input_if_holding(*input); });
    }
    void finish(transport::webrtc::PeerEnd end);

    InputEventSetup s_;
    base::rt::Timers& timers_;
    InputPath path_;
    std::optional<base::Instant> silence_deadline_;
};

std::optional<transport::webrtc::PeerEnd> InputEvents::on_event(transport::webrtc::PeerEvent event) {
    using transport::webrtc::PeerEnd;
    const base::Instant now = timers_.now();
    if (s_.refresh_path && !std::holds_alternative<ev::InputData>(event)) s_.refresh_path();
    if (std::holds_alternative<ev::InputData>(event)) silence_deadline_ = now + kInputSilence;
    std::optional<PeerEnd> end;
    std::visit(
        base::Overload{
            [&](ev::Connected&) { agent::send_connected(s_.events, session()); },
            [&](ev::PeerEnded& e) {
                HLOG_DEBUG(kTarget, "peer ended", {"session", session()},
                           {"reason", transport::webrtc::peer_end_name(e.end)},
                           {"by_viewer", transport::webrtc::by_viewer(e.end)});
                end = e.end;
            },
            [&](ev::IceLost&) {
                HLOG_INFO(kTarget, "ICE path lost: held input released; waiting for the viewer to restart ICE",
                          {"session", session()}, {"grace_s", kIceGraceS});
                release_held("ice");
            },
            [&](ev::InputData& d) {
                if (!path_.on_message(d.data, now, d.binary)) end = PeerEnd::Closed;
                if (path_.take_release_all()) silence_deadline_.reset();
            },
            [&](ev::InputOpen&) {
                auto ks = std::exchange(s_.ks_text, std::nullopt);
                if (!ks) {
                    HLOG_TRACE(kTarget, "input channel open; no ks for this session", {"session", session()});
                    return;
                }
                if (!path_.parts().peer) return;
                auto sent = path_.parts().peer->try_send(transport::webrtc::control::Reliable{{std::move(*ks)}});
                if (sent) {
                    HLOG_DEBUG(kTarget, "device keys: ks sent on the input channel", {"session", session()});
                } else {
                    HLOG_WARN(kTarget,
                              std::string("device keys: ks not sent: ") +
                                  (sent.error().why == base::rt::SendFailure::full ? "no available capacity"
                                                                                   : "channel closed"),
                              {"session", session()});
                }
            },
            [&](ev::InputClosed&) {
                HLOG_DEBUG(kTarget, "input channel closed: releasing held input", {"session", session()});
                release_held("closed");
            },
            [&](ev::KeyframeRequest& k) {
                HLOG_TRACE(kTarget, "keyframe requested", {"session", session()},
                           {"by", transport::webrtc::keyframe_by_word(k.by)});
                if (k.by == transport::webrtc::KeyframeBy::Viewer) {
                    s_.viewer_keyframe_asks->record(now);
                } else {
                    path_.parts().keyframe_owed->store(true, std::memory_order_release);
                }
            },
            [&](ev::BandwidthEstimate& b) { s_.control_inputs->estimate_kbps.store(b.kbps, std::memory_order_relaxed); },
            [&](ev::EgressStats& e) {
                control::EgressReport r;
                r.rtt_ms = e.rtt_ms.value_or(control::kNoneCell);
                r.loss_hundredths_pct = loss_parts(e.loss);
                r.loss_packets = e.loss ? e.loss_packets : 0;
                r.plis = e.plis;
                r.nacks = e.nacks;
                s_.control_inputs->egress.publish(r);
            },
            [&](ev::LocalCandidate& c) { trickle_local_candidate(s_.relay, session(), std::move(c)); },
            [&](ev::Answer& a) {
                auto ufrag = transport::webrtc::sdp_ice_ufrag(a.sdp);
                if (ufrag == s_.last_ufrag) {
                    HLOG_DEBUG(kTarget,
                               "the re-offer's answer has the same ICE credentials: a repeated offer answered again, "
                               "not a restart",
                               {"session", session()});
                } else {
                    if (s_.summary) s_.summary->note_episode(now, summary::EpisodeKind::IceRestart, std::nullopt);
                    s_.last_ufrag = std::move(ufrag);
                }
                const std::size_t bytes = a.sdp.size();
                AgentToServer message{AgentToServer::Sdp{session(), transport::signaling::SdpType::Answer, std::move(a.sdp)}};
                if (relay::send_or_hold(s_.relay, std::move(message))) {
                    HLOG_INFO(kTarget, "answer to the viewer's re-offer sent", {"session", session()}, {"bytes", bytes});
                } else {
                    HLOG_WARN(kTarget, "the re-offer's answer is lost: the signaling relay is gone",
                              {"session", session()}, {"bytes", bytes});
                }
            },
        },
        event);
    return end;
}

void InputEvents::finish(transport::webrtc::PeerEnd end) {
    const base::Instant now = timers_.now();
    path_.drain().check_drain_end(now);
    if (path_.drain().draining()) path_.drain().end_drain("session ended", now);
    input_window_summary(path_.tallies(), session(), now);
    viewer_report::log_viewer_report_totals(path_.reports(), session());
    input_session::mark_input_refused(input(), "the peer ended");
    input_session::blocking_call([this] { path_.stop_injection(); });
    auto gate = path_.parts().input;
    auto entry = run_tracked_job(s_.offload, session(), "input-close", "-",
                                 [gate] { (void)offload::close_session_input(*gate); });
    if (s_.teardowns) s_.teardowns(std::move(entry));
    agent::send_peer_ended(s_.events, session(), static_cast<agent::PeerEnd>(end));
}

base::rt::Awaitable<void> InputEvents::run() {
    using transport::webrtc::PeerEnd;
    for (;;) {
        input_session::InputSession& in = input();
        if (in.refused.load(std::memory_order_acquire) || !in.open.load(std::memory_order_acquire)) {
            HLOG_DEBUG(kTarget, "input event task stopped: session already ended", {"session", session()});
            finish(PeerEnd::Closed);
            co_return;
        }
        base::Instant now = timers_.now();
        path_.drain().check_drain_end(now);
        InputTallies& t = path_.tallies();
        if (t.applied.injected != 0 && !t.window_start) t.window_start = now;
        if (t.window_start && now - *t.window_start >= kInputWindow) input_window_summary(t, session(), now);
        if (silence_deadline_ && *silence_deadline_ <= now) {
            silence_deadline_.reset();
            HLOG_DEBUG(kTarget, "input silence expired: releasing held input", {"session", session()});
            release_held("silence");
        }
        const base::Instant until = silence_deadline_ ? *silence_deadline_ : now + kLongestEventWait;
        struct Elapsed {};
        struct Closed {};
        using Wake = std::variant<transport::webrtc::PeerEvent, Elapsed, Closed>;
        Wake wake = co_await base::rt::select<Wake>(
            base::rt::on(s_.peer_events,
                         [](std::optional<transport::webrtc::PeerEvent> e) -> Wake {
                             if (!e) return Closed{};
                             return std::move(*e);
                         }),
            base::rt::on(base::rt::Deadline{until, &timers_}, [](base::Instant) -> Wake { return Elapsed{}; }));
        if (std::holds_alternative<Elapsed>(wake)) continue;
        if (std::holds_alternative<Closed>(wake)) {
            HLOG_DEBUG(kTarget, "peer event channel closed without a Disconnected", {"session", session()});
            finish(PeerEnd::Closed);
            co_return;
        }
        if (auto end = on_event(std::move(std::get<transport::webrtc::PeerEvent>(wake)))) {
            finish(*end);
            co_return;
        }
    }
}

}  // namespace

base::rt::Awaitable<void> run_input_events(InputEventSetup setup, base::rt::Timers& timers) {
    InputEvents task(std::move(setup), timers);
    co_await task.run();
}

}  // namespace halvern::core::session
