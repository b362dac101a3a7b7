#include "core/session/session/neighbour_tasks.hpp"

#include "base/log/log.hpp"
#include "base/overload.hpp"
#include "base/runtime/in_place.hpp"
#include "base/runtime/task.hpp"
#include "core/session/cursor_report/task.hpp"
#include "core/session/quality_task/control_task.hpp"
#include "core/session/session/start.hpp"

namespace halvern::core::session {

namespace {

using transport::webrtc::PeerControl;
namespace wc = transport::webrtc::control;

// The clipboard task's way to the peer: waits for room in its queue.
class PeerClipboard final : public clipboard::ClipboardPeer {
public:
    explicit PeerClipboard(base::rt::Sender<PeerControl> peer) : peer_(std::move(peer)) {}
    base::rt::Awaitable<bool> send_reliable(std::vector<std::string> texts, bool revocable) override {
        PeerControl message = revocable ? PeerControl{wc::RevocableReliable{std::move(texts)}}
                                        : PeerControl{wc::Reliable{std::move(texts)}};
        co_return (co_await peer_.send(std::move(message))).has_value();
    }
    base::rt::Awaitable<bool> revoke_reliable() override {
        co_return (co_await peer_.send(PeerControl{wc::RevokeReliable{}})).has_value();
    }

private:
    base::rt::Sender<PeerControl> peer_;
};

// Carries the control task's messages to the peer, offered as the control
// task offers them; ends with the control task.
base::rt::Awaitable<void> carry_control(base::rt::Receiver<control::PeerControl> from, base::rt::Sender<PeerControl> to,
                                        std::string session) {
    for (;;) {
        auto message = co_await from.recv();
        if (!message) co_return;
        if (auto sent = to.try_send(std::move(*message)); !sent) {
            if (sent.error().why == base::rt::SendFailure::closed) co_return;
            HLOG_DEBUG(kTarget, "control message to the peer dropped: its queue is full", {"session", session});
        }
    }
}

base::rt::Awaitable<void> run_control(control::ControlTaskSetup setup, base::rt::Receiver<control::PeerControl> from,
                                      base::rt::Sender<PeerControl> to, base::rt::Timers& timers) {
    if (auto here = base::rt::runtime_here()) {
        (void)base::rt::spawn(here->executor, "control-carry", carry_control(std::move(from), std::move(to), setup.session));
    }
    co_await control::session_control_task(std::move(setup), timers);
}

// The cursor reports' way to the peer: offered, never waited for.
class PeerReportQueue final : public cursor_report::ReportQueue {
public:
    explicit PeerReportQueue(base::rt::Sender<PeerControl> peer) : peer_(std::move(peer)) {}
    std::size_t free_slots() const override {
        const std::size_t cap = peer_.capacity().value_or(transport::webrtc::kPeerControlCapacity);
        const std::size_t used = peer_.len();
        return used >= cap ? 0 : cap - used;
    }
    cursor_report::Offer try_send_cursor_report(std::string text) override {
        auto sent = peer_.try_send(PeerControl{wc::HostCursorReport{std::move(text)}});
        if (sent) return cursor_report::Offer::Taken;
        return sent.error().why == base::rt::SendFailure::full ? cursor_report::Offer::Full
                                                               : cursor_report::Offer::Closed;
    }

private:
    base::rt::Sender<PeerControl> peer_;
};

}  // namespace

void add_input_neighbours(LaunchSeams& seams, InputNeighbours n) {
    seams.cursor_reports = [n](LaunchContext& ctx) -> std::optional<base::rt::Awaitable<void>> {
        if (!n.cursor || n.timers == nullptr) return std::nullopt;
        auto moves = ctx.cursor_moves;
        return cursor_report::run_cursor_reports(
            ctx.session, n.cursor, std::make_shared<PeerReportQueue>(ctx.peer_control), ctx.started.ending,
            std::shared_ptr<const std::atomic<std::uint64_t>>(moves, &moves->highest_applied_move), ctx.game_status,
            *n.timers);
    };
    seams.game_focus = [n](LaunchContext& ctx) -> std::optional<base::rt::Awaitable<void>> {
        if (!n.focus || n.timers == nullptr || !ctx.game_status) return std::nullopt;
        return game_input::run_game_focus_watch(ctx.session, n.focus, ctx.game_status, ctx.started.ending, *n.timers);
    };
}

void add_program_neighbours(LaunchSeams& seams, ProgramNeighbours n) {
    seams.clipboard = [n](LaunchContext& ctx) -> std::optional<base::rt::Awaitable<void>> {
        if (!ctx.clipboard_in || n.pool == nullptr || n.timers == nullptr) return std::nullopt;
        auto target = ctx.target;
        auto state = clipboard::new_clipboard_session(
            ctx.session, n.clipboard, [target] { return target->is_desktop(); },
            std::make_shared<PeerClipboard>(ctx.peer_control), *n.pool, *n.timers);
        auto inbound = std::move(*ctx.clipboard_in);
        ctx.clipboard_in.reset();
        return clipboard::run_clipboard_sync(std::move(state), std::move(inbound), ctx.started.ending,
                                             std::hash<std::string>{}(ctx.session));
    };
    seams.control = [n](LaunchContext& ctx) -> std::optional<base::rt::Awaitable<void>> {
        if (n.timers == nullptr) return std::nullopt;
        const quality::QualityPolicy& policy = *ctx.policy;
        auto [tx, rx] = base::rt::channel<control::PeerControl>(control::kPeerControlCapacity);
        control::ControlTaskSetup setup{
            .session = ctx.session,
            .controller = quality::QualityController(policy, policy.start_rung_index, quality::QualityChoice{}),
            .hold_tracker = quality::HoldTracker{ctx.session, {}, std::nullopt, ctx.rung.rung, 0, 0, false},
            .session_ending = ctx.started.ending,
            .targets = ctx.controls,
            .counters = ctx.counters,
            .inputs = ctx.control_inputs,
            .viewer_delivery = ctx.delivery,
            .viewer_figures = ctx.figures,
            .hold = ctx.hold,
            .peer = std::move(tx),
            .pin_slot = ctx.quality_pin,
            .gauges = ctx.peer_gauges,
            .capture_record = ctx.gauges,
            .keyframe_wanted = ctx.keyframe_owed,
            .game_status = ctx.game_status,
            .summary = ctx.summary,
            .journal = nullptr,
            .session_start = n.timers->now(),
            .calibration_start = ctx.calibration_start,
            .max_qp = ctx.rung.qp_ceiling,
            .first_desired_kbps = ctx.rung.desired_kbps,
            .first_path_kind = quality::PathKind::Unknown};
        return run_control(std::move(setup), std::move(rx), ctx.peer_control, *n.timers);
    };
}

}  // namespace halvern::core::session
