// The language commands on a real config.json, and the logs folder made
// before it is opened.

#include <gtest/gtest.h>

#include "app/src/commands/tests/command_fixture.hpp"
#include "app/src/home/settings_commands.hpp"
#include "base/log/capture_sink.hpp"
#include "platform/testing/temp_dir.hpp"
#include "platform/testing/text_files.hpp"

namespace halvern::app::home {
namespace {

using commands::testing::Answers;
using commands::testing::make_call;

TEST(SettingsCommands, LanguageChoiceAndLogsFolder) {
    commands::testing::States s;
    platform::TempDir dir;
    {
        std::lock_guard lock(s.control->settings->mutex);
        s.control->settings->settings.path = dir.path() / "config.json";
    }
    ::setenv("HALVERN_SHELL", "headless", 1);
    platform::shell::Builder builder;
    builder.manage(s.control);
    builder.manage(std::make_shared<desktop::LocaleState>(desktop::LocaleState{i18n::Locale::Ru}));
    auto app = builder.build(platform::shell::Context{});
    ASSERT_TRUE(app);
    std::vector<std::filesystem::path> opened;
    commands::Dispatcher d;
    register_settings_commands(
        d, [&]() -> base::Result<std::filesystem::path> { return dir.path() / "logs"; },
        [&](const std::filesystem::path& p) -> base::Result<void> {
            opened.push_back(p);
            return {};
        });
    auto call = [&](const std::string& command, const std::string& args) {
        auto answers = std::make_shared<Answers>();
        auto c = make_call(command, args, answers);
        EXPECT_TRUE(d.dispatch_command(app->handle(), c));
        return answers->got.at(0);
    };
    EXPECT_EQ(call("set_lang", R"({"lang":"RU"})"), R"({"error":"unsupported language: RU"})");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "config.json"));
    EXPECT_EQ(call("set_lang", R"({"lang":"auto"})"), R"({"ok":null})");
    EXPECT_NE(platform::read_text(dir.path() / "config.json").find("\"lang\": \"auto\""), std::string::npos);
    // The language in use stays the one chosen at start.
    EXPECT_EQ(call("get_locale", "{}"), R"({"ok":{"locale":"ru","preference":"auto"}})");
    // The card answered «Не надо» is saved once; a second answer writes nothing.
    {
        std::lock_guard lock(s.control->settings->mutex);
        s.control->settings->settings.config.autostart_offer = "pending";
    }
    EXPECT_EQ(call("answer_autostart_offer", R"({"enable":false})"), R"({"ok":null})");
    auto saved = platform::read_text(dir.path() / "config.json");
    EXPECT_EQ(saved.find("\"autostart_offer\": \"pending\""), std::string::npos) << saved;
    std::filesystem::remove(dir.path() / "config.json");
    EXPECT_EQ(call("answer_autostart_offer", R"({"enable":false})"), R"({"ok":null})");
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "config.json"));
    EXPECT_EQ(call("open_logs_dir", "{}"), R"({"ok":null})");
    EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "logs"));
    EXPECT_EQ(opened, (std::vector<std::filesystem::path>{dir.path() / "logs"}));
}

}  // namespace
}  // namespace halvern::app::home
