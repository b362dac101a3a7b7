#pragma once
// Which key came from which: the key tree of a list, its walks, and the
// removals built on them (a person removed at the PC, a party left).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/admission/viewer_keys/store/store.hpp"

namespace halvern::core::viewer_keys {

struct KeyTree {
    // A key id to the listed keys and tombstones whose source names it as a
    // parent (keys first, then tombstones, in list order).
    KeyIdMap<std::vector<KeyId>> children;
    // A recovered key or tombstone to the keys it replaced.
    KeyIdMap<std::vector<KeyId>> replaced;
};

[[nodiscard]] KeyTree key_tree(const KeyList& list);
// Every key reached from the start keys, each once, breadth first: to the
// children, then to the keys a key replaced. The start keys come first.
[[nodiscard]] std::vector<KeyId> walk_key_tree(const KeyTree& tree, const std::vector<KeyId>& start);
// The listed key a key id leads to through tombstones of replaced keys.
[[nodiscard]] const ListedKey* follow_replacements(const KeyList& list, const KeyId& key);
// The keys that came through a party (through any party with none), with
// everything below them and every key that replaced one of them.
[[nodiscard]] std::vector<KeyId> party_tree_ids(const KeyList& list, const std::optional<std::string>& party_id);

enum class DelegationJoin { New, Same, LeaderChanged };
[[nodiscard]] std::expected<DelegationJoin, StoreRefusal> take_delegation(ViewerKeyStore& store, Delegation delegation);
// The keys denied by leaving, none when the PC is not in the party.
[[nodiscard]] std::expected<std::optional<std::vector<KeyId>>, StoreRefusal> store_leave_party(
    ViewerKeyStore& store, const std::string& party_id, PartyLeaveBy by, std::string_view why, std::int64_t at);

// «Удалить» of a key at the PC: the walk from the key (listed or removed)
// denied at once and carried as the PC's removal, the grant token replaced,
// the parties whose delegation a removed owner key signed left too. The
// listed keys it took; `not_found` (or damaged) when the key is in neither
// list.
[[nodiscard]] std::expected<std::vector<KeyId>, StoreRefusal> remove_key_at_pc(ViewerKeyStore& store,
                                                                             const KeyId& key, std::int64_t at);
std::vector<KeyId> remove_person_at_pc(ViewerKeyStore& store, std::int64_t telegram_user_id, std::int64_t at);
std::vector<KeyId> drop_party_of_removed_signer(ViewerKeyStore& store, const std::vector<KeyId>& removed,
                                                std::int64_t at);

}  // namespace halvern::core::viewer_keys
