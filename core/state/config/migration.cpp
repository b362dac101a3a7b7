// The once-per-start move of the former product's data folder into place:
// one rename when it can be had, else a copy of the settings, the identity
// and the log files through a staging folder that is renamed into place.
#include <fmt/core.h>

#include <algorithm>

#include "core/state/config/data_dir.hpp"
#include "core/state/config/file_tree.hpp"
#include "i18n/unicode_text.hpp"

namespace halvern::core::paths {

namespace {

using platform::FileSystem;

// A failed status counts as no, and so does a link to a folder.
bool is_plain_directory(FileSystem& files, const fs::path& path) {
    auto st = files.status(path);
    return st && st->exists && st->is_directory && !st->is_symlink;
}

// The log's text for one entry: a file is its name, a folder reads like "logs/ (3 entries)". Only
// direct entries are counted, without the unreadable ones, and a folder that cannot be listed
// shows 0.
std::string describe_entry(FileSystem& files, const fs::path& dir, const platform::DirEntry& e) {
    // Names from the disk may not be UTF-8.
    std::string name = i18n::utf8_lossy(e.name);
    if (!e.status.is_directory) return name;
    auto inner = files.list(dir / e.name);
    std::size_t count = 0;
    if (inner) {
        for (const auto& i : *inner) count += i.error ? 0 : 1;
    }
    return fmt::format("{}/ ({} entries)", name, count);
}

// Copies the log files of `legacy`/logs into `staging`/logs. Problems are
// listed, never fatal.
void copy_logs(FileSystem& files, const fs::path& legacy, const fs::path& staging, std::vector<std::string>& copied,
               std::vector<std::string>& problems) {
    constexpr const char* kLogs = "logs";
    // Having no logs folder is not a problem, so neither list gets a line.
    if (!is_plain_directory(files, legacy / kLogs)) return;
    fs::path to = staging / kLogs;
    if (auto r = files.create_directories(to); !r) {
        problems.push_back(fmt::format("{}/ not created: {}", kLogs, r.error().display()));
        return;
    }
    std::size_t count = 0;
    auto entries = files.list(legacy / kLogs);
    if (!entries) {
        problems.push_back(fmt::format("{}/ not read: {}", kLogs, entries.error().display()));
    } else {
        for (const auto& e : *entries) {
            if (e.error) {
                problems.push_back(fmt::format("{}/: an entry not read: {}", kLogs, e.error->display()));
                continue;
            }
            // Only what lies directly in logs/ is copied; folders inside it are passed over
            // without a problem line.
            if (!e.status.exists || e.status.is_directory) continue;
            if (auto r = copy_file(files, legacy / kLogs / e.name, to / e.name); !r) {
                problems.push_back(fmt::format("{}/{} not copied: {}", kLogs, e.name, r.error().display()));
            } else {
                ++count;
            }
        }
    }
    // Also reached when the listing failed: "logs/ (0 files)" then stands beside the problem noted
    // above.
    copied.push_back(fmt::format("{}/ ({} files)", kLogs, count));
}

}  // namespace

// Returns exactly one outcome, which log_migration puts into words. The override is checked first,
// and the Failed path below sets it, so a later call after a successful fallback returns
// Overridden and does not try the move again.
DataDirMigration DataPaths::resolve_data_dir() {
    if (const fs::path* o = data_dir_override()) return Overridden{*o};

    fs::path legacy = appdata_dir() / kLegacyDirName;
    fs::path dir = appdata_dir() / kDataDirName;
    if (!is_plain_directory(files_, legacy)) return NoLegacy{dir, legacy};

    auto st = files_.status(dir);
    // A folder whose status cannot be told may hold data, so it counts as in use.
    if (!st) return InUse{dir, legacy, true};
    if (st->exists) {
        // An empty folder is not in use: it is removed to free its name for the rename. If it
        // cannot be listed or removed, nothing is moved.
        auto held = files_.list(dir);
        if (!held || !held->empty()) return InUse{dir, legacy, true};
        if (!files_.remove(dir)) return InUse{dir, legacy, true};
    }

    // Listed before the rename, because the legacy path is gone after it, and sorted so that the
    // log does not depend on the disk's order.
    std::vector<std::string> entries;
    if (auto listed = files_.list(legacy)) {
        for (const auto& e : *listed) {
            if (!e.error) entries.push_back(describe_entry(files_, legacy, e));
        }
    }
    std::sort(entries.begin(), entries.end());

    auto renamed = files_.rename(legacy, dir);
    if (renamed) return Renamed{legacy, dir, std::move(entries)};
    std::string rename_error = renamed.error().display();

    // A sibling of dir, so the last step is a rename within one parent folder and dir never shows
    // a half-made copy.
    fs::path staging = dir;
    staging += ".migrating";
    std::vector<std::string> copied, problems;
    auto step = [&]() -> std::optional<std::string> {
        // A run that stopped midway may have left this folder. It goes first, so that its files
        // cannot mix with this copy.
        auto stale = files_.status(staging);
        if (stale && stale->exists) {
            if (auto r = remove_tree(files_, staging); !r) {
                return fmt::format("a stale {} could not be removed: {}", staging.string(), r.error().display());
            }
        }
        if (auto r = files_.create_directories(staging); !r) {
            return fmt::format("{} could not be created: {}", staging.string(), r.error().display());
        }
        // A failed copy of either file ends the step and takes the staging folder away, while a
        // failed log file only adds a problem. A file that does not exist is skipped.
        for (const char* name : {"config.json", "identity.json"}) {
            auto file = files_.status(legacy / name);
            if (!file || !file->exists || file->is_directory) continue;
            if (auto r = copy_file(files_, legacy / name, staging / name); !r) {
                (void)remove_tree(files_, staging);
                return fmt::format("{} could not be copied: {}", name, r.error().display());
            }
            copied.emplace_back(name);
        }
        copy_logs(files_, legacy, staging, copied, problems);
        if (auto r = files_.rename(staging, dir); !r) {
            (void)remove_tree(files_, staging);
            return fmt::format("the copy could not be moved into place: {}", r.error().display());
        }
        return std::nullopt;
    };
    auto step_error = step();
    if (!step_error) return Copied{legacy, dir, std::move(rename_error), std::move(copied), std::move(problems)};

    std::string reason = fmt::format("rename failed ({}), then {}", rename_error, *step_error);
    (void)set_data_dir_override(legacy);
    // Read back instead of relying on the call above: fallback is true only when the legacy folder
    // is really the one in force.
    const fs::path* now = data_dir_override();
    bool fallback = now && *now == legacy;
    return Failed{legacy, dir, std::move(reason), fallback};
}

}  // namespace halvern::core::paths
