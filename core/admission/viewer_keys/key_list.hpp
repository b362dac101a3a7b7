#pragma once
// The trusted viewer-key list as the store holds it in memory, and the
// pieces its records share: roles, persons, how a key came to the list
// (`KeySource`) and why one was removed (`Origin`).

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "core/admission/viewer_keys/viewer_key.hpp"

namespace halvern::core::viewer_keys {

enum class Role { Owner, Guest };

// A 16-byte id (an endorsement's, a grant's, an invitation's or a party's),
// held as its canonical text.
struct GroundId {
    std::string text;
    friend bool operator==(const GroundId&, const GroundId&) = default;
    friend auto operator<=>(const GroundId&, const GroundId&) = default;
};

struct Person {
    std::int64_t telegram_user_id = 0;
    std::optional<std::string> first_name;
    std::optional<std::string> username;
    friend bool operator==(const Person&, const Person&) = default;
};

struct SnapshotPerson {
    Person person;
    Role role = Role::Guest;
    friend bool operator==(const SnapshotPerson&, const SnapshotPerson&) = default;
};

namespace source {
struct Pair {
    friend bool operator==(const Pair&, const Pair&) = default;
};
struct Endorse {
    KeyId by;
    GroundId endorse_id;
    friend bool operator==(const Endorse&, const Endorse&) = default;
};
struct Grant {
    KeyId by;
    GroundId grant_id;
    std::optional<GroundId> inv_id;
    std::optional<KeyId> invite_by;
    friend bool operator==(const Grant&, const Grant&) = default;
};
struct Recover {
    std::vector<KeyId> replaced;
    std::vector<KeyId> parents;
    friend bool operator==(const Recover&, const Recover&) = default;
};
struct FirstUse {
    friend bool operator==(const FirstUse&, const FirstUse&) = default;
};
struct Party {
    GroundId party_id;
    KeyId by;
    GroundId grant_id;
    friend bool operator==(const Party&, const Party&) = default;
};
}  // namespace source

using KeySource =
    std::variant<source::Pair, source::Endorse, source::Grant, source::Recover, source::FirstUse, source::Party>;

namespace origin {
struct Pc {
    friend bool operator==(const Pc&, const Pc&) = default;
};
struct Replaced {
    KeyId new_key_id;
    friend bool operator==(const Replaced&, const Replaced&) = default;
};
struct Server {
    friend bool operator==(const Server&, const Server&) = default;
};
}  // namespace origin

using Origin = std::variant<origin::Pc, origin::Replaced, origin::Server>;

struct ListedKey {
    ViewerKey key;
    Person person;
    Role role = Role::Guest;
    std::string kind;
    std::string platform;
    std::optional<ViewerKey> rpk;
    KeySource source;
    bool unconfirmed = false;
    std::int64_t added_at = 0;
    std::optional<std::int64_t> last_used_at;
    friend bool operator==(const ListedKey&, const ListedKey&) = default;
};

struct RemovedKey {
    ViewerKey key;
    std::int64_t telegram_user_id = 0;
    Origin origin;
    std::int64_t at = 0;
    KeySource source;
    friend bool operator==(const RemovedKey&, const RemovedKey&) = default;
};

struct FirstUseSnapshot {
    std::int64_t taken_at = 0;
    std::vector<SnapshotPerson> people;
    friend bool operator==(const FirstUseSnapshot&, const FirstUseSnapshot&) = default;
};

struct Attempt {
    std::int64_t telegram_user_id = 0;
    Role role = Role::Guest;
    ViewerKey key;
    std::string kind;
    std::string platform;
    std::optional<ViewerKey> rpk;
    std::int64_t first_at = 0;
    std::int64_t last_at = 0;
    std::uint32_t count = 1;
    friend bool operator==(const Attempt&, const Attempt&) = default;
};

struct KnownBinding {
    std::int64_t telegram_user_id = 0;
    Role role = Role::Guest;
    friend bool operator==(const KnownBinding&, const KnownBinding&) = default;
};

struct Leader {
    Person person;
    ViewerKey key;
    friend bool operator==(const Leader&, const Leader&) = default;
};

struct Delegation {
    GroundId party_id;
    std::string party;
    Leader leader;
    KeyId by;
    std::int64_t at = 0;
    friend bool operator==(const Delegation&, const Delegation&) = default;
};

// What changes in memory without a write of its own and reaches the file
// with the next write.
struct StoreNotes {
    std::vector<Attempt> attempts;
    std::vector<Delegation> parties;
    // None differs from a present empty list.
    std::optional<std::vector<KnownBinding>> last_bindings;
    std::optional<std::array<std::uint8_t, 16>> grant_token;
    friend bool operator==(const StoreNotes&, const StoreNotes&) = default;
};

struct SpentIds {
    std::set<GroundId> endorse_ids;
    std::set<GroundId> grant_ids;
    std::set<GroundId> invite_ids;
    friend bool operator==(const SpentIds&, const SpentIds&) = default;
};
// The spent ground ids of every kind together, as the logs show them.
[[nodiscard]] inline std::size_t spent_count(const SpentIds& s) {
    return s.endorse_ids.size() + s.grant_ids.size() + s.invite_ids.size();
}

struct KeyList {
    std::vector<ListedKey> keys;
    std::vector<RemovedKey> tombstones;
    std::optional<FirstUseSnapshot> first_use_snapshot;
    StoreNotes notes;
    SpentIds spent;
    bool trusted_devices_mode = false;
    friend bool operator==(const KeyList&, const KeyList&) = default;
};

using ViewerKeyList = KeyList;

// The list of an empty file: nothing listed, no snapshot, no token, no
// last-binding list, the switch off.
[[nodiscard]] inline KeyList empty_store() { return KeyList{}; }

// The count's decimal text, or "-" without one.
[[nodiscard]] std::string format_opt_number(std::optional<std::uint64_t> n);

}  // namespace halvern::core::viewer_keys
