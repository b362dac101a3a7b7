#include "core/state/config/settings.hpp"

#include <gtest/gtest.h>

namespace halvern::core::config {
namespace {

constexpr std::string_view kMinimal = R"({"device_id":"d","server_url":"wss://x/ws/agent","name":"PC"})";

TEST(DeserializeConfig, DefaultsOfAMinimalFile) {
    auto c = deserialize_config(kMinimal);
    ASSERT_TRUE(c) << c.error().display();
    EXPECT_EQ(c->lang, "auto");
    EXPECT_TRUE(c->auto_update);
    EXPECT_FALSE(c->autostart || c->game_only || c->game_only_for_guests || c->game_helper || c->input_not_reaching ||
                 c->paused);
    EXPECT_FALSE(c->bot_username || c->miniapp_short_name || c->autostart_offer || c->log_level ||
                 c->game_launch_exe || c->game_launch_learned || c->game);
    EXPECT_TRUE(c->hotkeys.both_default());
    EXPECT_FALSE(c->path || c->server_moved_from || c->log_level_rewrite || c->new_device);
    EXPECT_EQ(serialize_config(*c),
              "{\n"
              "  \"device_id\": \"d\",\n"
              "  \"server_url\": \"wss://x/ws/agent\",\n"
              "  \"name\": \"PC\",\n"
              "  \"bot_username\": null,\n"
              "  \"miniapp_short_name\": null,\n"
              "  \"lang\": \"auto\",\n"
              "  \"autostart\": false,\n"
              "  \"auto_update\": true\n"
              "}");
}

TEST(SerializeConfig, EveryFieldInOrder) {
    Config c;
    c.device_id = "d";
    c.server_url = "s";
    c.name = "Игровой ПК \"1\"";
    c.bot_username = "bot";
    c.miniapp_short_name = "app";
    c.lang = "ru";
    c.autostart = true;
    c.autostart_offer = "pending";
    c.log_level = "info";
    c.auto_update = false;
    c.game_only = c.game_only_for_guests = c.game_helper = true;
    c.game_launch_exe = "C:\\Games\\launch.exe";
    c.game_launch_learned = "L";
    c.game = GameBinding{"C:\\Games\\g.exe", "GameWnd", ""};
    c.input_not_reaching = c.paused = true;
    c.hotkeys.end_session = HotkeySetting::set("Ctrl+F4");
    c.hotkeys.pause = HotkeySetting::off();
    c.path = "/x/config.json";
    c.new_device = true;
    const std::string text = serialize_config(c);
    EXPECT_EQ(text,
              "{\n"
              "  \"device_id\": \"d\",\n"
              "  \"server_url\": \"s\",\n"
              "  \"name\": \"Игровой ПК \\\"1\\\"\",\n"
              "  \"bot_username\": \"bot\",\n"
              "  \"miniapp_short_name\": \"app\",\n"
              "  \"lang\": \"ru\",\n"
              "  \"autostart\": true,\n"
              "  \"autostart_offer\": \"pending\",\n"
              "  \"log_level\": \"info\",\n"
              "  \"auto_update\": false,\n"
              "  \"game_only\": true,\n"
              "  \"game_only_for_guests\": true,\n"
              "  \"game_helper\": true,\n"
              "  \"game_launch_exe\": \"C:\\\\Games\\\\launch.exe\",\n"
              "  \"game_launch_learned\": \"L\",\n"
              "  \"game\": {\n"
              "    \"exe_path\": \"C:\\\\Games\\\\g.exe\",\n"
              "    \"window_class\": \"GameWnd\",\n"
              "    \"display_name\": \"\"\n"
              "  },\n"
              "  \"input_not_reaching\": true,\n"
              "  \"paused\": true,\n"
              "  \"hotkeys\": {\n"
              "    \"end_session\": \"Ctrl+F4\",\n"
              "    \"pause\": null\n"
              "  }\n"
              "}");
    auto back = deserialize_config(text);
    ASSERT_TRUE(back) << back.error().display();
    c.path.reset();
    c.new_device = false;
    EXPECT_EQ(*back, c);
}

TEST(DeserializeConfig, RoundTrips) {
    struct Row {
        std::string in, out_member;
        bool present;
    };
    const std::string base = R"({"device_id":"d","server_url":"s","name":"n",)";
    const Row rows[] = {
        {base + R"("auto_update":false})", "\"auto_update\": false", true},
        {base + R"("game_only":false})", "game_only", false},
        {base + R"("game":null})", "\"game\"", false},
        {base + R"("game":{"exe_path":"a","window_class":"w"}})",
         "\"game\": {\n    \"exe_path\": \"a\",\n    \"window_class\": \"w\",\n    \"display_name\": \"\"\n  }", true},
        {base + R"("hotkeys":{"pause":null}})", "\"hotkeys\": {\n    \"pause\": null\n  }", true},
        {base + R"("hotkeys":{}})", "hotkeys", false},
        {base + R"("unknown":{"deep":[1,{"x":null}]}})", "unknown", false},
        {base + R"("autostart_offer":"someday"})", "\"autostart_offer\": \"someday\"", true},
        {base + R"("bot_username":null,"log_level":null})", "log_level", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.in);
        auto c = deserialize_config(row.in);
        ASSERT_TRUE(c) << c.error().display();
        auto text = serialize_config(*c);
        EXPECT_EQ(text.find(row.out_member) != std::string::npos, row.present) << text;
    }
    auto hk = deserialize_config(base + R"("hotkeys":{"pause":null}})");
    EXPECT_TRUE(hk->hotkeys.end_session.absent());
    EXPECT_EQ(hk->hotkeys.pause, HotkeySetting::off());
}

TEST(DeserializeConfig, RefusedFiles) {
    struct Row {
        std::string text, error;
    };
    const Row rows[] = {
        {R"({"device_id":"d","server_url":"s","name":"n","name":"m"})", "duplicate field `name` at line 1 column 51"},
        {R"({"device_id":"d","server_url":"s","name":"n","autostart":"yes"})",
         "invalid type: string \"yes\", expected a boolean at line 1 column 62"},
        {R"({"device_id":"d","server_url":"s","name":5})", "invalid type: integer `5`, expected a string at line 1 column 42"},
        {R"({"device_id":"d","server_url":"s","name":"n","hotkeys":null})",
         "invalid type: null, expected struct HotkeysConfig at line 1 column 59"},
        {R"({"device_id":"d","server_url":"s"})", "missing field `name` at line 1 column 34"},
        {R"({"name":"n"})", "missing field `device_id` at line 1 column 12"},
        {R"({"device_id":"d","server_url":"s","name":"n","game":{"exe_path":"a"}})",
         "missing field `window_class` at line 1 column 68"},
        {R"("config")", "invalid type: string \"config\", expected struct Config at line 1 column 8"},
        {R"({"device_id":"d","server_url":"s","name":"n"} {})", "trailing characters at line 1 column 47"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"{\"x\":" + std::string(200, '[') + std::string(200, ']') + "}", "recursion limit exceeded at line 1 column 132"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        auto c = deserialize_config(row.text);
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error().display(), row.error);
    }
}

TEST(DeserializeConfig, ArrayFormByPosition) {
    auto c = deserialize_config(R"(["d","s","n",null,null,"en"])");
    ASSERT_TRUE(c) << c.error().display();
    EXPECT_EQ(c->lang, "en");
    EXPECT_TRUE(c->auto_update);
    EXPECT_FALSE(deserialize_config(R"(["d","s"])"));
}

TEST(GameLabel, DisplayNameElseExeName) {
    EXPECT_EQ(game_label({"C:\\G\\g.exe", "W", "  Game  "}), "Game");
    EXPECT_EQ(game_label({" C:\\G\\g.exe ", "W", "  "}), "g.exe");
    EXPECT_EQ(game_label({"/opt/g/run", "W", ""}), "run");
    EXPECT_EQ(game_label({"g.exe", "W", ""}), "g.exe");
}

}  // namespace
}  // namespace halvern::core::config
