#include "app/src/diagnostics/auto/intake.hpp"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "app/src/diagnostics/auto/limits_record.hpp"
#include "app/src/diagnostics/session_tracker.hpp"
#include "base/log/log.hpp"

namespace halvern::app::diagnostics::auto_reports {
namespace {

constexpr std::size_t kLongestDetail = 64;

bool detail_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' || c == '=' ||
           c == '_';
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::string_view or_dash(const std::optional<std::string>& text) { return text ? std::string_view(*text) : "-"; }

template <class Times, class At>
void prune_times(Times& times, std::uint64_t wall_now, At at_of) {
    for (auto& item : times) {
        if (at_of(item) > wall_now) at_of(item) = wall_now;
    }
    std::erase_if(times, [&](auto& item) { return wall_now >= saturating_add(at_of(item), kWindowMs); });
}

}  // namespace

std::string LimitVerdict::text() const { return block ? fmt::format("Block(\"{}\")", *block) : "Allow"; }

std::string IntakeOutcome::text() const {
    switch (kind) {
        case IntakeKind::Ignored: return "Ignored";
        case IntakeKind::Closed: return "Closed";
        case IntakeKind::Opened: return "Opened";
        case IntakeKind::Merged: return "Merged";
        case IntakeKind::Skipped: return fmt::format("Skipped(\"{}\")", limit);
    }
    return "Ignored";
}

std::string optional_ms_text(const std::optional<std::uint64_t>& ms) {
    return ms ? fmt::format("Some({})", *ms) : "None";
}

bool detail_passes(std::string_view detail) {
    return !detail.empty() && detail.size() <= kLongestDetail && std::all_of(detail.begin(), detail.end(), detail_byte);
}

Trigger make_trigger(TriggerKind kind, std::uint64_t at, std::string_view detail, std::optional<std::string> session) {
    Trigger t;
    t.kind = kind;
    t.at = at == 0 ? 1 : at;
    t.session = std::move(session);
    if (detail_passes(detail)) {
        t.detail = std::string(detail);
    } else {
        HLOG_DEBUG(kAutoTarget, "diagnostics: auto: a detail the contract would refuse; left out",
                   {"trigger", upload::trigger_name(kind)}, {"detail_len", static_cast<std::uint64_t>(detail.size())});
    }
    return t;
}

void prune_limits_window(LimiterRecord& record, std::uint64_t wall_now) {
    prune_times(record.sent, wall_now, [](Mark& m) -> std::uint64_t& { return m.at; });
    prune_times(record.attempts, wall_now, [](std::uint64_t& at) -> std::uint64_t& { return at; });
}

LimitVerdict limits_verdict(AutoReportsState& state, TriggerKind kind, std::uint64_t wall_now) {
    prune_limits_window(state.record, wall_now);
    const std::string_view name = upload::trigger_name(kind);
    const std::size_t sent = state.record.sent.size();
    const std::size_t reserved = state.queue.size();
    std::size_t of_trigger = 0;
    std::optional<std::uint64_t> last;
    for (const Mark& m : state.record.sent) {
        if (m.trigger == name) ++of_trigger;
        last = std::max(last.value_or(0), m.at);
    }
    for (const QueuedReport& q : state.queue) {
        if (q.trigger == kind) ++of_trigger;
        last = std::max(last.value_or(0), std::min(q.opened_at, wall_now));
    }
    std::optional<std::uint64_t> since_last;
    if (last) since_last = wall_now > *last ? wall_now - *last : 0;

    LimitVerdict verdict;
    if (sent + reserved >= kPerWindow) {
        verdict.block = "per_window";
    } else if (of_trigger >= kPerTrigger) {
        verdict.block = "per_trigger";
    } else if (since_last && *since_last < kMinGapMs) {
        verdict.block = "min_gap";
    }
    HLOG_DEBUG(kAutoTarget, "diagnostics: auto: the limits' verdict on a new report", {"trigger", name},
               {"sent", static_cast<std::uint64_t>(sent)}, {"reserved", static_cast<std::uint64_t>(reserved)},
               {"of_trigger", static_cast<std::uint64_t>(of_trigger)}, {"since_last_ms", optional_ms_text(since_last)},
               {"verdict", verdict.text()}, {"per_window", static_cast<std::uint64_t>(kPerWindow)},
               {"per_trigger", static_cast<std::uint64_t>(kPerTrigger)}, {"min_gap_ms", kMinGapMs});
    return verdict;
}

IntakeOutcome take_trigger(AutoReportsState& state, Trigger trigger, std::uint64_t tick_now, std::uint64_t wall_now,
                           bool log_on) {
    const std::string_view name = upload::trigger_name(trigger.kind);
    if (!log_on) {
        HLOG_DEBUG(kAutoTarget, "diagnostics: auto: a trigger while the log is off; nothing recorded", {"trigger", name});
        return {IntakeKind::Ignored, {}};
    }
    if (state.off_reason) {
        HLOG_DEBUG(kAutoTarget, "diagnostics: auto: a trigger while the reports are off for this run; nothing recorded",
                   {"trigger", name}, {"why", *state.off_reason});
        return {IntakeKind::Closed, {}};
    }
    if (state.waiting) {
        WaitingReport& w = *state.waiting;
        const std::string detail(or_dash(trigger.detail));
        if (w.merged.size() >= kMostMerged) {
            if (w.merged_dropped != std::numeric_limits<std::uint32_t>::max()) ++w.merged_dropped;
        } else {
            w.merged.push_back(std::move(trigger));
        }
        HLOG_DEBUG(kAutoTarget, "diagnostics: auto: a trigger merged into the report waiting for its lines",
                   {"trigger", name}, {"detail", detail}, {"into", upload::trigger_name(w.trigger.kind)},
                   {"merged", static_cast<std::uint64_t>(w.merged.size())}, {"merged_dropped", w.merged_dropped});
        return {IntakeKind::Merged, {}};
    }
    const LimitVerdict verdict = limits_verdict(state, trigger.kind, wall_now);
    if (verdict.block) {
        count_by_kind(state.record, trigger.kind);
        state.write_needed = true;
        HLOG_INFO(kAutoTarget, "diagnostics: auto: a trigger not reported (a limit); counted for the next report",
                  {"trigger", name}, {"detail", or_dash(trigger.detail)}, {"why", *verdict.block},
                  {"skipped", counts_text(state.record.skipped)});
        return {IntakeKind::Skipped, *verdict.block};
    }
    WaitingReport w;
    w.id = state.next_id++;
    w.deadline = trigger.kind == TriggerKind::Crash ? tick_now : saturating_add(tick_now, kLinesWaitMs);
    w.opened_at = wall_now;
    w.generation = state.log_generation;
    HLOG_INFO(kAutoTarget, "diagnostics: auto: a report opened; packed once the lines after the event are in",
              {"id", w.id}, {"trigger", name}, {"detail", or_dash(trigger.detail)}, {"at", trigger.at},
              {"session", or_dash(trigger.session)}, {"wait_ms", w.deadline - tick_now});
    w.trigger = std::move(trigger);
    state.waiting = std::move(w);
    return {IntakeKind::Opened, {}};
}

void close_auto_reports(AutoReportsState& state, std::string reason) {
    if (!state.off_reason) {
        HLOG_WARN(kAutoTarget,
                  "diagnostics: auto: automatic reports are off for this run (their limits cannot be kept); nothing is "
                  "sent",
                  {"why", reason}, {"pending", static_cast<std::uint64_t>(state.queue.size())});
        state.off_reason = std::move(reason);
    }
    state.waiting.reset();
    state.queue.clear();
    state.upload_in_flight.reset();
    state.trigger_in_flight.reset();
}

}  // namespace halvern::app::diagnostics::auto_reports
