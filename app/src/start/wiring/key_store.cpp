/*
 * Answers the orchestrator's device-key questions from the list store_ holds, turning its entries
 * into the agent's own types. Most reads begin with store_.loaded() and treat null as having no
 * list, giving an empty answer, or Damaged from lookup_key. Keys still listed and tombstones of
 * removed ones are separate arrays; where both are consulted, the listed entry is looked up first
 * and wins. The nonce calls go to admission_ and do not look at the list.
 */
#include "app/src/start/wiring/key_store.hpp"


namespace halvern::app::startup {

namespace vk = core::viewer_keys;
using core::agent::AdmissionMode;

namespace {

// Scans in list order, so the first entry with the id wins. The pointer refers into the list
// itself and is good only while that list stays unchanged; the callers here use it at once and
// return copies.
const vk::ListedKey* listed(const vk::KeyList& list, const core::text::KeyId& key) {
    for (const auto& k : list.keys) {
        if (k.key.key_id == key) return &k;
    }
    return nullptr;
}

const vk::RemovedKey* tombstone(const vk::KeyList& list, const core::text::KeyId& key) {
    for (const auto& t : list.tombstones) {
        if (t.key.key_id == key) return &t;
    }
    return nullptr;
}

core::agent::KeyPerson person_of(const vk::Person& p) { return {p.telegram_user_id, p.first_name, p.username}; }

}  // namespace

// Goes by the revision number, not by the list pointer, so it is a separate question from
// damaged(): with revision 0 and a list present, both answer false.
bool ListKeyStore::loaded() { return store_.revision > 0; }

bool ListKeyStore::damaged() { return store_.loaded() == nullptr; }

// Only 0 gives Observe. Any other number, such as 1 or 7, gives Strict.
AdmissionMode ListKeyStore::mode_file() { return store_.mode_file == 0 ? AdmissionMode::Observe : AdmissionMode::Strict; }

bool ListKeyStore::trusted_devices_mode() {
    const auto* list = store_.loaded();
    return list != nullptr && list->trusted_devices_mode;
}

std::optional<std::array<std::uint8_t, 16>> ListKeyStore::grant_token() {
    const auto* list = store_.loaded();
    // Nullopt has two causes the caller cannot tell apart: no list, or a list whose notes carry no
    // token.
    return list ? list->notes.grant_token : std::nullopt;
}

std::vector<transport::signaling::PartyEntry> ListKeyStore::delegations() {
    std::vector<transport::signaling::PartyEntry> out;
    if (const auto* list = store_.loaded()) {
        for (const auto& d : list->notes.parties) out.push_back({d.party_id.text, d.leader.key.key_id.text});
    }
    return out;
}

std::optional<core::agent::KeyPerson> ListKeyStore::key_record_person(const core::text::KeyId& key) {
    const auto* list = store_.loaded();
    if (!list) return std::nullopt;
    if (const auto* k = listed(*list, key)) return person_of(k->person);
    // Only the user id is taken from a tombstone, so the names are borrowed from that user's
    // newest usable key. If user 42's removed key is asked for and they still have another, its
    // names are used; if not, the person comes back with id 42 and no names.
    if (const auto* t = tombstone(*list, key)) {
        core::agent::KeyPerson person{t->telegram_user_id, std::nullopt, std::nullopt};
        if (auto names = latest_record_names(t->telegram_user_id)) {
            person.first_name = names->first_name;
            person.username = names->username;
        }
        return person;
    }
    return std::nullopt;
}

std::optional<core::agent::KeyPerson> ListKeyStore::latest_record_names(std::int64_t telegram_user_id) {
    const auto* list = store_.loaded();
    if (!list) return std::nullopt;
    const vk::ListedKey* latest = nullptr;
    for (const auto& k : list->keys) {
        // Denied keys are passed over even when newest. The list is not assumed to be sorted by
        // time: with added_at 100, 300, 200 the middle entry is kept.
        if (k.person.telegram_user_id != telegram_user_id || vk::is_denied(store_, k)) continue;
        // The later one in the list wins a tie.
        if (!latest || k.added_at >= latest->added_at) latest = &k;
    }
    if (!latest) return std::nullopt;
    return person_of(latest->person);
}

std::optional<core::agent::KeyRecord> ListKeyStore::active_record(const core::text::KeyId& key) {
    const auto* list = store_.loaded();
    if (!list) return std::nullopt;
    const auto* k = listed(*list, key);
    // A denied key is still in the list but has no active record; lookup_key reports the same key
    // as RemovalPending.
    if (!k || vk::is_denied(store_, *k)) return std::nullopt;
    core::agent::KeyRecord record{k->person.telegram_user_id, k->person.first_name, k->person.username, k->kind,
                                  k->platform, vk::source_kind_name(k->source), std::nullopt};
    // The record is built with an empty party_id, which is filled only when the key's source is a
    // Party.
    if (const auto* party = std::get_if<vk::source::Party>(&k->source)) record.party_id = party->party_id.text;
    return record;
}

std::optional<std::string> ListKeyStore::delegation_text(std::string_view party_id) {
    const auto* list = store_.loaded();
    if (!list) return std::nullopt;
    for (const auto& d : list->notes.parties) {
        if (d.party_id.text == party_id) return d.party;
    }
    return std::nullopt;
}

ListKeyStore::KeyLookup ListKeyStore::lookup_key(const core::text::KeyId& key) {
    const auto* list = store_.loaded();
    if (!list) return KeyLookup::Damaged;
    if (const auto* k = listed(*list, key)) return vk::is_denied(store_, *k) ? KeyLookup::RemovalPending : KeyLookup::Active;
    if (tombstone(*list, key)) return KeyLookup::Removed;
    return KeyLookup::Unknown;
}

std::optional<core::agent::NonceBatch> ListKeyStore::issue_batch(std::uint64_t now_ms) {
    auto batch = admission_.issue_batch(now_ms);
    if (!batch) return std::nullopt;
    return core::agent::NonceBatch{batch->number, {batch->nonces.begin(), batch->nonces.end()}};
}

ListKeyStore::NonceBookCounts ListKeyStore::clear_nonce_book() {
    // The counts are read before the clear, since afterwards they would describe the emptied book.
    NonceBookCounts before{admission_.nonces.batches(), admission_.nonces.spends()};
    admission_.nonces.clear();
    return before;
}

std::optional<std::string> ListKeyStore::lookup_key_state(const core::text::KeyId& key) {
    return vk::lookup_key_state(store_, key);
}

std::optional<ListKeyStore::KeyRemoval> ListKeyStore::removal_record(const core::text::KeyId& key) {
    const auto* list = store_.loaded();
    if (!list) return std::nullopt;
    const auto* t = tombstone(*list, key);
    if (!t) return std::nullopt;
    KeyRemoval removal{vk::origin_name(t->origin), std::nullopt};
    // The time is given only for the Pc origin and only when it is not negative: cast to unsigned,
    // -1 would become 18446744073709551615. In the other cases the removal is still returned, with
    // its origin name and no time.
    if (std::holds_alternative<vk::origin::Pc>(t->origin) && t->at >= 0) {
        removal.at_ms = static_cast<std::uint64_t>(t->at);
    }
    return removal;
}

}  // namespace halvern::app::startup
