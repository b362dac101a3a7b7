#include "core/session/session/heartbeat.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <variant>

#include "base/log/log.hpp"
#include "base/runtime/in_place.hpp"
#include "base/runtime/interval.hpp"
#include "base/runtime/notify.hpp"
#include "base/runtime/select.hpp"
#include "base/runtime/task.hpp"
#include "core/session/session/start.hpp"

namespace halvern::core::session {

namespace {

using protocol::PipelineCause;
using protocol::PipelineState;

PipelineState cell_state(std::uint8_t code) {
    switch (code) {
        case 1: return PipelineState::Restarting;
        case 2: return PipelineState::Failed;
        default: return PipelineState::Ok;
    }
}

// The cell keeps the cause's code plus one, 0 for none.
std::optional<PipelineCause> cell_cause(std::uint8_t code) {
    switch (code) {
        case 1: return PipelineCause::CaptureLost;
        case 2: return PipelineCause::CaptureStalled;
        case 3: return PipelineCause::EncoderError;
        case 4: return PipelineCause::EncoderStalled;
        default: return std::nullopt;
    }
}

bool is_capture_restart(std::uint8_t kind) { return kind == static_cast<std::uint8_t>(encode::WatchedCall::capture); }

std::string_view call_name(std::uint8_t kind) {
    if (kind == static_cast<std::uint8_t>(encode::WatchedCall::capture)) return "capture restart";
    if (kind == static_cast<std::uint8_t>(encode::WatchedCall::encoder_creation)) return "encoder restart";
    return "encode";
}

protocol::GameWindowState wire_window(capture::GameWindowState s) {
    switch (s) {
        case capture::GameWindowState::absent: return protocol::GameWindowState::Absent;
        case capture::GameWindowState::starting: return protocol::GameWindowState::Starting;
        case capture::GameWindowState::minimized: return protocol::GameWindowState::Minimized;
        case capture::GameWindowState::unfocused: return protocol::GameWindowState::Unfocused;
        case capture::GameWindowState::shown: return protocol::GameWindowState::Shown;
    }
    return protocol::GameWindowState::Absent;
}

protocol::SecureDesktopKind wire_desktop(secure_desktop::SecureDesktopKind k) {
    switch (k) {
        case secure_desktop::SecureDesktopKind::Uac: return protocol::SecureDesktopKind::Uac;
        case secure_desktop::SecureDesktopKind::Lock: return protocol::SecureDesktopKind::Lock;
        case secure_desktop::SecureDesktopKind::Other: return protocol::SecureDesktopKind::Other;
    }
    return protocol::SecureDesktopKind::Other;
}

// Milliseconds since the cell's epoch plus one, less `stamp`; none for 0.
std::optional<std::uint64_t> age_of(std::uint64_t now_stamp, std::uint64_t stamp) {
    if (stamp == 0) return std::nullopt;
    return now_stamp > stamp ? now_stamp - stamp : 0;
}

std::string opt_ms(const std::optional<std::uint64_t>& v) { return v ? std::to_string(*v) : std::string("-"); }

}  // namespace

Heartbeat::Heartbeat(HeartbeatSetup setup) : s_(std::move(setup)) {
    if (s_.secure_desktop) secure_rx_.emplace(s_.secure_desktop->subscribe());
}

void Heartbeat::watch(std::uint64_t level, std::uint64_t call, std::uint8_t kind, std::uint64_t for_ms,
                      base::Instant now) {
    if (level == 1) {
        if (!stall_reported_) {
            HLOG_WARN(kTarget, "the encode thread is stuck in a call that has not returned; the pipeline is reported stalled",
                      {"call", call_name(kind)}, {"for_ms", for_ms});
            stall_reported_ = true;
        }
        return;
    }
    if (level == 0) {
        if (stall_reported_) {
            HLOG_INFO(kTarget, "the encode thread's stuck call returned");
            stall_reported_ = false;
        }
        candidate_.reset();
        return;
    }
    if (!candidate_ || candidate_->call != call) {
        HLOG_DEBUG(kTarget, "stuck call past the fatal limit; confirming on the next heartbeat", {"call", call_name(kind)},
                   {"for_ms", for_ms});
        candidate_ = Candidate{call, now};
    }
    if (end_sent_ || now - candidate_->seen < kFatalConfirm) return;
    const std::string_view reason = is_capture_restart(kind) ? "capture_lost" : "encoder_error";
    HLOG_ERROR(kTarget, "the encode thread has been stuck for too long and nothing can interrupt it; ending the session",
               {"call", call_name(kind)}, {"for_ms", for_ms}, {"reason", reason});
    end_sent_ = true;
    agent::send_pipeline_failure(s_.events, s_.session, reason);
}

Heartbeat::After Heartbeat::beat(base::Instant now) {
    if (s_.ending->load(std::memory_order_acquire)) {
        HLOG_DEBUG(kTarget, "heartbeat stopped: the session is ending", {"sent", seq_});
        return After::stop;
    }
    const encode::PipelineGauges& cell = *s_.cell;
    const std::uint64_t now_stamp = cell.stamp(now);
    const std::uint64_t call = cell.watched_call_start_ms.load(std::memory_order_acquire);
    const std::uint8_t kind = cell.watched_call.load(std::memory_order_relaxed);
    const std::uint64_t for_ms = call == 0 ? 0 : (now_stamp > call ? now_stamp - call : 0);
    const std::uint64_t level = call == 0 || for_ms < kStallMs ? 0 : (for_ms < kFatalMs ? 1 : 2);

    protocol::agent::Heartbeat hb;
    hb.state = cell_state(cell.state.load(std::memory_order_relaxed));
    hb.cause = cell_cause(cell.cause.load(std::memory_order_relaxed));
    hb.since_capture_ms = age_of(now_stamp, cell.last_frame_ms.load(std::memory_order_relaxed));
    hb.since_encode_ms = age_of(now_stamp, cell.last_encoded_ms.load(std::memory_order_relaxed));
    if (level >= 1 && hb.state != PipelineState::Failed) {
        hb.state = PipelineState::Stalled;
        hb.cause = is_capture_restart(kind) ? PipelineCause::CaptureStalled : PipelineCause::EncoderStalled;
        hb.still = false;
    } else {
        hb.still = hb.state == PipelineState::Ok && (!hb.since_capture_ms || *hb.since_capture_ms >= kStillAfterMs);
    }
    hb.h = std::max<std::uint32_t>(s_.rung->rung_height_bound.load(std::memory_order_relaxed), 2);
    hb.fps = std::max<std::uint32_t>(s_.rung->rung_frame_rate.load(std::memory_order_relaxed), 1);
    hb.restarts = cell.restarts.load(std::memory_order_relaxed);

    hb.bg_hold = s_.hold && s_.hold->held();
    hb.net_stall = !hb.bg_hold && s_.net_stall->load(std::memory_order_relaxed);
    hb.rel_exact = true;
    hb.vis_ok = true;
    const bool helper_launching = s_.helper_launching && s_.helper_launching->get();
    if (s_.game_status) {
        const capture::GameStatusRecord game = s_.game_status->get();
        if (game.game_mode) {
            protocol::agent::HeartbeatGame g;
            g.state = wire_window(game.reported());
            if (game.frame_size && game.frame_size->width != 0 && game.frame_size->height != 0) {
                g.w = game.frame_size->width;
                g.h = game.frame_size->height;
            }
            g.launching = helper_launching && (game.state == capture::GameWindowState::absent ||
                                               game.state == capture::GameWindowState::starting);
            hb.game = g;
        }
    }
    input_reach::ReachState reach;
    if (s_.update_reach) reach = base::rt::block_in_place([&] { return s_.update_reach(s_.session); });
    hb.no_driver = reach.driver == input_reach::Driver::missing;
    hb.input_blocked = reach.blocked;
    if (secure_rx_) {
        if (auto kind_now = secure_rx_->get_and_mark_seen()) hb.secure_desktop = wire_desktop(*kind_now);
    }
    {
        std::lock_guard lock(s_.reach_marks->mutex);
        s_.reach_marks->latest = reach;
        if (reach.driver == input_reach::Driver::open) s_.reach_marks->driver_seen_open = true;
        if (reach.driver == input_reach::Driver::missing) s_.reach_marks->driver_seen_missing = true;
    }

    hb.seq = seq_++;
    watch(level, call, kind, for_ms, now);

    Signature sig{hb.state,        hb.cause,   hb.still,         hb.net_stall,
                  hb.game.has_value(), hb.game ? hb.game->state : protocol::GameWindowState::Absent,
                  hb.game && hb.game->launching, hb.game ? hb.game->w : std::nullopt,
                  hb.game ? hb.game->h : std::nullopt, hb.no_driver, hb.input_blocked, hb.bg_hold,
                  hb.secure_desktop};
    if (!previous_ || *previous_ != sig) {
        previous_ = sig;
        HLOG_DEBUG(kTarget, "heartbeat changed", {"seq", hb.seq}, {"state", protocol::wire_text(hb.state)},
                   {"cause", hb.cause ? protocol::wire_text(*hb.cause) : std::string_view("-")},
                   {"since_capture_ms", opt_ms(hb.since_capture_ms)}, {"since_encode_ms", opt_ms(hb.since_encode_ms)},
                   {"still", hb.still}, {"net_stall", hb.net_stall}, {"rung", fmt::format("{}p{}", hb.h, hb.fps)},
                   {"restarts", hb.restarts},
                   {"game", hb.game ? protocol::wire_text(hb.game->state) : std::string_view("-")},
                   {"game_src", hb.game && hb.game->w ? fmt::format("{}x{}", *hb.game->w, *hb.game->h)
                                                        : std::string("-")},
                   {"game_launching", hb.game && hb.game->launching}, {"helper_launching", helper_launching},
                   {"no_driver", hb.no_driver}, {"input_blocked", hb.input_blocked},
                   {"driver", input_reach::driver_name(reach.driver)}, {"vis_ok", hb.vis_ok}, {"bg_hold", hb.bg_hold},
                   {"secure_desktop", hb.secure_desktop ? protocol::wire_text(*hb.secure_desktop)
                                                        : std::string_view("-")});
    } else {
        HLOG_TRACE(kTarget, "heartbeat", {"seq", hb.seq}, {"state", protocol::wire_text(hb.state)},
                   {"since_capture_ms", opt_ms(hb.since_capture_ms)}, {"since_encode_ms", opt_ms(hb.since_encode_ms)},
                   {"still", hb.still});
    }

    auto text = protocol::encode_agent_data_message(hb);
    if (!text) {
        HLOG_WARN(kTarget, "heartbeat could not be serialised: " + text.error().message());
        return After::wait;
    }
    auto offered = s_.peer.try_send(transport::webrtc::control::CursorMessage{std::move(*text)});
    if (!offered) {
        if (offered.error().why == base::rt::SendFailure::full) {
            HLOG_DEBUG(kTarget, "heartbeat dropped: the peer's control queue is full");
            return After::wait;
        }
        HLOG_DEBUG(kTarget, "heartbeat stopped: the peer is gone", {"sent", seq_});
        return After::stop;
    }
    return After::wait;
}

base::rt::Awaitable<void> run_heartbeat(HeartbeatSetup setup, base::rt::Timers& timers) {
    Heartbeat hb(std::move(setup));
    HeartbeatSetup& s = hb.setup();
    // Sources the session lacks stand in as ones that never wake.
    base::rt::Notify never_cell, never_hold;
    capture::GameStatus never_game;
    base::rt::Watch<bool> never_helper{false};
    secure_desktop::PublishedKind never_desktop;
    base::rt::Receiver<base::rt::Notify::Wake>& cell_rx = (s.cell->state_changed ? *s.cell->state_changed : never_cell).receiver();
    base::rt::Receiver<base::rt::Notify::Wake>& hold_rx = (s.hold ? s.hold->changed() : never_hold).receiver();
    auto game_rx = (s.game_status ? *s.game_status : never_game).subscribe();
    auto helper_rx = (s.helper_launching ? *s.helper_launching : never_helper).subscribe();
    auto desktop_rx = (s.secure_desktop ? *s.secure_desktop : never_desktop).subscribe();
    bool cell_open = true, hold_open = true, game_open = true, helper_open = true, desktop_open = true;

    base::rt::Interval every(timers, kBeatEvery, timers.now());
    std::minstd_rand pick(static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(&hb)));
    enum class Wake : std::uint8_t { tick, change, closed_cell, closed_hold, closed_game, closed_helper, closed_desktop };
    for (;;) {
        const std::size_t first = pick() % 6;
        const Wake wake = co_await base::rt::select_from<Wake>(
            first, base::rt::on(every, [](base::Instant) { return Wake::tick; }),
            base::rt::when(cell_open, base::rt::on(cell_rx, [](auto w) { return w ? Wake::change : Wake::closed_cell; })),
            base::rt::when(game_open, base::rt::on(game_rx, [](auto r) { return r ? Wake::change : Wake::closed_game; })),
            base::rt::when(helper_open,
                           base::rt::on(helper_rx, [](auto r) { return r ? Wake::change : Wake::closed_helper; })),
            base::rt::when(hold_open, base::rt::on(hold_rx, [](auto w) { return w ? Wake::change : Wake::closed_hold; })),
            base::rt::when(desktop_open,
                           base::rt::on(desktop_rx, [](auto r) { return r ? Wake::change : Wake::closed_desktop; })));
        switch (wake) {
            case Wake::tick: every.reset(); break;
            case Wake::closed_cell: cell_open = false; continue;
            case Wake::closed_hold: hold_open = false; continue;
            case Wake::closed_game: game_open = false; continue;
            case Wake::closed_helper: helper_open = false; continue;
            case Wake::closed_desktop: desktop_open = false; continue;
            case Wake::change: break;
        }
        if (hb.beat(timers.now()) == Heartbeat::After::stop) co_return;
    }
}

void deliver_pipeline_failure(pipeline::EncodeLoopSetup loop, std::string session,
                              base::rt::Sender<agent::SessionEvent> events, std::shared_ptr<std::atomic<bool>> ending) {
    std::optional<std::string> failed = pipeline::encode_loop(std::move(loop));
    if (!failed) return;
    if (ending->load(std::memory_order_acquire)) {
        HLOG_DEBUG(kTarget, "pipeline gave up while the session was already ending", {"reason", *failed});
        return;
    }
    // The event carries a static text.
    const std::string_view reason = *failed == "capture_lost" ? std::string_view("capture_lost")
                                    : *failed == "encoder_error" ? std::string_view("encoder_error")
                                                                 : std::string_view("pipeline_failed");
    agent::send_pipeline_failure(events, std::move(session), reason);
}

}  // namespace halvern::core::session
