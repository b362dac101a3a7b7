#include "platform/durable.hpp"

#include <fmt/core.h>

#include <algorithm>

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

namespace {

constexpr auto kFirstDelay = std::chrono::milliseconds(25);
constexpr auto kMaxDelay = std::chrono::milliseconds(200);

// Another program holds the target: on Windows a sharing or lock violation
// or a denied access; the file layer reports those as Held or
// PermissionDenied.
bool is_held(const FileError& e) {
    return e.kind == FileErrorKind::Held || e.kind == FileErrorKind::PermissionDenied;
}

void discard(FileSystem& files, const fs::path& tmp, std::string_view why, const ReplaceSeams& seams) {
    auto r = files.remove(tmp);
    if (!r && r.error().kind != FileErrorKind::NotFound) {
        HLOG_WARN(seams.log_target, fmt::format("{}: temporary file not removed: {}", seams.who, r.error().display()),
                  {"tmp", tmp.string()}, {"why", why});
    }
}

}  // namespace

std::expected<void, ReplaceFailure> replace_record(FileSystem& files, const fs::path& path, std::string_view bytes,
                                                   const ReplaceSeams& seams) {
    auto uuid = base::uuid_v4(*seams.random);
    if (!uuid) return std::unexpected(ReplaceFailure{uuid.error().context(fmt::format("write {}", path.string()))});
    const fs::path tmp = path.parent_path() / fmt::format(".{}.{}.tmp", path.filename().string(), *uuid);
    // The data reaches the disk before the rename: else a power cut after
    // the rename can leave the record empty.
    if (auto written = write_flushed(files, tmp, bytes); !written) {
        discard(files, tmp, "not written", seams);
        return std::unexpected(ReplaceFailure{written.error().error.context(fmt::format("write {}", tmp.string()))});
    }

    const HeldRetry& retry = seams.held;
    const base::Instant start = retry.clock ? retry.clock->now() : base::Instant{};
    auto elapsed = [&] { return retry.clock ? retry.clock->now() - start : base::Duration{}; };
    std::uint32_t tries = 0;
    base::Duration delay = kFirstDelay;
    FileError last;
    while (true) {
        ++tries;
        auto renamed = files.rename(tmp, path);
        if (renamed) {
            flush_folder_of(files, path);
            if (tries > 1) {
                HLOG_DEBUG(seams.log_target, fmt::format("{}: put in place once the old file was let go", seams.who),
                           {"path", path.string()}, {"tries", tries}, {"took_ms", base::to_ms(elapsed())});
            }
            return {};
        }
        last = renamed.error();
        if (!retry.clock || !is_held(last) || elapsed() + delay >= retry.budget) break;
        HLOG_DEBUG(seams.log_target,
                   fmt::format("{}: the old file is held by another program ({}); trying again", seams.who,
                               last.display()),
                   {"path", path.string()}, {"tries", tries});
        retry.sleep(delay);
        delay = std::min<base::Duration>(delay * 2, kMaxDelay);
    }
    discard(files, tmp, "not put in place", seams);
    std::string step = retry.clock ? fmt::format("replace {} (after {} tries in {} ms)", path.string(), tries,
                                                 base::to_ms(elapsed()))
                                   : fmt::format("rename {} to {}", tmp.string(), path.string());
    return std::unexpected(ReplaceFailure{last.error.context(std::move(step)), is_held(last)});
}

FileResult<void> FileSystem::copy_file(const fs::path& from, const fs::path& to) {
    auto bytes = read(from);
    if (!bytes) return std::unexpected(bytes.error());
    auto r = write_flushed(*this, to, *bytes, CreateMode::Exclusive);
    if (!r && r.error().kind != FileErrorKind::AlreadyExists) (void)remove(to);
    return r;
}

}  // namespace halvern::platform
