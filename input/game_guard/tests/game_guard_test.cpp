#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "input/game_guard/game_guard.hpp"

namespace halvern::input {
namespace {

namespace in = protocol::input;
using capture::GameWindowState;
using protocol::KeyOrigin;
using std::chrono::milliseconds;

constexpr platform::WindowId kGame = 0x100, kOther = 0x200, kDialog = 0x300, kPopup = 0x400;
constexpr std::uint32_t kGamePid = 40, kOtherPid = 50;

struct Fixture {
    platform::SimInputWindows windows;
    platform::SimProcessQuery processes;
    std::optional<std::pair<std::int32_t, std::int32_t>> landing = std::pair{150, 100};
    std::optional<ForegroundFacts> foreground_facts;
    GuardEnv env{windows, processes, [this] { return landing; }, [] { return 0U; },
                 [this] { return foreground_facts; }};
    GameGuard guard;
    base::Instant now{};
    GameShown shown{{100, 50, 900, 650}, kGame, kGamePid};

    Fixture() {
        processes.windows = {{kGame, kGamePid}, {kOther, kOtherPid}, {kDialog, kGamePid}, {kPopup, kOtherPid}};
        processes.processes[kOtherPid] = platform::SimProcess{std::string("/usr/bin/other"), false, std::nullopt};
        windows.areas = {{{100, 50, 400, 300}, {kPopup, kPopup}}, {{100, 50, 900, 650}, {kGame + 1, kGame}}};
        windows.foreground = kGame;
    }
    LookUpdate look(std::optional<GameTarget> target) { return guard.update_game_look(target, env, now); }
    // One event through the look update and the verdict, as the dispatcher runs them.
    std::optional<protocol::InputMessage> send(const protocol::InputMessage& event,
                                               std::optional<GameTarget> target) {
        const LookUpdate u = look(target);
        const GameShown* s = target ? std::get_if<GameShown>(&*target) : nullptr;
        switch (guard.guard_game_input(event, u, s, env, now)) {
            case Verdict::held_back: return std::nullopt;
            case Verdict::pass: return event;
            case Verdict::pass_as_game_text: {
                auto text = std::get<in::Text>(event);
                text.game = true;
                return text;
            }
        }
        return std::nullopt;
    }
    std::optional<protocol::InputMessage> key(std::string code, std::uint8_t d, KeyOrigin src = KeyOrigin::None) {
        return send(in::Key{d, std::move(code), std::nullopt, std::nullopt, src}, shown);
    }
};

TEST(GameGuardLook, LookChangesReleaseOnlyWhenInputStopsGoingWhereItWent) {
    struct Step {
        std::optional<GameTarget> target;
        std::optional<platform::WindowId> foreground;
        std::string look;
        bool released;
        bool line;  // a look line was written
    };
    const GameTarget shown = GameShown{{0, 0, 800, 600}, kGame, kGamePid};
    const GameTarget minimized = GameNotShown{GameWindowState::minimized};
    const std::vector<Step> steps = {
        {shown, kGame, "focused", false, true},  // the first look after a reset
        {shown, kGame, "focused", false, false},
        {shown, kOther, "unfocused", true, true},
        {minimized, kOther, "not_shown", false, true},
        {shown, kOther, "unfocused", false, true},
        {shown, kGame, "focused", false, true},
        {std::nullopt, kGame, "desktop", false, true},
        {shown, kGame, "focused", true, true},
        {GameNotShown{GameWindowState::starting}, kGame, "not_shown", true, true},
        {GameNotShown{GameWindowState::starting}, kGame, "not_shown", false, false},
    };
    log::ScopedCapture log;
    Fixture f;
    std::size_t lines = 0;
    for (std::size_t i = 0; i < steps.size(); ++i) {
        f.windows.foreground = steps[i].foreground;
        const LookUpdate u = f.look(steps[i].target);
        EXPECT_EQ(look_name(u.look), steps[i].look) << i;
        EXPECT_EQ(u.released, steps[i].released) << i;
        const std::size_t now_lines = log->containing("game input: ").size();
        EXPECT_EQ(now_lines > lines, steps[i].line) << i;
        lines = now_lines;
    }
}

TEST(GameGuardLook, EnteringGameOnlyModeReleasesWhatWasHeldAndSaysWhat) {
    log::ScopedCapture log;
    Fixture f;
    f.look(std::nullopt);
    for (const auto* code : {"ShiftLeft", "KeyW"}) {
        auto v = f.send(in::Key{1, code, std::nullopt, std::nullopt, KeyOrigin::Cell}, std::nullopt);
        ASSERT_TRUE(v.has_value());
        f.guard.key_log().book(code, true, KeyOrigin::Cell, true, f.now);
    }
    f.guard.key_log().book("KeyE", true, KeyOrigin::None, true, f.now);
    // Turning the mode off again keeps the books.
    EXPECT_FALSE(f.look(std::nullopt).released);
    const LookUpdate u = f.look(f.shown);
    EXPECT_TRUE(u.released);
    EXPECT_TRUE(f.guard.passed_keys().empty());
    EXPECT_TRUE(f.guard.key_log().held().empty());
    EXPECT_EQ(f.guard.account().releases, 1U);
    const auto lines = log->find("halvern_input::key_names",
                                 "game input: the game's window has the front: input goes to it (released=true: "
                                 "releases were sent whether or not anything was held; held_* say what was)");
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].field_text("from"), "desktop");
    EXPECT_EQ(lines[0].field_text("held_keys"), "2");
    EXPECT_EQ(lines[0].field_text("held_mods"), "1");
    EXPECT_EQ(lines[0].field_text("held_ours"), "KeyW ShiftLeft");
    EXPECT_EQ(lines[0].field_text("held_other"), "1");
    EXPECT_EQ(lines[0].field_text("window"), "0x100");
}

TEST(GameGuardLook, TheUnfocusedLinesNameWhoHasTheFront) {
    struct Case {
        std::optional<platform::WindowId> foreground;
        std::string message_start;
        std::string pid;
    };
    const std::vector<Case> cases = {
        {std::nullopt, "game input: no window has the front", ""},
        {kDialog, "game input: another window of the game's own process has the front", "40"},
        {kOther, "game input: another window has the front", "50"},
    };
    for (const auto& c : cases) {
        log::ScopedCapture log;
        Fixture f;
        f.look(f.shown);
        f.windows.foreground = c.foreground;
        f.look(f.shown);
        const auto lines = log->containing(c.message_start);
        ASSERT_EQ(lines.size(), 1U) << c.message_start;
        EXPECT_EQ(lines[0].field_text("pid"), c.pid);
        if (c.foreground == kOther) {
            EXPECT_EQ(lines[0].field_text("exe"), "other");
            EXPECT_EQ(lines[0].field_text("elevated"), "false");
            EXPECT_EQ(lines[0].field_text("armed"), "false");
        }
        // Losing the front reports the key log's recent keys.
        EXPECT_EQ(log->find("halvern_input::key_log", "keys: recorder empty: no key message this session").size(), 1U);
    }
}

struct KeyStep {
    std::string code;
    std::uint8_t d;
    bool passes;
    std::string combo = "";  // of the blocked-key line
};

TEST(GameGuardVerdict, SystemCombinationsAreBlockedWithTheirReleases) {
    const std::vector<std::pair<std::string, std::vector<KeyStep>>> sequences = {
        {"win", {{"MetaLeft", 1, false, "Win"}, {"MetaLeft", 0, false}}},
        {"alt then tab",
         {{"AltLeft", 1, true}, {"Tab", 1, false, "Alt+Tab"}, {"Tab", 0, false}, {"AltLeft", 0, true}}},
        {"tab then alt", {{"Tab", 1, true}, {"AltLeft", 1, false, "Alt+Tab"}, {"AltLeft", 0, false}}},
        {"ctrl shift esc", {{"ControlLeft", 1, true}, {"ShiftLeft", 1, true}, {"Escape", 1, false, "Ctrl+Shift+Esc"}}},
        {"shift ctrl esc", {{"ShiftLeft", 1, true}, {"ControlLeft", 1, true}, {"Escape", 1, false, "Ctrl+Shift+Esc"}}},
        {"shift esc then ctrl", {{"ShiftLeft", 1, true}, {"Escape", 1, true}, {"ControlLeft", 1, false, "Ctrl+Esc"}}},
        {"alt esc", {{"AltRight", 1, true}, {"Escape", 1, false, "Alt+Esc"}}},
        {"win plus key", {{"OSLeft", 1, false, "Win"}, {"KeyD", 1, false, "Win+key"}, {"KeyD", 0, false}}},
        {"alt f4", {{"AltLeft", 1, true}, {"F4", 1, true}, {"F4", 0, true}}},
        {"f4 then alt", {{"F4", 1, true}, {"AltLeft", 1, true}}},
        {"repeat of a blocked key", {{"MetaRight", 1, false, "Win"}, {"MetaRight", 1, false}}},
        {"stray win release", {{"OSRight", 0, false}}},
    };
    for (const auto& [name, steps] : sequences) {
        log::ScopedCapture log;
        Fixture f;
        std::size_t blocked = 0;
        for (const auto& s : steps) {
            EXPECT_EQ(f.key(s.code, s.d).has_value(), s.passes) << name << " " << s.code;
            const auto lines = log->find("halvern_input::key_names",
                                         "game input: key blocked: it would leave the game's window (its release is "
                                         "dropped with it)");
            if (!s.combo.empty()) {
                ASSERT_EQ(lines.size(), ++blocked) << name;
                EXPECT_EQ(lines.back().field_text("combo"), s.combo) << name;
            }
            EXPECT_EQ(lines.size(), blocked) << name << " " << s.code;
        }
        EXPECT_EQ(f.guard.account().keys_blocked, blocked) << name;
        const bool alt_f4 = name == "alt f4" || name == "f4 then alt";
        EXPECT_EQ(f.guard.take_alt_f4_passed(), alt_f4) << name;
    }
}

TEST(GameGuardVerdict, OutsideGameOnlyModeWinPassesAndCombosAreBlockedInIt) {
    Fixture f;
    EXPECT_TRUE(f.send(in::Key{0, "OSLeft", std::nullopt, std::nullopt, KeyOrigin::None}, std::nullopt));
    EXPECT_TRUE(f.send(in::Key{1, "OSLeft", std::nullopt, std::nullopt, KeyOrigin::None}, std::nullopt));
    for (const auto* name : {"ctrl_alt_del", "alt_tab", "win", "anything"}) {
        EXPECT_FALSE(f.send(in::Combo{name}, f.shown)) << name;
    }
    EXPECT_EQ(f.guard.account().keys_blocked, 4U);
}

TEST(GameGuardVerdict, AFullBookDropsNewPressesAndWarnsOnce) {
    log::ScopedCapture log;
    Fixture f;
    for (int i = 0; i < 64; ++i) ASSERT_TRUE(f.key("K" + std::to_string(i), 1));
    EXPECT_FALSE(f.key("KeyX", 1));
    EXPECT_FALSE(f.key("KeyY", 1));
    EXPECT_TRUE(f.key("K3", 1));  // a repeat of a key that passed
    EXPECT_EQ(f.guard.account().keys_dropped, 2U);
    EXPECT_EQ(log->find(log::Level::Warn,
                        "game input: the guard's book of keys is full (a flood of distinct keys): a new key's press is "
                        "dropped (held) or blocked without booking it (blocked); said once until the guard resets, "
                        "the rest counted")
                  .size(),
              1U);
    EXPECT_EQ(log->find("halvern_input::game_guard", "game input: the guard's book of keys is full").size(), 1U);
}

TEST(GameGuardVerdict, AFullBookOfBlockedKeysBlocksANewKeyWithoutBookingIt) {
    log::ScopedCapture log;
    Fixture f;
    // The Windows key is blocked and booked; with it down every other key is
    // a Win+key and blocked too, until the book holds 64.
    EXPECT_FALSE(f.key("OSLeft", 1));
    for (int i = 0; i < 63; ++i) ASSERT_FALSE(f.key("K" + std::to_string(i), 1));
    EXPECT_EQ(f.guard.blocked_keys().size(), 64U);
    EXPECT_TRUE(log->find(log::Level::Warn, "game input: the guard's book of keys is full (a flood of distinct keys): a new "
                                            "key's press is dropped (held) or blocked without booking it (blocked); said "
                                            "once until the guard resets, the rest counted")
                    .empty());
    EXPECT_FALSE(f.key("KeyX", 1));
    EXPECT_FALSE(f.key("K5", 1));  // a booked one is still blocked
    EXPECT_EQ(f.guard.blocked_keys().size(), 64U);
    EXPECT_FALSE(f.guard.blocked_keys().contains("KeyX"));
    EXPECT_EQ(f.guard.account().keys_blocked, 65U);  // the repeat is dropped, not counted again
    EXPECT_EQ(f.guard.account().keys_dropped, 0U);
    auto warned = log->find(log::Level::Warn,
                            "game input: the guard's book of keys is full (a flood of distinct keys): a new key's press "
                            "is dropped (held) or blocked without booking it (blocked); said once until the guard "
                            "resets, the rest counted");
    ASSERT_EQ(warned.size(), 1U);
    EXPECT_EQ(warned[0].field_text("which"), "blocked");
}

TEST(GameGuardVerdict, TheTextRouteFollowsTheForegroundsElevation) {
    struct Case {
        std::optional<ForegroundFacts> facts;
        bool device;
        std::string route;
        std::string reason_start;
        bool game;
    };
    const auto facts = [](bool elevated, bool agent) {
        ForegroundFacts f;
        f.exe = "admin.exe";
        f.elevated = elevated;
        f.agent_elevated = agent;
        return f;
    };
    const std::vector<Case> cases = {
        {std::nullopt, true, "unicode", "the foreground window's elevation cannot be read", false},
        {facts(true, false), true, "driver", "the foreground window runs elevated and the agent does not", true},
        {facts(true, true), false, "unicode", "the foreground window runs elevated, and so does the agent", false},
        {facts(true, false), false, "unicode", "the foreground window runs elevated, but the driver is not open", false},
        {facts(false, false), true, "unicode", "an ordinary window", false},
    };
    for (const auto& c : cases) {
        log::ScopedCapture log;
        Fixture f;
        f.foreground_facts = c.facts;
        f.env.device_open = c.device;
        for (int i = 0; i < 2; ++i) {
            const auto v = f.send(in::Text{"hi", std::nullopt}, std::nullopt);
            ASSERT_TRUE(v);
            EXPECT_EQ(std::get<in::Text>(*v).game.value_or(false), c.game) << c.reason_start;
        }
        const auto lines = log->find("halvern_input::game_guard", "text route");
        ASSERT_EQ(lines.size(), 2U);
        EXPECT_EQ(lines[0].level, log::Level::Debug);
        EXPECT_EQ(lines[1].level, log::Level::Trace);
        EXPECT_EQ(lines[0].field_text("route"), c.route);
        EXPECT_TRUE(lines[0].field_text("reason").starts_with(c.reason_start)) << lines[0].field_text("reason");
    }
    Fixture f;
    const auto v = f.send(in::Text{"go", std::nullopt}, f.shown);
    ASSERT_TRUE(v);
    EXPECT_TRUE(std::get<in::Text>(*v).game.value_or(false));
}

TEST(GameGuardPresses, PressesOverAnotherProgramsWindowMakeTheGameCovered) {
    log::ScopedCapture log;
    Fixture f;
    const auto press = [&f] { return f.send(in::Down{0}, f.shown); };
    f.landing = std::pair{150, 100};  // on the popup over the game
    EXPECT_FALSE(press());
    EXPECT_TRUE(f.guard.covered());
    EXPECT_FALSE(press());
    EXPECT_EQ(log->containing("(still covered)").size(), 1U);
    f.landing = std::pair{600, 400};
    EXPECT_TRUE(press());
    EXPECT_FALSE(f.guard.covered());
    EXPECT_EQ(log->containing("game input: no longer covered: a press landed on the game's window").size(), 1U);
    f.landing = std::nullopt;
    EXPECT_FALSE(press());
    f.landing = std::pair{5000, 5000};
    EXPECT_FALSE(press());
    const auto unread = log->find("halvern_input::game_guard", "game input: press dropped: the window under it cannot be read");
    ASSERT_EQ(unread.size(), 1U);
    EXPECT_EQ(unread[0].field_text("error"), "WindowFromPoint(5000, 5000): no window there");
    EXPECT_EQ(f.guard.account().presses_off_game, 4U);
}

TEST(GameGuardUnfocused, FocusAttemptsTwoSecondsApartThenArmingAndTheActivationClick) {
    log::ScopedCapture log;
    Fixture f;
    f.look(f.shown);
    f.windows.foreground = kOther;
    f.windows.accept_foreground = false;
    for (int i = 0; i < 3; ++i) {
        EXPECT_FALSE(f.send(in::Move{0.5, 0.5}, f.shown));
        f.now += milliseconds(500);
    }
    EXPECT_EQ(f.windows.requests.size(), 1U);
    EXPECT_EQ(f.guard.account().moves_dropped, 3U);
    EXPECT_EQ(log->containing("game input: armed for an activation click").size(), 1U);
    // The next look takes the arming in.
    EXPECT_EQ(look_name(f.look(f.shown).look), "armed");

    f.guard.set_pointer_target(1.0, 1.0);
    EXPECT_FALSE(f.send(in::Down{0}, f.shown));
    auto click = f.guard.take_activation_click();
    ASSERT_TRUE(click);
    EXPECT_EQ(click->px, 899);
    EXPECT_EQ(click->py, 649);
    EXPECT_EQ(click->window, kGame + 1);
    EXPECT_EQ(click->top_level, kGame);
    EXPECT_EQ(f.guard.account().activations, 1U);

    f.now += milliseconds(500);
    EXPECT_FALSE(f.send(in::Down{0}, f.shown));
    EXPECT_FALSE(f.guard.take_activation_click());
    auto refused = log->find("halvern_input::game_guard", "game input: no activation click for the viewer's press");
    ASSERT_EQ(refused.size(), 1U);
    EXPECT_EQ(refused[0].field_text("why"), "one came 500 ms ago (at most one a second)");

    // Back to the game: the armed spell's end says the click came before it.
    f.now += milliseconds(100);
    f.windows.foreground = kGame;
    f.look(f.shown);
    const auto back = log->containing("game input: the game has the front again after an armed spell");
    ASSERT_EQ(back.size(), 1U);
    EXPECT_EQ(back[0].field_text("after_activation"), "true");
    EXPECT_EQ(back[0].field_text("click_ms_before"), "600");
}

TEST(GameGuardUnfocused, ActivationClickRefusals) {
    struct Case {
        std::optional<std::pair<double, double>> target;
        capture::ScreenRect client;
        std::string why;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Case> cases = {
        {std::nullopt, {100, 50, 900, 650}, "no target of the viewer's pointer yet"},
        {std::pair{nan, 0.5}, {100, 50, 900, 650}, "the viewer's target is not a number"},
        {std::pair{1.01, 0.5}, {100, 50, 900, 650}, "the viewer's target is outside the game's picture"},
        {std::pair{0.5, 0.5}, {100, 50, 100, 650}, "the game's client area is empty"},
        {std::pair{1.0, 0.5}, {1800, 50, 2100, 650}, "the pixel is off the primary monitor"},
        {std::pair{0.0, 0.0}, {100, 50, 900, 650},
         "under 100,50 is window 0x400 (top-level 0x400, pid 50), not the game's (pid 40)"},
        {std::pair{0.5, 0.5}, {3000, 0, 3500, 600}, "the pixel is off the primary monitor"},
    };
    for (const auto& c : cases) {
        log::ScopedCapture log;
        Fixture f;
        f.shown.client = c.client;
        f.look(f.shown);
        f.windows.foreground = kOther;
        f.windows.accept_foreground = false;
        EXPECT_FALSE(f.send(in::Move{0.5, 0.5}, f.shown));
        f.guard.clear_activation_click();
        if (c.target) f.guard.set_pointer_target(c.target->first, c.target->second);
        EXPECT_FALSE(f.send(in::Down{2}, f.shown));
        EXPECT_FALSE(f.guard.take_activation_click()) << c.why;
        const auto lines = log->find("halvern_input::game_guard", "game input: no activation click for the viewer's press");
        ASSERT_EQ(lines.size(), 1U) << c.why;
        EXPECT_EQ(lines[0].field_text("why"), c.why);
        EXPECT_EQ(f.guard.account().activations_refused, 1U);
    }
}

TEST(GameGuardUnfocused, NoArmingWhenNoWindowOrTheGamesOwnWindowHasTheFront) {
    for (const auto fg : {std::optional<platform::WindowId>{}, std::optional<platform::WindowId>{kDialog}}) {
        log::ScopedCapture log;
        Fixture f;
        f.look(f.shown);
        f.windows.foreground = fg;
        f.windows.accept_foreground = false;
        EXPECT_FALSE(f.send(in::Down{0}, f.shown));
        EXPECT_EQ(log->find("halvern_input::game_guard", "game input: not armed for an activation click").size(), 1U);
        EXPECT_EQ(look_name(f.look(f.shown).look), "unfocused");
    }
    // A won attempt brings the game back and arms nothing.
    Fixture f;
    f.look(f.shown);
    f.windows.foreground = kOther;
    EXPECT_FALSE(f.send(in::Key{1, "KeyA", std::nullopt, std::nullopt, KeyOrigin::None}, f.shown));
    EXPECT_EQ(f.windows.foreground, kGame);
    EXPECT_EQ(f.guard.account().focus_won, 1U);
    EXPECT_EQ(f.guard.account().keys_dropped, 1U);
}

TEST(GameGuard, TheAccountLineAndTheReset) {
    log::ScopedCapture log;
    Fixture f;
    f.look(GameNotShown{GameWindowState::minimized});
    EXPECT_FALSE(f.send(in::Move{0.1, 0.1}, GameNotShown{GameWindowState::minimized}));
    EXPECT_FALSE(f.send(in::Wheel{0, 1, std::nullopt, std::nullopt}, GameNotShown{GameWindowState::minimized}));
    f.now += milliseconds(999);
    f.guard.flush_if_second(f.now);
    EXPECT_TRUE(log->find("halvern_input::game_guard", "game input").empty());
    f.now += milliseconds(1);
    f.guard.flush_if_second(f.now);
    const auto lines = log->find("halvern_input::game_guard", "game input");
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].field_text("why"), "second");
    EXPECT_EQ(lines[0].field_text("look"), "not_shown");
    EXPECT_EQ(lines[0].field_text("moves_dropped"), "1");
    EXPECT_EQ(lines[0].field_text("other_dropped"), "1");
    EXPECT_EQ(lines[0].field_text("window_ms"), "1000");
    f.guard.reset_game_guard("last session ended", f.now);
    EXPECT_FALSE(f.guard.look());
    EXPECT_EQ(log->find("halvern_input::game_guard", "game input: guard reset").size(), 1U);
}

}  // namespace
}  // namespace halvern::input
