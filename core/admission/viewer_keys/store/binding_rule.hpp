#pragma once
// The binding rule: a person the server no longer binds to the PC loses the
// devices that came in as a guest, even when the PC was away when the binding
// went; the store keeps its own copy of the last binding list to notice that.

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "core/admission/viewer_keys/store/store.hpp"

namespace halvern::core::viewer_keys {

struct RuleOutcome {
    std::optional<std::int64_t> due_at;
    std::vector<std::int64_t> taken;
    std::vector<KeyId> denied;
    bool rotated = false;
    bool list_noted = false;
};

// Changes memory only; the next write carries it.
[[nodiscard]] std::expected<RuleOutcome, StoreRefusal> store_binding_rule(
    ViewerKeyStore& store, const std::map<std::uint64_t, Role>& bindings, std::int64_t now_ms);

}  // namespace halvern::core::viewer_keys
