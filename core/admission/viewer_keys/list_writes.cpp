#include "core/admission/viewer_keys/list_writes.hpp"

#include <exception>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "core/admission/viewer_keys/store_log.hpp"
#include "core/state/config/damaged_copy.hpp"
#include "core/state/config/data_dir.hpp"
#include "core/state/config/safe_writer.hpp"
#include "platform/instance_gate.hpp"

namespace halvern::core::viewer_keys {

namespace {

struct LockState {
    std::mutex mutex;
    std::atomic<bool> poisoned{false};
};

LockState& lock_state() {
    static auto* state = new LockState;
    return *state;
}

bool same_file(const FileBytes& now, const std::optional<std::string>& known) {
    if (!now) return false;
    if (!*now) return !known;
    return known && **now == *known;
}

}  // namespace

WriteGuard::WriteGuard(std::unique_lock<std::mutex> lock)
    : lock_(std::move(lock)), exceptions_at_take_(std::uncaught_exceptions()) {}

WriteGuard::~WriteGuard() {
    if (std::uncaught_exceptions() > exceptions_at_take_) lock_state().poisoned.store(true);
}

WriteGuard write_lock(std::string_view change) {
    auto& state = lock_state();
    std::unique_lock lock(state.mutex, std::try_to_lock);
    if (!lock.owns_lock()) {
        HLOG_DEBUG(kStoreTarget, "viewer keys: another write of the file is under way; waiting for it",
                   {"change", change});
        lock.lock();
    }
    if (state.poisoned.load()) {
        HLOG_WARN(kStoreTarget, "viewer keys: the write lock was poisoned; taken", {"change", change});
    }
    return WriteGuard(std::move(lock));
}

std::expected<void, StoreRefusal> check_new_list(std::string_view bytes) {
    if (bytes.size() > kMaxListFileBytes) {
        HLOG_WARN(kStoreTarget, "viewer keys: not saved, the list would be larger than a file is read",
                  {"bytes", bytes.size()});
        return std::unexpected(StoreRefusal::invalid(fmt::format("the list would be {} bytes", bytes.size())));
    }
    auto list = read_viewer_keys_file(bytes);
    if (!list) {
        HLOG_DEBUG(kStoreTarget, "viewer keys: not saved, the new list would not load",
                   {"damage", list.error().display()});
        return std::unexpected(StoreRefusal::invalid(list.error().display()));
    }
    return {};
}

std::expected<void, StoreRefusal> repair_check(const fs::path& path, const std::optional<std::string>& damaged_bytes,
                                               std::string_view change, const Disk& disk) {
    auto now = read_file_bytes(path, *disk.files);
    if (!now) {
        HLOG_DEBUG(kStoreTarget, fmt::format("viewer keys: repair not saved, the file could not be re-read: {}", now.error().text),
                   {"change", change});
        return std::unexpected(StoreRefusal::write(now.error().text));
    }
    if (same_file(now, damaged_bytes)) {
        HLOG_DEBUG(kStoreTarget, "viewer keys: repair: the primary is still as this store loaded it",
                   {"change", change}, {"primary", *now ? "the damaged bytes" : "none"});
        return {};
    }
    HLOG_WARN(kStoreTarget,
              "viewer keys: repair refused: the file changed on disk since this store loaded it damaged (another "
              "process repaired or replaced it); it is to be reloaded",
              {"path", path.string()}, {"change", change}, {"loaded", damaged_bytes ? damaged_bytes->size() : 0},
              {"now", *now ? (*now)->size() : 0}, {"now_exists", now->has_value()});
    return std::unexpected(StoreRefusal::changed_on_disk());
}

std::expected<void, StoreRefusal> planted_check(const fs::path& path, std::string_view change, const Disk& disk) {
    auto now = read_file_bytes(path, *disk.files);
    if (!now && now.error().not_own) {
        HLOG_DEBUG(kStoreTarget, "viewer keys: repair: what stands at the name is still no file of this user's",
                   {"change", change}, {"primary", now.error().text});
        return {};
    }
    HLOG_WARN(kStoreTarget,
              "viewer keys: repair refused: the file changed on disk since this store loaded it damaged (another "
              "process repaired or replaced it); it is to be reloaded",
              {"path", path.string()}, {"change", change}, {"now_exists", now && now->has_value()});
    return std::unexpected(StoreRefusal::changed_on_disk());
}

std::expected<std::optional<fs::path>, StoreRefusal> keep_damaged_file(const fs::path& path,
                                                                       const std::optional<std::string>& bytes,
                                                                       std::int64_t stamp_ms, const Disk& disk) {
    if (!bytes) return std::optional<fs::path>();
    // A list too large to read was read only in part: kept whole from the file.
    auto kept = bytes->size() > kMaxListFileBytes ? keep_damaged_file_whole(path, stamp_ms, disk)
                                                  : keep_damaged_copy(path, *bytes, stamp_ms, disk);
    if (kept) return std::optional<fs::path>(std::move(*kept));
    HLOG_DEBUG(kStoreTarget, fmt::format("viewer keys: the damaged file not kept: {}", kept.error().display()));
    return std::unexpected(StoreRefusal::write(kept.error().display()));
}

std::expected<std::optional<fs::path>, StoreRefusal> set_planted_aside(const fs::path& path, std::int64_t stamp_ms,
                                                                       const Disk& disk) {
    auto moved = set_not_own_aside(path, stamp_ms, disk);
    if (!moved) {
        HLOG_DEBUG(kStoreTarget,
                   fmt::format("viewer keys: what is no file of this user's not set aside: {}", moved.error().display()));
        return std::unexpected(StoreRefusal::write(moved.error().display()));
    }
    if (*moved) {
        HLOG_WARN(kStoreTarget,
                  fmt::format("viewer keys: viewer_keys.json was no file of this user's; it is moved aside to {}, "
                              "never read, and a list of this user's is written in its place",
                              (*moved)->filename().string()),
                  {"path", path.string()});
    }
    return std::move(*moved);
}

std::expected<std::string, StoreRefusal> write_list(const fs::path& path, const fs::path& backup_path,
                                                    const KeyList& list, const std::optional<std::string>& base_bytes,
                                                    bool mode_before, std::string_view change, const Disk& disk) {
    auto bytes = serialize_viewer_keys_file(list);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (auto ok = check_new_list(*bytes); !ok) return std::unexpected(std::move(ok.error()));

    auto guard = write_lock(change);
    auto now = read_file_bytes(path, *disk.files);
    if (!now) {
        HLOG_DEBUG(kStoreTarget, fmt::format("viewer keys: not saved, the file could not be re-read: {}", now.error().text));
        return std::unexpected(StoreRefusal::write(now.error().text));
    }
    if (!same_file(now, base_bytes)) {
        HLOG_WARN(kStoreTarget,
                  "viewer keys: the file changed on disk since this store read or wrote it (another writer); the "
                  "change is refused and the file is to be reloaded",
                  {"path", path.string()}, {"change", change});
        return std::unexpected(StoreRefusal::changed_on_disk());
    }
    const ModeFileState before = read_mode_file(path, *disk.files);
    const bool new_switch = list.trusted_devices_mode;
    if (auto ok = mode_file_strict_first(path, before, new_switch, new_switch && !mode_before, change, disk); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    if (base_bytes) {
        if (auto r = config::write_file_replacing(backup_path, *base_bytes, disk); !r) {
            HLOG_DEBUG(kStoreTarget, fmt::format("viewer keys: backup not written, nothing changed: {}", r.error().display()));
            return std::unexpected(StoreRefusal::write(fmt::format("backup: {}", r.error().display())));
        }
    }
    if (auto r = config::write_file_replacing(path, *bytes, disk); !r) {
        HLOG_DEBUG(kStoreTarget,
                   fmt::format("viewer keys: list not written, nothing changed: {}", r.error().display()));
        return std::unexpected(StoreRefusal::write(r.error().display()));
    }
    mode_file_observe_after(path, before, new_switch, change, disk);
    return std::move(*bytes);
}

ListProbe probe_backup(const fs::path& path, const fs::path& backup_path, const Disk& disk) {
    auto& files = *disk.files;
    ListProbe probe{ListProbe::Missing{}, std::monostate{}, {}, false};
    // The backup is read only when the list is not there; it is the list's
    // own record all the same, so what crashed writes of it left goes here.
    clear_on_first_read(backup_path, files);
    auto bytes = read_file_bytes(path, files);
    if (!bytes) {
        probe.outcome = ListProbe::Damaged{Damage{DamageKind::Unreadable, bytes.error().text, bytes.error().not_own}};
        if (bytes.error().not_own) probe.bytes = ListProbe::NotOwnFile{};
    } else if (!*bytes) {
        auto backup = files.status(backup_path);
        bool held = !backup && (backup.error().kind == platform::FileErrorKind::Held ||
                                backup.error().kind == platform::FileErrorKind::PermissionDenied);
        if (!backup && !held) {
            probe.outcome = ListProbe::Damaged{Damage{
                DamageKind::Unreadable,
                fmt::format("the backup could not be looked for: {}", backup.error().display())}};
        } else {
            probe.bytes = ListProbe::AbsentFile{};
            if (held || backup->exists) {
                probe.outcome =
                    ListProbe::Damaged{Damage{DamageKind::PrimaryMissing, "the list is missing while its backup exists"}};
            }
        }
    } else {
        if ((*bytes)->size() > kMaxListFileBytes) {
            probe.outcome = ListProbe::Damaged{
                Damage{DamageKind::TooLarge, fmt::format("more than {} bytes", kMaxListFileBytes)}};
        } else if (auto list = read_viewer_keys_file(**bytes)) {
            probe.outcome = ListProbe::Healthy{std::move(*list)};
        } else {
            probe.outcome = ListProbe::Damaged{std::move(list.error())};
        }
        probe.bytes = std::move(**bytes);
    }
    probe.mode_file = read_mode_file(path, files);
    return probe;
}

namespace {

// The mode file set to `want` while the list file still holds `read`: the
// mode file's state after it, or none when the list changed.
std::optional<ModeFileState> sync_mode_file(const fs::path& path, const std::string& read, bool want,
                                            const Disk& disk) {
    auto guard = write_lock("mode file at open");
    auto now = read_file_bytes(path, *disk.files);
    if (!now || !*now || **now != read) {
        HLOG_DEBUG(kStoreTarget,
                   "viewer keys: mode file not synced at open: the list changed or could not be re-read meanwhile "
                   "(left to that write or the next open)",
                   {"changed", now.has_value()});
        return std::nullopt;
    }
    auto again = read_mode_file(path, *disk.files);
    if (again.holds(want)) return again;
    if (auto r = write_mode_file(path, want, disk); r) {
        HLOG_INFO(kStoreTarget, "viewer keys: mode file synced with the list at open",
                  {"was", mode_file_state_text(again)}, {"now", want ? "strict" : "observe"});
        return ModeFileState::of(want);
    } else {
        HLOG_WARN(kStoreTarget,
                  fmt::format("viewer keys: mode file not synced with the list at open ({}); tried again at the next "
                              "write or open",
                              r.error().display()),
                  {"was", mode_file_state_text(again)});
        return again;
    }
}

}  // namespace

void sync_mode_file_at_open(const fs::path& path, ListProbe& probe, const Disk& disk) {
    const auto* healthy = std::get_if<ListProbe::Healthy>(&probe.outcome);
    if (!healthy) return;
    const bool want = healthy->list.trusted_devices_mode;
    if (probe.mode_file.holds(want)) return;
    const auto* read = std::get_if<std::string>(&probe.bytes);
    if (!read) return;
    if (platform::writes_held()) {
        // The files may be a running instance's: synced once this launch is
        // the instance, if the list is still as it was read.
        HLOG_DEBUG(kStoreTarget, "viewer keys: the mode file is out of step with the list; synced once this launch "
                                 "is the instance",
                   {"mode_file", mode_file_state_text(probe.mode_file)}, {"list", want ? "strict" : "observe"});
        probe.mode_file_sync_waits = true;
        platform::when_the_instance(
            [path, read = *read, want, disk] { (void)sync_mode_file(path, read, want, disk); });
        return;
    }
    if (auto synced = sync_mode_file(path, *read, want, disk)) probe.mode_file = *synced;
}

OpenedKeyList open_viewer_key_list(const KeyListOptions& options, const Disk& disk) {
    OpenedKeyList opened{options, {}, {}, {}};
    if (options.list_path && options.backup_path) {
        opened.list_path = *options.list_path;
        opened.backup_path = *options.backup_path;
    } else {
        auto dir = paths::data_dir();
        if (!dir) {
            opened.probe.outcome = ListProbe::Damaged{
                Damage{DamageKind::Unreadable, fmt::format("data directory: {}", dir.error().display())}};
            opened.probe.mode_file = ModeFileState{ModeFileState::Kind::Unusable, "data directory"};
            return opened;
        }
        opened.list_path = *dir / "viewer_keys.json";
        opened.backup_path = *dir / "viewer_keys.json.bak";
    }
    opened.probe = probe_backup(opened.list_path, opened.backup_path, disk);
    sync_mode_file_at_open(opened.list_path, opened.probe, disk);
    return opened;
}

}  // namespace halvern::core::viewer_keys
