/*
 * Holds what the updater remembers of an update in flight and of failed versions, and decides when
 * a failed version may be tried again. A state is decoded through the json_fields tables but
 * encoded member by member in serialize_update_state, so a new member has to be added in both. The
 * functions that take a folder go to the disk; record_strike, prune_failures_up_to and
 * failed_version_retry work only on the state they are given and leave locking and saving to their
 * caller.
 */
#include "app/src/updater/state/update_state.hpp"

#include <limits>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/src/updater/state/log_target.hpp"
#include "app/src/updater/state/record_json.hpp"
#include "base/log/log.hpp"
#include "base/quote.hpp"
#include "base/utf8.hpp"

namespace halvern::app::updater {

namespace json = base::json;

const json::Fields<Attempt>& json_fields(const Attempt*) {
    // Built once on first use and never deleted, so it stays valid while other statics are
    // destroyed at exit. The unnamed parameter only picks the overload by its type.
    static const auto* fields = new json::Fields<Attempt>(
        "struct Attempt", {json::req<&Attempt::from>("from"), json::req<&Attempt::to>("to"),
                           json::req<&Attempt::exe>("exe"), json::req<&Attempt::backup>("backup"),
                           json::req<&Attempt::backup_sha256>("backup_sha256"),
                           json::req<&Attempt::new_sha256>("new_sha256"),
                           json::req<&Attempt::started_at_ms>("started_at_ms")});
    return *fields;
}

const json::Fields<Failure>& json_fields(const Failure*) {
    static const auto* fields = new json::Fields<Failure>(
        "struct Failure", {json::req<&Failure::strikes>("strikes"), json::req<&Failure::last_at_ms>("last_at_ms"),
                           json::req<&Failure::reason>("reason"), json::opt<&Failure::unverified>("unverified")});
    return *fields;
}

const json::Fields<UpdateState>& json_fields(const UpdateState*) {
    // Both members are optional because serialize_update_state leaves out an empty one.
    static const auto* fields = new json::Fields<UpdateState>(
        "struct UpdateState",
        {json::opt<&UpdateState::attempt>("attempt"), json::opt<&UpdateState::failures>("failures")});
    return *fields;
}

std::string attempt_text(const Attempt& a) {
    return fmt::format(
        "Attempt {{ from: {}, to: {}, exe: {}, backup: {}, backup_sha256: {}, new_sha256: {}, started_at_ms: {} }}",
        base::quoted(a.from), base::quoted(a.to), base::quoted(a.exe), base::quoted(a.backup),
        base::quoted(a.backup_sha256), base::quoted(a.new_sha256), a.started_at_ms);
}

std::string attempt_text(const std::optional<Attempt>& attempt) {
    return attempt ? fmt::format("Some({})", attempt_text(*attempt)) : std::string("None");
}

std::mutex& update_state_lock() {
    static std::mutex lock;
    return lock;
}

std::expected<UpdateState, std::string> read_update_state(const fs::path& dir, UpdatesIo io) {
    auto read = read_updates_file<UpdateState>(dir, kStateFile, io);
    if (!read) return std::unexpected(std::move(read.error()));
    // A missing file arrives here as a success holding an empty optional, which becomes a default
    // state.
    return read->value_or(UpdateState{});
}

std::expected<std::string, std::string> serialize_update_state(const UpdateState& state) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    if (state.attempt) {
        const Attempt& a = *state.attempt;
        // nlohmann's dump throws by default on text that is not UTF-8. A path can hold such bytes,
        // so both are checked first and reported as an ordinary error.
        if (!base::is_valid_utf8(a.exe) || !base::is_valid_utf8(a.backup)) {
            return std::unexpected(std::string("path contains invalid UTF-8 characters"));
        }
        out["attempt"] = nlohmann::ordered_json{{"from", a.from},
                                                {"to", a.to},
                                                {"exe", a.exe},
                                                {"backup", a.backup},
                                                {"backup_sha256", a.backup_sha256},
                                                {"new_sha256", a.new_sha256},
                                                {"started_at_ms", a.started_at_ms}};
    }
    if (!state.failures.empty()) {
        nlohmann::ordered_json failures = nlohmann::ordered_json::object();
        for (const auto& [version, f] : state.failures) {
            failures[version] = nlohmann::ordered_json{
                {"strikes", f.strikes}, {"last_at_ms", f.last_at_ms}, {"reason", f.reason}, {"unverified", f.unverified}};
        }
        out["failures"] = std::move(failures);
    }
    return dump_record(out);
}

std::expected<void, std::string> write_update_state(const fs::path& dir, const UpdateState& state, UpdatesIo io) {
    return write_updates_file(dir, kStateFile, [&] { return serialize_update_state(state); }, io);
}

UpdateState load_update_state(const fs::path& dir, UpdatesIo io) {
    // A failed read or an overlong file ends in the empty state just as bad JSON does;
    // read_update_state keeps the error for callers that need it.
    auto state = read_update_state(dir, io);
    if (state) return std::move(*state);
    HLOG_WARN(kApplyTarget, fmt::format("update: {}; starting state.json over", state.error()));
    return {};
}

std::uint32_t record_strike(UpdateState& state, std::string_view version, std::string_view reason, bool unverified,
                            std::uint64_t now_ms) {
    // A new version starts at 0 strikes and a known one keeps its count, so a first failure ends
    // at 1. Time, reason and flag are those of the latest failure only.
    auto [it, inserted] = state.failures.try_emplace(std::string(version), Failure{0, now_ms, {}, false});
    Failure& f = it->second;
    // The count sticks at its maximum; wrapping to 0 would turn Never back into a wait in
    // failed_version_retry.
    if (f.strikes < std::numeric_limits<std::uint32_t>::max()) f.strikes += 1;
    f.last_at_ms = now_ms;
    f.reason = std::string(reason);
    f.unverified = unverified;
    return f.strikes;
}

std::string version_retry_text(const VersionRetry& retry) {
    switch (retry.kind) {
        case VersionRetry::Kind::Now: return "Now";
        case VersionRetry::Kind::At: return fmt::format("At({})", retry.at_ms);
        case VersionRetry::Kind::Never: break;
    }
    return "Never";
}

// No record means Now, one strike a day's wait from the last failure, two or more Never. With one
// strike and last_at_ms 1,000, `at` is 86,401,000: a now_ms of 86,400,999 gives At(86401000), and
// 86,401,000 gives Now.
VersionRetry failed_version_retry(const UpdateState& state, std::string_view version, std::uint64_t now_ms) {
    auto found = state.failures.find(std::string(version));
    if (found == state.failures.end()) return {};
    const Failure& f = found->second;
    if (f.strikes >= 2) return {VersionRetry::Kind::Never, 0};
    // record_strike leaves a count of at least 1, so the one-hour wait is for a record whose 0
    // came from elsewhere, such as the file.
    const std::uint64_t wait = f.strikes == 0 ? 3'600'000 : 86'400'000;
    // The sum is capped, since a wrapped one would land in the past and allow the retry at once.
    const std::uint64_t at =
        f.last_at_ms > std::numeric_limits<std::uint64_t>::max() - wait ? std::numeric_limits<std::uint64_t>::max()
                                                                        : f.last_at_ms + wait;
    if (now_ms < at) return {VersionRetry::Kind::At, at};
    return {};
}

std::vector<std::string> prune_failures_up_to(UpdateState& state, const version::SemVer& up_to) {
    std::vector<std::string> removed;
    for (auto it = state.failures.begin(); it != state.failures.end();) {
        // Versions compare as SemVer while the map runs in byte order. With up_to 1.9.0 and keys
        // "1.10.0", "1.9.0" and "junk", the first stays and the other two are removed.
        auto v = version::parse_semver(it->first);
        if (!v || *v <= up_to) {
            // The key is copied out first, as erase destroys it.
            removed.push_back(it->first);
            it = state.failures.erase(it);
        } else {
            ++it;
        }
    }
    return removed;
}

std::expected<void, std::string> forget_failed_version(const fs::path& dir, std::string_view version, UpdatesIo io) {
    // Held until the function returns, write included, so that no other change made under the lock
    // falls between load and write and gets lost. The mutex is not recursive: the caller must not
    // already hold it.
    std::lock_guard lock(update_state_lock());
    UpdateState state = load_update_state(dir, io);
    if (auto found = state.failures.find(std::string(version)); found != state.failures.end()) {
        HLOG_INFO(kTaskTarget, "updates: the owner retries a version that failed; its record is cleared",
                  {"version", version}, {"strikes", found->second.strikes}, {"reason", found->second.reason});
        state.failures.erase(found);
    }
    return write_update_state(dir, state, io);
}

std::expected<void, std::string> record_update_failure(const fs::path& dir, std::string_view version,
                                                       std::string_view reason, std::uint64_t now_ms, UpdatesIo io) {
    std::lock_guard lock(update_state_lock());
    UpdateState state = load_update_state(dir, io);
    const std::uint32_t strikes = record_strike(state, version, reason, false, now_ms);
    // Logged before the write, so only the returned result tells whether the strike reached the
    // disk.
    HLOG_INFO(kTaskTarget, "updates: failure recorded", {"version", version}, {"strikes", strikes}, {"reason", reason});
    return write_update_state(dir, state, io);
}

}  // namespace halvern::app::updater
