#pragma once
// Whether the PC's game-only mode applies to each viewer session, and so
// what it captures: decided from the game-only settings and the viewer's
// role (the server's bindings, or the role a signed device key pins) at the
// session's start, again for every live session when the settings or the
// roles change, and forgotten at its end. Each decision is published
// through the session's capture target and role cell.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/poison_mutex.hpp"
#include "core/session/game_access/target.hpp"
#include "core/state/config/settings.hpp"
#include "transport/signaling/messages/server_records.hpp"

namespace halvern::core::game_access {

inline constexpr std::string_view kTarget = "halvern_core::game_access";

enum class AccessRole : std::uint8_t { owner = 0, guest = 1, guest_no_owner = 2, unknown = 3 };
[[nodiscard]] std::string_view role_text(AccessRole role);

using transport::signaling::BindingInfo;
using transport::signaling::Role;

struct GameOnlyPolicy {
    std::optional<config::GameBinding> game;
    bool game_only = false;
    bool for_guests = false;
};

// "game-only on, «Только для гостей» off, game Tetris".
[[nodiscard]] std::string game_only_settings_text(const GameOnlyPolicy& policy);
[[nodiscard]] CaptureMode capture_mode_for(const std::optional<config::GameBinding>& game, bool applies);
// One pair a binding, stably sorted by Telegram user id.
[[nodiscard]] std::vector<std::pair<std::int64_t, std::optional<Role>>> role_pairs(const std::vector<BindingInfo>& list);

struct SessionAccess {
    std::int64_t telegram_user_id = 0;
    std::shared_ptr<CaptureTarget> target;
    std::shared_ptr<RoleCell> role_cell;
    std::optional<AccessRole> pinned;
    AccessRole role = AccessRole::unknown;
    bool applies = false;
    bool connected = false;
};

// What the start reads of the session's request: the role its signed key
// pins, and whether that key is the owner's.
struct PinnedRole {
    std::optional<AccessRole> role;
    bool owner_key = false;
};

struct GameAccessState {
    std::vector<BindingInfo> bindings;
    GameOnlyPolicy policy;
    std::unordered_map<std::string, SessionAccess> sessions;
};

class GameAccess {
public:
    explicit GameAccess(GameOnlyPolicy policy);

    [[nodiscard]] std::shared_ptr<CaptureTarget> decide_session_access(std::string_view session,
                                                                       std::int64_t telegram_user_id, PinnedRole pinned,
                                                                       const std::vector<BindingInfo>& start_bindings);
    void game_settings_changed(GameOnlyPolicy policy, std::string_view why);
    // Takes the lock itself (the caller holds no lock of this object).
    void game_roles_changed(std::vector<BindingInfo> bindings, std::string_view why);
    void session_connected(std::string_view session);
    void game_access_session_ended(std::string_view session);
    [[nodiscard]] std::shared_ptr<RoleCell> session_role_cell(std::string_view session);

    // For the game helper and tests: a look under the lock.
    template <class F>
    decltype(auto) read(F&& f) {
        auto held = state_.lock();
        return f(static_cast<const GameAccessState&>(*held));
    }

private:
    base::PoisonMutex<GameAccessState> state_;
};

}  // namespace halvern::core::game_access
