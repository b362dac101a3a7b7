// The settings page's hotkey changes on real config.json files: the
// refusals leave everything as it was, the states stored, the save and its
// failure, and the commands' frame (actions, missing states).

#include <fstream>
#include <future>
#include <sstream>

#include <gtest/gtest.h>

#include "app/src/owner/commands/tests/command_fixture.hpp"
#include "app/src/owner/hotkeys/commands.hpp"
#include "app/src/owner/hotkeys/tests/hotkey_rig.hpp"
#include "base/log/capture_sink.hpp"
#include "base/runtime/runtime.hpp"
#include "platform/testing/temp_dir.hpp"

namespace halvern::app::hotkeys {
namespace {

using testing::Rig;
namespace oh = core::owner_hotkeys;
using core::config::HotkeySetting;

std::string file_text(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Settings {
    platform::TempDir dir;
    std::shared_ptr<core::agent::SharedSettings> shared = std::make_shared<core::agent::SharedSettings>();
    explicit Settings(core::config::HotkeysConfig stored = {}, bool writable = true) {
        shared->settings.config.hotkeys = stored;
        shared->settings.path = writable ? dir.path() / "config.json" : dir.path() / "missing" / "config.json";
    }
    core::config::HotkeysConfig entries() {
        std::lock_guard lock(shared->mutex);
        return shared->settings.config.hotkeys;
    }
    std::string file() { return file_text(dir.path() / "config.json"); }
};

TEST(ChangeHotkey, RefusalsStoreNothing) {
    struct Row {
        const char* name;
        core::config::HotkeysConfig stored;
        HotkeyAction action;
        oh::KeyCombo combo;
        bool reset;
        const char* refusal;
    };
    const Row rows[] = {
        {"shift alone is no modifier", {}, HotkeyAction::EndSession, {"KeyK", false, false, true}, false, "needs_modifier"},
        {"a modifier's own code", {}, HotkeyAction::EndSession, {"AltLeft", false, true}, false, "unknown_key"},
        {"an empty code", {}, HotkeyAction::EndSession, {"", true}, false, "unknown_key"},
        {"a code with no virtual key", {}, HotkeyAction::EndSession, {"KeyJ", true}, false, "unknown_key"},
        {"the other action's default", {}, HotkeyAction::EndSession, {"F3", true, false, true}, false, "duplicate"},
        {"a reset onto the other's binding", {HotkeySetting::set("Ctrl+KeyK"), HotkeySetting::set("Ctrl+F3")},
         HotkeyAction::EndSession, {}, true, "duplicate"},
        {"an unreadable text counts as the default", {HotkeySetting::set("Ctrl+KeyK"), HotkeySetting::set("Hyper+Q")},
         HotkeyAction::EndSession, {"F3", true, false, true}, false, "duplicate"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        log::ScopedCapture logs;
        Rig rig;
        Settings s(row.stored);
        auto combo = row.reset ? oh::default_hotkey(row.action) : row.combo;
        auto answer = change_hotkey(*s.shared, *rig.hotkeys, row.action, combo, row.reset ? "reset" : "set");
        ASSERT_FALSE(answer);
        EXPECT_EQ(answer.error(), row.refusal);
        EXPECT_EQ(s.entries(), row.stored);
        EXPECT_FALSE(std::filesystem::exists(s.dir.path() / "config.json"));
        EXPECT_EQ(logs->count("hotkeys: combination refused; the binding stays as it was"), 1u);
    }
}

TEST(ChangeHotkey, TheStateStoredAndSaved) {
    Rig rig;
    Settings s;
    // The default given by hand is stored as the default.
    auto view = change_hotkey(*s.shared, *rig.hotkeys, HotkeyAction::Pause, oh::KeyCombo{"F3", true, false, true}, "set");
    ASSERT_TRUE(view);
    EXPECT_EQ(s.entries().pause, HotkeySetting{});
    EXPECT_EQ(s.file().find("\"hotkeys\""), std::string::npos);

    // A function key alone; then off, written as null; a reset takes the key out again.
    ASSERT_TRUE(change_hotkey(*s.shared, *rig.hotkeys, HotkeyAction::EndSession, oh::KeyCombo{"F13"}, "set"));
    EXPECT_EQ(s.entries().end_session, HotkeySetting::set("F13"));
    EXPECT_NE(s.file().find("\"end_session\": \"F13\""), std::string::npos) << s.file();
    view = change_hotkey(*s.shared, *rig.hotkeys, HotkeyAction::Pause, std::nullopt, "clear");
    ASSERT_TRUE(view);
    EXPECT_NE(s.file().find("\"pause\": null"), std::string::npos) << s.file();
    EXPECT_NE(view->find(R"("pause":{"label":null,"is_default":false,"state":"off"})"), std::string::npos);
    ASSERT_TRUE(change_hotkey(*s.shared, *rig.hotkeys, HotkeyAction::Pause, oh::default_hotkey(HotkeyAction::Pause),
                              "reset"));
    EXPECT_EQ(s.file().find("\"pause\""), std::string::npos);

    // The same combination twice: saved and logged each time.
    log::ScopedCapture logs;
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(change_hotkey(*s.shared, *rig.hotkeys, HotkeyAction::EndSession,
                                  oh::KeyCombo{"KeyK", true, false, true}, "set"));
    }
    EXPECT_EQ(logs->count("hotkeys: the owner changed a combination"), 2u);
    EXPECT_EQ(logs->count("config written"), 2u);
    EXPECT_EQ(s.entries().end_session, HotkeySetting::set("Ctrl+Shift+KeyK"));
    // The pair went to the thread's pending bindings.
    std::lock_guard lock(rig.hotkeys->thread->pending_mutex);
    EXPECT_EQ(rig.hotkeys->thread->pending.end_session, (oh::KeyCombo{"KeyK", true, false, true}));
}

TEST(ChangeHotkey, AFailedSaveKeepsTheChangeForThisRun) {
    log::ScopedCapture logs;
    Rig rig;
    Settings s({}, false);
    auto view = change_hotkey(*s.shared, *rig.hotkeys, HotkeyAction::EndSession, oh::KeyCombo{"KeyK", true}, "set");
    ASSERT_TRUE(view);
    EXPECT_NE(view->find(R"("label":"Ctrl+K")"), std::string::npos);
    auto warned = logs->containing("hotkeys: the change holds for this run but was not saved to config.json: ");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field_text("action"), "end_session");
    EXPECT_EQ(s.entries().end_session, HotkeySetting::set("Ctrl+KeyK"));
}

TEST(HotkeyCommands, TheFrameRefusesBeforeAnyTask) {
    base::rt::Runtime runtime;
    auto d = std::make_shared<commands::Dispatcher>(runtime.executor());
    register_hotkey_commands(*d, &runtime.blocking());
    commands::testing::States states;
    auto app = commands::testing::headless_app(states);
    // Each call's one answer, waited for as it comes from the runtime.
    auto call = [&](std::string command, std::string args) {
        auto answer = std::make_shared<std::promise<std::string>>();
        platform::shell::CommandCall c;
        c.command = std::move(command);
        c.args = std::move(args);
        c.window = "main";
        c.reply = platform::shell::CommandReply([answer](std::string a) { answer->set_value(std::move(a)); });
        auto got = answer->get_future();
        EXPECT_TRUE(d->dispatch_command(app.handle(), c));
        return got.get();
    };
    log::ScopedCapture logs;
    EXPECT_EQ(call("set_hotkey", R"({"action":"Pause","combo":null})"), R"({"error":"unknown_action"})");
    EXPECT_EQ(logs->count("hotkeys: a command for an action this build does not have; refused"), 1u);
    // Without the hotkeys' state: not ready, and nothing stored.
    EXPECT_EQ(call("reset_hotkey", R"({"action":"pause"})"), R"({"error":"not_ready"})");
    EXPECT_EQ(call("get_hotkeys", "{}"), R"({"error":"not_ready"})");
    EXPECT_EQ(logs->count("hotkeys: a command before the agent is managed; refused"), 2u);
    // A missing argument is the shell's own error.
    EXPECT_NE(call("hotkey_capture", "{}"), R"({"error":"not_ready"})");
}

TEST(HotkeyCommands, OpeningTheSettingsRetriesACombinationInUse) {
    Rig rig;
    {
        std::lock_guard lock(rig.desk->mutex);
        rig.desk->held_elsewhere.insert({2, 0x72});  // another program holds Ctrl+F3
    }
    rig.start();
    ::setenv("HALVERN_SHELL", "headless", 1);
    platform::shell::Builder builder;
    builder.manage(rig.control);
    builder.manage(rig.hotkeys);
    auto app = builder.build(platform::shell::Context{});
    ASSERT_TRUE(app);
    {
        // While the page records a combination nothing is retried: the
        // registrations stay lifted and the view shows the last pass.
        rig.apply(std::nullopt, Capture::On, "capture");
        log::ScopedCapture during;
        auto view = get_hotkeys_body(app->handle());
        ASSERT_TRUE(view);
        EXPECT_NE(view->find(R"("state":"in_use")"), std::string::npos);
        rig.desk->wait_idle();
        EXPECT_TRUE(during->containing("hotkeys: ").empty());
        EXPECT_TRUE(rig.registered().empty());
        rig.apply(std::nullopt, Capture::Off, "capture");
    }
    log::ScopedCapture logs;
    auto view = get_hotkeys_body(app->handle());
    ASSERT_TRUE(view);
    EXPECT_NE(view->find(R"("state":"in_use")"), std::string::npos);
    EXPECT_EQ(logs->count("hotkeys: applied by the hotkey thread"), 1u);  // the retry ran, and failed again
    {
        std::lock_guard lock(rig.desk->mutex);
        rig.desk->held_elsewhere.clear();
    }
    view = get_hotkeys_body(app->handle());
    ASSERT_TRUE(view);
    // The answer is built after the retry's pass: it shows what that pass registered.
    EXPECT_EQ(view->find(R"("state":"in_use")"), std::string::npos);
    EXPECT_EQ(rig.registered().size(), 2u);
    // Nothing in use: no retry.
    (void)get_hotkeys_body(app->handle());
    EXPECT_EQ(logs->count("hotkeys: applied by the hotkey thread"), 2u);
}

}  // namespace
}  // namespace halvern::app::hotkeys
