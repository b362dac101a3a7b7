#include "core/state/config/safe_writer.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <limits>

#include "base/log/log.hpp"
#include "base/uuid.hpp"
#include "core/state/config/log_targets.hpp"
#include "platform/durable.hpp"

namespace halvern::core::config {

namespace {

constexpr auto kFirstDelay = std::chrono::milliseconds(25);
constexpr auto kMaxDelay = std::chrono::milliseconds(200);
constexpr auto kRetryBudget = std::chrono::milliseconds(1000);
constexpr std::int64_t kLeftoverAgeMs = 60'000;

std::string target_name(const fs::path& path) {
    auto name = path.filename().string();
    return name.empty() ? std::string("config.json") : name;
}

// Another program holds the target: on Windows a sharing or lock violation
// or a denied access; the file layer reports those as Held or
// PermissionDenied.
bool is_held(const platform::FileError& e) {
    return e.kind == platform::FileErrorKind::Held || e.kind == platform::FileErrorKind::PermissionDenied;
}

bool is_leftover_of(std::string_view entry, std::string_view target) {
    constexpr std::string_view kEnd = ".tmp";
    std::string prefix = fmt::format(".{}.", target);
    return entry.size() >= prefix.size() + 1 + kEnd.size() && entry.starts_with(prefix) && entry.ends_with(kEnd);
}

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
        if (e.status.is_directory || !is_leftover_of(e.name, name)) continue;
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

base::Result<void> write_file_replacing(const fs::path& path, std::string_view bytes, const Disk& disk) {
    auto r = replace_file(path, bytes, disk);
    if (!r) return std::unexpected(std::move(r.error().error));
    return {};
}

std::expected<void, ReplaceFailure> replace_file(const fs::path& path, std::string_view bytes, const Disk& disk) {
    remove_crashed_temp_files(path, disk);

    auto uuid = base::uuid_v4(*disk.random);
    if (!uuid) return std::unexpected(ReplaceFailure{uuid.error().context(fmt::format("write {}", path.string()))});
    fs::path tmp = path.parent_path() / fmt::format(".{}.{}.tmp", target_name(path), *uuid);

    if (auto r = platform::write_flushed(*disk.files, tmp, bytes, platform::CreateMode::Truncate); !r) {
        discard_temp_file(tmp, "not written", disk);
        return std::unexpected(ReplaceFailure{r.error().error.context(fmt::format("write {}", tmp.string()))});
    }

    const base::Instant start = disk.clock->now();
    auto elapsed = [&] { return disk.clock->now() - start; };
    std::uint32_t tries = 0;
    base::Duration delay = kFirstDelay;
    platform::FileError last;
    while (true) {
        ++tries;
        auto r = disk.files->rename(tmp, path);
        if (r) {
            platform::flush_folder_of(*disk.files, path);
            if (tries > 1) {
                HLOG_DEBUG(kConfigTarget, "config: put in place once the old file was let go", {"path", path.string()},
                           {"tries", tries}, {"took_ms", base::to_ms(elapsed())});
            }
            return {};
        }
        last = r.error();
        if (!is_held(last)) break;
        if (elapsed() + delay >= kRetryBudget) break;
        HLOG_DEBUG(kConfigTarget, fmt::format("config: the old file is held by another program ({}); trying again",
                                        last.display()),
                   {"path", path.string()}, {"tries", tries});
        disk.sleep(delay);
        delay = std::min<base::Duration>(delay * 2, kMaxDelay);
    }
    discard_temp_file(tmp, "not put in place", disk);
    return std::unexpected(ReplaceFailure{
        last.error.context(
            fmt::format("replace {} (after {} tries in {} ms)", path.string(), tries, base::to_ms(elapsed()))),
        is_held(last)});
}

}  // namespace halvern::core::config
