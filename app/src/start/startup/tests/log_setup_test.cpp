#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "app/src/start/startup/log_setup.hpp"
#include "base/log/capture_sink.hpp"
#include "base/log/log.hpp"
#include "platform/testing/plants.hpp"
#include "platform/testing/temp_dir.hpp"
#include "platform/testing/text_files.hpp"

namespace halvern::app::startup {
namespace {

using log::Level;
using core::build_info::BuildChannel;

TEST(LogSetup, LevelDirectives) {
    const std::pair<Level, const char*> rows[] = {
        {Level::Off, "off"},   {Level::Error, "error"},
        {Level::Warn, "warn"}, {Level::Info, "warn,halvern=info"},
        {Level::Debug, "warn,halvern=debug"}, {Level::Trace, "trace"},
    };
    for (auto [level, directive] : rows) EXPECT_EQ(level_directive(level), directive);
}

TEST(LogSetup, FilterAtStart) {
    struct Case {
        const char* name;
        std::optional<std::string> log_level;  // config.json's; "<none>" for no config at all
        std::optional<std::string> env;
        std::string filter;
        bool env_in_force;
        std::vector<std::string> notes;
    };
    const Case cases[] = {
        {"info", "info", std::nullopt, "warn,halvern=info", false, {}},
        {"error reads as info", "error", std::nullopt, "warn,halvern=info", false, {}},
        {"absent: the default without a note", std::nullopt, std::nullopt, "warn,halvern=debug", false, {}},
        {"blank variable ignored", "info", "   ", "warn,halvern=info", false, {}},
        {"variable overrides off", "off", "debug", "debug", true, {}},
        {"off", "off", std::nullopt, "off", false, {}},
        {"unknown level", "verbose", std::nullopt, "warn,halvern=debug", false,
         {"config.json: unknown log level \"verbose\" (expected off, info or debug; also trace, error, warn); using the "
          "dev build's default, debug"}},
        {"no settings", "<none>", std::nullopt, "warn,halvern=debug", false,
         {"config.json could not be read; logging at the dev build's default, debug"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        core::config::Config config;
        config.log_level = c.log_level;
        platform::FakeEnvironment env;
        if (c.env) env.set("HALVERN_LOG", *c.env);
        bool none = c.log_level && *c.log_level == "<none>";
        auto choice = log_filter_at_start(none ? nullptr : &config, BuildChannel::Dev, env);
        EXPECT_EQ(choice.filter, c.filter);
        EXPECT_EQ(choice.env_filter.has_value(), c.env_in_force);
        EXPECT_EQ(choice.problems, c.notes);
    }
}

TEST(LogSetup, AnUnparsableVariableFallsBackToTheConfiguredLevel) {
    core::config::Config config;
    config.log_level = "info";
    platform::FakeEnvironment env{{"HALVERN_LOG", "halvern=loud"}};
    auto choice = log_filter_at_start(&config, BuildChannel::Release, env);
    EXPECT_EQ(choice.filter, "warn,halvern=info");
    ASSERT_EQ(choice.problems.size(), 1u);
    EXPECT_TRUE(choice.problems[0].starts_with("HALVERN_LOG=halvern=loud does not parse (")) << choice.problems[0];
    EXPECT_TRUE(choice.problems[0].ends_with("); using the configured level"));
}

TEST(LogSetup, ConsoleColoursOnlyWhenAsked) {
    for (bool colour : {true, false}) {
        platform::TempDir dir;
        std::FILE* out = std::fopen((dir.path() / "out").c_str(), "wb");
        ConsoleSink sink(*log::Filter::parse("warn,halvern=info"), colour, out);
        sink.write(log::Record{Level::Warn, "halvern_app_lib", "hello", {}, 0, ""});
        sink.write(log::Record{Level::Info, "other_library", "not shown", {}, 0, ""});
        sink.flush();
        std::fclose(out);
        std::string text = platform::read_text(dir.path() / "out");
        EXPECT_NE(text.find("hello"), std::string::npos);
        EXPECT_EQ(text.find("not shown"), std::string::npos);
        EXPECT_EQ(text.find("\x1b["), colour ? text.find("\x1b[") : std::string::npos);
        if (colour) {
            EXPECT_NE(text.find("\x1b[33mWARN\x1b[0m"), std::string::npos) << text;
        }
    }
    // NO_COLOR set to an empty value keeps the colours.
    EXPECT_TRUE(console_colour(platform::FakeEnvironment{{"NO_COLOR", ""}}));
    EXPECT_FALSE(console_colour(platform::FakeEnvironment{{"NO_COLOR", "1"}}));
}

TEST(LogSetup, SystemLogStartNote) {
    EXPECT_EQ(system_log_start_note(base::fail("no data directory")).error, "no logs folder");
    platform::TempDir dir;
    std::string text(100, 'a');
    text += "0123456789";
    platform::write_text(dir.path() / "system.log", text);
    auto note = system_log_start_note(dir.path());
    EXPECT_FALSE(note.error);
    EXPECT_EQ(note.length, 110u);
    EXPECT_EQ(note.tail, text.substr(46));
    auto missing = system_log_start_note(dir.path() / "nothing");
    ASSERT_TRUE(missing.error);
}

// system.log is read at start through the file layer's one opening: what
// another user can plant at its name is said in the note, never read, and
// a pipe there is not waited on.
TEST(LogSetup, TheStartNoteReadsOnlyALogOfItsOwn) {
    using platform::plants::Plant;
    const Plant rows[] = {Plant::Symlink, Plant::HardLink, Plant::OthersFile, Plant::OthersFileBySecondUid,
                          Plant::Pipe, Plant::Folder};
    std::unique_ptr<platform::FileSystem> seam;
    for (const Plant plant : rows) {
        SCOPED_TRACE(platform::plants::read_refusal(plant));
        platform::TempDir dir;
        const auto logs = dir.path() / "logs";
        const auto log = logs / "system.log";
        const auto elsewhere = dir.path() / "owners.txt";
        std::filesystem::create_directories(logs);
        platform::write_text(elsewhere, "the owner's own\n");
        if (!platform::plants::plant_at(plant, log, elsewhere, "their lines\n")) {
            GTEST_SKIP() << "a second uid needs root; the seam's row covers it";
        }
        auto note = system_log_start_note(logs, platform::plants::files_for(plant, seam));
        ASSERT_TRUE(note.error);
        EXPECT_EQ(*note.error, log.string() + ": " + platform::plants::read_refusal(plant));
        EXPECT_TRUE(note.tail.empty());
        EXPECT_EQ(platform::read_text(elsewhere), "the owner's own\n");
    }
}

}  // namespace
}  // namespace halvern::app::startup
