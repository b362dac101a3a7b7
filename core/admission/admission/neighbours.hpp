#pragma once
// What the admission asks of the orchestrator around it, and nothing more:
// the PC's bindings (copied under the shared state's lock), the ids of the
// sessions it runs, whether a session of someone other than a bound owner
// is live, and game access's re-evaluation when roles change.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/admission/viewer_keys/key_list.hpp"

namespace halvern::core::admission {

// One person bound to the PC; no role: the server gave none.
struct Binding {
    std::int64_t telegram_user_id = 0;
    std::optional<viewer_keys::Role> role;
    friend bool operator==(const Binding&, const Binding&) = default;
};

class AdmissionNeighbours {
public:
    virtual ~AdmissionNeighbours() = default;
    [[nodiscard]] virtual std::vector<Binding> pc_bindings() = 0;
    // The orchestrator's pending and started sessions.
    [[nodiscard]] virtual std::vector<std::string> running_sessions() = 0;
    [[nodiscard]] virtual bool via_pc_allow() = 0;
    // Under game access's lock; it re-evaluates live sessions.
    virtual void game_roles_changed(const std::vector<Binding>& bindings, std::string_view why) = 0;
};

}  // namespace halvern::core::admission
