#pragma once
// The clean-up at every start with the updater on: stale staging folders
// and restore leftovers removed, then the verdict on an attempt that
// state.json still records (nothing, on probation, confirmed before a
// restart, interrupted, stale) written into state.json under its lock, and
// a watchdog started for a new version on probation that has none. Blocks;
// one job on the blocking pool.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/src/updater/launch/launch_record.hpp"
#include "app/src/updater/state/updates_file.hpp"

namespace halvern::app::updater {

// When an update's outcome happened, and where that time came from.
struct OutcomeAt {
    std::uint64_t at = 0;
    std::string at_source;
    friend bool operator==(const OutcomeAt&, const OutcomeAt&) = default;
};
enum class UpdateOutcome { Confirmed, RolledBack };

// The probation's one-outcome-per-process record, which the settling side
// owns; the clean-up only calls it.
class OutcomeRecorder {
public:
    virtual ~OutcomeRecorder() = default;
    virtual void record_update_outcome(std::string_view from, std::string_view to, UpdateOutcome outcome,
                                       std::optional<std::string_view> reason, const OutcomeAt& at,
                                       std::string_view why) = 0;
};

struct StartVerdict {
    enum class Kind { Nothing, OnProbation, Confirmed, Interrupted, Stale };
    Kind kind = Kind::Nothing;
    bool need_watchdog = false;  // for `OnProbation`
    friend bool operator==(const StartVerdict&, const StartVerdict&) = default;
};
// "Nothing", "OnProbation { need_watchdog: true }", "Confirmed", …
[[nodiscard]] std::string start_verdict_text(const StartVerdict& verdict);

struct CleanUpAnswer {
    bool on_probation = false;
    std::optional<std::string> from;
    StartVerdict verdict;  // as logged
    std::optional<fs::path> program;  // the path this process runs from, as the clean-up had it
};

struct CleanUpDeps {
    UpdatesIo io;
    OutcomeRecorder* outcomes = nullptr;
    std::function<bool()> watchdog_alive;
    std::function<std::expected<std::uint32_t, std::string>(const fs::path& program, const WatchdogArgs& args,
                                                             const fs::path& folder)>
        start_watchdog;
    std::optional<fs::path> running_exe;  // none when it cannot be had
};

[[nodiscard]] CleanUpAnswer clean_up_at_start(const fs::path& updates_dir, std::string_view version, bool rolled_back,
                                              const CleanUpDeps& deps);

}  // namespace halvern::app::updater
