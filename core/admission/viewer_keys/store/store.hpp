#pragma once
// The viewer key store: the in-memory side of viewer_keys.json that the
// orchestrator's task owns. Every question about a viewer key is answered
// from memory; removals are decided here first (denied at once, carried into
// every later write) and the file changes only through staged changes.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/random.hpp"
#include "core/admission/viewer_keys/key_list.hpp"
#include "core/admission/viewer_keys/list_file.hpp"
#include "core/admission/viewer_keys/list_writes.hpp"
#include "core/admission/viewer_keys/store_log.hpp"
#include "core/admission/viewer_keys/store_refusal.hpp"

namespace halvern::core::viewer_keys {

// A hash of key ids seeded at random per map, so that remote devices cannot
// aim at a bucket.
struct KeyIdHash {
    std::uint64_t seed = 0;
    std::size_t operator()(const KeyId& id) const noexcept;
};

// A fresh random seed for a key-id map.
[[nodiscard]] std::uint64_t key_map_seed();

template <class V>
class KeyIdMap : public std::unordered_map<KeyId, V, KeyIdHash> {
public:
    KeyIdMap() : std::unordered_map<KeyId, V, KeyIdHash>(8, KeyIdHash{key_map_seed()}) {}
};

// The next value of the one process-wide counter (first value 1) that
// numbers stores and staged changes alike.
[[nodiscard]] std::uint64_t next_store_number();

struct ChangeInFlight {
    std::vector<KeyId> removes;
    std::weak_ptr<const void> alive;
    std::uint64_t change_number = 0;
};

struct CarriedRemoval {
    Origin origin;
    std::int64_t at = 0;
};

enum class PartyLeaveBy { Pc, Server, SignerRemoved };
// "pc", "server", "signer_removed".
[[nodiscard]] const char* leave_by_name(PartyLeaveBy by);

struct AbsentFile {
    friend bool operator==(const AbsentFile&, const AbsentFile&) = default;
};
// What stood at the list's name was no file of this user's, never read: a
// repair sets it aside, as a name.
struct PlantedFile {
    friend bool operator==(const PlantedFile&, const PlantedFile&) = default;
};
using DamagedBytes = std::variant<AbsentFile, std::shared_ptr<const std::string>, PlantedFile>;

struct ViewerKeyStore {
    std::filesystem::path path;
    std::filesystem::path backup_path;
    std::variant<KeyList, Damage> list;
    StoreNotes written_notes;
    std::shared_ptr<const std::string> file_bytes;
    std::optional<DamagedBytes> damaged_bytes;
    KeyIdMap<std::int64_t> stored_last_used;
    std::optional<ChangeInFlight> in_flight;
    KeyIdMap<std::optional<KeyId>> denied;
    KeyIdMap<CarriedRemoval> carried;
    std::unordered_map<std::string, PartyLeaveBy> left_parties;
    std::uint64_t revision = 0;
    std::uint64_t store_id = 0;
    bool needs_reopen = false;
    std::uint8_t mode_file = 2;  // 0 observe, 1 strict, 2 none
    // Where grant tokens are drawn from; null: the crypto library's generator.
    base::RandomSource* random = nullptr;

    // The list, or null while damaged.
    [[nodiscard]] KeyList* loaded() { return std::get_if<KeyList>(&list); }
    [[nodiscard]] const KeyList* loaded() const { return std::get_if<KeyList>(&list); }
    // Whether the change in flight is there and its handle still reaches it.
    [[nodiscard]] bool in_flight_live() const { return in_flight && !in_flight->alive.expired(); }
};

// An empty store with its two paths and a new `store_id`; the first load
// follows at once.
[[nodiscard]] ViewerKeyStore build_store(std::filesystem::path path, std::filesystem::path backup_path);
// The store of a data directory that cannot be used: damaged at once,
// revision 1, every key denied (logged).
[[nodiscard]] ViewerKeyStore build_damaged_store(std::string_view reason);

// ---- lookups (read only)

struct KeyLookup {
    struct Active {
        const ListedKey* key;
    };
    struct RemovalPending {
        const ListedKey* key;
    };
    struct Removed {
        const RemovedKey* tombstone;
    };
    struct Unknown {};
    struct Damaged {};
    std::variant<Active, RemovalPending, Removed, Unknown, Damaged> answer;
};

struct PersonKeys {
    std::vector<KeyId> owner_working;
    std::vector<KeyId> guest_working;
    std::vector<KeyId> owner_all;
    std::vector<KeyId> guest_all;
};

[[nodiscard]] KeyLookup lookup_key(const ViewerKeyStore& store, const ViewerKey& key);
[[nodiscard]] bool is_denied(const ViewerKeyStore& store, const ListedKey& key);
[[nodiscard]] bool is_denied(const ViewerKeyStore& store, const KeyId& key);
[[nodiscard]] std::optional<PersonKeys> person_keys(const ViewerKeyStore& store, std::int64_t telegram_user_id);
[[nodiscard]] std::optional<Role> derived_role(const ViewerKeyStore* store,
                                               const std::vector<std::int64_t>& bound_owners,
                                               std::int64_t telegram_user_id);

// The name of a key's pending-removal state: the carried origin's name, or
// "pending" when it is denied only; none otherwise.
[[nodiscard]] std::optional<std::string> lookup_key_state(const ViewerKeyStore& store, const KeyId& key);

// ---- comparing lists

struct KeySummary {
    std::int64_t telegram_user_id = 0;
    Role role = Role::Guest;
    bool unconfirmed = false;
    friend bool operator==(const KeySummary&, const KeySummary&) = default;
};
using KeySummaryMap = KeyIdMap<KeySummary>;

struct KeyListDiff {
    std::vector<KeyId> left;
    std::vector<KeyId> joined;
    std::vector<KeyId> changed;
    bool damaged = false;
};

[[nodiscard]] std::optional<KeySummaryMap> key_id_set(const ViewerKeyStore& store);
[[nodiscard]] KeyListDiff diff_key_lists(const std::optional<KeySummaryMap>& before,
                                         const std::optional<KeySummaryMap>& after);

// ---- loads

// Takes a reading of the disk into the store. A damaged reading keeps the
// removals decided in memory: a repaired list carries them.
void open_store(ViewerKeyStore& store, ListProbe probe);

struct ReloadReport {
    KeyListDiff diff;
    std::vector<KeyId> made_pending;
};
// The file changed under a staged change: load it again and keep memory's
// notes over it.
ReloadReport reload_store(ViewerKeyStore& store, ListProbe probe, std::int64_t now_ms);

void merge_on_reload(ViewerKeyStore& store, std::string_view why, const std::optional<StoreNotes>& memory,
                     const StoreNotes& base);

// Keys that joined below a key whose removal is pending become pending too;
// entries of keys no longer listed leave `denied` and `carried`.
std::vector<KeyId> spread_pending(ViewerKeyStore& store, const std::vector<KeyId>& earlier, std::int64_t now_ms);

// The keys a key's source names as its parents, each once: endorse `by`;
// grant `by` then `invite_by`; recover `parents`; the others none.
[[nodiscard]] std::vector<KeyId> source_parents(const KeySource& source);

// ---- pending removals

void deny_now(ViewerKeyStore& store, const std::vector<KeyId>& keys);
void deny_with_change(ViewerKeyStore& store, const std::vector<KeyId>& keys);
void carry_pending_removals(ViewerKeyStore& store, const std::vector<KeyId>& keys, const Origin& origin,
                            std::int64_t at);
void withdraw_pending_removal(ViewerKeyStore& store, const std::vector<KeyId>& keys);
void note_person_removed(ViewerKeyStore& store, std::int64_t telegram_user_id, std::string_view why);
// Denied at once, its removal carried as the server's.
void deny_and_queue_removal(ViewerKeyStore& store, const KeyId& key, std::int64_t now_ms);

struct DeniedWithoutRemoval {
    KeyId key;
    std::optional<KeyId> noted;
    std::optional<bool> server_origin;
};
[[nodiscard]] std::vector<DeniedWithoutRemoval> denied_without_removal(const ViewerKeyStore& store,
                                                                       const std::vector<KeyId>& in_hand);

// The key ids of `carried` that the list still holds.
[[nodiscard]] std::vector<KeyId> collect_memory_notes(const ViewerKeyStore& store);

// ---- the one change in flight

[[nodiscard]] std::expected<void, StoreRefusal> begin_change(ViewerKeyStore& store, std::string_view name);
void register_in_flight(ViewerKeyStore& store, const std::shared_ptr<const void>& ticket, std::uint64_t change_number);

// ---- attempts

// Drops the attempts of keys the list holds for the same person; gives how
// many went.
std::size_t drop_listed_attempts(KeyList& list, std::string_view what);
// The per-person cap (4) and the cap in all (64); with a new attempt, whether
// it is still held.
bool evict_attempts(std::vector<Attempt>& attempts, std::optional<std::int64_t> person, const Attempt* added);
void age_out_attempts(bool has_list, std::vector<Attempt>& attempts, std::int64_t now_ms);
bool drop_attempt(bool has_list, std::vector<Attempt>& attempts, std::int64_t telegram_user_id, const KeyId& key);

// ---- grant token

void replace_grant_token(ViewerKeyStore& store, std::string_view why);
// A new token from `random` (the crypto library's generator by default);
// derived from the previous one, the clock and a counter when it fails.
void new_grant_token(StoreNotes& notes, std::string_view why, base::RandomSource* random = nullptr);

// A source's kind name: "pair", "endorse", "grant", "recover", "first_use",
// "party".
[[nodiscard]] const char* source_kind_name(const KeySource& source);
// "owner", "guest".
[[nodiscard]] const char* role_name(Role role);

// Short key ids joined by commas, for the `kids` field.
[[nodiscard]] std::string kids_text(const std::vector<KeyId>& keys);
// "pc", "replaced", "server".
[[nodiscard]] const char* origin_name(const Origin& origin);

}  // namespace halvern::core::viewer_keys
