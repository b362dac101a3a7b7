#pragma once
// The data directory: the one per-user folder that holds every durable file
// of the program (by default `Halvern` under the roaming application data),
// its process-wide override, and the once-per-start migration of the former
// product's folder `Vantrel` beside it.

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"

namespace halvern::core::paths {

namespace fs = std::filesystem;

// What `resolve_data_dir` found and did.
struct Overridden {
    fs::path dir;
};
struct NoLegacy {
    fs::path dir, legacy;
};
struct InUse {
    fs::path dir, legacy;
    bool legacy_left = true;
};
struct Renamed {
    fs::path from, to;
    std::vector<std::string> entries;  // what the legacy folder held, sorted
};
struct Copied {
    fs::path from, to;
    std::string rename_error;
    std::vector<std::string> copied, problems;
};
struct Failed {
    fs::path from, to;
    std::string reason;
    bool fallback = false;  // the legacy folder serves this run
};
using DataDirMigration = std::variant<Overridden, NoLegacy, InUse, Renamed, Copied, Failed>;

inline constexpr const char* kDataDirName = "Halvern";
inline constexpr const char* kLegacyDirName = "Vantrel";

// The data directory of one environment and file system. The process has
// one (`process_paths`); tests make their own.
class DataPaths {
public:
    DataPaths(const platform::Environment& env, platform::FileSystem& files);
    ~DataPaths();
    DataPaths(const DataPaths&) = delete;
    DataPaths& operator=(const DataPaths&) = delete;

    // The roaming application data folder; "." with a warning when unknown.
    [[nodiscard]] fs::path appdata_dir() const;
    // The data directory's place (the override, else appdata/Halvern),
    // creating nothing.
    [[nodiscard]] fs::path data_dir_path() const;
    // The data directory, created with its parents when missing (each
    // folder made private, 0700).
    [[nodiscard]] base::Result<fs::path> data_dir() const;
    // A folder of the data directory (`logs`, …), made private with the
    // data directory when missing: where a module keeps files of its own.
    [[nodiscard]] base::Result<fs::path> data_subdir(std::string_view name) const;
    // Sets the override once for the life of this object.
    [[nodiscard]] base::Result<void> set_data_dir_override(const fs::path& dir);
    [[nodiscard]] const fs::path* data_dir_override() const { return override_.load(std::memory_order_acquire); }

    // Moves the legacy folder into place once; never fails.
    [[nodiscard]] DataDirMigration resolve_data_dir();

    [[nodiscard]] platform::FileSystem& files() const { return files_; }

private:
    const platform::Environment& env_;
    platform::FileSystem& files_;
    std::atomic<fs::path*> override_{nullptr};
};

// The process's data directory, on the real environment and disk.
[[nodiscard]] DataPaths& process_paths();

[[nodiscard]] inline fs::path appdata_dir() { return process_paths().appdata_dir(); }
[[nodiscard]] inline fs::path data_dir_path() { return process_paths().data_dir_path(); }
[[nodiscard]] inline base::Result<fs::path> data_dir() { return process_paths().data_dir(); }
[[nodiscard]] inline base::Result<fs::path> data_subdir(std::string_view name) {
    return process_paths().data_subdir(name);
}
[[nodiscard]] inline base::Result<void> set_data_dir_override(const fs::path& dir) {
    return process_paths().set_data_dir_override(dir);
}
[[nodiscard]] inline DataDirMigration resolve_data_dir() { return process_paths().resolve_data_dir(); }

// Logs the migration's outcome; start-up calls it once logging runs.
void log_migration(const DataDirMigration& outcome);

}  // namespace halvern::core::paths
