#include "app/src/diagnostics/auto/queue.hpp"

#include <limits>

#include <fmt/format.h>

#include "app/src/diagnostics/auto/intake.hpp"
#include "app/src/diagnostics/auto/limits_record.hpp"
#include "app/src/diagnostics/session_tracker.hpp"
#include "base/log/log.hpp"

namespace halvern::app::diagnostics::auto_reports {
namespace {

std::uint64_t plus(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t zip_bytes(const QueuedReport& r) { return r.upload.body ? r.upload.body->size() : 0; }

std::string_view name_of(TriggerKind k) { return upload::trigger_name(k); }

std::uint64_t count_of(std::size_t n) { return static_cast<std::uint64_t>(n); }

void count_sent(AutoReportsState& state, TriggerKind trigger, std::uint64_t wall_now) {
    push_sent_mark(state.record, trigger, wall_now);
    state.write_needed = true;
}

}  // namespace

std::optional<std::uint64_t> apply_log_generation(AutoReportsState& state, std::uint64_t generation) {
    if (generation == state.log_generation) return std::nullopt;
    HLOG_INFO(kAutoTarget,
              "diagnostics: auto: the log was turned off; every report opened before it is dropped, and an upload on "
              "its way is stopped",
              {"from", state.log_generation}, {"to", generation}, {"open", state.waiting.has_value()},
              {"pending", count_of(state.queue.size())}, {"inflight", optional_ms_text(state.upload_in_flight)});
    state.log_generation = generation;
    if (state.waiting && state.waiting->generation != generation) state.waiting.reset();
    std::erase_if(state.queue, [&](const QueuedReport& q) { return q.generation != generation; });
    return state.upload_in_flight;
}

void queue_packed(AutoReportsState& state, QueuedReport report) {
    if (report.generation != state.log_generation) {
        HLOG_INFO(kAutoTarget, "diagnostics: auto: the log was turned off while the report was packed; dropped",
                  {"id", report.id});
        return;
    }
    if (state.off_reason) {
        HLOG_DEBUG(kAutoTarget, "diagnostics: auto: packed after the reports closed; dropped", {"id", report.id});
        return;
    }
    if (state.queue.size() >= kMostQueued) {
        const QueuedReport& oldest = state.queue.front();
        HLOG_WARN(kAutoTarget, "diagnostics: auto: too many reports waiting; the oldest dropped", {"id", oldest.id},
                  {"trigger", name_of(oldest.trigger)}, {"max", count_of(kMostQueued)});
        state.queue.pop_front();
    }
    const std::uint64_t id = report.id;
    const TriggerKind trigger = report.trigger;
    const std::uint64_t bytes = zip_bytes(report);
    state.queue.push_back(std::move(report));
    HLOG_DEBUG(kAutoTarget, "diagnostics: auto: a report packed; it goes while connected to the server", {"id", id},
               {"trigger", name_of(trigger)}, {"zip_bytes", bytes}, {"pending", count_of(state.queue.size())},
               {"connected", state.connected});
}

bool keep_within_ttl(std::uint64_t tick_now, const QueuedReport& report) {
    const std::uint64_t age = tick_now > report.queued_at ? tick_now - report.queued_at : 0;
    if (age < kQueueTtlMs) return true;
    HLOG_WARN(kAutoTarget, "diagnostics: auto: a report not sent in time; dropped", {"id", report.id},
              {"trigger", name_of(report.trigger)}, {"attempts", report.attempts}, {"ttl_h", std::uint64_t{6}});
    return false;
}

void note_wait_reason(AutoReportsState& state, std::optional<std::string_view> reason) {
    const std::optional<std::string> now = reason ? std::optional<std::string>(std::string(*reason)) : std::nullopt;
    if (now == state.wait_reason) return;
    HLOG_DEBUG(kAutoTarget, "diagnostics: auto: what holds the reports waiting changed",
               {"was", state.wait_reason.value_or("-")}, {"now", now.value_or("-")},
               {"pending", count_of(state.queue.size())},
               {"attempts_in_window", count_of(state.record.attempts.size())});
    state.wait_reason = now;
}

std::optional<UploadStart> drive_queue(AutoReportsState& state, std::uint64_t tick_now, std::uint64_t wall_now,
                                       bool log_on) {
    if (state.upload_in_flight) {
        note_wait_reason(state, "upload_on_its_way");
        return std::nullopt;
    }
    if (!log_on || state.off_reason) {
        if (!state.queue.empty() || state.waiting) {
            HLOG_DEBUG(kAutoTarget, "diagnostics: auto: the log is off (or the reports closed); what waits is dropped",
                       {"pending", count_of(state.queue.size())}, {"open", state.waiting.has_value()},
                       {"log_on", log_on}, {"closed", state.off_reason.has_value()});
        }
        state.queue.clear();
        state.waiting.reset();
        note_wait_reason(state, std::nullopt);
        return std::nullopt;
    }
    std::erase_if(state.queue, [&](const QueuedReport& q) { return !keep_within_ttl(tick_now, q); });
    while (!state.queue.empty()) {
        QueuedReport& first = state.queue.front();
        if (zip_bytes(first) > kZipCap) {
            HLOG_WARN(kAutoTarget, "diagnostics: auto: a report over its cap; dropped, never sent", {"id", first.id},
                      {"zip_bytes", zip_bytes(first)}, {"cap", kZipCap});
            state.queue.pop_front();
            continue;
        }
        if (!state.connected) {
            note_wait_reason(state, "not_connected");
            return std::nullopt;
        }
        if (first.not_before && *first.not_before > tick_now) {
            note_wait_reason(state, "retry_or_gap_wait");
            return std::nullopt;
        }
        prune_limits_window(state.record, wall_now);
        const std::string_view name = name_of(first.trigger);
        std::size_t of_kind = 0;
        std::uint64_t latest = 0;
        for (const Mark& m : state.record.sent) {
            if (m.trigger == name) ++of_kind;
            latest = std::max(latest, m.at);
        }
        std::optional<std::string_view> limit;
        if (state.record.sent.size() >= kPerWindow) {
            limit = "per_window";
        } else if (of_kind >= kPerTrigger) {
            limit = "per_trigger";
        }
        if (limit) {
            HLOG_INFO(kAutoTarget,
                      "diagnostics: auto: a limit was reached while the report waited; dropped and counted for the next",
                      {"id", first.id}, {"trigger", name}, {"why", *limit});
            count_by_kind(state.record, first.trigger);
            state.write_needed = true;
            state.queue.pop_front();
            continue;
        }
        if (!state.record.sent.empty()) {
            const std::uint64_t since = wall_now > latest ? wall_now - latest : 0;
            if (since < kMinGapMs) {
                const std::uint64_t wait_ms = kMinGapMs - since;
                first.not_before = plus(tick_now, wait_ms);
                HLOG_DEBUG(kAutoTarget, "diagnostics: auto: the gap since the last report has not passed; waiting",
                           {"id", first.id}, {"wait_ms", wait_ms});
                note_wait_reason(state, "retry_or_gap_wait");
                return std::nullopt;
            }
        }
        prune_limits_window(state.record, wall_now);
        if (state.record.attempts.size() >= kMostAttemptsInWindow) {
            note_wait_reason(state, "out_of_attempts");
            return std::nullopt;
        }
        ++first.attempts;
        state.record.attempts.push_back(wall_now);
        state.write_needed = true;
        state.upload_in_flight = first.id;
        state.trigger_in_flight = first.trigger;
        HLOG_DEBUG(kAutoTarget, "diagnostics: auto: uploading a report", {"id", first.id}, {"trigger", name},
                   {"attempt", first.attempts}, {"max_attempts", kMostAttempts}, {"zip_bytes", zip_bytes(first)});
        UploadStart start{AutoUploadJob{upload::copy_upload_request(first.upload), first.id, first.attempts,
                                        first.trigger}};
        note_wait_reason(state, "upload_on_its_way");
        return start;
    }
    note_wait_reason(state, std::nullopt);
    return std::nullopt;
}

void deduct_skipped(std::map<std::string, std::uint32_t>& counts, const std::map<std::string, std::uint32_t>& sent) {
    for (const auto& [name, n] : sent) {
        auto it = counts.find(name);
        if (it == counts.end()) continue;
        it->second = it->second > n ? it->second - n : 0;
    }
    std::erase_if(counts, [](const auto& c) { return c.second == 0; });
}

void take_outcome(AutoReportsState& state, AutoUploadOutcome outcome, std::uint64_t tick_now, std::uint64_t wall_now) {
    std::optional<TriggerKind> trigger;
    if (state.upload_in_flight == outcome.id) {
        state.upload_in_flight.reset();
        trigger = state.trigger_in_flight;
        state.trigger_in_flight.reset();
    }
    const auto* failed = std::get_if<upload::outcome::Failed>(&outcome.outcome);
    const bool sent = std::holds_alternative<upload::outcome::Sent>(outcome.outcome);
    const auto* unanswered = failed ? std::get_if<upload::failure::Unanswered>(&failed->failure) : nullptr;
    auto it = std::find_if(state.queue.begin(), state.queue.end(),
                           [&](const QueuedReport& q) { return q.id == outcome.id; });
    if (it == state.queue.end()) {
        const bool counted = sent || unanswered != nullptr;
        if (counted && trigger) count_sent(state, *trigger, wall_now);
        HLOG_DEBUG(kAutoTarget, "diagnostics: auto: an upload's outcome for a report no longer kept",
                   {"id", outcome.id}, {"counted", counted});
        return;
    }
    QueuedReport& report = *it;
    auto counted_as_sent = [&] {
        count_sent(state, report.trigger, wall_now);
        deduct_skipped(state.record.skipped, report.skipped);
    };
    if (sent) {
        const auto& receipt = std::get<upload::outcome::Sent>(outcome.outcome).receipt;
        counted_as_sent();
        HLOG_INFO(kAutoTarget, "diagnostics: auto: report sent", {"id", report.id},
                  {"trigger", name_of(report.trigger)}, {"report_id", receipt ? receipt->report_id : std::string("-")},
                  {"zip_bytes", zip_bytes(report)}, {"attempt", report.attempts},
                  {"sent_in_window", count_of(state.record.sent.size())});
        state.queue.erase(it);
        return;
    }
    if (const auto* often = std::get_if<upload::outcome::TooOften>(&outcome.outcome)) {
        const auto wait = often->retry_after_s;
        if (wait && *wait <= kLongestServerWaitS && !report.retried && report.attempts < kMostAttempts) {
            report.retried = true;
            report.not_before = plus(tick_now, *wait * 1000);
            HLOG_INFO(kAutoTarget, "diagnostics: auto: over the server's budget; tried once more after its wait",
                      {"id", report.id}, {"retry_after_s", *wait});
            return;
        }
        HLOG_INFO(kAutoTarget, "diagnostics: auto: over the server's budget; dropped", {"id", report.id},
                  {"retry_after_s", optional_ms_text(wait)}, {"retried", report.retried});
        state.queue.erase(it);
        return;
    }
    if (const auto* network = std::get_if<upload::failure::Network>(&failed->failure)) {
        if (report.attempts < kMostAttempts) {
            report.not_before = plus(tick_now, kNetworkRetryMs);
            report.failed_on_network = true;
            HLOG_INFO(kAutoTarget,
                      fmt::format("diagnostics: auto: no answer from the server before the report went; tried again at "
                                  "the next reconnect or later: {}",
                                  network->text),
                      {"id", report.id}, {"attempts", report.attempts}, {"retry_in_s", std::uint64_t{300}});
            return;
        }
        HLOG_WARN(kAutoTarget,
                  fmt::format("diagnostics: auto: no answer from the server, the last attempt; dropped: {}", network->text),
                  {"id", report.id}, {"attempts", report.attempts});
        state.queue.erase(it);
        return;
    }
    if (unanswered != nullptr) {
        counted_as_sent();
        HLOG_INFO(kAutoTarget,
                  fmt::format("diagnostics: auto: the whole report went but no answer came; counted as sent, not sent "
                              "again: {}",
                              unanswered->text),
                  {"id", report.id}, {"trigger", name_of(report.trigger)}, {"attempt", report.attempts},
                  {"sent_in_window", count_of(state.record.sent.size())});
        state.queue.erase(it);
        return;
    }
    HLOG_WARN(kAutoTarget, "diagnostics: auto: the server refused the report; dropped", {"id", report.id},
              {"failure", upload::failure_word(failed->failure)});
    state.queue.erase(it);
}

void rearm_network_failures(AutoReportsState& state) {
    for (QueuedReport& q : state.queue) {
        if (!q.failed_on_network) continue;
        q.failed_on_network = false;
        q.not_before.reset();
        HLOG_DEBUG(kAutoTarget, "diagnostics: auto: connected again; a report that failed on the network goes now",
                   {"id", q.id});
    }
}

}  // namespace halvern::app::diagnostics::auto_reports
