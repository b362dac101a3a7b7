#pragma once
// The server entry: which way each connection attempt takes to the backend
// (the configured address, or the RU entry on the alternative host when the
// address names the production host), how an attempt's end is judged, the
// switch after path failures, the 24-hour hold on the RU entry remembered in
// entry.json, and the probation of the configured address afterwards. No
// operation fails or touches the disk: file changes go to the entry's thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.hpp"
#include "core/state/config/entry_record.hpp"

namespace halvern::core::entry {

enum class Way { Primary, Ru };
// "primary" / "ru".
[[nodiscard]] std::string_view way_text(Way way);

enum class PathWeight { Healthy, Proven, Decisive, Strike, Neutral, Unreachable };
// "healthy", "proven", "decisive", "strike", "neutral", "unreachable".
[[nodiscard]] std::string_view weight_text(PathWeight weight);

// How an attempt ended, as the orchestrator reports it.
struct AttemptOutcome {
    PathWeight weight = PathWeight::Neutral;
    std::string detail;
};

// The RU entry is to be probed at once.
struct ProbeRequest {
    std::string url;
    std::string why;
    Way way = Way::Ru;
    friend bool operator==(const ProbeRequest&, const ProbeRequest&) = default;
};

// The way of the next attempt.
struct AttemptWay {
    Way way = Way::Primary;
    std::string url;
    std::string why;
    friend bool operator==(const AttemptWay&, const AttemptWay&) = default;
};

// What the diagnostics report shows.
struct EntryReport {
    Way in_use = Way::Primary;
    std::string primary;
    std::optional<std::string> ru;
};

inline constexpr std::uint64_t kHoldMs = 86'400'000;
inline constexpr std::uint64_t kClockToleranceMs = 3'600'000;
inline constexpr std::uint64_t kStrikeWindowMs = 10'800'000;
inline constexpr std::uint32_t kProbeAfterFailures = 3;
inline constexpr std::int64_t kProbeAfterSeconds = 60;

// The RU entry's address for an address on the production host.
[[nodiscard]] std::optional<std::string> ru_entry_url(std::string_view address);

class ServerEntry {
public:
    ServerEntry(std::string primary, std::optional<std::string> ru, std::shared_ptr<EntryWriter> writer,
                const base::Clock& clock);
    ~ServerEntry();
    ServerEntry(const ServerEntry&) = delete;
    ServerEntry& operator=(const ServerEntry&) = delete;

    [[nodiscard]] const std::string& primary() const { return primary_; }
    [[nodiscard]] const std::optional<std::string>& ru() const { return ru_; }
    [[nodiscard]] const std::shared_ptr<EntryWriter>& writer() const { return writer_; }

    [[nodiscard]] AttemptWay next_attempt_way();
    [[nodiscard]] std::optional<ProbeRequest> judge_entry_path(Way way, const AttemptOutcome& outcome);
    void note_ru_authenticated();
    [[nodiscard]] bool ru_in_use() const;
    [[nodiscard]] EntryReport report() const;

private:
    friend std::shared_ptr<ServerEntry> load_entry(const std::optional<std::filesystem::path>&, std::string,
                                                   std::uint64_t, const EntryIo&);
    struct NameRouteRun {
        base::Instant since;
        std::uint32_t failures = 0;
    };
    struct State {
        bool ru_in_use = false;
        bool probation = false;
        std::optional<std::uint64_t> since_ms;
        std::string why;
        std::vector<std::uint64_t> strikes;
        std::optional<NameRouteRun> name_route_run;
        std::optional<Record> remembered;
    };

    // With the lock held.
    void switch_entry(State& s, Way failed, const std::string& why, std::uint64_t now_ms);
    void forget_remembered_entry(State& s, const std::string& why);
    [[nodiscard]] const std::string& url_of(Way way) const { return way == Way::Ru ? *ru_ : primary_; }
    [[nodiscard]] std::uint64_t now_ms() const;
    [[nodiscard]] std::string file_text() const;

    const std::string primary_;
    const std::optional<std::string> ru_;
    const std::shared_ptr<EntryWriter> writer_;
    const base::Clock& clock_;
    mutable std::mutex mutex_;
    State state_;
};

// The shared entry for this run, from entry.json (read once) when a file is
// given. `now_ms` is the system clock in Unix milliseconds.
[[nodiscard]] std::shared_ptr<ServerEntry> load_entry(const std::optional<std::filesystem::path>& file,
                                                      std::string address, std::uint64_t now_ms,
                                                      const EntryIo& io = EntryIo::system());

// Start-up's call: entry.json in the data directory, or, when there is no
// data directory, an entry for this run only (with a warning).
[[nodiscard]] std::shared_ptr<ServerEntry> load_entry_at_start(const base::Result<std::filesystem::path>& data_dir,
                                                               std::string address, std::uint64_t now_ms,
                                                               const EntryIo& io = EntryIo::system());

// The addresses to try, in order, for `address`.
[[nodiscard]] std::vector<std::pair<Way, std::string>> ordered_server_ways(const ServerEntry& entry,
                                                                          std::string_view address);

inline AttemptWay next_attempt_way(ServerEntry& entry) { return entry.next_attempt_way(); }
inline std::optional<ProbeRequest> judge_entry_path(ServerEntry& entry, Way way, const AttemptOutcome& outcome) {
    return entry.judge_entry_path(way, outcome);
}
inline void note_ru_authenticated(ServerEntry& entry) { entry.note_ru_authenticated(); }

}  // namespace halvern::core::entry
