#include "app/src/updater/apply/restore.hpp"

#include <thread>

#include <fmt/format.h>

#include "app/src/updater/staged_file/staged_file.hpp"
#include "app/src/updater/state/log_target.hpp"
#include "base/log/log.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "platform/durable.hpp"

namespace halvern::app::updater {

namespace {

std::string fresh_uuid() {
    auto uuid = base::uuid_v4();
    return uuid ? *uuid : std::string("00000000-0000-4000-8000-000000000000");
}

std::int64_t whole_seconds(base::Duration d) { return std::chrono::duration_cast<std::chrono::seconds>(d).count(); }

}  // namespace

RestoreIo default_restore_io() {
    return RestoreIo{UpdatesIo{}, [](base::Duration d) { std::this_thread::sleep_for(d); }};
}

std::optional<std::string> put_backup_back(const fs::path& backup, const fs::path& target,
                                           std::string_view expected_sha256, const RestoreIo& rio,
                                           RestoreLimits limits) {
    platform::FileSystem& files = *rio.io.files;
    const base::Clock& clock = *rio.io.clock;
    // A copy beside the target.
    const fs::path folder = target.parent_path();
    if (folder.empty()) return fmt::format("{} has no folder", target.string());
    const std::string name = base::utf8_lossy(target.filename().string());
    const fs::path tmp = folder / fmt::format(".{}.restore-{}.tmp", name, fresh_uuid());
    // 3. the copy's data is flushed before it is renamed into place
    if (auto copied = files.copy_file(backup, tmp); !copied) {
        return fmt::format("copy {} to {}: {}", backup.string(), tmp.string(), copied.error().display());
    }
    if (auto st = files.status(backup); st && st->exists) (void)files.set_mode(tmp, st->mode_bits);
    // The copy checked before it is used.
    auto copy_digest = staged_file::hash_own_file(files, tmp);
    if (!copy_digest) {
        (void)files.remove(tmp);
        return fmt::format("read back {}: {}", tmp.string(), copy_digest.error().display());
    }
    if (!staged_file::same_digest_text(copy_digest->sha256, expected_sha256)) {
        (void)files.remove(tmp);
        return fmt::format("the backup {} is SHA-256 {} ({} bytes), expected {}", backup.string(), copy_digest->sha256,
                           copy_digest->bytes, expected_sha256);
    }
    // Moved into place, tried again while the file is held.
    const base::Instant began = clock.now();
    int attempts = 0;
    std::optional<fs::path> aside;
    for (;;) {
        ++attempts;
        auto renamed = files.rename(tmp, target);
        if (renamed) break;
        const std::string error = renamed.error().display();
        if (clock.now() - began >= limits.give_up) {
            (void)files.remove(tmp);
            // The file moved out of the way goes back: giving up must not
            // leave the path without a program.
            if (aside) {
                if (auto back = files.rename(*aside, target); !back) {
                    HLOG_ERROR(kApplyTarget,
                               fmt::format("restore: the file moved aside not put back: {}", back.error().display()),
                               {"target", target.string()}, {"aside", aside->string()});
                }
            }
            return fmt::format("rename over {} refused for {} s ({} attempts): {}", target.string(),
                               whole_seconds(limits.give_up), attempts, error);
        }
        HLOG_DEBUG(kApplyTarget, fmt::format("restore: rename refused: {}", error), {"attempts", attempts},
                   {"target", target.string()});
        if (!aside && clock.now() - began >= limits.move_aside_from) {
            auto st = files.status(target);
            if (st && st->exists) {
                const fs::path to = folder / fmt::format(".{}.failed-{}.old", name, fresh_uuid());
                if (auto moved = files.rename(target, to); moved) {
                    HLOG_INFO(kApplyTarget, "restore: the file in the way moved aside", {"target", target.string()},
                              {"aside", to.string()});
                    aside = to;
                    // The path holds no program now: the copy goes there at
                    // once, not after a pause in which a kill would leave
                    // it empty (a start then puts the file aside back).
                    continue;
                } else {
                    HLOG_DEBUG(kApplyTarget,
                               fmt::format("restore: the file in the way not moved aside: {}", moved.error().display()));
                }
            }
        }
        rio.sleep(limits.retry_every);
    }
    platform::flush_folder_of(files, target);
    // What was set aside goes.
    if (aside) {
        if (auto removed = files.remove(*aside); !removed) {
            HLOG_INFO(kApplyTarget,
                      fmt::format("restore: the replaced file stays until it is free ({}); a later start removes it",
                                  removed.error().display()),
                      {"file", aside->string()});
        }
    }
    // Read back and checked.
    auto back = staged_file::hash_open_file(target);
    if (!back) return fmt::format("read back {}: {}", target.string(), back.error().message());
    if (!staged_file::same_digest_text(back->sha256, expected_sha256)) {
        return fmt::format("{} reads back as SHA-256 {} ({} bytes)", target.string(), back->sha256, back->bytes);
    }
    return std::nullopt;
}

std::string restore_old_exe(const fs::path& backup, const fs::path& target, std::string_view expected_sha256,
                            const RestoreIo& io) {
    auto reason = put_backup_back(backup, target, expected_sha256, io);
    if (!reason) {
        HLOG_INFO(kApplyTarget, "update: the old exe is back in place", {"exe", target.string()},
                  {"backup", backup.string()});
        return "the old exe is back in place";
    }
    HLOG_ERROR(kApplyTarget, fmt::format("update: the old exe could NOT be put back: {}", *reason),
               {"exe", target.string()}, {"backup", backup.string()});
    return fmt::format("the old exe could not be put back: {}", *reason);
}

}  // namespace halvern::app::updater
