#include "core/session/game_access/access.hpp"

#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"

namespace halvern::core::game_access {
namespace {

BindingInfo binding(std::int64_t id, std::optional<Role> role, std::string name = "") {
    BindingInfo b;
    b.telegram_user_id = id;
    b.role = role;
    if (!name.empty()) b.first_name = name;
    return b;
}

const config::GameBinding kGame{R"(C:\Games\x.exe)", "XWindow", "  "};

GameOnlyPolicy policy(bool game_only, bool for_guests, std::optional<config::GameBinding> game = kGame) {
    return {std::move(game), game_only, for_guests};
}

TEST(GameAccess, DecisionTable) {
    // 1 owner, 2 guest, 3 no role, 4 no binding; 9 a guest on a PC without an owner.
    const std::vector<BindingInfo> with_owner{binding(1, Role::Owner), binding(2, Role::Guest), binding(3, std::nullopt)};
    const std::vector<BindingInfo> no_owner{binding(9, Role::Guest)};
    struct Case {
        bool game_only, for_guests;
        std::int64_t viewer;
        bool owner_list;
        std::string_view role;
        bool game_window;
    };
    const Case cases[] = {
        {false, true, 1, true, "owner", false},   {false, true, 2, true, "guest", false},
        {true, false, 1, true, "owner", true},    {true, true, 1, true, "owner", false},
        {true, true, 2, true, "guest", true},     {true, true, 3, true, "unknown", true},
        {true, true, 4, true, "unknown", true},   {true, true, 9, false, "guest_no_owner", true},
    };
    for (const Case& c : cases) {
        log::ScopedCapture logs;
        GameAccess access(policy(c.game_only, c.for_guests));
        auto target = access.decide_session_access("s1", c.viewer, {}, c.owner_list ? with_owner : no_owner);
        EXPECT_EQ(std::holds_alternative<GameWindow>(target->mode()), c.game_window) << c.viewer << c.game_only;
        auto line = logs->containing("game access: decided at the session's start: ");
        ASSERT_EQ(line.size(), 1u);
        EXPECT_EQ(line[0].field_text("role"), c.role);
        EXPECT_EQ(line[0].field_text("applies"), c.game_window ? "true" : "false");
        EXPECT_EQ(access.session_role_cell("s1")->load() & 0x7f, static_cast<std::uint8_t>(
                      c.role == "owner" ? 0 : c.role == "guest" ? 1 : c.role == "guest_no_owner" ? 2 : 3));
    }
}

TEST(GameAccess, NoBoundGameGivesBlackFramesAndABlankNameShowsTheExe) {
    log::ScopedCapture logs;
    GameAccess access(policy(true, false, std::nullopt));
    auto target = access.decide_session_access("s1", 1, {}, {});
    EXPECT_EQ(describe_capture_mode(target->mode()), "the game window only, with no game bound (black frames only)");
    EXPECT_EQ(game_only_settings_text(policy(true, false)), "game-only on, «Только для гостей» off, game x.exe");
    EXPECT_EQ(describe_capture_mode(GameWindow{kGame}), R"(the game window only: x.exe (exe C:\Games\x.exe, class XWindow))");
}

TEST(GameAccess, AKeyPinnedOwnerStaysOwnerWhileTheListDecidesTheOthers) {
    log::ScopedCapture logs;
    GameAccess access(policy(true, true));
    const std::vector<BindingInfo> list{binding(1, Role::Owner), binding(2, Role::Owner)};
    access.game_roles_changed(list, "agent_ready");
    auto pinned = access.decide_session_access("a", 1, {AccessRole::owner, true}, list);
    auto listed = access.decide_session_access("b", 2, {}, list);
    EXPECT_EQ(access.session_role_cell("a")->load(), 0x80);
    access.game_roles_changed({binding(1, Role::Guest), binding(2, Role::Guest), binding(3, Role::Owner)},
                              "owner_changed");
    EXPECT_TRUE(std::holds_alternative<Desktop>(pinned->mode()));
    EXPECT_TRUE(std::holds_alternative<GameWindow>(listed->mode()));
    EXPECT_EQ(listed->generation(), 1u);
    EXPECT_EQ(access.session_role_cell("a")->load(), 0x80);
    EXPECT_EQ(access.session_role_cell("b")->load(), 1);
    // The same pairs in another order, with other names: stored, nothing re-evaluated.
    access.game_roles_changed({binding(3, Role::Owner, "Ann"), binding(2, Role::Guest), binding(1, Role::Guest)},
                              "binding_added");
    EXPECT_EQ(logs->count("game access: the roles are as before; nothing to re-evaluate"), 1u);
    EXPECT_EQ(access.read([](const GameAccessState& s) { return s.bindings.front().telegram_user_id; }), 3);
}

TEST(GameAccess, SettingsChangesMoveTheSessionsThatChangeMode) {
    log::ScopedCapture logs;
    GameAccess access(policy(true, false));
    access.game_settings_changed(policy(false, false), "the owner turned game-only off");
    EXPECT_EQ(logs->count("game access: no live session to re-evaluate"), 1u);
    access.game_settings_changed(policy(true, false), "the owner turned game-only on");
    auto target = access.decide_session_access("s1", 1, {}, {});
    auto renamed = kGame;
    renamed.display_name = "X";
    access.game_settings_changed(policy(true, false, renamed), "the owner bound a game");
    EXPECT_EQ(target->generation(), 1u);
    access.game_settings_changed(policy(false, false, renamed), "the owner turned game-only off");
    EXPECT_EQ(target->generation(), 2u);
    EXPECT_TRUE(std::holds_alternative<Desktop>(target->mode()));
    EXPECT_EQ(logs->find(log::Level::Info, "capture mode changed; the session switches to it").size(), 2u);
    auto every = logs->find(log::Level::Debug, "game access: every live session re-evaluated");
    ASSERT_EQ(every.size(), 2u);
    EXPECT_EQ(every[1].field_text("moved"), "1");
    access.game_settings_changed(policy(false, false, renamed), "the owner turned game-only off");
    EXPECT_EQ(logs->count("game access: settings unchanged; nothing to re-evaluate"), 1u);
}

TEST(GameAccess, RecordsFromStartToEnd) {
    log::ScopedCapture logs;
    GameAccess access(policy(true, false));
    (void)access.decide_session_access("s1", 1, {}, {});
    (void)access.decide_session_access("s1", 1, {}, {});
    EXPECT_EQ(logs->count("game access: a session started twice under one id; the new decision replaces the old"), 1u);
    access.session_connected("s1");
    access.session_connected("s1");
    EXPECT_EQ(logs->find(log::Level::Debug, "game access: the session connected: game-only applies — the game helper "
                                            "may act for it from now")
                  .at(0)
                  .field_text("game_only_connected"),
              "1");
    EXPECT_EQ(logs->count("game access: connected again"), 1u);
    access.game_access_session_ended("s1");
    access.game_access_session_ended("s1");
    EXPECT_EQ(logs->count("game access: an end for a session never decided (it failed before its capture)"), 1u);
    access.session_connected("s1");
    EXPECT_EQ(logs->containing("game access: connected, but not decided here").size(), 1u);
    EXPECT_EQ(access.session_role_cell("s1")->load(), 3);
    EXPECT_EQ(logs->count("own windows: no role decided for this session; taken as not the owner's"), 1u);
    // A start whose list differs from the one here catches up first.
    (void)access.decide_session_access("s2", 1, {}, {binding(1, Role::Owner)});
    EXPECT_EQ(logs->count("game access: the roles here lagged the list a session started with; caught up"), 1u);
}

}  // namespace
}  // namespace halvern::core::game_access
