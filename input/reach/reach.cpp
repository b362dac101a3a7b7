#include "input/reach/reach.hpp"

#include "base/log/log.hpp"
#include "base/saturating.hpp"

namespace halvern::input {
namespace {

constexpr const char* kTarget = "halvern_input::reach";

// Milliseconds from `since` to `now`, 0 when the clock went back.
std::int64_t whole_seconds_since(base::Instant since, base::Instant now) {
    return now > since ? std::chrono::duration_cast<std::chrono::seconds>(now - since).count() : 0;
}

}  // namespace

std::string_view press_kind_name(PressKind kind) {
    switch (kind) {
        case PressKind::button: return "button";
        case PressKind::key: return "key";
        case PressKind::text: return "text";
    }
    return "button";
}

std::string_view landing_name(Landing landing) {
    switch (landing) {
        case Landing::dropped: return "dropped";
        case Landing::reached: return "reached";
        case Landing::unknown: return "unknown";
    }
    return "unknown";
}

void InputReachWatch::watch_input_reach(PressKind kind, Landing landing, std::optional<std::string_view> foreground,
                                        base::Instant now) {
    check_reach_unblocked(now);
    if (!account_.start) {
        account_.start = now;
    } else if (whole_seconds_since(*account_.start, now) >= 1) {
        flush_reach_account(now, "second");
        account_.start = now;
    }
    HLOG_TRACE(kTarget, "input reach: a press", {"press", press_kind_name(kind)}, {"landing", landing_name(landing)},
               {"foreground", foreground.value_or("-")});
    switch (landing) {
        case Landing::reached:
            ++totals_.delivered;
            account_.reached = base::saturating_inc(account_.reached);
            if (!run_.empty()) {
                HLOG_TRACE(kTarget, "input reach: a press got through; the run of dropped ones ends",
                           {"dropped_in_a_row", run_.size()});
                run_.clear();
            }
            return;
        case Landing::unknown:
            account_.unknown = base::saturating_inc(account_.unknown);
            return;
        case Landing::dropped: break;
    }
    ++totals_.lost;
    std::uint32_t& counter = kind == PressKind::button ? account_.dropped_buttons
                             : kind == PressKind::key  ? account_.dropped_keys
                                                       : account_.dropped_text;
    counter = base::saturating_inc(counter);
    if (foreground && foreground_ != *foreground) foreground_ = std::string(*foreground);
    last_drop_ = now;
    if (blocked_since_) {
        dropped_while_blocked_ = base::saturating_inc(dropped_while_blocked_);
        return;
    }
    run_.push_back(now);
    while (run_.size() > kRun) run_.pop_front();
    if (run_.size() == kRun && now - run_.front() <= kRunWindow) {
        const std::uint64_t within = base::whole_ms(now - run_.front());
        run_.clear();
        ++totals_.episodes;
        blocked_since_ = now;
        dropped_while_blocked_ = kRun;
        HLOG_DEBUG(kTarget,
                   "input reach: blocked — presses in a row did not reach the window in front (it runs as "
                   "administrator, the agent does not, and the driver is not open: Windows' UIPI drops them)",
                   {"presses", kRun}, {"within_ms", within}, {"threshold_ms", std::uint64_t{2000}},
                   {"last", press_kind_name(kind)}, {"foreground", foreground_.value_or("-")},
                   {"hold_s", kQuietSeconds});
    }
}

void InputReachWatch::check_reach_unblocked(base::Instant now) {
    if (!blocked_since_ || !last_drop_ || whole_seconds_since(*last_drop_, now) < kQuietSeconds) return;
    HLOG_DEBUG(kTarget, "input reach: no longer blocked — no press dropped for 10 s",
               {"lasted_ms", base::whole_ms(now - *blocked_since_)}, {"dropped", dropped_while_blocked_},
               {"quiet_ms", base::whole_ms(now - *last_drop_)}, {"foreground", foreground_.value_or("-")});
    blocked_since_.reset();
}

void InputReachWatch::flush_reach_account(base::Instant now, std::string_view why) {
    const Account a = account_;
    account_ = {};
    if (!a.start) return;
    const std::uint64_t window_ms = base::whole_ms(now - *a.start);
    if (!blocked_since_ && a.dropped_buttons == 0 && a.dropped_keys == 0 && a.dropped_text == 0 && a.unknown == 0) {
        HLOG_TRACE(kTarget, "input reach", {"why", why}, {"window_ms", window_ms}, {"reached", a.reached});
        return;
    }
    HLOG_DEBUG(kTarget, "input reach", {"why", why}, {"window_ms", window_ms}, {"dropped_buttons", a.dropped_buttons},
               {"dropped_keys", a.dropped_keys}, {"dropped_text", a.dropped_text}, {"reached", a.reached},
               {"unknown", a.unknown}, {"blocked", blocked_since_.has_value()},
               {"foreground", foreground_.value_or("-")});
}

void InputReachWatch::flush_if_second(base::Instant now) {
    if (account_.start && whole_seconds_since(*account_.start, now) >= 1) flush_reach_account(now, "second");
}

void InputReachWatch::reset_reach_watch(std::string_view why, base::Instant now) {
    flush_reach_account(now, why);
    if (blocked_since_) {
        blocked_since_.reset();
        HLOG_DEBUG(kTarget, "input reach: no longer blocked — the sessions it was in are over", {"why", why},
                   {"dropped", dropped_while_blocked_});
    }
    run_.clear();
    last_drop_.reset();
    foreground_.reset();
    HLOG_TRACE(kTarget, "input reach: watch reset", {"why", why}, {"lost", totals_.lost},
               {"delivered", totals_.delivered}, {"episodes", totals_.episodes});
}

}  // namespace halvern::input
