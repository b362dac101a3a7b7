/*
 * Turns owner actions on the viewer key store into whole-list writes and brings the results back
 * into memory. A staging passes the begin_change gate, works on a copy of the loaded list, runs it
 * through stage_write, registers the change as in flight and returns it; the key list in memory
 * stays as it was. run_change_job then does the disk work from the change record alone, without
 * touching the store. install_change takes in what was written and keeps the notes and usage times
 * that memory gathered meanwhile, and end_change clears the in-flight mark.
 */
#include "core/admission/viewer_keys/store/changes.hpp"

#include "core/admission/viewer_keys/store/admission_changes.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "core/admission/viewer_keys/key/signed.hpp"

namespace halvern::core::viewer_keys {

namespace {

StageResult refused_result(StoreRefusal r) { return StageResult{std::move(r)}; }
StageResult nothing_result() { return StageResult{StageResult::Nothing{}}; }

}  // namespace

// Listed keys are searched before tombstones, so a key present in both counts as listed. The index
// is a position in this very list; it also fits an unmodified copy, which is how stage_confirm and
// stage_remove use it.
std::expected<std::size_t, StoreRefusal> find_listed_key(const KeyList& list, const KeyId& key) {
    for (std::size_t i = 0; i < list.keys.size(); ++i) {
        if (list.keys[i].key.key_id == key) return i;
    }
    for (const RemovedKey& t : list.tombstones) {
        if (t.key.key_id == key) return std::unexpected(StoreRefusal::removed(key.text, origin_name(t.origin)));
    }
    return std::unexpected(StoreRefusal::with(StoreRefusal::Code::NotFound, key.text));
}

// Of the person only the Telegram user id goes into the tombstone, while the key and its source
// are kept whole.
RemovedKey make_tombstone(const ListedKey& key, const Origin& origin, std::int64_t at) {
    return RemovedKey{key.key, key.person.telegram_user_id, origin, at, key.source};
}

StoreChange make_change(const ViewerKeyStore& store, ChangePayload payload, std::string what) {
    StoreChange change;
    change.path = store.path;
    change.backup_path = store.backup_path;
    change.what = std::move(what);
    change.payload = std::move(payload);
    // Each change gets a freshly allocated ticket, so two live changes differ by pointer.
    // StoreChange holds it as const void, so the 0 means nothing to a reader.
    change.ticket = std::make_shared<const int>(0);
    // The revision is noted at staging. install_change and open_store raise it, so a result that
    // comes back later can be compared with the list it was computed from.
    change.base_revision = store.revision;
    change.change_number = next_store_number();
    return change;
}

// Removals waiting in store.carried are folded into whatever list is staged, so the next write of
// any kind takes them to disk. The carried entries themselves are not touched here; they stay
// until spread_pending sees that the keys have left the list, so an abandoned write loses none of
// them.
StoreChange stage_write(const ViewerKeyStore& store, KeyList list, std::string what) {
    std::vector<std::pair<ListedKey, CarriedRemoval>> carried_keys;
    if (!store.carried.empty()) {
        std::vector<ListedKey> kept;
        kept.reserve(list.keys.size());
        for (ListedKey& k : list.keys) {
            auto c = store.carried.find(k.key.key_id);
            if (c == store.carried.end()) {
                kept.push_back(std::move(k));
            } else if (std::holds_alternative<origin::Server>(c->second.origin) && k.role == Role::Owner) {
                HLOG_WARN(kStoreTarget, "viewer keys: a carried server removal of an owner-role key is not written; the key stays",
                          {"kid", short_kid(k.key.key_id.text)}, {"user_id", k.person.telegram_user_id});
                kept.push_back(std::move(k));
            } else {
                carried_keys.emplace_back(std::move(k), c->second);
            }
        }
        // The loop moved the keys out one by one, so list.keys holds moved-from entries until it
        // is replaced here.
        list.keys = std::move(kept);
    }
    if (!carried_keys.empty()) {
        std::vector<KeyId> ids;
        for (const auto& [k, removal] : carried_keys) ids.push_back(k.key.key_id);
        HLOG_DEBUG(kStoreTarget, "viewer keys: the write carries pending removals (a snapshot of memory)",
                   {"kids", kids_text(ids)});
        for (const auto& [k, removal] : carried_keys) list.tombstones.push_back(make_tombstone(k, removal.origin, removal.at));
    }
    if (!store.carried.empty()) {
        std::vector<KeyId> rewritten;
        // A key that the staging itself turned into a tombstone is no longer in list.keys, so the
        // loop above could not match it. A server tombstone at 1000 with a carried pc removal at
        // 1500 is written as pc at 1500; with a carried server removal it stays as it is.
        for (RemovedKey& t : list.tombstones) {
            if (!std::holds_alternative<origin::Server>(t.origin)) continue;
            auto c = store.carried.find(t.key.key_id);
            if (c == store.carried.end() || !std::holds_alternative<origin::Pc>(c->second.origin)) continue;
            t.origin = origin::Pc{};
            t.at = c->second.at;
            rewritten.push_back(t.key.key_id);
        }
        if (!rewritten.empty()) {
            HLOG_DEBUG(kStoreTarget,
                       "viewer keys: a server removal staged after a press at the PC: the keys are written pc (the "
                       "press wins)",
                       {"kids", kids_text(rewritten)});
        }
    }
    // Runs after the carried keys are taken out, so attempts are judged against the keys that will
    // really be in the file.
    drop_listed_attempts(list, "the staged write");
    const KeyList* current = store.loaded();
    // With no loaded list the mode before counts as on, the stricter of the two. The file bytes
    // are shared, so the job keeps the bytes this list was based on even if the store moves on.
    WriteList payload{std::move(list), store.file_bytes, current == nullptr || current->trusted_devices_mode};
    return make_change(store, std::move(payload), std::move(what));
}

void register_in_flight(ViewerKeyStore& store, const StoreChange& change) {
    register_in_flight(store, change.ticket, change.change_number);
}

// ---- owner stagings

StageResult stage_switch(ViewerKeyStore& store, bool on) {
    if (auto gate = begin_change(store, "switch"); !gate) return refused_result(gate.error());
    const KeyList* list = store.loaded();
    if (list == nullptr) {
        auto r = StoreRefusal::of(StoreRefusal::Code::Damaged);
        HLOG_DEBUG(kStoreTarget, fmt::format("viewer keys: switch refused ({})", r.display()), {"on", on});
        return refused_result(r);
    }
    if (list->trusted_devices_mode == on) {
        HLOG_DEBUG(kStoreTarget, "viewer keys: trusted devices mode already so; nothing written", {"on", on});
        return nothing_result();
    }
    KeyList copy = *list;
    copy.trusted_devices_mode = on;
    StoreChange change = stage_write(store, std::move(copy), fmt::format("trusted devices mode switched {}", on ? "on" : "off"));
    register_in_flight(store, change);
    return StageResult{std::move(change)};
}

StageResult stage_confirm(ViewerKeyStore& store, const KeyId& key) {
    auto refuse = [&](StoreRefusal r) {
        HLOG_DEBUG(kStoreTarget, fmt::format("viewer keys: confirm refused ({})", r.display()),
                   {"kid", short_kid(key.text)}, {"reason", r.code_name()});
        return refused_result(std::move(r));
    };
    if (auto gate = begin_change(store, "confirm"); !gate) return refuse(gate.error());
    const KeyList* list = store.loaded();
    if (list == nullptr) return refuse(StoreRefusal::of(StoreRefusal::Code::Damaged));
    auto index = find_listed_key(*list, key);
    if (!index) return refuse(index.error());
    const ListedKey& listed = list->keys[*index];
    // A key whose removal is decided but not yet written is still in the list, so finding it above
    // is not enough. If it were confirmed here, a carried removal would still turn it into a
    // tombstone in the same write.
    if (auto state = lookup_key_state(store, key)) {
        HLOG_DEBUG(kStoreTarget, "viewer keys: confirm refused: the key's removal is decided (pending)",
                   {"kid", short_kid(key.text)}, {"origin", *state}, {"user_id", listed.person.telegram_user_id});
        return refuse(StoreRefusal::removed(key.text, *state));
    }
    if (!listed.unconfirmed) {
        HLOG_DEBUG(kStoreTarget, "viewer keys: confirm: the key is confirmed already; nothing written",
                   {"kid", short_kid(key.text)});
        return nothing_result();
    }
    KeyList copy = *list;
    copy.keys[*index].unconfirmed = false;
    StoreChange change = stage_write(
        store, std::move(copy),
        fmt::format("key {} of user {} confirmed at the PC", short_kid(key.text), listed.person.telegram_user_id));
    HLOG_DEBUG(kStoreTarget, "viewer keys: confirm staged", {"kid", short_kid(key.text)});
    register_in_flight(store, change);
    return StageResult{std::move(change)};
}

StageResult stage_remove(ViewerKeyStore& store, const KeyId& key, RemovalBy by, std::int64_t at) {
    auto refuse = [&](StoreRefusal r) {
        HLOG_DEBUG(kStoreTarget, fmt::format("viewer keys: removal refused ({})", r.display()),
                   {"kid", short_kid(key.text)}, {"by", by == RemovalBy::Pc ? "Pc" : "Server"},
                   {"reason", r.code_name()});
        return refused_result(std::move(r));
    };
    if (auto gate = begin_change(store, "remove"); !gate) return refuse(gate.error());
    const KeyList* list = store.loaded();
    if (list == nullptr) return refuse(StoreRefusal::of(StoreRefusal::Code::Damaged));
    auto index = find_listed_key(*list, key);
    if (!index) return refuse(index.error());
    const ListedKey& listed = list->keys[*index];
    Origin origin = origin::Pc{};
    if (by == RemovalBy::Server) {
        if (listed.role == Role::Owner) return refuse(StoreRefusal::of(StoreRefusal::Code::ServerRemovesOwner));
        origin = origin::Server{};
    }
    KeyList copy = *list;
    // Copied out before the erase, because a reference into the vector would afterwards point at
    // the next key or past the end; the tombstone and the description still need the key.
    ListedKey leaving = copy.keys[*index];
    copy.keys.erase(copy.keys.begin() + static_cast<std::ptrdiff_t>(*index));
    copy.tombstones.push_back(make_tombstone(leaving, origin, at));
    StoreChange change =
        stage_write(store, std::move(copy),
                    fmt::format("removed key {} of user {} ({}, {})", short_kid(key.text),
                                leaving.person.telegram_user_id, role_name(leaving.role), origin_name(origin)));
    register_in_flight(store, change);
    // The list in memory holds the key until install_change runs, so the refusal is recorded apart
    // from it, at staging, and does not wait for the disk.
    deny_with_change(store, {key});
    return StageResult{std::move(change)};
}

// Saves what only memory knows when no other change does so. A damaged list gives Nothing here,
// where the other stagings refuse. The checks come before the gate, so with nothing to save the
// answer is Nothing whatever begin_change would say.
StageResult stage_notes_write(ViewerKeyStore& store) {
    const KeyList* list = store.loaded();
    if (list == nullptr) return nothing_result();
    std::vector<KeyId> unsaved = collect_memory_notes(store);
    bool notes_differ = !(list->notes == store.written_notes);
    if (unsaved.empty() && !notes_differ) return nothing_result();
    HLOG_DEBUG(kStoreTarget, "viewer keys: a write of memory alone staged (what the file lacks)",
               {"notes_unsaved", unsaved.size()}, {"carried", notes_differ});
    if (auto gate = begin_change(store, "notes"); !gate) return refused_result(gate.error());
    StoreChange change = stage_write(store, *store.loaded(), "notes");
    register_in_flight(store, change);
    return StageResult{std::move(change)};
}

// ---- the file job

template <class Context>
JobOutcome<Context> run_change_job(StoreChange change, Context context, const Disk& disk) {
    using Installed = typename JobOutcome<Context>::Installed;
    // A starting value only: both branches below assign the result before it is read.
    std::expected<std::string, StoreRefusal> written = std::unexpected(StoreRefusal::invalid("no payload"));
    typename Installed::Kind kind = Installed::Kind::Written;
    std::shared_ptr<const std::string> base_bytes;
    KeyList list;
    if (auto* w = std::get_if<WriteList>(&change.payload)) {
        // Null base_bytes, as in a first run, become nullopt and so stay distinct from a file that
        // exists but is empty.
        std::optional<std::string> base;
        if (w->base_bytes) base = *w->base_bytes;
        // The payload is moved from only after write_list has used it. The list and the base bytes
        // then travel back with the outcome, so installing needs no second read of the file.
        written = write_list(change.path, change.backup_path, w->list, base, w->mode_before, change.what, disk);
        base_bytes = std::move(w->base_bytes);
        list = std::move(w->list);
    } else {
        kind = Installed::Kind::Repaired;
        // A repair gets its list from the disk routine, whereas a normal write had its list ready
        // at staging. The base bytes stay null on this path.
        std::expected<RepairWritten, StoreRefusal> repaired =
            std::holds_alternative<RestorePayload>(change.payload)
                ? write_restore(change.path, change.backup_path, std::get<RestorePayload>(change.payload), change.what,
                                disk)
                : write_reset(change.path, change.backup_path, std::get<ResetPayload>(change.payload), change.what,
                              disk);
        if (repaired) {
            list = std::move(repaired->list);
            written = std::move(repaired->bytes);
        } else {
            written = std::unexpected(std::move(repaired.error()));
        }
    }
    if (written) {
        HLOG_DEBUG(kStoreTarget, "viewer keys: written, to be installed", {"bytes", written->size()},
                   {"change", change.what}, {"ticket", change.change_number});
        Installed done;
        done.kind = kind;
        done.base_bytes = std::move(base_bytes);
        done.list = std::move(list);
        done.what = std::move(change.what);
        done.bytes = std::make_shared<const std::string>(std::move(*written));
        done.ticket = std::move(change.ticket);
        done.base_revision = change.base_revision;
        done.change_number = change.change_number;
        done.context = std::move(context);
        return JobOutcome<Context>{std::move(done)};
    }
    const StoreRefusal& refusal = written.error();
    HLOG_DEBUG(kStoreTarget, fmt::format("viewer keys: not written, to be abandoned ({})", refusal.display()),
               {"reason", refusal.code_name()}, {"change", change.what}, {"ticket", change.change_number});
    auto gone = std::make_unique<typename JobOutcome<Context>::Abandoned>();
    // Of the refusals, only this one says that the file is no longer the one the change was based
    // on. The disk is probed here, within the blocking job, and the result has the form that
    // reload_store takes.
    if (refusal == StoreRefusal::changed_on_disk()) gone->probe = probe_backup(change.path, change.backup_path, disk);
    gone->what = std::move(change.what);
    gone->refusal = refusal;
    gone->ticket = std::move(change.ticket);
    gone->base_revision = change.base_revision;
    gone->change_number = change.change_number;
    gone->context = std::move(context);
    return JobOutcome<Context>{std::move(gone)};
}

// The template's body is in this source file, so callers elsewhere can link only against the
// contexts instantiated here; a new context type needs its own line.
template JobOutcome<NoContext> run_change_job(StoreChange, NoContext, const Disk&);
template JobOutcome<ResetContext> run_change_job(StoreChange, ResetContext, const Disk&);
template JobOutcome<AddContext> run_change_job(StoreChange, AddContext, const Disk&);
template JobOutcome<RecoverContext> run_change_job(StoreChange, RecoverContext, const Disk&);

// ---- the end of a change

void end_change(ViewerKeyStore& store, std::uint64_t change_number, std::string_view how, std::string_view what) {
    // The number passed in goes only to the log and is not compared with the mark, so the caller
    // must be ending the change that is in flight.
    store.in_flight.reset();
    HLOG_DEBUG(kStoreTarget, "viewer keys: change in flight ended", {"ticket", change_number}, {"how", how},
               {"change", what});
}

void install_change(ViewerKeyStore& store, KeyList written, std::shared_ptr<const std::string> bytes,
                    std::string_view what, std::int64_t now_ms) {
    // Taken before the list is replaced, since spread_pending lets only newly listed keys inherit
    // a removal. After a damaged list it stays empty and each written key counts as new.
    std::vector<KeyId> before;
    if (const KeyList* list = store.loaded()) {
        for (const ListedKey& k : list->keys) before.push_back(k.key.key_id);
    }
    // stored_last_used and written_notes must describe the file, so both are filled before
    // memory's fresher values are merged into the written list. stage_notes_write later compares
    // against written_notes to find unsaved notes.
    store.stored_last_used.clear();
    for (const ListedKey& k : written.keys) {
        if (k.last_used_at) store.stored_last_used[k.key.key_id] = *k.last_used_at;
    }
    store.written_notes = written.notes;
    if (const KeyList* list = store.loaded()) {
        // Notes taken during the write would be lost if the written ones were installed. After a
        // repair there is no loaded list, and the written notes stand.
        written.notes = list->notes;
        for (ListedKey& k : written.keys) {
            auto it = std::find_if(list->keys.begin(), list->keys.end(),
                                   [&](const ListedKey& m) { return m.key.key_id == k.key.key_id; });
            if (it == list->keys.end() || !it->last_used_at) continue;
            // The later time wins: 100 in the file and 250 in memory give 250, while
            // stored_last_used keeps 100, so the unsaved gap stays visible. A key without a
            // written time takes memory's.
            k.last_used_at = std::max(k.last_used_at.value_or(*it->last_used_at), *it->last_used_at);
        }
    }
    std::size_t unconfirmed = static_cast<std::size_t>(
        std::count_if(written.keys.begin(), written.keys.end(), [](const ListedKey& k) { return k.unconfirmed; }));
    HLOG_INFO(kStoreTarget, fmt::format("viewer keys: {}", what), {"active", written.keys.size()},
              {"unconfirmed", unconfirmed}, {"tombstones", written.tombstones.size()},
              {"spent", spent_count(written.spent)}, {"trusted_devices_mode", written.trusted_devices_mode});
    // Memory's notes may still hold an attempt of a key that this very write listed, so the drop
    // made at staging is repeated after the merge.
    drop_listed_attempts(written, "the installed write");
    store.file_bytes = std::move(bytes);
    store.list = std::move(written);
    store.mode_file = 2;
    store.damaged_bytes.reset();
    store.revision += 1;
    // Needs the new list in place. Pending entries of keys that this write turned into tombstones
    // are cleared, and new keys descending from a denied one become denied too.
    auto made = spread_pending(store, before, now_ms);
    if (!made.empty()) {
        HLOG_DEBUG(kStoreTarget, "viewer keys: installed keys that inherited a pending removal; see pending_without_removal",
                   {"kids", kids_text(made)});
    }
}

}  // namespace halvern::core::viewer_keys
