// The language commands on a real config.json, and the logs folder made
// before it is opened.

#include <gtest/gtest.h>

#include "app/src/owner/commands/tests/command_fixture.hpp"
#include "app/src/window/home/autostart.hpp"
#include "app/src/window/home/settings_commands.hpp"
#include "base/log/capture_sink.hpp"
#include "platform/autostart_entry.hpp"
#include "platform/testing/signal_probe.hpp"
#include "platform/testing/temp_dir.hpp"
#include "platform/testing/text_files.hpp"

namespace halvern::app::home {
namespace {

using commands::testing::Answers;
using commands::testing::make_call;

// The test points settings at a config.json that does not exist yet, so the file's presence or
// absence shows whether a command wrote it. The steps share that file and the settings in memory,
// so they depend on their order.
TEST(SettingsCommands, LanguageChoiceAndLogsFolder) {
    commands::testing::States s;
    platform::TempDir dir;
    {
        // The guard's scope ends before any command is dispatched, so a handler that takes the
        // same mutex does not wait on the test.
        std::lock_guard lock(s.control->settings->mutex);
        s.control->settings->settings.path = dir.path() / "config.json";
    }
    ::setenv("HALVERN_SHELL", "headless", 1);
    platform::shell::Builder builder;
    builder.manage(s.control);
    // Russian is set here directly and not through a command, so the "ru" that get_locale answers
    // later can only come from this state.
    builder.manage(std::make_shared<desktop::LocaleState>(desktop::LocaleState{i18n::Locale::Ru}));
    auto app = builder.build(platform::shell::Context{});
    ASSERT_TRUE(app);
    std::vector<std::filesystem::path> opened;
    commands::Dispatcher d;
    // Both outside effects are passed in: the first function names the logs folder, the second
    // records the path and opens nothing. The test never creates "logs" itself, so finding it
    // later proves the command did.
    register_settings_commands(
        d, [&]() -> base::Result<std::filesystem::path> { return dir.path() / "logs"; },
        [&](const std::filesystem::path& p) -> base::Result<void> {
            opened.push_back(p);
            return {};
        });
    platform::registry::SimHive hive;
    autostart::AutostartSeams seams;
    // The seams hold a plain pointer, so no autostart command may be dispatched once the hive is
    // gone.
    seams.hive = &hive;
    register_autostart_commands(d, seams);
    auto call = [&](const std::string& command, const std::string& args) {
        auto answers = std::make_shared<Answers>();
        auto c = make_call(command, args, answers);
        EXPECT_TRUE(d.dispatch_command(app->handle(), c));
        // at(0) throws when nothing was answered, so this helper suits only commands that answer
        // before dispatch_command returns.
        return answers->got.at(0);
    };
    // Language codes are matched with their case: "RU" is refused although Russian is in use, and
    // the refusal leaves no file behind.
    EXPECT_EQ(call("set_lang", R"({"lang":"RU"})"), R"({"error":"unsupported language: RU"})");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "config.json"));
    EXPECT_EQ(call("set_lang", R"({"lang":"auto"})"), R"({"ok":null})");
    EXPECT_NE(platform::read_text(dir.path() / "config.json").find("\"lang\": \"auto\""), std::string::npos);
    // The language in use stays the one chosen at start.
    EXPECT_EQ(call("get_locale", "{}"), R"({"ok":{"locale":"ru","preference":"auto"}})");
    // The card answered «Не надо» is saved once; a second answer writes nothing.
    {
        std::lock_guard lock(s.control->settings->mutex);
        // Puts the card back into its unanswered state in memory only; the file on disk still
        // comes from set_lang.
        s.control->settings->settings.config.autostart_offer = "pending";
    }
    EXPECT_EQ(call("answer_autostart_offer", R"({"enable":false})"), R"({"ok":null})");
    auto saved = platform::read_text(dir.path() / "config.json");
    EXPECT_EQ(saved.find("\"autostart_offer\": \"pending\""), std::string::npos) << saved;
    // With the file deleted, any save by the second answer would create it again, which makes
    // "writes nothing" visible as an absent file.
    std::filesystem::remove(dir.path() / "config.json");
    EXPECT_EQ(call("answer_autostart_offer", R"({"enable":false})"), R"({"ok":null})");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "config.json"));
    EXPECT_EQ(call("open_logs_dir", "{}"), R"({"ok":null})");
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "logs"));
    EXPECT_EQ(opened, (std::vector<std::filesystem::path>{dir.path() / "logs"}));
}

// The desktop's opener is found on PATH and starts with every signal at its
// default, not with the SIGPIPE the agent ignores.
TEST(SettingsCommands, TheLogsFolderIsHandedToAnOpenerThatStartsWithDefaultSignals) {
    platform::TempDir dir;
    platform::SignalProbe probe(dir.path(), "xdg-open");
    const char* was = std::getenv("PATH");
    // Copied before PATH is changed, because the pointer from getenv may stop being valid after
    // setenv. An unset PATH is read as an empty string.
    const std::string path = was ? std::string(was) : std::string();
    ::setenv("PATH", (dir.path().string() + ":" + path).c_str(), 1);
    // Declared outside the block so that the result can be checked after the agent's signal state
    // has ended and PATH has been put back. A failing ASSERT leaves the test at once and would
    // otherwise skip the restore.
    base::Result<void> opened;
    {
        platform::IgnoredAndBlocked agent;
        opened = open_folder(dir.path());
    }
    ::setenv("PATH", path.c_str(), 1);
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_EQ(probe.signals(), platform::StartSignals{});
}

// Follows one choice through three places that must agree: the entry in the hive, the saved
// config.json and the log. The card and the switch are two ways to make the same choice.
TEST(Autostart, TheEntryAndTheChoiceFollowTheSwitchAndTheCard) {
    log::ScopedCapture logs;
    commands::testing::States s;
    platform::TempDir dir;
    {
        std::lock_guard lock(s.control->settings->mutex);
        s.control->settings->settings.path = dir.path() / "config.json";
        s.control->settings->settings.config.autostart_offer = "pending";
    }
    auto app = commands::testing::headless_app(s);
    platform::registry::SimHive hive;
    autostart::AutostartSeams seams;
    seams.hive = &hive;
    seams.exe_path = [] { return base::Result<std::filesystem::path>(std::filesystem::path("C:\\Apps\\halvern.exe")); };
    // The path C:\Apps\halvern.exe becomes "C:\Apps\halvern.exe" --autostart, with the quotes as
    // part of the stored value, so a path with spaces would stay one argument.
    seams.command_form = [](std::string_view p) { return "\"" + std::string(p) + "\" --autostart"; };
    commands::Dispatcher d;
    register_autostart_commands(d, seams);
    auto call = [&](const std::string& command, const std::string& args) {
        auto answers = std::make_shared<Answers>();
        auto c = make_call(command, args, answers);
        EXPECT_TRUE(d.dispatch_command(app.handle(), c));
        return answers->got.at(0);
    };
    // Reads the file again on each use, so the checks see what was saved and not what is in
    // memory.
    auto config = [&] { return platform::read_text(dir.path() / "config.json"); };
    const std::string run(platform::kRunKeyPath);

    EXPECT_EQ(call("answer_autostart_offer", R"({"enable":true})"), R"({"ok":null})");
    EXPECT_EQ(hive.value(run, "Halvern"), platform::registry::text_value("\"C:\\Apps\\halvern.exe\" --autostart"));
    EXPECT_NE(config().find("\"autostart\": true"), std::string::npos) << config();
    EXPECT_EQ(config().find("\"autostart_offer\": \"pending\""), std::string::npos);
    // The log names where the choice was made, which the entry and the config do not tell.
    EXPECT_EQ(logs->find("halvern_app_lib::system", "autostart changed")[0].field_text("from"), "the main view's card");

    EXPECT_EQ(call("set_autostart", R"({"enabled":false})"), R"({"ok":null})");
    EXPECT_FALSE(hive.value(run, "Halvern"));
    EXPECT_NE(config().find("\"autostart\": false"), std::string::npos);
    // Switching off twice is no error: the answer is the same, and only the log tells a removed
    // entry from one that was not there.
    EXPECT_EQ(call("set_autostart", R"({"enabled":false})"), R"({"ok":null})");
    EXPECT_EQ(logs->count("autostart off: entry removed"), 1u);
    EXPECT_EQ(logs->count("autostart off: there was no entry to remove"), 1u);

    // A refused entry changes no choice and answers its text.
    hive.fail_next["create " + run] = platform::registry::KeyError{false, "Access is denied. (os error 5)"};
    // This is the text as logged, with single backslashes. In the JSON answer each backslash is
    // doubled, so the answer is checked by its start and end instead of against this string.
    const std::string refused = "HKCU\\" + run + " «Halvern» not written: Access is denied. (os error 5)";
    auto answer = call("set_autostart", R"({"enabled":true})");
    EXPECT_TRUE(answer.starts_with(R"({"error":"HKCU\\Software\\Microsoft)")) << answer;
    // The x delimiter is needed because the text itself holds a parenthesis followed by a quote,
    // which would end a plain raw string early.
    EXPECT_TRUE(answer.ends_with(R"x(Run «Halvern» not written: Access is denied. (os error 5)"})x")) << answer;
    EXPECT_NE(config().find("\"autostart\": false"), std::string::npos);
    EXPECT_EQ(logs->containing("autostart entry not changed: " + refused).size(), 1u);
}

}  // namespace
}  // namespace halvern::app::home
