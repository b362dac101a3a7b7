#include "core/state/config/damaged_copy.hpp"

#include <fmt/format.h>

#include <memory>
#include <span>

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

namespace {

// The copy made new beside `path`, filled by `fill`, flushed with its folder.
template <typename Fill>
base::Result<fs::path> keep_copy(const fs::path& path, std::int64_t stamp_ms, const Disk& disk, Fill fill) {
    auto& files = *disk.files;
    for (int n = 0; n < kMostCopies; ++n) {
        const fs::path target = damaged_name(path, stamp_ms, n);
        auto made = files.create(target, platform::CreateMode::Exclusive);
        if (!made) {
            if (made.error().kind == platform::FileErrorKind::AlreadyExists) continue;
            return base::fail(fmt::format("the damaged file could not be kept: {}", made.error().display()));
        }
        platform::FileResult<void> written = fill(**made);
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

}  // namespace

base::Result<fs::path> keep_damaged_copy(const fs::path& path, std::string_view bytes, std::int64_t stamp_ms,
                                         const Disk& disk) {
    return keep_copy(path, stamp_ms, disk, [&](platform::WritableFile& copy) { return copy.write(bytes); });
}

base::Result<fs::path> keep_damaged_file_whole(const fs::path& path, std::int64_t stamp_ms, const Disk& disk) {
    auto opened = disk.files->open_record(path);
    if (!opened) return base::fail(fmt::format("the damaged file could not be kept: {}", opened.error().display()));
    return keep_copy(path, stamp_ms, disk, [&](platform::WritableFile& copy) -> platform::FileResult<void> {
        constexpr std::size_t kBlock = 65536;
        auto buffer = std::make_unique<char[]>(kBlock);
        for (std::uint64_t at = 0;;) {
            auto got = (*opened)->read_into(at, std::span<char>(buffer.get(), kBlock));
            if (!got) return std::unexpected(got.error());
            if (*got == 0) return {};
            if (auto put = copy.write(std::string_view(buffer.get(), *got)); !put) return put;
            at += *got;
        }
    });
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
