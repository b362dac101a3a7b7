/*
 * Turns polls of the PC's cursor into numbered reports for the viewer, one tick at a time. A tick
 * reads the move mark, polls the cursor, maps its position into the monitor's or the game's space,
 * works out which move that position shows, and offers a report when something differs from the
 * last one or the refresh is due. start() has to run before the first tick, because it opens the
 * summary window. The last report, the running wait, the shapes seen and the window's counters
 * carry over between ticks without a lock, so one caller at a time may drive a reporter.
 */
#include "core/session/cursor_report/cursor_report.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>
#include <limits>

#include "base/log/log.hpp"
#include "base/saturating.hpp"
#include "protocol/agent_message.hpp"

namespace halvern::core::cursor_report {

namespace {

constexpr const char* kTarget = "halvern_core::cursor_report";

log::Field optional_number(std::string_view name, std::optional<std::uint32_t> v) {
    if (v) return {name, *v};
    return {name, "none"};
}

}  // namespace

// The upper bound keeps the cast lossless: mark 2^32 gives 4294967295, the largest 32-bit number,
// while 0 and 2^32 + 1 give none instead of a wrapped number.
std::optional<std::uint32_t> applied_move(std::uint64_t mark) {
    if (mark >= 1 && mark <= (std::uint64_t{1} << 32)) return static_cast<std::uint32_t>(mark - 1);
    return std::nullopt;
}

std::string_view class_text(CursorClass c) {
    switch (c) {
        case CursorClass::Visible: return "visible on the captured screen";
        case CursorClass::HiddenByPc: return "hidden by the PC (an application hid it, or touch suppressed it)";
        case CursorClass::Outside:
            return "outside the captured picture (on another monitor; in game-only mode, outside the game's client "
                   "area, or the game's window is not shown)";
    }
    // Reached only by a value that is none of the enumerators; without a default case, compilers
    // can warn when a new class is missing from the switch.
    return "";
}

CursorReporter::CursorReporter(std::string session, CursorReadout& readout, ReportQueue& queue,
                               const std::atomic<std::uint64_t>& move_mark, const capture::GameStatus* game)
    : session_(std::move(session)), readout_(readout), queue_(queue), move_mark_(move_mark), game_(game) {}

bool CursorReporter::start(Instant now) {
    // The poll is tried only when the injector says it reads no cursor. One success is enough to
    // turn reports on, and its result is dropped because the first tick polls again.
    if (!readout_.reads_cursor() && !readout_.poll_cursor_report()) {
        HLOG(log::Level::Info, kTarget, "cursor reports off: this injector moves no pointer and reads no cursor",
             {"session", session_});
        return false;
    }
    HLOG(log::Level::Debug, kTarget,
         "cursor reports start: sent when the cursor or the moves it shows change (ack: the highest move the "
         "position shows)",
         {"session", session_}, {"every_ms", kEveryMs}, {"refresh_ms", kRefreshMs});
    // Without this the first tick would measure the summary window from a default Instant.
    window_began_ = now;
    return true;
}

CursorReporter::Space CursorReporter::space_of(const CursorPoll& poll) const {
    std::optional<capture::GameWindowFacts> facts;
    if (game_) facts = game_->game_window_facts();
    // No facts about a game window, or no game status at all, means the picture is the monitor, so
    // the polled coordinates are used unshifted.
    if (!facts) return {"the primary monitor", poll.x, poll.y, poll.screen_width, poll.screen_height, false, false};
    if (facts->client_known) {
        const auto& c = facts->client;
        std::int32_t w = 0;
        std::int32_t h = 0;
        // On overflow the builtin leaves a wrapped value in w, so it is replaced by 0, which makes
        // tick() skip the report. A left edge of -2147483648 with a right edge of 100 ends here.
        if (__builtin_sub_overflow(c.right, c.left, &w)) w = 0;
        if (__builtin_sub_overflow(c.bottom, c.top, &h)) h = 0;
        // The position becomes relative to the client area's corner: a cursor at 500 with the left
        // edge at 100 gives x 400, and one at 50 gives -50, which later counts as outside.
        return {fmt::format("the game's client area {}x{} at {},{} (window {})", w, h, c.left, c.top,
                            capture::hwnd_text(facts->window)),
                base::saturating_sub(poll.x, c.left),
                base::saturating_sub(poll.y, c.top),
                w,
                h,
                true,
                false};
    }
    // The position -1,-1 in a 1x1 space passes tick()'s size check yet falls outside, so a hidden
    // report at 0,0 still goes out and the viewer stops drawing the cursor.
    return {fmt::format("none: game-only mode, the game's window is {} (the cursor is reported hidden)",
                        capture::state_name(facts->state)),
            -1,
            -1,
            1,
            1,
            true,
            true};
}

// Logs a change of space at Debug at most once a second; changes in between go to Trace and are
// counted for the next Debug line.
void CursorReporter::note_space(const std::string& text, Instant now) {
    if (logged_space_ == text) return;
    if (space_line_at_ && now - *space_line_at_ < std::chrono::seconds(1)) {
        ++space_changes_;
        HLOG(log::Level::Trace, kTarget, fmt::format("cursor reports: coordinate space: {}", text),
             {"session", session_});
    } else {
        HLOG(log::Level::Debug, kTarget, fmt::format("cursor reports: coordinate space: {}", text),
             {"session", session_}, {"from", logged_space_ ? *logged_space_ : std::string("-")},
             {"changes_since_last_line", space_changes_});
        // Moves only with a Debug line, so steady flipping cannot keep pushing the next one back.
        space_line_at_ = now;
        space_changes_ = 0;
    }
    // Updated on both branches, so "from" names the space just before this one, even if that one
    // was logged only at Trace.
    logged_space_ = text;
}

// Two caps apply in turn: the first bounds the set of remembered shapes, the second the number of
// descriptions. Seen shapes leave before either is checked.
void CursorReporter::catalogue(const CursorPoll& poll, bool game_space) {
    if (shapes_.contains(poll.shape)) return;
    if (shapes_.size() >= kShapeCatalogueCap) {
        if (!catalogue_full_said_) {
            catalogue_full_said_ = true;
            HLOG(log::Level::Debug, kTarget, "cursor shapes: too many this session; new ones are no longer told apart",
                 {"session", session_}, {"kept", kShapeCatalogueCap});
        }
        return;
    }
    // Remembered before it is described, so a shape the injector cannot describe is not asked
    // about again on the next tick.
    shapes_.insert(poll.shape);
    ++window_.new_shapes;
    const std::string shape = fmt::format("0x{:x}", poll.shape);
    if (described_ >= kDescribedShapesCap) {
        ++window_.shapes_undescribed;
        if (!undescribed_said_) {
            undescribed_said_ = true;
            HLOG(log::Level::Debug, kTarget, "cursor shapes: further new shapes this session are counted, not described",
                 {"session", session_}, {"lines", kDescribedShapesCap});
        }
        HLOG(log::Level::Trace, kTarget, "cursor shape: new, not described", {"session", session_}, {"shape", shape});
        return;
    }
    auto d = readout_.capture_cursor_shape(poll);
    if (!d) {
        ++window_.shapes_undescribed;
        HLOG(log::Level::Trace, kTarget, "cursor shape: new; this injector cannot describe it", {"session", session_},
             {"shape", shape});
        return;
    }
    // Only successful descriptions use up the cap, and they count before the level check, so the
    // cap does not depend on the log level.
    ++described_;
    if (!log::enabled(log::Level::Debug, kTarget)) return;
    std::vector<log::Field> fields{
        {"session", session_},
        {"shape", shape},
        {"at", fmt::format("{},{}", poll.x, poll.y)},
        {"size", d->size},
        {"hotspot", d->hotspot},
        {"drawn_from_hotspot", d->drawn_from_hotspot},
        {"kind", d->kind},
    };
    if (d->window) {
        fields.emplace_back("window", capture::hwnd_text(d->window->window));
        fields.emplace_back("exe", d->window->exe);
        fields.emplace_back("class", d->window->window_class);
        fields.emplace_back("awareness", d->window->awareness);
        fields.emplace_back("window_dpi", d->window->window_dpi);
        fields.emplace_back("monitor_dpi", d->window->monitor_dpi);
    } else {
        fields.emplace_back("window", fmt::format("unknown: {}", d->window_unknown));
    }
    fields.emplace_back("game_only", game_space);
    log::Record record;
    record.level = log::Level::Debug;
    record.target = kTarget;
    record.message = "cursor shape: new this session";
    record.fields = std::move(fields);
    log::emit(std::move(record));
}

void CursorReporter::summary(Instant now) {
    if (now - window_began_ < kSummaryWindow) return;
    // Copies the counters out and zeroes them in one step; the tick that closes a window adds its
    // own counts to the next one.
    Window w = std::exchange(window_, Window{});
    // shapes_undescribed needs no place in this sum, since it rises only together with new_shapes.
    if (w.sent + w.queue_full + w.unavailable_polls + w.waited_polls + w.new_shapes != 0) {
        HLOG(log::Level::Debug, kTarget, "cursor reports", {"session", session_},
             {"window_s", std::chrono::duration_cast<std::chrono::seconds>(now - window_began_).count()},
             {"sent", w.sent}, {"queue_full", w.queue_full}, {"unavailable_polls", w.unavailable_polls},
             {"acks_behind", w.acks_behind}, {"waited_polls", w.waited_polls}, {"wait_gave_up", w.wait_gave_up},
             {"new_shapes", w.new_shapes}, {"shapes_undescribed", w.shapes_undescribed});
    }
    // Restarts after a quiet window too; otherwise window_s would grow past the period that the
    // next counts cover.
    window_began_ = now;
}

CursorReporter::Step CursorReporter::tick(Instant now, bool stop) {
    if (stop) {
        HLOG(log::Level::Debug, kTarget, "cursor reports stop: the session is ending", {"session", session_},
             {"made", made_});
        return Step::Ended;
    }
    summary(now);
    // Read before the poll: with nothing unshown the ack is this number, and a move handed in
    // between the poll and a later read would be acked by a position taken before it.
    const auto applied = applied_move(move_mark_.load(std::memory_order_relaxed));

    auto poll = readout_.poll_cursor_report();
    if (!poll) {
        ++window_.unavailable_polls;
        if (!paused_) {
            paused_ = true;
            HLOG(log::Level::Debug, kTarget, "cursor reports paused: the cursor cannot be read", {"session", session_});
        }
        // The last report and a running wait are kept, so time spent unreadable counts towards
        // both the refresh and the wait.
        return Step::Go;
    }
    if (paused_) {
        paused_ = false;
        HLOG(log::Level::Debug, kTarget, "cursor reports resume: the cursor can be read again", {"session", session_});
    }

    const Space space = space_of(*poll);
    note_space(space.text, now);
    if (poll->shape != 0 && poll->showing) catalogue(*poll, space.game);

    // Guards the divisions below and leaves before the wait, the last report or the sequence
    // number are touched.
    if (space.w < 1 || space.h < 1) return Step::Go;
    // Clamping pins a cursor beyond the picture to its edge: 2500 on a 1920-wide monitor gives
    // 1.0. Whether it is inside is decided later from the whole pixels.
    const double nx = std::clamp(static_cast<double>(space.x) / static_cast<double>(space.w), 0.0, 1.0);
    const double ny = std::clamp(static_cast<double>(space.y) / static_cast<double>(space.h), 0.0, 1.0);

    // The ack: the highest numbered move the position already shows.
    std::optional<std::uint32_t> ack;
    bool partial = false;
    bool wait = false;
    const auto unshown = poll->unshown;
    if (!unshown) {
        ack = applied;
    } else if (!applied || *unshown == 0) {
        // With unshown 0 there is no earlier move to ack, and 0 - 1 would wrap to 4294967295. With
        // nothing applied there is no number to give either.
        wait = true;
    } else if (*unshown > *applied) {
        // The first unshown move lies beyond the last one applied, so all applied moves show:
        // unshown 12 with applied 9 acks 9.
        ack = applied;
    } else {
        // Everything below the first unshown move shows: unshown 5 with applied 9 acks 4.
        ack = *unshown - 1;
        partial = true;
    }
    if (wait) {
        // Set once per wait and not cleared on giving up, so later ticks of the same wait report
        // at once instead of holding back for another second.
        if (!wait_began_) wait_began_ = now;
        const auto waited = now - *wait_began_;
        if (waited < kRefresh) {
            ++window_.waited_polls;
            HLOG(log::Level::Trace, kTarget, "cursor report waits: no move handed in shows yet",
                 optional_number("applied", applied), optional_number("unshown", unshown),
                 {"waited_ms", base::to_ms(waited)});
            return Step::Go;
        }
        ++window_.wait_gave_up;
        if (!wait_logged_) {
            wait_logged_ = true;
            HLOG(log::Level::Debug, kTarget,
                 "cursor report: no move has shown for a whole refresh interval; reporting without waiting for it "
                 "until one shows",
                 optional_number("applied", applied), optional_number("unshown", unshown),
                 {"waited_ms", base::to_ms(waited)});
        }
        ack = applied;
    } else {
        wait_began_.reset();
        wait_logged_ = false;
    }

    const bool showing = poll->showing && !space.force_hidden;
    // The right and bottom edges are exclusive: in a width of 1920, x 1919 is inside and 1920 is
    // not. Outside takes precedence over hidden when the class is chosen.
    const bool inside = space.x >= 0 && space.x < space.w && space.y >= 0 && space.y < space.h;
    const CursorClass cls = !inside ? CursorClass::Outside : showing ? CursorClass::Visible : CursorClass::HiddenByPc;

    // Compares whole pixels, the size and the ack, not the rounded fractions.
    const bool changed = !last_ || last_->x != space.x || last_->y != space.y || last_->w != space.w ||
                         last_->h != space.h || last_->cls != cls || last_->ack != ack;
    if (!changed && now - last_->at < kRefresh) return Step::Go;

    // The number is used up and last_ is set before the queue is tried. A report that finds no
    // room is therefore not retried on the next tick; the next one follows a change or the
    // refresh, and the viewer sees a gap in seq.
    const std::uint64_t seq = made_++;
    if (partial) ++window_.acks_behind;
    const bool class_changed = !last_ || last_->cls != cls;
    last_ = LastReport{ack, space.x, space.y, space.w, space.h, cls, now};
    if (class_changed) {
        HLOG(log::Level::Debug, kTarget, fmt::format("cursor now {}", class_text(cls)), {"session", session_},
             {"x", space.x}, {"y", space.y}, {"screen", fmt::format("{}x{}", space.w, space.h)});
    }
    const bool hidden = cls != CursorClass::Visible;
    HLOG(log::Level::Trace, kTarget, "cursor report", {"seq", seq}, {"x", nx}, {"y", ny}, optional_number("ack", ack),
         optional_number("applied", applied), optional_number("unshown", unshown), {"hidden", hidden});

    // Checked before encoding, so no text is built for a report that would not be offered. The
    // offer itself may still come back Full.
    if (queue_.free_slots() < kQueueHeadroom) {
        ++window_.queue_full;
        return Step::Go;
    }
    auto text = protocol::encode_agent_data_message(protocol::agent::Cursor{seq, nx, ny, ack, hidden});
    if (!text) {
        HLOG(log::Level::Warn, kTarget, fmt::format("cursor report could not be serialised: {}", text.error().display()),
             {"session", session_});
        return Step::Go;
    }
    switch (queue_.try_send_cursor_report(std::move(*text))) {
        case Offer::Closed:
            HLOG(log::Level::Debug, kTarget, "cursor reports stop: the peer is gone", {"session", session_},
                 {"made", made_});
            return Step::Ended;
        case Offer::Full: ++window_.queue_full; break;
        case Offer::Taken: ++window_.sent; break;
    }
    return Step::Go;
}

}  // namespace halvern::core::cursor_report
