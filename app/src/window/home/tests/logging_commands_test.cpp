// The log level commands: the view's fields for each choice, the words
// Settings takes, the level in effect kept or changed, the flight recorder
// switched with it, and the choice saved in config.json.

#include <gtest/gtest.h>

#include "app/src/logs/log_route/teardown.hpp"
#include "app/src/owner/commands/tests/command_fixture.hpp"
#include "app/src/window/home/logging_commands.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/log/capture_sink.hpp"
#include "platform/testing/temp_dir.hpp"
#include "platform/testing/text_files.hpp"

namespace halvern::app::home {
namespace {

using commands::testing::Answers;
using commands::testing::make_call;

// Runs the commands as the page would, by name and JSON text through the dispatcher, against a
// real app built without a window. The settings path lies in a temporary folder, so a saved choice
// can be read back from config.json without touching the user's own.
class LoggingCommands : public ::testing::Test {
protected:
    LoggingCommands() {
        lg->recorder = std::make_shared<logging::FlightRecorder>();
        // Takes the place of the filter swap and only notes the level, so the tests tell a swapped
        // filter from a kept one by the length of reloads.
        lg->reload = [this](const log::Filter& f) { reloads.push_back(f.max_level()); };
        {
            std::lock_guard lock(s.control->settings->mutex);
            s.control->settings->settings.path = dir.path() / "config.json";
        }
        ::setenv("HALVERN_SHELL", "headless", 1);
        platform::shell::Builder builder;
        builder.manage(s.control);
        // The app and the fixture share this one object, so what a test changes through lg is what
        // the commands see.
        builder.manage(lg);
        app.emplace(std::move(*builder.build(platform::shell::Context{})));
        register_logging_commands(d);
    }
    // Returns the first answer as text. The command must have answered by the time
    // dispatch_command returns, else at(0) throws.
    std::string call(const std::string& command, const std::string& args) {
        auto answers = std::make_shared<Answers>();
        auto c = make_call(command, args, answers);
        EXPECT_TRUE(d.dispatch_command(app->handle(), c));
        return answers->got.at(0);
    }

    commands::testing::States s;
    platform::TempDir dir;
    std::shared_ptr<logging::Logging> lg = std::make_shared<logging::Logging>();
    std::vector<log::Level> reloads;
    std::optional<platform::shell::App> app;
    commands::Dispatcher d;
    log::ScopedCapture logs;
};

TEST_F(LoggingCommands, TheViewForEachChoice) {
    // `writing` is the flight recorder's flag; `dir` the logs folder.
    log_route::RouterEnvironment env;
    env.logs_dir = [this]() -> base::Result<std::filesystem::path> { return dir.path() / "logs"; };
    lg->router = std::make_shared<log_route::RouterShared>(log_route::RouterSettings{}, env);
    // Encoded as JSON, so that a path with characters that need escaping still matches the answer.
    const std::string logs = base::json::to_string(base::json::Value((dir.path() / "logs").string()));
    // With no choice made, "choice" is null while "level" and "option" both show the default.
    EXPECT_EQ(call("get_logging", "{}"),
              R"({"ok":{"level":"debug","choice":null,"option":"debug","default_level":"debug","writing":true,)"
              R"("env_override":null,"dir":)" + logs + "}}");
    {
        std::lock_guard lock(lg->choice_mutex);
        // Warn is a valid level that Settings does not offer, so the view keeps it as level and
        // choice but shows "info" as the option.
        lg->choice = log::Level::Warn;
    }
    lg->filter_override = "trace";
    lg->recorder->recording = false;
    EXPECT_EQ(call("get_logging", "{}"),
              R"({"ok":{"level":"warn","choice":"warn","option":"info","default_level":"debug","writing":false,)"
              R"("env_override":"trace","dir":)" + logs + "}}");
}

// The steps build on each other: every call starts from the choice the last one left, and reloads
// and the captured log lines add up over the whole test. A step moved or added shifts the later
// counts.
TEST_F(LoggingCommands, WordsLevelsAndTheSavedChoice) {
    // The answers name the logs folder: the test's own, not the user's.
    log_route::RouterSettings settings;
    settings.housekeeping = false;
    log_route::RouterEnvironment env;
    env.logs_dir = [this]() -> base::Result<std::filesystem::path> { return dir.path() / "logs"; };
    lg->router = std::make_shared<log_route::RouterShared>(settings, env);
    // "warn" is a known level that is not offered, "verbose" is no level at all, and each has its
    // own error text.
    EXPECT_EQ(call("set_log_level", R"({"level":"warn"})"),
              R"x({"error":"log level warn is not one Settings offers (off, info, debug)"})x");
    EXPECT_NE(call("set_log_level", R"({"level":"verbose"})").find("unknown log level"), std::string::npos);
    // Neither refused word may have saved anything.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "config.json"));
    // Debug with none chosen: the level in effect stays, yet the choice is saved.
    auto v = call("set_log_level", R"({"level":"  Debug "})");
    EXPECT_NE(v.find(R"("choice":"debug")"), std::string::npos) << v;
    EXPECT_EQ(logs->find("halvern_app_lib::system", "log level choice changed; the level in effect stays").size(), 1u);
    EXPECT_TRUE(reloads.empty());
    EXPECT_NE(platform::read_text(dir.path() / "config.json").find("\"log_level\": \"debug\""), std::string::npos);
    // Off: the generation grows, the recorder goes off, the filter swaps.
    v = call("set_log_level", R"({"level":"off"})");
    EXPECT_NE(v.find(R"("option":"off")"), std::string::npos) << v;
    EXPECT_EQ(lg->log_off_generation.load(), 1u);
    EXPECT_FALSE(lg->recorder->recording);
    EXPECT_EQ(reloads, (std::vector<log::Level>{log::Level::Off}));
    EXPECT_EQ(logs->find("halvern_app_lib::system", "log level changed").size(), 1u);
    call("set_log_level", R"({"level":"info"})");
    // Leaving off switches the recorder back on and makes the second reload.
    EXPECT_TRUE(lg->recorder->recording);
    // With the environment deciding, the choice is stored and the filter stays.
    lg->filter_override = "debug";
    call("set_log_level", R"({"level":"debug"})");
    // Still the two reloads for off and info; the debug call added none.
    EXPECT_EQ(reloads.size(), 2u);
    EXPECT_EQ(logs->containing("stays in effect until the app is started without it").size(), 1u);
    // Ends the router in the test's body, while the fixture and the folder its logs go to still
    // exist.
    log_route::teardown_router(*lg->router, "app_exit");
}

// Goes through off first, so that the files can only have come from the later info call.
TEST_F(LoggingCommands, ALevelOtherThanOffStartsTheLogFiles) {
    log_route::RouterSettings settings;
    settings.housekeeping = false;
    log_route::RouterEnvironment env;
    env.logs_dir = [this]() -> base::Result<std::filesystem::path> { return dir.path() / "logs"; };
    lg->router = std::make_shared<log_route::RouterShared>(settings, env);
    auto v = call("set_log_level", R"({"level":"off"})");
    EXPECT_NE(v.find(R"("writing":false)"), std::string::npos) << v;
    // Choosing off must not even create the folder.
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "logs"));
    v = call("set_log_level", R"({"level":"info"})");
    EXPECT_NE(v.find(R"("writing":true)"), std::string::npos) << v;
    EXPECT_NE(v.find((dir.path() / "logs").string()), std::string::npos) << v;
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "logs" / "system.log"));
    // 8388608 bytes is 8 MiB, 8 × 1024 × 1024; the message has to change along with the rotation
    // limits.
    EXPECT_EQ(logs->containing("system.log (rotated at 8388608 bytes, 3 rotations kept)").size(), 1u);
    {
        // The router's state is read under its own mutex, released before the teardown below.
        std::lock_guard lock(lg->router->state_mutex);
        EXPECT_TRUE(lg->router->state.session_log_on);
        EXPECT_EQ(lg->router->state.level_text, "info");
    }
    log_route::teardown_router(*lg->router, "app_exit");
}

}  // namespace
}  // namespace halvern::app::home
