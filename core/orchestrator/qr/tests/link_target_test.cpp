#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "core/orchestrator/qr/link_target.hpp"

#include <fmt/core.h>

namespace halvern::core::qr {
namespace {

constexpr std::string_view kOverride =
    "pairing link: config.json overrides the backend's value; the link opens a different bot or app than the "
    "backend runs";
constexpr std::string_view kNotAName = "pairing link: not a Telegram name (letters, digits, _); ignored";

TEST(PairingLinkTarget, ChoosesBetweenConfigAndServer) {
    struct Row {
        LinkNames config, server;
        std::optional<std::string_view> link;  // with the code "C0DE"; none: no link
        std::size_t override_warnings, name_warnings;
    };
    const std::string long_name(65, 'a');
    const Row rows[] = {
        {{}, {"halvern_bot", "play"}, "https://t.me/halvern_bot/play?startapp=C0DE", 0, 0},
        {{"other_bot", std::nullopt}, {"halvern_bot", "play"}, "https://t.me/other_bot/play?startapp=C0DE", 1, 0},
        {{"Halvern_Bot", std::nullopt}, {"halvern_bot", "play"}, "https://t.me/Halvern_Bot/play?startapp=C0DE", 0, 0},
        {{"  other_bot\t", " app2 "}, {std::nullopt, std::nullopt}, "https://t.me/other_bot/app2?startapp=C0DE", 0, 0},
        {{"my bot", std::nullopt}, {"halvern_bot", "play"}, "https://t.me/halvern_bot/play?startapp=C0DE", 0, 1},
        {{long_name, std::nullopt}, {"halvern_bot", "play"}, "https://t.me/halvern_bot/play?startapp=C0DE", 0, 1},
        {{"   ", std::nullopt}, {"halvern_bot", "play"}, "https://t.me/halvern_bot/play?startapp=C0DE", 0, 0},
        {{}, {"halvern_bot", "play/../x"}, std::nullopt, 0, 1},
        {{}, {}, std::nullopt, 0, 0},
    };
    for (const auto& row : rows) {
        log::ScopedCapture logs;
        const auto target = pairing_link_target(row.config, row.server);
        ASSERT_EQ(target.has_value(), row.link.has_value()) << (row.config.bot_username.value_or("-"));
        if (target) {
            EXPECT_EQ(pairing_link(*target, "C0DE"), *row.link);
        }
        EXPECT_EQ(logs->find("halvern_core::qr", kOverride).size(), row.override_warnings);
        EXPECT_EQ(logs->find("halvern_core::qr", kNotAName).size(), row.name_warnings);
    }
}

TEST(PairingLinkTarget, SourcesAndTheMissingPartNamed) {
    log::ScopedCapture logs;
    const auto target = pairing_link_target({"cfg_bot", std::nullopt}, {"srv_bot", "play"});
    ASSERT_TRUE(target);
    EXPECT_EQ(target->bot_from, LinkSource::Config);
    EXPECT_EQ(target->short_name_from, LinkSource::Server);
    const auto chosen = logs->find("halvern_core::qr", "pairing link target chosen");
    ASSERT_EQ(chosen.size(), 1U);
    EXPECT_EQ(chosen[0].field_text("link"), "https://t.me/cfg_bot/play?startapp=<code>");

    const std::pair<LinkNames, std::string_view> missing[] = {
        {{}, "the bot and the Mini App short name"},
        {{"srv_bot", std::nullopt}, "the Mini App short name"},
        {{std::nullopt, "play"}, "the bot"},
    };
    for (const auto& [server, named] : missing) {
        logs->clear();
        EXPECT_FALSE(pairing_link_target({}, server));
        const auto lines = logs->containing("no pairing link: ");
        ASSERT_EQ(lines.size(), 1U);
        EXPECT_TRUE(lines[0].message.starts_with(fmt::format("no pairing link: {} unknown — ", named))) << lines[0].message;
        EXPECT_EQ(lines[0].field_text("server_sent_bot"), server.bot_username ? "true" : "false");
    }
}

TEST(TelegramName, TheWarningCutsTheValue) {
    log::ScopedCapture logs;
    const std::string value(200, '-');
    EXPECT_FALSE(telegram_name("bot_username", LinkSource::Server, value));
    const auto lines = logs->find("halvern_core::qr", kNotAName);
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0].field_text("len"), "200");
    EXPECT_EQ(lines[0].field_text("value").size(), 64U);
    EXPECT_EQ(lines[0].field_text("source"), "server");
}

}  // namespace
}  // namespace halvern::core::qr
