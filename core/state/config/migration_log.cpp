/*
 * Words the outcome of DataPaths::resolve_data_dir for the log, with one handler for each kind of
 * outcome. Where nothing had to be moved the line is at debug, a completed move is at info and a
 * failed one is a warning. It only reads the outcome and touches no files, so it can run at any
 * later point, such as once logging has started.
 */
#include <fmt/core.h>
#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/overload.hpp"
#include "core/state/config/data_dir.hpp"
#include "core/state/config/log_targets.hpp"

namespace halvern::core::paths {

// std::visit needs a handler for every alternative, so a new kind of outcome has to get its lambda
// here before this compiles.
void log_migration(const DataDirMigration& outcome) {
    std::visit(
        base::Overload{
            [](const Overridden& o) {
                HLOG_DEBUG(kPathsTarget, "data directory migration skipped: --data-dir is in force", {"dir", o.dir.string()});
            },
            [](const NoLegacy& o) {
                HLOG_DEBUG(kPathsTarget, "no legacy data directory to migrate", {"dir", o.dir.string()},
                           {"legacy", o.legacy.string()});
            },
            [](const InUse& o) {
                // resolve_data_dir sets legacy_left on each InUse it returns, so for those the
                // hint about deleting the old folder is part of the line.
                HLOG_DEBUG(kPathsTarget,
                           fmt::format("data directory already in use; nothing migrated{}",
                                       o.legacy_left ? " (the legacy directory beside it is left alone: delete it by "
                                                       "hand once this install works)"
                                                     : ""),
                           {"dir", o.dir.string()}, {"legacy", o.legacy.string()}, {"legacy_left", o.legacy_left});
            },
            [](const Renamed& o) {
                HLOG_INFO(kPathsTarget, "data directory migrated from the pre-Halvern name: renamed", {"from", o.from.string()},
                          {"to", o.to.string()}, {"entries", fmt::format("{}", fmt::join(o.entries, ", "))});
            },
            [](const Copied& o) {
                // Both folders now hold the same identity.json if there was one, and with it the
                // same device key, which is why the line asks to stop the older build.
                HLOG_INFO(kPathsTarget,
                          fmt::format("data directory migrated from the pre-Halvern name: copied, because renaming "
                                      "failed ({}); the legacy directory is left in place — stop any older build "
                                      "still running from it, since it is the same device",
                                      o.rename_error),
                          {"from", o.from.string()}, {"to", o.to.string()},
                          {"copied", fmt::format("{}", fmt::join(o.copied, ", "))}, {"skipped", o.problems.size()});
                // "skipped" above gives only the number of problems; each one's text follows as
                // its own warning.
                for (const auto& p : o.problems) {
                    HLOG_WARN(kPathsTarget, fmt::format("data directory migration: {}", p), {"from", o.from.string()});
                }
            },
            [](const Failed& o) {
                // The two endings differ for the user: with the fallback the old settings and
                // identity stay in use, without it the PC appears as a new device.
                HLOG_WARN(kPathsTarget,
                          fmt::format("data directory not migrated ({}); {}", o.reason,
                                      o.fallback ? "this run uses the legacy directory, and the next start tries again"
                                                 : "the legacy directory could not be kept in use either: this run "
                                                   "starts from the new, empty directory as a new device"),
                          {"from", o.from.string()}, {"to", o.to.string()}, {"fallback", o.fallback});
            },
        },
        outcome);
}

}  // namespace halvern::core::paths
