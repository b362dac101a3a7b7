#include "core/state/config/safe_writer.hpp"

#include <fmt/core.h>

#include <limits>

#include "base/log/log.hpp"
#include "core/state/config/log_targets.hpp"
#include "platform/durable.hpp"

namespace halvern::core::config {

namespace {

constexpr auto kRetryBudget = std::chrono::milliseconds(1000);
constexpr std::int64_t kLeftoverAgeMs = 60'000;

}  // namespace

void discard_temp_file(const fs::path& tmp, std::string_view why, const Disk& disk) {
    auto r = disk.files->remove(tmp);
    if (!r && r.error().kind != platform::FileErrorKind::NotFound) {
        HLOG_WARN(kConfigTarget, fmt::format("config: temporary file not removed: {}", r.error().display()),
                  {"tmp", tmp.string()}, {"why", why});
    }
}

void remove_crashed_temp_files(const fs::path& path, const Disk& disk) {
    auto name = path.filename().string();
    if (name.empty()) return;
    fs::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    auto entries = disk.files->list(dir);
    if (!entries) {
        HLOG_DEBUG(kConfigTarget, fmt::format("config: leftovers not looked for: {}", entries.error().display()),
                   {"dir", dir.string()});
        return;
    }
    std::int64_t now = disk.clock->wall_unix_ms();
    for (const auto& e : *entries) {
        if (e.status.is_directory || !platform::is_replace_temporary(e.name, name)) continue;
        fs::path file = dir / e.name;
        std::int64_t age_ms = now - e.status.modified_unix_ms;
        if (age_ms >= 0 && age_ms < kLeftoverAgeMs) {
            HLOG_TRACE(kConfigTarget, "config: a fresh temporary file; left", {"file", file.string()});
            continue;
        }
        std::uint64_t age_s =
            age_ms < 0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(age_ms / 1000);
        if (auto r = disk.files->remove(file); r) {
            HLOG_DEBUG(kConfigTarget, "config: a temporary file a crashed save left removed", {"file", file.string()},
                       {"age_s", age_s});
        } else {
            HLOG_WARN(kConfigTarget,
                      fmt::format("config: a temporary file a crashed save left not removed: {}", r.error().display()),
                      {"file", file.string()});
        }
    }
}

platform::ReplaceSeams replace_seams(const Disk& disk) {
    return platform::ReplaceSeams{disk.random, platform::HeldRetry{disk.clock, disk.sleep, kRetryBudget},
                                  kConfigTarget, "config"};
}

base::Result<void> write_file_replacing(const fs::path& path, std::string_view bytes, const Disk& disk) {
    remove_crashed_temp_files(path, disk);
    auto r = platform::replace_record(*disk.files, path, bytes, replace_seams(disk));
    if (!r) return std::unexpected(std::move(r.error().error));
    return {};
}

}  // namespace halvern::core::config
