#include "platform/durable.hpp"

#include <fmt/core.h>

#include "base/log/log.hpp"
#include "base/uuid.hpp"

namespace halvern::platform {

namespace {
constexpr std::string_view kTarget = "halvern::platform::files";
}  // namespace

FileResult<void> write_flushed(FileSystem& files, const fs::path& path, std::string_view bytes, CreateMode mode) {
    auto file = files.create(path, mode);
    if (!file) return std::unexpected(file.error());
    if (auto r = (*file)->write(bytes); !r) return r;
    if (auto r = (*file)->flush(); !r) return r;
    return (*file)->close();
}

void flush_folder_of(FileSystem& files, const fs::path& path) {
    fs::path dir = path.parent_path();
    if (dir.empty()) dir = ".";
    if (auto r = files.flush_folder(dir); !r) {
        HLOG_WARN(kTarget,
                  fmt::format("files: {} is in place, but its folder was not flushed to the disk ({}); a power cut "
                              "soon may bring the old file back",
                              path.string(), r.error().display()),
                  {"dir", dir.string()});
    }
}

FileResult<void> rename_durably(FileSystem& files, const fs::path& from, const fs::path& to, Overwrite overwrite) {
    auto r = overwrite == Overwrite::Replace ? files.rename(from, to) : files.rename_no_replace(from, to);
    if (!r) return r;
    flush_folder_of(files, to);
    return {};
}

std::expected<void, std::string> replace_record(FileSystem& files, const fs::path& path, std::string_view bytes) {
    auto uuid = base::uuid_v4();
    if (!uuid) return std::unexpected(fmt::format("write {}: {}", path.string(), uuid.error().display()));
    const fs::path tmp = path.parent_path() / fmt::format(".{}.{}.tmp", path.filename().string(), *uuid);
    // The data reaches the disk before the rename: else a power cut after
    // the rename can leave the record empty.
    if (auto written = write_flushed(files, tmp, bytes); !written) {
        (void)files.remove(tmp);
        return std::unexpected(fmt::format("write {}: {}", tmp.string(), written.error().display()));
    }
    if (auto renamed = rename_durably(files, tmp, path); !renamed) {
        (void)files.remove(tmp);
        return std::unexpected(fmt::format("rename {} to {}: {}", tmp.string(), path.string(), renamed.error().display()));
    }
    return {};
}

FileResult<void> FileSystem::copy_file(const fs::path& from, const fs::path& to) {
    auto bytes = read(from);
    if (!bytes) return std::unexpected(bytes.error());
    auto r = write_flushed(*this, to, *bytes, CreateMode::Exclusive);
    if (!r && r.error().kind != FileErrorKind::AlreadyExists) (void)remove(to);
    return r;
}

}  // namespace halvern::platform
