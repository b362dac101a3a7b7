#include "core/session/game_access/access.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "core/state/agent_text/person.hpp"
#include "core/state/config/game_only_summary.hpp"

namespace halvern::core::game_access {

namespace {

constexpr std::string_view kGameTarget = "halvern_core::game";
constexpr std::string_view kAgentTarget = "halvern_core::agent";

AccessRole role_of(const GameAccessState& s, std::int64_t id, const std::optional<AccessRole>& pinned) {
    if (pinned) return *pinned;
    auto it = std::ranges::find_if(s.bindings, [&](const BindingInfo& b) { return b.telegram_user_id == id; });
    if (it == s.bindings.end() || !it->role) return AccessRole::unknown;
    if (*it->role == Role::Owner) return AccessRole::owner;
    const bool any_owner = std::ranges::any_of(s.bindings, [](const BindingInfo& b) { return b.role == Role::Owner; });
    return any_owner ? AccessRole::guest : AccessRole::guest_no_owner;
}

struct Decision {
    bool applies = false;
    std::string_view reason;
};

Decision decide(const GameOnlyPolicy& p, AccessRole role) {
    if (!p.game_only) return {false, "«Только игра» is off: the whole desktop"};
    if (!p.for_guests) return {true, "«Только игра» is on for everyone («Только для гостей» off): the game only"};
    switch (role) {
        case AccessRole::owner:
            return {false, "the PC's owner, as the server says, with «Только для гостей» on: the whole desktop"};
        case AccessRole::guest:
            return {true, "a guest, as the server says, with «Только для гостей» on: the game only"};
        case AccessRole::guest_no_owner:
            return {true,
                    "the PC has no owner, so everyone is a guest, with «Только для гостей» on: the game only"};
        case AccessRole::unknown: break;
    }
    return {true,
            "no role from the server for this account (a server older than roles) with «Только для гостей» on: who "
            "the owner is cannot be told, so the safe side — the game only"};
}

bool same_settings(const GameOnlyPolicy& a, const GameOnlyPolicy& b) {
    return a.game_only == b.game_only && a.for_guests == b.for_guests && a.game == b.game;
}

void reevaluate_sessions(GameAccessState& s, std::string_view cause) {
    if (s.sessions.empty()) {
        HLOG_DEBUG(kTarget, "game access: no live session to re-evaluate", {"cause", cause});
        return;
    }
    std::uint64_t moved = 0;
    for (auto& [id, a] : s.sessions) {
        const AccessRole role = role_of(s, a.telegram_user_id, a.pinned);
        const Decision d = decide(s.policy, role);
        HLOG_DEBUG(kTarget, log::format("game access: re-evaluated: {}", d.reason), {"session", id},
                   {"telegram_user_id", a.telegram_user_id}, {"role", role_text(role)},
                   {"was_role", role_text(a.role)}, {"pinned", a.pinned.has_value()}, {"game_only", s.policy.game_only},
                   {"for_guests", s.policy.for_guests}, {"applies", d.applies}, {"applied", a.applies},
                   {"cause", cause});
        a.role = role;
        a.applies = d.applies;
        const std::uint8_t kept = a.role_cell->load(std::memory_order_relaxed) & 0x80;
        a.role_cell->store(static_cast<std::uint8_t>(kept | static_cast<std::uint8_t>(role)), std::memory_order_relaxed);
        CaptureMode next = capture_mode_for(s.policy.game, d.applies);
        const CaptureMode before = a.target->mode();
        if (a.target->change_mode(next)) {
            HLOG_INFO(kGameTarget, "capture mode changed; the session switches to it", {"session", id},
                      {"from", describe_capture_mode(before)}, {"to", describe_capture_mode(next)}, {"why", cause});
            ++moved;
        } else {
            HLOG_DEBUG(kGameTarget, "capture mode unchanged", {"session", id}, {"mode", describe_capture_mode(next)},
                       {"why", cause});
        }
    }
    const auto game_only = std::ranges::count_if(s.sessions, [](const auto& e) { return e.second.applies; });
    const auto connected =
        std::ranges::count_if(s.sessions, [](const auto& e) { return e.second.applies && e.second.connected; });
    HLOG_DEBUG(kTarget, "game access: every live session re-evaluated", {"cause", cause},
               {"sessions", s.sessions.size()}, {"moved", moved}, {"game_only_sessions", game_only},
               {"game_only_connected", connected});
}

void roles_changed_locked(GameAccessState& s, std::vector<BindingInfo> bindings, std::string_view why) {
    auto from = role_pairs(s.bindings);
    auto to = role_pairs(bindings);
    s.bindings = std::move(bindings);
    if (from == to) {
        HLOG_DEBUG(kTarget, "game access: the roles are as before; nothing to re-evaluate", {"why", why},
                   {"bindings", s.bindings.size()});
        return;
    }
    HLOG_DEBUG(kTarget, "game access: the roles changed", {"why", why}, {"from", agent_text::binding_list_text(from)},
               {"to", agent_text::binding_list_text(to)});
    reevaluate_sessions(s, why);
}

}  // namespace

std::string_view role_text(AccessRole role) {
    switch (role) {
        case AccessRole::owner: return "owner";
        case AccessRole::guest: return "guest";
        case AccessRole::guest_no_owner: return "guest_no_owner";
        case AccessRole::unknown: break;
    }
    return "unknown";
}

std::string game_only_settings_text(const GameOnlyPolicy& p) {
    return config::game_only_summary(p.game_only, p.for_guests, p.game);
}

CaptureMode capture_mode_for(const std::optional<config::GameBinding>& game, bool applies) {
    if (!applies) return Desktop{};
    if (game) return GameWindow{*game};
    return GameWindowUnbound{};
}

std::vector<std::pair<std::int64_t, std::optional<Role>>> role_pairs(const std::vector<BindingInfo>& list) {
    std::vector<std::pair<std::int64_t, std::optional<Role>>> out;
    out.reserve(list.size());
    for (const auto& b : list) out.emplace_back(b.telegram_user_id, b.role);
    std::ranges::stable_sort(out, {}, [](const auto& p) { return p.first; });
    return out;
}

GameAccess::GameAccess(GameOnlyPolicy policy) : state_(GameAccessState{{}, std::move(policy), {}}) {
    auto held = state_.lock();
    HLOG_DEBUG(kTarget, "game access: the PC's game-only settings at start",
               {"policy", game_only_settings_text(held->policy)});
}

std::shared_ptr<CaptureTarget> GameAccess::decide_session_access(std::string_view session,
                                                                 std::int64_t telegram_user_id, PinnedRole pinned,
                                                                 const std::vector<BindingInfo>& start_bindings) {
    auto held = state_.lock();
    GameAccessState& s = *held;
    if (role_pairs(s.bindings) != role_pairs(start_bindings)) {
        HLOG_DEBUG(kTarget, "game access: the roles here lagged the list a session started with; caught up",
                   {"session", session});
        roles_changed_locked(s, start_bindings, "a session's start");
    }
    const AccessRole role = role_of(s, telegram_user_id, pinned.role);
    const Decision d = decide(s.policy, role);
    CaptureMode mode = capture_mode_for(s.policy.game, d.applies);
    const bool owner_key = pinned.owner_key && pinned.role == AccessRole::owner;
    HLOG_DEBUG(kTarget, log::format("game access: decided at the session's start: {}", d.reason), {"session", session},
               {"telegram_user_id", telegram_user_id}, {"role", role_text(role)}, {"pinned", pinned.role.has_value()},
               {"owner_key", owner_key}, {"game_only", s.policy.game_only}, {"for_guests", s.policy.for_guests},
               {"applies", d.applies}, {"capture", describe_capture_mode(mode)});
    auto target = std::make_shared<CaptureTarget>(std::string(session), std::move(mode));
    auto cell = std::make_shared<RoleCell>(static_cast<std::uint8_t>(static_cast<std::uint8_t>(role) | (owner_key ? 0x80 : 0)));
    SessionAccess access{telegram_user_id, target, cell, pinned.role, role, d.applies, false};
    auto [it, inserted] = s.sessions.insert_or_assign(std::string(session), std::move(access));
    if (!inserted) {
        HLOG_WARN(kTarget, "game access: a session started twice under one id; the new decision replaces the old",
                  {"session", session});
    }
    return target;
}

void GameAccess::game_settings_changed(GameOnlyPolicy policy, std::string_view why) {
    auto held = state_.lock();
    GameAccessState& s = *held;
    if (same_settings(s.policy, policy)) {
        HLOG_DEBUG(kTarget, "game access: settings unchanged; nothing to re-evaluate",
                   {"policy", game_only_settings_text(policy)}, {"why", why});
        return;
    }
    HLOG_DEBUG(kTarget, "game access: the PC's game-only settings changed", {"from", game_only_settings_text(s.policy)},
               {"to", game_only_settings_text(policy)}, {"why", why});
    s.policy = std::move(policy);
    reevaluate_sessions(s, why);
}

void GameAccess::game_roles_changed(std::vector<BindingInfo> bindings, std::string_view why) {
    auto held = state_.lock();
    roles_changed_locked(*held, std::move(bindings), why);
}

void GameAccess::session_connected(std::string_view session) {
    auto held = state_.lock();
    GameAccessState& s = *held;
    auto it = s.sessions.find(std::string(session));
    if (it == s.sessions.end()) {
        HLOG_DEBUG(kTarget,
                   "game access: connected, but not decided here (it ended, or failed before its capture): nothing "
                   "for the game helper",
                   {"session", session});
        return;
    }
    if (std::exchange(it->second.connected, true)) {
        HLOG_TRACE(kTarget, "game access: connected again", {"session", session});
        return;
    }
    const auto connected =
        std::ranges::count_if(s.sessions, [](const auto& e) { return e.second.applies && e.second.connected; });
    HLOG_DEBUG(kTarget,
               fmt::format("game access: the session connected: {}",
                           it->second.applies ? "game-only applies — the game helper may act for it from now"
                                              : "game-only does not apply — the game helper does not act for it"),
               {"session", session}, {"role", role_text(it->second.role)}, {"applies", it->second.applies},
               {"game_only_connected", connected}, {"live", s.sessions.size()});
}

void GameAccess::game_access_session_ended(std::string_view session) {
    auto held = state_.lock();
    GameAccessState& s = *held;
    auto it = s.sessions.find(std::string(session));
    if (it == s.sessions.end()) {
        HLOG_TRACE(kTarget, "game access: an end for a session never decided (it failed before its capture)",
                   {"session", session});
        return;
    }
    const bool applied = it->second.applies;
    s.sessions.erase(it);
    HLOG_DEBUG(kTarget, "game access: the session ended", {"session", session}, {"applied", applied},
               {"live", s.sessions.size()});
}

std::shared_ptr<RoleCell> GameAccess::session_role_cell(std::string_view session) {
    auto held = state_.lock();
    auto it = held->sessions.find(std::string(session));
    if (it != held->sessions.end()) return it->second.role_cell;
    HLOG_WARN(kAgentTarget, "own windows: no role decided for this session; taken as not the owner's",
              {"session", session});
    return std::make_shared<RoleCell>(static_cast<std::uint8_t>(AccessRole::unknown));
}

}  // namespace halvern::core::game_access
