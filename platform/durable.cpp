#include "platform/durable.hpp"

#include <fmt/core.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/log/log.hpp"
#include "base/uuid.hpp"
#include "platform/instance_gate.hpp"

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

namespace {

void warn_folder_not_flushed(const fs::path& path, const fs::path& dir, const FileError& error) {
    HLOG_WARN(kTarget,
              fmt::format("files: {} is in place, but its folder was not flushed to the disk ({}); a power cut "
                          "soon may bring the old file back",
                          path.string(), error.display()),
              {"dir", dir.string()});
}

fs::path folder_of(const fs::path& path) {
    fs::path dir = path.parent_path();
    return dir.empty() ? fs::path(".") : dir;
}

}  // namespace

void flush_folder_of(FileSystem& files, const fs::path& path) {
    const fs::path dir = folder_of(path);
    if (auto r = files.flush_folder(dir); !r) warn_folder_not_flushed(path, dir, r.error());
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

// The same steps for a folder not held: each names the file by its path
// anew, so a link at the folder's name is followed.
class FolderByPath final : public HeldFolder {
public:
    FolderByPath(FileSystem& files, fs::path dir) : files_(files), dir_(std::move(dir)) {}
    const fs::path& path() const override { return dir_; }
    FileResult<std::unique_ptr<WritableFile>> create_new(const std::string& name) override {
        return files_.create(dir_ / name, CreateMode::Exclusive);
    }
    FileResult<void> rename(const std::string& from, const std::string& to) override {
        return files_.rename(dir_ / from, dir_ / to);
    }
    FileResult<void> remove(const std::string& name) override { return files_.remove(dir_ / name); }
    FileResult<void> flush() override { return files_.flush_folder(dir_.empty() ? fs::path(".") : dir_); }

private:
    FileSystem& files_;
    fs::path dir_;
};

// A name drawn again when the one drawn is taken: a left-over, or a link
// someone put there, is never written through.
constexpr int kNameDraws = 3;

void discard(HeldFolder& folder, const std::string& tmp, std::string_view why, const ReplaceSeams& seams) {
    auto r = folder.remove(tmp);
    if (!r && r.error().kind != FileErrorKind::NotFound) {
        HLOG_DYN(log::Level::Warn, seams.log_target,
                 fmt::format("{}: temporary file not removed: {}", seams.who, r.error().display()),
                 {"tmp", (folder.path() / tmp).string()}, {"why", why});
    }
}

FileResult<void> fill(WritableFile& file, std::string_view bytes, unsigned mode) {
    if (mode != kPrivateFileMode) {
        if (auto r = file.set_mode(mode); !r) return r;
    }
    if (auto r = file.write(bytes); !r) return r;
    if (auto r = file.flush(); !r) return r;
    return file.close();
}

std::expected<void, ReplaceFailure> replace_in(HeldFolder& folder, const fs::path& path, std::string_view bytes,
                                               const ReplaceSeams& seams) {
    const std::string name = path.filename().string();
    std::string tmp;
    FileResult<std::unique_ptr<WritableFile>> file;
    for (int draw = 1;; ++draw) {
        auto uuid = base::uuid_v4(*seams.random);
        if (!uuid) return std::unexpected(ReplaceFailure{uuid.error().context(fmt::format("write {}", path.string()))});
        tmp = fmt::format(".{}.{}.tmp", name, *uuid);
        file = folder.create_new(tmp);
        if (file || file.error().kind != FileErrorKind::AlreadyExists || draw == kNameDraws) break;
    }
    auto failed_write = [&](const FileError& e) {
        return std::unexpected(ReplaceFailure{e.error.context(fmt::format("write {}", (folder.path() / tmp).string()))});
    };
    // Nothing was made: what lies at a name found taken is not this write's.
    if (!file) return failed_write(file.error());
    // The data reaches the disk before the rename: else a power cut after
    // the rename can leave the record empty.
    if (auto written = fill(**file, bytes, seams.file_mode); !written) {
        discard(folder, tmp, "not written", seams);
        return failed_write(written.error());
    }

    const HeldRetry& retry = seams.held;
    const base::Instant start = retry.clock ? retry.clock->now() : base::Instant{};
    auto elapsed = [&] { return retry.clock ? retry.clock->now() - start : base::Duration{}; };
    std::uint32_t tries = 0;
    base::Duration delay = kFirstDelay;
    FileError last;
    while (true) {
        ++tries;
        auto renamed = folder.rename(tmp, name);
        if (renamed) {
            if (auto flushed = folder.flush(); !flushed) warn_folder_not_flushed(path, folder_of(path), flushed.error());
            if (tries > 1) {
                HLOG_DYN(log::Level::Debug, seams.log_target,
                         fmt::format("{}: put in place once the old file was let go", seams.who),
                         {"path", path.string()}, {"tries", tries}, {"took_ms", base::to_ms(elapsed())});
            }
            return {};
        }
        last = renamed.error();
        if (!retry.clock || !is_held(last) || elapsed() + delay >= retry.budget) break;
        HLOG_DYN(log::Level::Debug, seams.log_target,
                 fmt::format("{}: the old file is held by another program ({}); trying again", seams.who,
                             last.display()),
                 {"path", path.string()}, {"tries", tries});
        retry.sleep(delay);
        delay = std::min<base::Duration>(delay * 2, kMaxDelay);
    }
    discard(folder, tmp, "not put in place", seams);
    std::string step = retry.clock ? fmt::format("replace {} (after {} tries in {} ms)", path.string(), tries,
                                                 base::to_ms(elapsed()))
                                   : fmt::format("rename {} to {}", (folder.path() / tmp).string(), path.string());
    return std::unexpected(ReplaceFailure{last.error.context(std::move(step)), is_held(last)});
}

}  // namespace

bool is_replace_temporary(std::string_view entry, std::string_view target) {
    constexpr std::string_view kEnd = ".tmp";
    const std::string prefix = fmt::format(".{}.", target);
    return entry.size() >= prefix.size() + 1 + kEnd.size() && entry.starts_with(prefix) && entry.ends_with(kEnd);
}

namespace {

void clear_crashed_temporaries(FileSystem& files, const fs::path& path, std::int64_t now_unix_ms,
                               std::string_view log_target, std::string_view who,
                               const std::vector<std::string>& fixed_names) {
    const std::string name = path.filename().string();
    if (name.empty()) return;
    const fs::path dir = folder_of(path);
    auto entries = files.list(dir);
    if (!entries) {
        HLOG_DYN(log::Level::Debug, log_target,
                 fmt::format("{}: leftovers not looked for: {}", who, entries.error().display()),
                 {"dir", dir.string()});
        return;
    }
    for (const auto& e : *entries) {
        const bool fixed =
            std::find(fixed_names.begin(), fixed_names.end(), e.name) != fixed_names.end();
        if (e.status.is_directory || !(fixed || is_replace_temporary(e.name, name))) continue;
        const fs::path file = dir / e.name;
        const std::int64_t age_ms = now_unix_ms - e.status.modified_unix_ms;
        if (age_ms >= 0 && age_ms < kCrashedTemporaryAgeMs) {
            HLOG_DYN(log::Level::Trace, log_target, fmt::format("{}: a fresh temporary file; left", who),
                     {"file", file.string()});
            continue;
        }
        const std::uint64_t age_s =
            age_ms < 0 ? std::numeric_limits<std::uint64_t>::max() : static_cast<std::uint64_t>(age_ms / 1000);
        if (auto r = files.remove(file); r) {
            HLOG_DYN(log::Level::Debug, log_target,
                     fmt::format("{}: a temporary file a crashed save left removed", who), {"file", file.string()},
                     {"age_s", age_s});
        } else if (r.error().kind != FileErrorKind::NotFound) {
            HLOG_DYN(log::Level::Warn, log_target,
                     fmt::format("{}: a temporary file a crashed save left not removed: {}", who, r.error().display()),
                     {"file", file.string()});
        }
    }
}

// The records this process has read (or written) once, by path.
struct FirstReads {
    std::mutex mutex;
    std::set<std::string> seen;
};

FirstReads& first_reads() {
    static auto* reads = new FirstReads();  // never destroyed: a record may be read at exit
    return *reads;
}

}  // namespace

void clear_on_first_read(FileSystem& files, const fs::path& path, const RecordOwner& owner) {
    {
        auto& reads = first_reads();
        std::lock_guard lock(reads.mutex);
        if (!reads.seen.insert(path.lexically_normal().string()).second) return;
    }
    const base::Clock* clock = owner.clock ? owner.clock : &base::system_clock();
    std::vector<std::string> fixed;
    for (std::string_view suffix : owner.temporary_suffixes) fixed.push_back(path.filename().string() + std::string(suffix));
    when_the_instance([&files, path, clock, target = std::string(owner.log_target), who = std::string(owner.who),
                       fixed = std::move(fixed)] {
        clear_crashed_temporaries(files, path, clock->wall_unix_ms(), target, who, fixed);
    });
}

std::expected<void, ReplaceFailure> replace_record(FileSystem& files, const fs::path& path, std::string_view bytes,
                                                   const ReplaceSeams& seams) {
    // A record written before it is read clears what crashed writes left all the same.
    clear_on_first_read(files, path, RecordOwner{seams.log_target, seams.who, seams.held.clock});
    if (seams.folder == RecordFolder::ByPath) {
        FolderByPath folder(files, path.parent_path());
        return replace_in(folder, path, bytes, seams);
    }
    auto held = files.hold_folder(path.parent_path());
    if (!held) return std::unexpected(ReplaceFailure{held.error().error.context(fmt::format("write {}", path.string()))});
    return replace_in(**held, path, bytes, seams);
}

FileResult<void> FileSystem::remove_all(const fs::path& path) {
    auto st = status(path);
    if (!st) return std::unexpected(st.error());
    if (!st->exists) return {};
    if (st->is_directory && !st->is_symlink) {
        auto listed = list(path);
        if (!listed) return std::unexpected(listed.error());
        for (const auto& entry : *listed) {
            if (entry.error) return std::unexpected(*entry.error);
            if (auto r = remove_all(path / entry.name); !r) return r;
        }
    }
    auto r = remove(path);
    if (!r && r.error().kind == FileErrorKind::NotFound) return {};
    return r;
}

FileResult<void> FileSystem::copy_file(const fs::path& from, const fs::path& to) {
    auto bytes = read(from);
    if (!bytes) return std::unexpected(bytes.error());
    auto r = write_flushed(*this, to, *bytes, CreateMode::Exclusive);
    if (!r && r.error().kind != FileErrorKind::AlreadyExists) (void)remove(to);
    return r;
}

}  // namespace halvern::platform
