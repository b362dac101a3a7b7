#pragma once
// The steps with which a new version proves itself after an update and
// settles it (the health report, the heartbeat, the look at whether the
// watchdog confirmed it), and those of a version started after a rollback
// (the outcome recorded, the verdict on the failed version). Each blocks
// and logs its own outcome; the settling task runs them one at a time on
// the blocking pool.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/src/updater/settle/outcome.hpp"
#include "base/time.hpp"
#include "i18n/native_texts.hpp"

namespace halvern::app::updater {

// What the steps reach of the process; the real one by default.
struct SettleWorld {
    const base::Clock* clock = &base::system_clock();
    std::uint32_t pid = 0;  // 0: this process's
    // Hands a toast over; never blocks.
    std::function<void(std::string bold, std::optional<std::string> under)> toast;
    std::function<bool()> watchdog_running;
    OutcomeSink outcomes;
    // The path this process was started from, once the clean-up had it;
    // none: not known, and not looked at.
    std::optional<std::filesystem::path> program;
};
[[nodiscard]] std::uint32_t settle_pid(const SettleWorld& world);
// Whether `program` (none: unknown, taken as yes) still holds this process's
// running image. When it does not, the path was given to another program
// (a rollback put the old one back), and `what` is not done: a warning says
// so.
[[nodiscard]] bool still_on_its_path(const std::optional<std::filesystem::path>& program, std::string_view version,
                                     std::string_view what, const SettleWorld& world);

// The verdict window after a rollback, and the probation's heartbeat.
inline constexpr std::chrono::seconds kVerdictWindow{120};
inline constexpr std::chrono::seconds kHeartbeatPeriod{150};
inline constexpr std::chrono::seconds kSettleTick{5};

void show_update_toast(const SettleWorld& world, i18n::Locale locale, i18n::NativeTextId id, std::string_view version);
void write_heartbeat(const fs::path& dir, std::string_view version, const SettleWorld& world);
void report_health(const fs::path& dir, std::string_view version, const std::optional<std::string>& from,
                   i18n::Locale locale, const SettleWorld& world);
void confirm_update(const fs::path& dir, const std::optional<std::string>& from, std::string_view version,
                    const SettleWorld& world);
void start_after_rollback(const fs::path& dir, std::string_view failed, std::string_view version,
                          const SettleWorld& world);
void judge_failed_version(const fs::path& dir, std::string_view failed, bool reached, const SettleWorld& world);

}  // namespace halvern::app::updater
