#include "app/src/diagnostics/package/config_entry.hpp"

#include <gtest/gtest.h>

#include "app/src/diagnostics/zip/testing/temp_dir.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/log/capture_sink.hpp"
#include "core/orchestrator/agent/agent.hpp"

namespace halvern::app::diagnostics::package {
namespace {

using zip::testing::TempDir;

std::string summary(const ReportConfigEntry& e) { return base::json::to_string(base::json::Value(e.summary)); }

TEST(AccountFolderMask, EveryFolderAfterTheMarker) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {R"(C:\Users\Alice\Games\x.exe)", R"(C:\Users\<user>\Games\x.exe)"},
        {"D:/USERS/bob/x.exe", "D:/USERS/<user>/x.exe"},
        {R"(C:\Users\Alice)", R"(C:\Users\<user>)"},
        {R"(\\nas\users\bob\x)", R"(\\nas\users\<user>\x)"},
        {R"(C:\Users\)", R"(C:\Users\)"},
        {R"(C:\Users\\Alice)", R"(C:\Users\\Alice)"},
        {R"(C:\Program Files\x.exe)", R"(C:\Program Files\x.exe)"},
        {R"(C:\Users\a\x;D:\users\b\y)", R"(C:\Users\<user>\x;D:\users\<user>\y)"},
        // This machine's account folders.
        {"/home/alice/games/x", "/home/<user>/games/x"},
    };
    for (const auto& c : cases) {
        auto m = mask_account_folder(c.in);
        EXPECT_EQ(m.text, c.out) << c.in;
        EXPECT_EQ(m.changed, std::string(c.in) != c.out) << c.in;
    }
}

class ConfigEntry : public ::testing::Test {
protected:
    base::json::Value memory() {
        return *base::json::parse(R"({"device_id":"d-1","server_url":"wss://x/ws/agent","name":"PC","paused":true})");
    }
    TempDir dir;
};

TEST_F(ConfigEntry, TheFileFirstKeptSortedAndMasked) {
    auto path = dir.write("config.json", R"({"server_url":"wss://a","lang":7,"foo":1,"device_id":"d",
        "game":{"window_class":"W","exe_path":"C:\\Users\\Alice\\x.exe","display_name":"G"},
        "game_launch_exe":null,"autostart":true,"auto_update":false})" "\n  ");
    log::ScopedCapture capture;
    auto e = config_json_for_report(path, memory());
    EXPECT_EQ(e.text, R"({
  "auto_update": false,
  "autostart": true,
  "device_id": "d",
  "game": {
    "display_name": "G",
    "exe_path": "C:\\Users\\<user>\\x.exe",
    "window_class": "W"
  },
  "game_launch_exe": null,
  "lang": 7,
  "server_url": "wss://a"
})");
    EXPECT_EQ(summary(e), R"({"fields_left_out":["foo"],"source":"file","user_folder_masked":["game.exe_path"]})");
    EXPECT_EQ(capture->containing("diagnostics: config.json's game paths with the account's folder masked").size(), 1u);

    // Every game path names the account's folder in the same way.
    path = dir.write("config.json", R"({"game_launch_learned":"C:\\Users\\Alice\\AppData\\l.exe",
        "game_launch_exe":"D:/users/alice/launch.exe","game":{"exe_path":"C:\\Users\\Alice\\g.exe"}})");
    e = config_json_for_report(path, memory());
    EXPECT_EQ(e.text.find("lice"), std::string::npos) << e.text;
    EXPECT_NE(e.text.find(R"("game_launch_exe": "D:/users/<user>/launch.exe")"), std::string::npos) << e.text;
    EXPECT_NE(e.text.find(R"("game_launch_learned": "C:\\Users\\<user>\\AppData\\l.exe")"), std::string::npos) << e.text;
    EXPECT_EQ(summary(e), R"({"fields_left_out":[],"source":"file",)"
                          R"("user_folder_masked":["game.exe_path","game_launch_exe","game_launch_learned"]})");
}

TEST_F(ConfigEntry, FallsBackToMemoryWithTheReason) {
    struct Case {
        const char* what;
        std::optional<std::string> content;  // none: no file
        std::string source;
    };
    const Case cases[] = {
        {"missing", std::nullopt, "memory (No such file or directory)"},
        {"over the limit", std::string(kConfigReadLimit + 1, ' '), "memory (1048577 bytes)"},
        {"trailing text", std::string(R"({"name":"x"} junk)"), "memory ("},
        {"a link to a file elsewhere", std::string("link"), "memory (a link stands at the name, never read as the record)"},
    };
    for (const auto& c : cases) {
        auto path = dir.path() / "c.json";
        std::filesystem::remove(path);
        if (c.content == "link") {
            dir.write("elsewhere.json", R"({"name":"ELSEWHERE"})");
            std::filesystem::create_symlink(dir.path() / "elsewhere.json", path);
        } else if (c.content) {
            dir.write("c.json", *c.content);
        }
        auto e = config_json_for_report(path, memory());
        auto s = summary(e);
        EXPECT_NE(s.find("\"source\":\"" + c.source), std::string::npos) << c.what << ": " << s;
        EXPECT_NE(e.text.find("\"name\": \"PC\""), std::string::npos) << c.what;
        EXPECT_NE(s.find(R"("fields_left_out":["paused"])"), std::string::npos) << c.what;
    }
    // Exactly at the limit the file is read.
    std::filesystem::remove(dir.path() / "c.json");
    std::string at_limit = R"({"name":"F"})";
    at_limit.resize(kConfigReadLimit, ' ');
    auto e = config_json_for_report(dir.write("c.json", at_limit), memory());
    EXPECT_NE(summary(e).find(R"("source":"file")"), std::string::npos);
}

TEST_F(ConfigEntry, NotAnObjectAndNoPath) {
    for (const char* content : {"[]", "null"}) {
        auto e = config_json_for_report(dir.write("c.json", content), memory());
        EXPECT_EQ(e.text, "{}");
        EXPECT_EQ(summary(e), R"({"fields_left_out":["<not an object>"],"source":"file","user_folder_masked":[]})");
    }
    auto e = config_json_for_report(std::nullopt, nullptr);
    EXPECT_EQ(e.text, "{}");
    EXPECT_EQ(summary(e), R"({"fields_left_out":["<not an object>"],"source":"memory","user_folder_masked":[]})");
}

TEST_F(ConfigEntry, TheCopyInMemoryHasTheFilesOmissions) {
    core::agent::SharedSettings shared;
    auto& c = shared.settings.config;
    c.device_id = "dev";
    c.server_url = "wss://host/ws/agent";
    c.paused = true;
    c.hotkeys.pause = core::config::HotkeySetting::off();
    shared.settings.path = dir.path() / "none.json";
    auto copy = config_for_report(shared);
    EXPECT_EQ(copy.device_id, "dev");
    EXPECT_EQ(copy.config_path, dir.path() / "none.json");
    auto e = config_json_for_report(std::nullopt, copy.config);
    EXPECT_NE(summary(e).find(R"("fields_left_out":["hotkeys","paused"])"), std::string::npos) << summary(e);
    c.paused = false;
    c.hotkeys = {};
    e = config_json_for_report(std::nullopt, config_for_report(shared).config);
    EXPECT_NE(summary(e).find(R"("fields_left_out":[])"), std::string::npos) << summary(e);
}

TEST_F(ConfigEntry, SecretsInTheFileAreMasked) {
    auto e = config_json_for_report(dir.write("c.json", R"({"name":"x","bot_username":"token=abc"})"), nullptr);
    EXPECT_NE(e.text.find("token=<masked>"), std::string::npos) << e.text;
}

}  // namespace
}  // namespace halvern::app::diagnostics::package
