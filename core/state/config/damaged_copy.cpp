#include "core/state/config/damaged_copy.hpp"

#include <fmt/format.h>

#include "platform/durable.hpp"

namespace halvern::core {

namespace fs = std::filesystem;

namespace {

// A name a damaged record is kept under cannot all be taken.
constexpr int kMostCopies = 100;

fs::path damaged_name(const fs::path& path, std::int64_t stamp_ms, int n) {
    fs::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    const std::string name = path.filename().string();
    return dir / (n == 0 ? fmt::format("{}.damaged-{}", name, stamp_ms) : fmt::format("{}.damaged-{}-{}", name, stamp_ms, n));
}

}  // namespace

base::Result<fs::path> keep_damaged_copy(const fs::path& path, std::string_view bytes, std::int64_t stamp_ms,
                                         const Disk& disk) {
    auto& files = *disk.files;
    for (int n = 0; n < kMostCopies; ++n) {
        const fs::path target = damaged_name(path, stamp_ms, n);
        auto made = files.create(target, platform::CreateMode::Exclusive);
        if (!made) {
            if (made.error().kind == platform::FileErrorKind::AlreadyExists) continue;
            return base::fail(fmt::format("the damaged file could not be kept: {}", made.error().display()));
        }
        auto written = (*made)->write(bytes);
        if (written) written = (*made)->flush();
        if (written) written = (*made)->close();
        if (!written) {
            made->reset();
            (void)files.remove(target);
            return base::fail(fmt::format("the damaged file could not be kept: {}", written.error().display()));
        }
        platform::flush_folder_of(files, target);
        return target;
    }
    return base::fail("no free name to keep the damaged file under");
}

base::Result<std::optional<fs::path>> set_not_own_aside(const fs::path& path, std::int64_t stamp_ms, const Disk& disk) {
    for (int n = 0; n < kMostCopies; ++n) {
        const fs::path target = damaged_name(path, stamp_ms, n);
        auto moved = disk.files->rename_no_replace(path, target);
        if (moved) {
            platform::flush_folder_of(*disk.files, target);
            return std::optional<fs::path>(target);
        }
        if (moved.error().kind == platform::FileErrorKind::NotFound) return std::optional<fs::path>();  // gone meanwhile
        if (moved.error().kind != platform::FileErrorKind::AlreadyExists) {
            return base::fail(fmt::format("it could not be moved aside: {}", moved.error().display()));
        }
    }
    return base::fail("no free name to move it aside to");
}

}  // namespace halvern::core
