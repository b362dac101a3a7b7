#pragma once
// Putting the list on disk safely: one process-wide write lock, each new
// list proven to load before it is written, the previous list kept as the
// backup, a file changed by another writer never overwritten, and a damaged
// file kept under a free name before a repair replaces it. Also the open of
// the list: the list, whether its backup exists, and the mode file.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/admission/viewer_keys/key_list.hpp"
#include "core/admission/viewer_keys/list_file.hpp"
#include "core/admission/viewer_keys/mode_file.hpp"
#include "core/admission/viewer_keys/store_refusal.hpp"
#include "core/state/config/disk.hpp"

namespace halvern::core::viewer_keys {

// Holds the process-wide write lock of the list's files until dropped.
// A thread that ends by an exception while holding it marks it poisoned;
// the next taker takes it all the same.
class WriteGuard {
public:
    WriteGuard(WriteGuard&&) = delete;
    ~WriteGuard();

private:
    friend WriteGuard write_lock(std::string_view change);
    explicit WriteGuard(std::unique_lock<std::mutex> lock);
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_take_;
};

[[nodiscard]] WriteGuard write_lock(std::string_view change);

// Nothing when `bytes` may be written; `invalid` when larger than a file is
// read or when they would not load.
[[nodiscard]] std::expected<void, StoreRefusal> check_new_list(std::string_view bytes);

// With the lock held: nothing while the file is still the damaged bytes (or
// still absent when they are none).
[[nodiscard]] std::expected<void, StoreRefusal> repair_check(const fs::path& path,
                                                             const std::optional<std::string>& damaged_bytes,
                                                             std::string_view change, const Disk& disk);

// With the lock held: nothing while what stands at the name is still no
// file of this user's (as the store found it when it loaded it damaged).
[[nodiscard]] std::expected<void, StoreRefusal> planted_check(const fs::path& path, std::string_view change,
                                                              const Disk& disk);

// Keeps the damaged file's bytes (as read, and checked to be still there)
// as "viewer_keys.json.damaged-{stamp}" (or "-{stamp}-{n}"): a copy, so the
// list never has a second name. Nothing when there is no file.
[[nodiscard]] std::expected<std::optional<fs::path>, StoreRefusal> keep_damaged_file(
    const fs::path& path, const std::optional<std::string>& bytes, std::int64_t stamp_ms, const Disk& disk);

// Moves what stands at the name that is no file of this user's aside, as a
// name, to the same names: a link is moved, never followed; a folder
// whole. Its new path (none when it went meanwhile).
[[nodiscard]] std::expected<std::optional<fs::path>, StoreRefusal> set_planted_aside(const fs::path& path,
                                                                                     std::int64_t stamp_ms,
                                                                                     const Disk& disk);

// Writes a new list in the safe order; the bytes written, or the refusal.
// `base_bytes` are the bytes last known (none: no file); `mode_before` is
// the switch of the list being replaced.
[[nodiscard]] std::expected<std::string, StoreRefusal> write_list(const fs::path& path, const fs::path& backup_path,
                                                                  const KeyList& list,
                                                                  const std::optional<std::string>& base_bytes,
                                                                  bool mode_before, std::string_view change,
                                                                  const Disk& disk);

// One reading of the list, its backup and the mode file from disk.
struct ListProbe {
    struct Healthy {
        KeyList list;
    };
    struct Missing {};
    struct Damaged {
        Damage damage;
    };
    std::variant<Healthy, Missing, Damaged> outcome;
    // The list file's bytes when it could be read (at most one byte over the
    // cap); the absent mark when it does not exist; the planted mark when
    // what stands there is no file of this user's; nothing when unreadable.
    struct AbsentFile {};
    struct NotOwnFile {};
    std::variant<std::monostate, AbsentFile, std::string, NotOwnFile> bytes;
    ModeFileState mode_file;
    // The mode file disagrees with a healthy list and is set once this
    // launch is the instance.
    bool mode_file_sync_waits = false;
};

[[nodiscard]] ListProbe probe_backup(const fs::path& path, const fs::path& backup_path, const Disk& disk);

// Brings the mode file in line with a healthy list, under the write lock and
// only while the list file still holds the bytes the probe read; a launch
// that may be handed to a running instance does it once it is the instance.
void sync_mode_file_at_open(const fs::path& path, ListProbe& probe, const Disk& disk);

struct KeyListOptions {
    // Both or neither: explicit paths of the list and its backup; else the
    // data directory's viewer_keys.json and viewer_keys.json.bak.
    std::optional<fs::path> list_path;
    std::optional<fs::path> backup_path;
};

struct OpenedKeyList {
    KeyListOptions options;
    fs::path list_path;  // empty when no data directory was found
    fs::path backup_path;
    ListProbe probe;
};

[[nodiscard]] OpenedKeyList open_viewer_key_list(const KeyListOptions& options, const Disk& disk = Disk::system());

}  // namespace halvern::core::viewer_keys
