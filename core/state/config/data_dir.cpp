#include "core/state/config/data_dir.hpp"

#include <fmt/core.h>

#include "base/log/log.hpp"
#include "core/state/config/log_targets.hpp"

namespace halvern::core::paths {

DataPaths::DataPaths(const platform::Environment& env, platform::FileSystem& files) : env_(env), files_(files) {}

DataPaths::~DataPaths() { delete override_.load(); }

fs::path DataPaths::appdata_dir() const {
    if (auto dir = platform::roaming_app_data(env_)) return *dir;
    HLOG_WARN(kPathsTarget, "APPDATA is not set; using the current directory for Halvern's files");
    return ".";
}

fs::path DataPaths::data_dir_path() const {
    if (const fs::path* o = data_dir_override()) return *o;
    return appdata_dir() / kDataDirName;
}

base::Result<fs::path> DataPaths::data_dir() const {
    fs::path dir = data_dir_path();
    if (auto r = files_.create_directories(dir); !r) {
        return std::unexpected(r.error().error.context(fmt::format("create config dir {}", dir.string())));
    }
    return dir;
}

base::Result<fs::path> DataPaths::data_subdir(std::string_view name) const {
    auto dir = data_dir();
    if (!dir) return dir;
    fs::path sub = *dir / name;
    if (auto r = files_.create_directories(sub); !r) {
        return std::unexpected(r.error().error.context(fmt::format("create {}", sub.string())));
    }
    return sub;
}

base::Result<void> DataPaths::set_data_dir_override(const fs::path& dir) {
    if (const fs::path* current = data_dir_override()) {
        if (*current == dir) {
            HLOG_DEBUG(kPathsTarget, "data directory override set again, unchanged", {"dir", dir.string()});
            return {};
        }
        return base::fail(fmt::format("the data directory is already {}; refusing to move it to {}",
                                      current->string(), dir.string()));
    }
    auto* fresh = new fs::path(dir);
    fs::path* expected = nullptr;
    if (!override_.compare_exchange_strong(expected, fresh, std::memory_order_acq_rel)) {
        delete fresh;
        return base::fail(
            fmt::format("the data directory was set concurrently; {} was not applied", dir.string()));
    }
    HLOG_DEBUG(kPathsTarget, "data directory overridden for this process", {"dir", dir.string()});
    return {};
}

DataPaths& process_paths() {
    // Never destroyed: record threads may still ask for the data directory
    // while the process exits.
    static DataPaths* paths = new DataPaths(platform::system_environment(), platform::real_files());
    return *paths;
}

}  // namespace halvern::core::paths
