/*
 * Puts what a probe read from disk into the store and, on a reload, reconciles it with what memory
 * held. open_store sets the list and its bookkeeping for a healthy, missing or damaged file.
 * reload_store first saves the old key set, the notes and the last written notes, which open_store
 * can overwrite; then merge_on_reload combines the notes three ways and spread_pending extends
 * pending removals to newly joined keys. Pending removals outlive a reload until their keys are no
 * longer listed.
 */
#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "core/admission/viewer_keys/key/signed.hpp"
#include "core/admission/viewer_keys/store/store.hpp"

namespace halvern::core::viewer_keys {

namespace {

const char* mode_text(bool strict) { return strict ? "strict" : "observe"; }

// An attempt is identified by person and key together, so one key tried by two people makes two
// attempts. Times and counts play no part.
bool same_attempt(const Attempt& a, const Attempt& b) {
    return a.telegram_user_id == b.telegram_user_id && a.key.key_id == b.key.key_id;
}

const Attempt* find_attempt(const std::vector<Attempt>& attempts, const Attempt& like) {
    for (const Attempt& a : attempts) {
        if (same_attempt(a, like)) return &a;
    }
    return nullptr;
}

std::string opt_size(const std::optional<std::vector<KnownBinding>>& b) {
    return b ? fmt::format("{}", b->size()) : std::string("none");
}

}  // namespace

void open_store(ViewerKeyStore& store, ListProbe probe) {
    // Raised for each outcome, a damaged one included, so a change staged earlier carries an older
    // base_revision.
    store.revision += 1;
    // 2 means that no mode file decides. Only the damaged branch sets 0 (observe) or 1 (strict),
    // because a healthy list carries its own mode.
    store.mode_file = 2;
    store.damaged_bytes.reset();
    if (auto* healthy = std::get_if<ListProbe::Healthy>(&probe.outcome)) {
        KeyList& list = healthy->list;
        if (!probe.mode_file.holds(list.trusted_devices_mode) && !probe.mode_file_sync_waits) {
            HLOG_WARN(kStoreTarget,
                      "viewer keys: the mode file disagrees with the healthy list; the list wins (the mode file is set "
                      "at the next write or open)",
                      {"list", mode_text(list.trusted_devices_mode)},
                      {"mode_file", mode_file_state_text(probe.mode_file)});
        }
        std::size_t unconfirmed = static_cast<std::size_t>(
            std::count_if(list.keys.begin(), list.keys.end(), [](const ListedKey& k) { return k.unconfirmed; }));
        HLOG_DEBUG(kStoreTarget, "viewer keys: loaded", {"path", store.path.string()}, {"active", list.keys.size()},
                   {"unconfirmed", unconfirmed}, {"tombstones", list.tombstones.size()},
                   {"spent", spent_count(list.spent)},
                   {"snapshot", list.first_use_snapshot ? list.first_use_snapshot->people.size() : 0},
                   {"trusted_devices_mode", list.trusted_devices_mode});
        // The saved times and notes describe the file, so they must be copied before the list is
        // moved into the store below.
        store.stored_last_used.clear();
        for (const ListedKey& k : list.keys) {
            if (k.last_used_at) store.stored_last_used[k.key.key_id] = *k.last_used_at;
        }
        store.written_notes = list.notes;
        // stage_write hands these exact bytes to the job as the base of the next write. If the
        // probe brought none, the base is null.
        if (auto* bytes = std::get_if<std::string>(&probe.bytes)) {
            store.file_bytes = std::make_shared<const std::string>(std::move(*bytes));
        } else {
            store.file_bytes.reset();
        }
        store.list = std::move(list);
    } else if (std::holds_alternative<ListProbe::Missing>(probe.outcome)) {
        HLOG_INFO(kStoreTarget, "viewer keys: no list yet (first run): an empty one, written at its first change",
                  {"path", store.path.string()});
        if (probe.mode_file.kind == ModeFileState::Kind::Unusable) {
            HLOG_WARN(kStoreTarget,
                      fmt::format("viewer keys: the mode file is unusable ({}) and there is no list; it reads as "
                                  "strict, and is written with the list's first change",
                                  probe.mode_file.reason),
                      {"path", mode_file_path(store.path).string()});
        }
        // With default notes as the written state, any note taken later counts as unsaved.
        store.stored_last_used.clear();
        store.written_notes = StoreNotes{};
        store.file_bytes.reset();
        store.list = empty_store();
    } else {
        const Damage& damage = std::get<ListProbe::Damaged>(probe.outcome).damage;
        // Only a mode file that plainly says observe gives 0. In the remaining cases, such as an
        // unusable file, the value stays 2, which the message below treats as strict, like 1.
        if (probe.mode_file.kind == ModeFileState::Kind::Observe) {
            store.mode_file = 0;
        } else if (probe.mode_file.kind == ModeFileState::Kind::Strict) {
            store.mode_file = 1;
        }
        HLOG_ERROR(kStoreTarget,
                   fmt::format("viewer keys: the store is damaged; {} until it is reopened, restored or reset at the "
                               "PC (every change is refused)",
                               store.mode_file != 0 ? "strict: every viewer key is denied"
                                                    : "the mode file says observe: offers are admitted by the "
                                                      "binding, as with the switch off"),
                   {"path", store.path.string()}, {"damage", damage.display()},
                   {"mode_file", mode_file_state_text(probe.mode_file)});
        // The removals decided in memory stay: after a repair brings back a
        // list that still holds a removed key (a stolen device's), that key
        // must stay refused, and the next write carries the removal.
        if (!store.denied.empty() || !store.carried.empty()) {
            HLOG_WARN(kStoreTarget,
                      "viewer keys: the list turned damaged: the removals decided in memory are kept; the repaired "
                      "list carries them",
                      {"denied", store.denied.size()}, {"carried", store.carried.size()});
        }
        store.stored_last_used.clear();
        store.file_bytes.reset();
        // A repair has to know what it writes over, so an absent file, a file that is not the
        // store's own and readable damaged bytes are kept apart. If none of them applies,
        // damaged_bytes stays empty.
        if (std::holds_alternative<ListProbe::AbsentFile>(probe.bytes)) {
            store.damaged_bytes = DamagedBytes{AbsentFile{}};
        } else if (std::holds_alternative<ListProbe::NotOwnFile>(probe.bytes)) {
            store.damaged_bytes = DamagedBytes{PlantedFile{}};
        } else if (auto* bytes = std::get_if<std::string>(&probe.bytes)) {
            store.damaged_bytes = DamagedBytes{std::make_shared<const std::string>(std::move(*bytes))};
        }
        store.list = damage;
    }
}

// Here base is the notes as last written, memory is the notes just before the reload, and the
// file's notes are already in the store. As a rule a value that memory changed since base wins,
// and an unchanged one yields to the file; the last bindings differ, see below. Without memory
// notes, as after a damaged list, the file's stand as loaded.
void merge_on_reload(ViewerKeyStore& store, std::string_view why, const std::optional<StoreNotes>& memory,
                     const StoreNotes& base) {
    if (!memory) return;
    KeyList* list = store.loaded();
    if (list == nullptr) {
        HLOG_WARN(kStoreTarget,
                  "viewer keys: the list turned damaged under a reload: memory's notes are not kept (lost as at a "
                  "restart before the write; the binding list's rule runs after the repair)",
                  {"why", why}, {"last_bindings", opt_size(memory->last_bindings)},
                  {"attempts", memory->attempts.size()});
        return;
    }
    StoreNotes& file = list->notes;
    if (*memory == file) return;

    std::size_t dropped = 0;
    std::size_t kept = 0;
    // An attempt that memory lacks is judged by base. If base has it, memory dropped it after the
    // last write and it goes; if base lacks it too, another writer added it and it stays.
    std::erase_if(file.attempts, [&](const Attempt& a) {
        if (find_attempt(memory->attempts, a) != nullptr) return false;
        if (find_attempt(base.attempts, a) != nullptr) {
            ++dropped;
            return true;
        }
        ++kept;
        return false;
    });
    if (dropped > 0) {
        HLOG_DEBUG(kStoreTarget,
                   "viewer keys: the file's attempts that memory dropped since the last write (a removal took them) "
                   "are not brought back by the reload",
                   {"dropped", dropped}, {"kept", kept});
    }

    // With A in base and in memory and B in the file, B stands. With C in memory, C replaces the
    // file's token, because a removal in memory counts on it.
    if (memory->grant_token == base.grant_token) {
        if (file.grant_token != memory->grant_token) {
            HLOG_DEBUG(kStoreTarget,
                       "viewer keys: the file's grant token taken (another writer replaced it; memory kept the one "
                       "last written)");
        }
    } else {
        bool file_moved = file.grant_token != base.grant_token;
        file.grant_token = memory->grant_token;
        HLOG_DEBUG(kStoreTarget,
                   "viewer keys: memory's grant token kept over the file's (replaced in memory since the last write; "
                   "never sent)",
                   {"file_moved", file_moved});
    }

    // Delegations are taken whole from one side and not merged entry by entry: once memory has
    // changed them, the file's own changes give way.
    if (memory->parties != base.parties) {
        HLOG_DEBUG(kStoreTarget, "viewer keys: memory's delegations kept over the file's (changed in memory since the last write)",
                   {"file", file.parties.size()}, {"memory", memory->parties.size()});
        file.parties = memory->parties;
    }

    // There is no comparison with base here. A binding list known to memory wins even if it is
    // unchanged since the last write; the file's is used only when memory has none.
    if (memory->last_bindings && file.last_bindings != memory->last_bindings) {
        HLOG_DEBUG(kStoreTarget, "viewer keys: memory's last known binding list kept over the file's",
                   {"file", opt_size(file.last_bindings)}, {"memory", memory->last_bindings->size()});
        file.last_bindings = memory->last_bindings;
    }

    std::size_t freshened = 0;
    std::size_t added = 0;
    for (const Attempt& m : memory->attempts) {
        auto it = std::find_if(file.attempts.begin(), file.attempts.end(),
                               [&](const Attempt& f) { return same_attempt(f, m); });
        if (it == file.attempts.end()) {
            file.attempts.push_back(m);
            ++added;
        } else if (!(*it == m)) {
            // The entry with the later last_at is the starting point, then the earliest start and
            // the highest count go in. Memory with 100 to 500 and count 3, and the file with 50 to
            // 400 and count 5, give 50 to 500 and count 5. Counts are not added, since both sides
            // may have counted the same tries.
            Attempt merged = m.last_at > it->last_at ? m : *it;
            merged.first_at = std::min(m.first_at, it->first_at);
            merged.count = std::max(m.count, it->count);
            *it = std::move(merged);
            ++freshened;
        }
    }
    if (freshened > 0 || added > 0) {
        HLOG_DEBUG(kStoreTarget, "viewer keys: memory's attempts merged over the file's (per person and key, the fresher of each)",
                   {"freshened", freshened}, {"added", added}, {"total", file.attempts.size()});
    }

    std::size_t before = file.attempts.size();
    // The merged set can exceed the caps and can hold attempts of keys the file now lists. The
    // listed ones go first, so that they do not use up room and push out others.
    std::size_t entered = drop_listed_attempts(*list, "a reload's merged notes");
    evict_attempts(file.attempts, std::nullopt, nullptr);
    HLOG_DEBUG(kStoreTarget, "viewer keys: the merged attempts held to the caps", {"why", why}, {"before", before},
               {"after", file.attempts.size()}, {"entered", entered});
    HLOG_DEBUG(kStoreTarget,
               "viewer keys: memory's notes kept over the reload (three ways against the last write); written with "
               "the next change",
               {"why", why}, {"attempts", file.attempts.size()}, {"unsaved", !(file == store.written_notes)});
}

// Only keys outside earlier can inherit a pending removal; the ids made pending are returned.
// Entries of keys that are gone are cleared after that, and the order matters: a parent that has
// just left the list must still be in denied while its descendants are looked for.
std::vector<KeyId> spread_pending(ViewerKeyStore& store, const std::vector<KeyId>& earlier, std::int64_t now_ms) {
    std::vector<KeyId> made;
    const KeyList* list = store.loaded();
    if (list == nullptr) return made;
    std::set<KeyId> before(earlier.begin(), earlier.end());
    std::vector<std::pair<KeyId, Origin>> to_carry;
    // Repeats until a pass finds nothing, because a child may stand before its parent. With A
    // denied, B made from A and C from B, listed as C, B, the first pass takes B and the second C.
    // An id already in denied is skipped, so the loop ends.
    for (bool found = true; found;) {
        found = false;
        for (const ListedKey& k : list->keys) {
            const KeyId& id = k.key.key_id;
            if (before.contains(id) || store.denied.contains(id)) continue;
            std::vector<KeyId> parents = source_parents(k.source);
            // A recovered key also descends from the keys it replaced, so a pending removal of one
            // of those reaches it.
            if (const auto* r = std::get_if<source::Recover>(&k.source)) {
                parents.insert(parents.end(), r->replaced.begin(), r->replaced.end());
            }
            for (const KeyId& p : parents) {
                auto d = store.denied.find(p);
                if (d == store.denied.end()) continue;
                // An entry without a value is itself the root of a removal; otherwise the value
                // names the root. Storing the root keeps chains flat: C points to A, not to B. The
                // root's origin is copied because its carried entry may be erased below.
                KeyId root = d->second.value_or(p);
                if (auto c = store.carried.find(root); c != store.carried.end()) {
                    to_carry.emplace_back(id, c->second.origin);
                }
                store.denied[id] = root;
                made.push_back(id);
                found = true;
                break;
            }
        }
    }
    if (!made.empty()) {
        HLOG_WARN(kStoreTarget, "viewer keys: keys that joined as descendants of a key whose removal is pending: pending too",
                  {"kids", kids_text(made)});
    }
    auto listed = [&](const KeyId& id) {
        return std::any_of(list->keys.begin(), list->keys.end(), [&](const ListedKey& l) { return l.key.key_id == id; });
    };
    std::erase_if(store.carried, [&](const auto& entry) { return !listed(entry.first); });
    std::size_t denied_before = store.denied.size();
    std::erase_if(store.denied, [&](const auto& entry) { return !listed(entry.first); });
    if (store.denied.size() < denied_before) {
        HLOG_DEBUG(kStoreTarget, "viewer keys: pending removals cleared (no longer active)",
                   {"cleared", denied_before - store.denied.size()}, {"still_pending", store.denied.size()});
    }
    // Descendants take the root's origin but now_ms as their time. A descendant whose root has no
    // carried entry is denied without being carried here.
    for (const auto& [id, origin] : to_carry) carry_pending_removals(store, {id}, origin, now_ms);
    return made;
}

ReloadReport reload_store(ViewerKeyStore& store, ListProbe probe, std::int64_t now_ms) {
    auto before = key_id_set(store);
    std::optional<StoreNotes> memory;
    if (const KeyList* list = store.loaded()) memory = list->notes;
    StoreNotes base = store.written_notes;
    open_store(store, std::move(probe));
    const char* why = "the file changed on disk under a staged change";
    merge_on_reload(store, why, memory, base);
    ReloadReport report;
    if (store.loaded() != nullptr) {
        std::vector<KeyId> earlier;
        // Without an earlier key set the vector stays empty, so each key in the reloaded list
        // counts as joined and can inherit a removal still kept in memory.
        if (before) {
            for (const auto& [id, summary] : *before) earlier.push_back(id);
        }
        report.made_pending = spread_pending(store, earlier, now_ms);
    }
    report.diff = diff_key_lists(before, key_id_set(store));
    HLOG_INFO(kStoreTarget, "viewer keys: reloaded the file", {"why", why}, {"left", kids_text(report.diff.left)},
              {"joined", kids_text(report.diff.joined)}, {"changed", kids_text(report.diff.changed)},
              {"damaged", report.diff.damaged});
    return report;
}

}  // namespace halvern::core::viewer_keys
