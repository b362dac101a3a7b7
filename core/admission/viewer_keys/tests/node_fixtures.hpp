#pragma once
// What the tests share around the independent signer (a Node script that
// makes keys, cards, proofs and statements from the byte layouts alone):
// running it, and the form encoding of Telegram's init data.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/json/reader.hpp"
#include "base/json/value.hpp"
#include "platform/telegram.hpp"
#include "transport/signaling/messages/json_support.hpp"

namespace halvern::core::viewer_keys::testing {

// The command's standard output; a non-zero exit fails the test.
inline std::string run_command(const std::string& command) {
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return out;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    EXPECT_EQ(pclose(pipe), 0) << command;
    return out;
}

// The signer script's output in the object model's form, or none when Node
// is not installed. `data` is the folder of the script.
inline std::optional<base::json::Value> make_node_fixtures(const std::filesystem::path& data) {
    if (std::system("command -v node >/dev/null 2>&1") != 0) return std::nullopt;
    const std::string out = run_command("node '" + (data / "make_fixtures.mjs").string() + "' '" +
                                        (data / "../../key/domain_tags.json").lexically_normal().string() + "'");
    auto parsed = base::json::parse(out);
    EXPECT_TRUE(parsed) << out;
    if (!parsed) return std::nullopt;
    return transport::signaling::detail::canonical_json(*parsed);
}

// The bot id and the stand-in Telegram key the script signed with.
inline platform::TelegramKeys telegram_keys_of(const base::json::Value& tg) {
    platform::TelegramKeys keys;
    keys.bot_id = std::stoull(tg.find("bot_id")->as_string());
    const std::string& hex = tg.find("public_key")->as_string();
    for (std::size_t i = 0; i < 32; ++i) {
        keys.public_key[i] = static_cast<std::uint8_t>(std::stoul(hex.substr(2 * i, 2), nullptr, 16));
    }
    return keys;
}

// Every byte but the unreserved ones as %XX.
inline std::string form_encode(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

}  // namespace halvern::core::viewer_keys::testing
