#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "core/admission/viewer_keys/key/signed.hpp"
#include "core/admission/viewer_keys/store/changes.hpp"
#include "core/admission/viewer_keys/store/tree.hpp"
#include "core/state/config/safe_writer.hpp"

namespace halvern::core::viewer_keys {

namespace {

const char* mode_file_name(std::uint8_t mode_file) {
    switch (mode_file) {
        case 0: return "observe";
        case 1: return "strict";
        default: return "none or unusable, strict";
    }
}

std::optional<std::string> primary_of(const DamagedBytes& bytes) {
    if (const auto* b = std::get_if<std::shared_ptr<const std::string>>(&bytes)) return **b;
    return std::nullopt;
}

// A file that could not be read may read at the next try; what is no file
// of this user's reads the same every time, so only a repair that sets it
// aside gets the owner back.
std::expected<void, StoreRefusal> refuse_unrepairable(const Damage& damage) {
    if (damage.kind == DamageKind::Unreadable && !damage.not_own) {
        return std::unexpected(StoreRefusal::of(StoreRefusal::Code::Unreadable));
    }
    if (damage.kind == DamageKind::NewerVersion) {
        return std::unexpected(StoreRefusal::of(StoreRefusal::Code::NewerVersion));
    }
    return {};
}

// Every active key becomes a tombstone dated `at`: `server` for the keys a
// party brought (and what descends from them), `pc` for the others.
std::size_t tombstone_every_key(KeyList& list, std::int64_t at) {
    std::vector<KeyId> party = party_tree_ids(list, std::nullopt);
    std::set<KeyId> through_party(party.begin(), party.end());
    std::size_t n = list.keys.size();
    for (const ListedKey& k : list.keys) {
        Origin origin = through_party.contains(k.key.key_id) ? Origin{origin::Server{}} : Origin{origin::Pc{}};
        list.tombstones.push_back(make_tombstone(k, origin, at));
    }
    list.keys.clear();
    return n;
}

std::expected<std::string, StoreRefusal> serialized_and_checked(const KeyList& list) {
    auto bytes = serialize_viewer_keys_file(list);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (auto ok = check_new_list(*bytes); !ok) return std::unexpected(std::move(ok.error()));
    return std::move(*bytes);
}

// The steps both repairs end with: the mode file strict first (refusing),
// the list written (the backup untouched), the mode file observe after.
std::expected<void, StoreRefusal> put_repaired(const fs::path& path, const std::string& bytes, bool strict,
                                               std::string_view what, const char* failed_text, const Disk& disk) {
    const ModeFileState before = read_mode_file(path, *disk.files);
    if (auto ok = mode_file_strict_first(path, before, strict, true, what, disk); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    if (auto r = config::write_file_replacing(path, bytes, disk); !r) {
        HLOG_DEBUG(kStoreTarget, fmt::format(fmt::runtime(failed_text), r.error().display()));
        return std::unexpected(StoreRefusal::write(r.error().display()));
    }
    mode_file_observe_after(path, before, strict, what, disk);
    return {};
}

std::string kept_name(const std::optional<fs::path>& kept) {
    return kept ? kept->filename().string() : std::string("-");
}

// With the lock held: what stands at the name is still what the store
// loaded damaged (its bytes, no file, or no file of this user's).
std::expected<void, StoreRefusal> still_as_loaded(const fs::path& path, const DamagedBytes& loaded,
                                                  std::string_view what, const Disk& disk) {
    if (std::holds_alternative<PlantedFile>(loaded)) return planted_check(path, what, disk);
    return repair_check(path, primary_of(loaded), what, disk);
}

// The damaged file kept aside before the repair is written: its bytes
// copied beside it, or what is no file of this user's moved aside as a name.
std::expected<std::optional<fs::path>, StoreRefusal> keep_damaged(const fs::path& path, const DamagedBytes& loaded,
                                                                  std::int64_t now_ms, const Disk& disk) {
    if (std::holds_alternative<PlantedFile>(loaded)) return set_planted_aside(path, now_ms, disk);
    return keep_damaged_file(path, primary_of(loaded), now_ms, disk);
}

}  // namespace

std::expected<DamagedBytes, StoreRefusal> repair_base(const ViewerKeyStore& store, std::string_view name) {
    if (store.damaged_bytes) return *store.damaged_bytes;
    HLOG_DEBUG(kStoreTarget, "viewer keys: repair refused: the damaged primary's bytes are not known (reopen first)",
               {"repair", name});
    return std::unexpected(StoreRefusal::of(StoreRefusal::Code::Unreadable));
}

namespace {

// The damaged file's bytes as loaded and the mode in force (no usable mode
// file counts as strict).
template <class Payload>
std::expected<Payload, StoreRefusal> repair_payload(const ViewerKeyStore& store, std::string_view name,
                                                    std::int64_t now_ms) {
    auto base = repair_base(store, name);
    if (!base) return std::unexpected(base.error());
    Payload payload;
    payload.now_ms = now_ms;
    payload.primary_bytes = *base;
    payload.strict = store.mode_file != 0;
    return payload;
}

}  // namespace

std::expected<StoreChange, StoreRefusal> stage_restore(ViewerKeyStore& store, std::int64_t now_ms) {
    auto refuse = [](StoreRefusal r) {
        HLOG_DEBUG(kStoreTarget, fmt::format("viewer keys: restore refused ({})", r.display()),
                   {"reason", r.code_name()});
        return std::unexpected(std::move(r));
    };
    if (auto gate = begin_change(store, "restore"); !gate) return refuse(gate.error());
    const Damage* damage = std::get_if<Damage>(&store.list);
    if (damage == nullptr) return refuse(StoreRefusal::of(StoreRefusal::Code::NotDamaged));
    if (auto ok = refuse_unrepairable(*damage); !ok) return refuse(ok.error());
    auto payload = repair_payload<RestorePayload>(store, "restore", now_ms);
    if (!payload) return refuse(payload.error());
    StoreChange change = make_change(
        store, *payload,
        fmt::format("restored from the backup at the PC over a damaged file ({}); trusted devices mode kept {} (mode "
                    "file: {})",
                    damage_kind_name(damage->kind), payload->strict ? "on" : "off", mode_file_name(store.mode_file)));
    HLOG_DEBUG(kStoreTarget, "viewer keys: restore staged", {"change", change.what});
    register_in_flight(store, change);
    return change;
}

std::expected<StagedReset, StoreRefusal> stage_reset(ViewerKeyStore& store, std::int64_t now_ms) {
    auto refuse = [](StoreRefusal r) {
        HLOG_DEBUG(kStoreTarget, fmt::format("viewer keys: reset refused ({})", r.display()), {"reason", r.code_name()});
        return std::unexpected(std::move(r));
    };
    if (auto gate = begin_change(store, "reset"); !gate) return refuse(gate.error());
    StagedReset staged;
    if (const Damage* damage = std::get_if<Damage>(&store.list)) {
        if (auto ok = refuse_unrepairable(*damage); !ok) return refuse(ok.error());
        auto payload = repair_payload<ResetPayload>(store, "reset", now_ms);
        if (!payload) return refuse(payload.error());
        staged.change = make_change(
            store, *payload,
            fmt::format("a damaged store ({}) reset at the PC; trusted devices mode kept {} (mode file: {})",
                        damage_kind_name(damage->kind), payload->strict ? "on" : "off",
                        mode_file_name(store.mode_file)));
    } else {
        replace_grant_token(store, "a reset at the PC");
        KeyList& list = *store.loaded();
        if (!list.notes.parties.empty()) {
            HLOG_INFO(kStoreTarget, "viewer keys: a reset at the PC: every delegation goes",
                      {"parties", list.notes.parties.size()});
            list.notes.parties.clear();
        }
        KeyList next = list;
        for (const ListedKey& k : next.keys) staged.removed.push_back(k.key.key_id);
        std::size_t n = tombstone_every_key(next, now_ms);
        staged.change = stage_write(
            store, std::move(next),
            fmt::format("reset at the PC: {} active key(s) removed; tombstones, spent ids, snapshot and mode kept", n));
    }
    HLOG_DEBUG(kStoreTarget, "viewer keys: reset staged", {"change", staged.change.what});
    register_in_flight(store, staged.change);
    deny_with_change(store, staged.removed);
    return staged;
}

bool check_backup(const fs::path& backup_path, const Disk& disk) {
    ListLoad load = load_viewer_keys_file(backup_path, *disk.files);
    if (std::holds_alternative<ListLoad::Loaded>(load.outcome)) {
        HLOG_DEBUG(kStoreTarget, "viewer keys: the backup passes every check (restorable)");
        return true;
    }
    if (const auto* d = std::get_if<ListLoad::Damaged>(&load.outcome)) {
        HLOG_DEBUG(kStoreTarget, "viewer keys: the backup is not restorable", {"damage", d->damage.display()});
        return false;
    }
    HLOG_DEBUG(kStoreTarget, "viewer keys: no backup (nothing to restore)");
    return false;
}

std::expected<RepairWritten, StoreRefusal> write_restore(const fs::path& path, const fs::path& backup_path,
                                                         const RepairPayload& payload, std::string_view what,
                                                         const Disk& disk) {
    auto guard = write_lock(what);
    if (auto ok = still_as_loaded(path, payload.primary_bytes, what, disk); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    ListLoad backup = load_viewer_keys_file(backup_path, *disk.files);
    if (std::holds_alternative<ListLoad::Absent>(backup.outcome)) {
        HLOG_DEBUG(kStoreTarget, "viewer keys: restore refused (no backup)", {"path", backup_path.string()});
        return std::unexpected(StoreRefusal::with(StoreRefusal::Code::BackupUnusable, "there is no backup"));
    }
    if (const auto* d = std::get_if<ListLoad::Damaged>(&backup.outcome)) {
        HLOG_DEBUG(kStoreTarget, "viewer keys: restore refused (the backup is damaged too)",
                   {"path", backup_path.string()}, {"damage", d->damage.display()});
        return std::unexpected(StoreRefusal::with(StoreRefusal::Code::BackupUnusable, d->damage.display()));
    }
    KeyList list = std::move(std::get<ListLoad::Loaded>(backup.outcome).list);
    bool backup_strict = list.trusted_devices_mode;
    list.trusted_devices_mode = payload.strict;
    new_grant_token(list.notes, "a restore from the backup");
    auto bytes = serialized_and_checked(list);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    HLOG_DEBUG(kStoreTarget, "viewer keys: restore keeps the effective switch, not the backup's",
               {"strict", payload.strict}, {"backup_strict", backup_strict});
    auto kept = keep_damaged(path, payload.primary_bytes, payload.now_ms, disk);
    if (!kept) return std::unexpected(std::move(kept.error()));
    if (auto ok = put_repaired(path, *bytes, payload.strict, what, "viewer keys: restore not saved: {}", disk); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    HLOG_DEBUG(kStoreTarget, "viewer keys: backup restored over the damaged file", {"kept", kept_name(*kept)},
               {"active", list.keys.size()}, {"tombstones", list.tombstones.size()});
    return RepairWritten{std::move(list), std::move(*bytes)};
}

std::expected<RepairWritten, StoreRefusal> write_reset(const fs::path& path, const fs::path& backup_path,
                                                       const RepairPayload& payload, std::string_view what,
                                                       const Disk& disk) {
    auto guard = write_lock(what);
    if (auto ok = still_as_loaded(path, payload.primary_bytes, what, disk); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    ListLoad backup = load_viewer_keys_file(backup_path, *disk.files);
    std::optional<KeyList> from;
    if (const auto* d = std::get_if<ListLoad::Damaged>(&backup.outcome)) {
        if (d->damage.kind == DamageKind::NewerVersion) {
            HLOG_DEBUG(kStoreTarget, "viewer keys: reset refused: the backup is of a newer version (upgrade instead)",
                       {"damage", d->damage.display()});
            return std::unexpected(StoreRefusal::of(StoreRefusal::Code::NewerVersion));
        }
        HLOG_DEBUG(kStoreTarget, "viewer keys: reset: the backup is unusable; nothing carried over",
                   {"damage", d->damage.display()});
    } else if (auto* loaded = std::get_if<ListLoad::Loaded>(&backup.outcome)) {
        from = std::move(loaded->list);
    }
    auto kept = keep_damaged(path, payload.primary_bytes, payload.now_ms, disk);
    if (!kept) return std::unexpected(std::move(kept.error()));
    KeyList list = empty_store();
    std::string removed = "-";
    if (from) {
        list = std::move(*from);
        removed = fmt::format("{}", tombstone_every_key(list, payload.now_ms));
        list.notes.parties.clear();
    }
    list.trusted_devices_mode = payload.strict;
    new_grant_token(list.notes, "a damaged store reset");
    auto bytes = serialized_and_checked(list);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    if (auto ok = put_repaired(path, *bytes, payload.strict, what, "viewer keys: reset not saved: {}", disk); !ok) {
        return std::unexpected(std::move(ok.error()));
    }
    std::size_t spent = list.spent.endorse_ids.size() + list.spent.grant_ids.size() + list.spent.invite_ids.size();
    HLOG_DEBUG(kStoreTarget, "viewer keys: damaged store reset written", {"strict", payload.strict},
               {"kept", kept_name(*kept)}, {"backup_keys_removed", removed}, {"tombstones", list.tombstones.size()},
               {"spent", spent}, {"snapshot", list.first_use_snapshot.has_value()});
    return RepairWritten{std::move(list), std::move(*bytes)};
}

}  // namespace halvern::core::viewer_keys
