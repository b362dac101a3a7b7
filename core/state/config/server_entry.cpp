#include "core/state/config/server_entry.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <limits>

#include "base/log/log.hpp"
#include "core/state/config/log_targets.hpp"

namespace halvern::core::entry {

namespace {

struct Age {
    bool dated_in_future;
    std::uint64_t ms;
};

// A since_ms more than the clock tolerance ahead counts as a hold that ended.
Age age_of(std::uint64_t since_ms, std::uint64_t now_ms) {
    std::uint64_t limit = now_ms > std::numeric_limits<std::uint64_t>::max() - kClockToleranceMs
                              ? std::numeric_limits<std::uint64_t>::max()
                              : now_ms + kClockToleranceMs;
    return Age{since_ms > limit, since_ms > now_ms ? 0 : now_ms - since_ms};
}

std::string probe_reason(std::uint32_t failures, std::int64_t lasted_s) {
    return fmt::format("the configured address did not resolve or had no route {} time(s) in a row over {} s", failures,
                       lasted_s);
}

}  // namespace

std::string_view way_text(Way way) { return way == Way::Ru ? "ru" : "primary"; }

std::string_view weight_text(PathWeight w) {
    switch (w) {
        case PathWeight::Healthy: return "healthy";
        case PathWeight::Proven: return "proven";
        case PathWeight::Decisive: return "decisive";
        case PathWeight::Strike: return "strike";
        case PathWeight::Neutral: return "neutral";
        case PathWeight::Unreachable: return "unreachable";
    }
    return "neutral";
}

ServerEntry::ServerEntry(std::string primary, std::optional<std::string> ru, std::shared_ptr<EntryWriter> writer,
                         const base::Clock& clock)
    : primary_(std::move(primary)), ru_(std::move(ru)), writer_(std::move(writer)), clock_(clock) {}

ServerEntry::~ServerEntry() {
    if (writer_) close_entry_record(*writer_);
}

std::uint64_t ServerEntry::now_ms() const {
    return base::unix_ms_now(clock_);
}

bool ServerEntry::ru_in_use() const {
    std::lock_guard lock(mutex_);
    return state_.ru_in_use;
}

EntryReport ServerEntry::report() const {
    std::lock_guard lock(mutex_);
    return EntryReport{ru_ && state_.ru_in_use ? Way::Ru : Way::Primary, primary_, ru_};
}

std::shared_ptr<ServerEntry> load_entry(const std::optional<std::filesystem::path>& file, std::string address,
                                        std::uint64_t now_ms, const EntryIo& io) {
    // The start is where the record is first read, even when this address
    // leaves it unread: what kills of its thread left goes all the same.
    if (file) clear_crashed_entry_writes(*file, *io.files);
    auto ru = ru_entry_url(address);
    if (!ru) {
        HLOG_DEBUG(kEntryTarget,
                   "entry: the server address has no RU alternative (a development or hand-set server): every "
                   "connection uses it",
                   {"server", address});
        return std::make_shared<ServerEntry>(std::move(address), std::nullopt, nullptr, *io.clock);
    }
    auto writer = file ? EntryWriter::create(*file, io) : nullptr;
    auto entry = std::make_shared<ServerEntry>(address, ru, writer, *io.clock);
    if (!file) {
        HLOG_DEBUG(kEntryTarget, "entry: the configured address first; nothing is remembered across starts",
                   {"primary", address}, {"ru", *ru});
        return entry;
    }
    const std::string file_text = file->string();
    auto read = read_entry_record(*file, *io.files);
    if (std::holds_alternative<Missing>(read)) {
        HLOG_DEBUG(kEntryTarget, "entry: nothing remembered: the configured address first", {"file", file_text},
                   {"primary", address}, {"ru", *ru});
        return entry;
    }
    if (std::holds_alternative<Unreadable>(read)) return entry;
    auto& record = std::get<Record>(read);
    if (record.server_url != address || record.prefer != "ru") {
        HLOG_DEBUG(kEntryTarget,
                   "entry: the record is for another server address (or prefers nothing this build knows): ignored; "
                   "the configured address first",
                   {"file", file_text}, {"recorded_for", record.server_url}, {"prefer", record.prefer},
                   {"server", address});
        return entry;
    }
    auto& s = entry->state_;
    s.probation = true;
    s.since_ms = record.since_ms;
    s.why = record.why;
    s.remembered = record;
    auto age = age_of(record.since_ms, now_ms);
    if (age.dated_in_future || age.ms >= kHoldMs) {
        HLOG_INFO(kEntryTarget,
                  "entry: the RU entry remembered from before the hold's end: the configured address first, on "
                  "probation (one path failure sends the agent back to the RU entry)",
                  {"file", file_text}, {"since_ms", record.since_ms}, {"age_h", age.ms / 3'600'000},
                  {"dated_in_future", age.dated_in_future}, {"hold_h", 24});
    } else {
        s.ru_in_use = true;
        HLOG_INFO(kEntryTarget,
                  "entry: the RU entry is remembered (the configured address failed here): starting on it; the "
                  "configured address is tried again when the hold ends",
                  {"file", file_text}, {"since_ms", record.since_ms}, {"age_min", age.ms / 60'000},
                  {"retry_primary_in_min", (kHoldMs - age.ms) / 60'000}, {"why", record.why});
    }
    return entry;
}

std::shared_ptr<ServerEntry> load_entry_at_start(const base::Result<std::filesystem::path>& data_dir,
                                                 std::string address, std::uint64_t now_ms, const EntryIo& io) {
    if (!data_dir) {
        HLOG_WARN(kEntryTarget, fmt::format("entry: no data directory ({}); the way to the server is chosen for this run only",
                                       data_dir.error().display()));
        return load_entry(std::nullopt, std::move(address), now_ms, io);
    }
    return load_entry(*data_dir / "entry.json", std::move(address), now_ms, io);
}

std::vector<std::pair<Way, std::string>> ordered_server_ways(const ServerEntry& entry, std::string_view address) {
    auto alternative = ru_entry_url(address);
    std::pair<Way, std::string> primary{Way::Primary, std::string(address)};
    if (!alternative) return {primary};
    std::pair<Way, std::string> ru{Way::Ru, *alternative};
    if (entry.ru() && entry.ru_in_use()) return {ru, primary};
    return {primary, ru};
}

AttemptWay ServerEntry::next_attempt_way() {
    std::uint64_t now = now_ms();
    if (!ru_) return AttemptWay{Way::Primary, primary_, "the configured address (it has no RU alternative)"};
    std::lock_guard lock(mutex_);
    auto& s = state_;
    if (s.ru_in_use && s.since_ms) {
        auto age = age_of(*s.since_ms, now);
        if (age.dated_in_future || age.ms >= kHoldMs) {
            s.ru_in_use = false;
            s.probation = true;
            s.strikes.clear();
            HLOG_INFO(kEntryTarget,
                      "entry: switching: the RU entry has been in use for the hold since the configured address "
                      "failed; the configured address is tried again, on probation",
                      {"from", "ru"}, {"to", "primary"}, {"on_ru_h", age.ms / 3'600'000}, {"hold_h", 24},
                      {"dated_in_future", age.dated_in_future});
        }
    }
    AttemptWay next;
    if (s.ru_in_use) {
        std::uint64_t age_min = s.since_ms ? age_of(*s.since_ms, now).ms / 60'000 : 0;
        next = AttemptWay{Way::Ru, *ru_,
                          fmt::format("the RU entry (the configured address failed here {} min ago; it is tried again "
                                      "{} h after that)",
                                      age_min, 24)};
    } else if (s.probation) {
        next = AttemptWay{Way::Primary, primary_,
                          "the configured address, on probation (it failed here before; one path failure sends the "
                          "agent to the RU entry)"};
    } else {
        next = AttemptWay{Way::Primary, primary_, "the configured address"};
    }
    HLOG_DEBUG(kEntryTarget, "entry: the next attempt's way", {"endpoint", way_text(next.way)},
               {"strikes", s.strikes.size()}, {"why", next.why});
    return next;
}

std::optional<ProbeRequest> ServerEntry::judge_entry_path(Way w, const AttemptOutcome& outcome) {
    const std::uint64_t now = now_ms();
    const base::Instant mono = clock_.now();
    const auto& detail = outcome.detail;
    const auto weight = weight_text(outcome.weight);
    if (!ru_) {
        if (outcome.weight == PathWeight::Decisive || outcome.weight == PathWeight::Strike) {
            HLOG_WARN(kEntryTarget,
                      fmt::format("entry: path failure on the configured address ({}); it has no RU alternative, "
                                  "nothing to switch to",
                                  detail),
                      {"weight", weight});
        } else {
            HLOG_DEBUG(kEntryTarget, fmt::format("entry: attempt on the configured address: {}", detail), {"weight", weight});
        }
        return std::nullopt;
    }
    std::lock_guard lock(mutex_);
    auto& s = state_;
    const Way in_use = s.ru_in_use ? Way::Ru : Way::Primary;
    auto lasted_s = [&](const NameRouteRun& run) {
        return std::chrono::duration_cast<std::chrono::seconds>(mono - run.since).count();
    };

    if (w != in_use) {
        if (w == Way::Ru && in_use == Way::Primary && s.name_route_run) {
            const auto& run = *s.name_route_run;
            if (outcome.weight == PathWeight::Unreachable) {
                HLOG_DEBUG(kEntryTarget,
                           fmt::format("entry: the probe of the RU entry failed by its name or route too, right after "
                                       "the configured address did: this PC's own network looks down; noted only, the "
                                       "configured address stays in use: {}",
                                       detail),
                           {"failures", run.failures}, {"lasted_s", lasted_s(run)});
            } else {
                HLOG_DEBUG(kEntryTarget,
                           fmt::format("entry: the probe of the RU entry ended short of authentication; noted only, the "
                                       "configured address stays in use: {}",
                                       detail),
                           {"failures", run.failures}, {"lasted_s", lasted_s(run)}, {"weight", weight});
            }
        } else {
            HLOG_DEBUG(kEntryTarget, fmt::format("entry: an attempt on a way no longer in use; noted only: {}", detail),
                       {"endpoint", way_text(w)}, {"current", way_text(in_use)}, {"weight", weight});
        }
        return std::nullopt;
    }

    if (w == Way::Primary) {
        if (outcome.weight == PathWeight::Unreachable) {
            if (!s.name_route_run) {
                s.name_route_run = NameRouteRun{mono, 1};
            } else if (s.name_route_run->failures < std::numeric_limits<std::uint32_t>::max()) {
                ++s.name_route_run->failures;
            }
            const auto& run = *s.name_route_run;
            auto lasted = lasted_s(run);
            bool probe = run.failures >= kProbeAfterFailures && lasted >= kProbeAfterSeconds;
            HLOG_DEBUG(kEntryTarget,
                       fmt::format("entry: the configured address's name or route failed; not a path failure: {}",
                                   detail),
                       {"failures", run.failures}, {"lasted_s", lasted}, {"strikes", s.strikes.size()},
                       {"probe_after_failures", kProbeAfterFailures}, {"probe_after_s", kProbeAfterSeconds},
                       {"probe", probe});
            if (!probe) return std::nullopt;
            return ProbeRequest{*ru_,
                                fmt::format("a probe of the RU entry at once: {}", probe_reason(run.failures, lasted)),
                                Way::Ru};
        }
        if (s.name_route_run) {
            HLOG_DEBUG(kEntryTarget,
                       "entry: the configured address ended otherwise than by its name or route: the run of those ends",
                       {"failures", s.name_route_run->failures}, {"lasted_s", lasted_s(*s.name_route_run)},
                       {"weight", weight});
            s.name_route_run.reset();
        }
    }

    std::erase_if(s.strikes, [&](std::uint64_t t) { return (t > now ? 0 : now - t) >= kStrikeWindowMs; });

    switch (outcome.weight) {
        case PathWeight::Decisive:
        case PathWeight::Strike:
        case PathWeight::Unreachable: {
            s.strikes.push_back(now);
            std::size_t needed = w == Way::Ru ? 2 : (s.probation ? 1 : 2);
            HLOG_WARN(kEntryTarget, fmt::format("entry: path failure: {}", detail), {"endpoint", way_text(w)},
                      {"url", url_of(w)}, {"weight", weight}, {"strikes", s.strikes.size()}, {"needed", needed},
                      {"window_min", kStrikeWindowMs / 60'000}, {"probation", w == Way::Primary && s.probation});
            if (outcome.weight == PathWeight::Decisive) {
                switch_entry(s, w, fmt::format("a decisive failure on {}: {}", way_text(w), detail), now);
            } else if (s.strikes.size() >= needed) {
                switch_entry(s, w,
                             fmt::format("{} path failure(s) on {} within {} min (the last: {})", s.strikes.size(),
                                         way_text(w), kStrikeWindowMs / 60'000, detail),
                             now);
            }
            break;
        }
        case PathWeight::Neutral:
            HLOG_DEBUG(kEntryTarget, fmt::format("entry: not a path failure: {}", detail), {"endpoint", way_text(w)},
                       {"strikes", s.strikes.size()});
            break;
        case PathWeight::Healthy:
        case PathWeight::Proven: {
            std::size_t cleared = s.strikes.size();
            s.strikes.clear();
            bool proven = outcome.weight == PathWeight::Proven;
            HLOG_DEBUG(kEntryTarget, fmt::format("entry: the way works: {}", detail), {"endpoint", way_text(w)},
                       {"proven", proven}, {"strikes_cleared", cleared});
            if (w == Way::Primary && proven) {
                if (s.probation) {
                    s.probation = false;
                    HLOG_INFO(kEntryTarget,
                              fmt::format("entry: the configured address proved itself again ({}): no longer on "
                                          "probation",
                                          detail));
                }
                if (s.remembered) forget_remembered_entry(s, "the configured address proved itself again");
            }
            break;
        }
    }
    return std::nullopt;
}

void ServerEntry::switch_entry(State& s, Way failed, const std::string& why, std::uint64_t now_ms) {
    const Way from = s.ru_in_use ? Way::Ru : Way::Primary;
    s.ru_in_use = failed == Way::Primary;
    s.strikes.clear();
    s.name_route_run.reset();
    if (failed == Way::Ru) {
        if (s.remembered) forget_remembered_entry(s, "the RU entry failed");
    } else {
        s.since_ms = now_ms;
        s.probation = true;
        s.why = why;
    }
    const Way to = s.ru_in_use ? Way::Ru : Way::Primary;
    HLOG_INFO(kEntryTarget,
              fmt::format("entry: switching: {}; the way in use is now {} (every attempt at the reconnect loop's usual "
                          "backoff)",
                          why, way_text(to)),
              {"from", way_text(from)}, {"to", way_text(to)}, {"url", url_of(to)});
}

void ServerEntry::forget_remembered_entry(State& s, const std::string& why) {
    s.remembered.reset();
    if (writer_) {
        queue_entry_change(*writer_, Forget{why});
    } else {
        HLOG_DEBUG(kEntryTarget, fmt::format("entry: nothing on the disk to forget ({}): nothing is remembered", why));
    }
}

void ServerEntry::note_ru_authenticated() {
    const std::uint64_t now = now_ms();
    if (!ru_) return;
    std::lock_guard lock(mutex_);
    auto& s = state_;
    if (!s.ru_in_use) {
        if (!s.name_route_run) {
            HLOG_WARN(kEntryTarget,
                      "entry: a connection through the RU entry was authenticated while the configured address is in "
                      "use and no probe was due; the way is not changed and nothing is remembered");
            return;
        }
        auto lasted = std::chrono::duration_cast<std::chrono::seconds>(clock_.now() - s.name_route_run->since).count();
        switch_entry(s, Way::Primary,
                     fmt::format("{}; a probe of the RU entry right after the last was authenticated",
                                 probe_reason(s.name_route_run->failures, lasted)),
                     now);
    }
    if (!s.since_ms) s.since_ms = now;
    Record record{1, primary_, "ru", *s.since_ms, s.why.empty() ? std::string("the configured address failed") : s.why};
    if (s.remembered && *s.remembered == record) {
        HLOG_TRACE(kEntryTarget, "entry: the RU entry is remembered already");
        return;
    }
    if (writer_) {
        queue_entry_change(*writer_, Remember{record});
    } else {
        HLOG_DEBUG(kEntryTarget, "entry: the RU entry is in use; nothing remembered across starts");
    }
    s.remembered = std::move(record);
}

}  // namespace halvern::core::entry
