#pragma once
// What the trusted-devices view computes from the store each time it is
// published: each listed key's dependents in the key tree, the attempts of
// the last 30 days (a person's oldest last try first), and the people of
// the first-use snapshot who never had a key.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/admission/viewer_keys/store/store.hpp"

namespace halvern::core::trusted {

inline constexpr std::int64_t kAttemptShownMs = 2'592'000'000;  // 30 days

struct AttemptEntry {
    viewer_keys::KeyId key_id;
    std::string kind;
    std::string platform;
    std::int64_t first_at = 0;
    std::int64_t last_at = 0;
    std::uint32_t count = 0;
    friend bool operator==(const AttemptEntry&, const AttemptEntry&) = default;
};

// For each listed key in list order, how many other listed keys its walk
// reaches (through removed keys too).
[[nodiscard]] std::vector<std::size_t> key_dependents(const viewer_keys::KeyList& list);

// The attempts whose last try is at most 30 days before now (or after it),
// in the list's order; none without a loaded list.
[[nodiscard]] std::vector<const viewer_keys::Attempt*> recent_attempts(const viewer_keys::ViewerKeyStore* store,
                                                                       std::int64_t now_unix_ms);
// The person's recent attempts, oldest last try first (equal ones in the
// list's order); empty without a store.
[[nodiscard]] std::vector<AttemptEntry> person_attempts(const viewer_keys::ViewerKeyStore* store,
                                                        std::int64_t telegram_user_id, std::int64_t now_unix_ms);
// The snapshot's people without a listed or removed key, in its order; an
// empty list without a snapshot, none without a loaded list.
[[nodiscard]] std::optional<std::vector<std::int64_t>> first_use_waiting(const viewer_keys::ViewerKeyStore& store);

}  // namespace halvern::core::trusted
