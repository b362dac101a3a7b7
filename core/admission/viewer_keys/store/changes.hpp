#pragma once
// Staged changes of the viewer key store: the change record, its file job
// and the install of what the job wrote. The store writes nothing itself: a
// staging computes the whole new list on a copy, a job on a blocking thread
// writes it, and the outcome comes back to the orchestrator's task.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/admission/viewer_keys/store/store.hpp"
#include "core/state/config/disk.hpp"

namespace halvern::core::viewer_keys {

struct WriteList {
    KeyList list;
    std::shared_ptr<const std::string> base_bytes;
    bool mode_before = true;
};

// A repair of a damaged list: written over the damaged file, from the
// backup (restore) or from the backup's history (reset).
struct RepairPayload {
    std::int64_t now_ms = 0;
    DamagedBytes primary_bytes;
    bool strict = true;
};
struct RestorePayload : RepairPayload {};
struct ResetPayload : RepairPayload {};

using ChangePayload = std::variant<WriteList, RestorePayload, ResetPayload>;

struct StoreChange {
    std::filesystem::path path;
    std::filesystem::path backup_path;
    std::string what;
    ChangePayload payload;
    std::shared_ptr<const void> ticket;
    std::uint64_t base_revision = 0;
    std::uint64_t change_number = 0;
};

struct StageResult {
    struct Nothing {};
    std::variant<StoreChange, Nothing, StoreRefusal> result;

    [[nodiscard]] StoreChange* change() { return std::get_if<StoreChange>(&result); }
    [[nodiscard]] const StoreRefusal* refusal() const { return std::get_if<StoreRefusal>(&result); }
    [[nodiscard]] bool nothing() const { return std::holds_alternative<Nothing>(result); }
};

// The index of a listed key, or `removed` (a tombstone holds it) or
// `not_found`.
[[nodiscard]] std::expected<std::size_t, StoreRefusal> find_listed_key(const KeyList& list, const KeyId& key);
[[nodiscard]] RemovedKey make_tombstone(const ListedKey& key, const Origin& origin, std::int64_t at);
[[nodiscard]] StoreChange make_change(const ViewerKeyStore& store, ChangePayload payload, std::string what);
// The common tail of every staging that writes a list: the pending removals
// carried as tombstones, a press at the PC over a server removal, attempts
// of listed keys dropped.
[[nodiscard]] StoreChange stage_write(const ViewerKeyStore& store, KeyList list, std::string what);
void register_in_flight(ViewerKeyStore& store, const StoreChange& change);

// ---- owner stagings

enum class RemovalBy { Pc, Server };

[[nodiscard]] StageResult stage_switch(ViewerKeyStore& store, bool on);
[[nodiscard]] StageResult stage_confirm(ViewerKeyStore& store, const KeyId& key);
[[nodiscard]] StageResult stage_remove(ViewerKeyStore& store, const KeyId& key, RemovalBy by, std::int64_t at);
[[nodiscard]] StageResult stage_notes_write(ViewerKeyStore& store);

// ---- repairs

// The active keys a reset removes, handed back with its outcome.
using ResetContext = std::vector<KeyId>;

[[nodiscard]] std::expected<DamagedBytes, StoreRefusal> repair_base(const ViewerKeyStore& store, std::string_view name);
[[nodiscard]] std::expected<StoreChange, StoreRefusal> stage_restore(ViewerKeyStore& store, std::int64_t now_ms);
struct StagedReset {
    StoreChange change;
    ResetContext removed;
};
[[nodiscard]] std::expected<StagedReset, StoreRefusal> stage_reset(ViewerKeyStore& store, std::int64_t now_ms);

struct RepairWritten {
    KeyList list;
    std::string bytes;
};
[[nodiscard]] std::expected<RepairWritten, StoreRefusal> write_restore(const fs::path& path, const fs::path& backup_path,
                                                                       const RepairPayload& payload,
                                                                       std::string_view what, const Disk& disk);
[[nodiscard]] std::expected<RepairWritten, StoreRefusal> write_reset(const fs::path& path, const fs::path& backup_path,
                                                                     const RepairPayload& payload, std::string_view what,
                                                                     const Disk& disk);
// Whether the backup loads with every check (it could be restored).
[[nodiscard]] bool check_backup(const fs::path& backup_path, const Disk& disk = Disk::system());

// ---- the file job

struct NoContext {};

template <class Context>
struct JobOutcome {
    struct Installed {
        enum class Kind { Written, Repaired };
        Kind kind = Kind::Written;
        std::shared_ptr<const std::string> base_bytes;
        KeyList list;
        std::string what;
        std::shared_ptr<const std::string> bytes;
        std::shared_ptr<const void> ticket;
        std::uint64_t base_revision = 0;
        std::uint64_t change_number = 0;
        Context context;
    };
    struct Abandoned {
        std::string what;
        std::optional<ListProbe> probe;  // for changed_on_disk
        StoreRefusal refusal;
        std::shared_ptr<const void> ticket;
        std::uint64_t base_revision = 0;
        std::uint64_t change_number = 0;
        Context context;
    };
    std::variant<Installed, std::unique_ptr<Abandoned>> outcome;

    [[nodiscard]] Installed* installed() { return std::get_if<Installed>(&outcome); }
    [[nodiscard]] Abandoned* abandoned() {
        auto* a = std::get_if<std::unique_ptr<Abandoned>>(&outcome);
        return a != nullptr ? a->get() : nullptr;
    }
};

// Writes the change (blocking); every failure is an abandoned outcome.
template <class Context>
[[nodiscard]] JobOutcome<Context> run_change_job(StoreChange change, Context context,
                                                 const Disk& disk = Disk::system());

// ---- the end of a change

void end_change(ViewerKeyStore& store, std::uint64_t change_number, std::string_view how, std::string_view what);
// Takes a written list into memory, keeping what memory noted meanwhile.
void install_change(ViewerKeyStore& store, KeyList written, std::shared_ptr<const std::string> bytes,
                    std::string_view what, std::int64_t now_ms);

}  // namespace halvern::core::viewer_keys
