#include "core/state/config/damaged_copy.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"

namespace halvern::core {

namespace fs = std::filesystem;

base::Result<std::optional<fs::path>> keep_damaged_copy(const fs::path& path, std::int64_t stamp_ms, const Disk& disk,
                                                        std::string_view log_target, std::string_view area) {
    auto& files = *disk.files;
    auto st = files.status(path);
    if (st && !st->exists) return std::optional<fs::path>();
    fs::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    const std::string name = path.filename().string();
    for (int n = 0; n < 100; ++n) {
        fs::path target = dir / (n == 0 ? fmt::format("{}.damaged-{}", name, stamp_ms)
                                        : fmt::format("{}.damaged-{}-{}", name, stamp_ms, n));
        auto linked = files.hard_link(path, target);
        if (linked) return std::optional<fs::path>(target);
        if (linked.error().kind == platform::FileErrorKind::AlreadyExists) continue;
        auto target_st = files.status(target);
        if (target_st && target_st->exists) continue;
        HLOG_DEBUG(log_target,
                   fmt::format("{}: the damaged file not hard-linked ({}); copying", area, linked.error().display()));
        auto copied = files.copy_file(path, target);
        if (copied) return std::optional<fs::path>(target);
        return base::fail(fmt::format("the damaged file could not be kept: {}", copied.error().display()));
    }
    return base::fail("no free name to keep the damaged file under");
}

}  // namespace halvern::core
