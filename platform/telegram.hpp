#pragma once
// What the PC knows of Telegram to check a Mini App's signed init data
// without the bot's secret: the bot's numeric id and Telegram's published
// Ed25519 key. Both are fixed when the program is built; a test or the
// stand-in backend may set others at start (HALVERN_TG_BOT_ID and
// HALVERN_TG_PUBLIC_KEY, the key in hex).

#include <array>
#include <cstdint>
#include <optional>

#include "platform/env.hpp"

namespace halvern::platform {

struct TelegramKeys {
    std::optional<std::uint64_t> bot_id;
    std::array<std::uint8_t, 32> public_key{};
};

// Telegram's production key for validating Mini App data.
[[nodiscard]] TelegramKeys telegram_build_keys();

inline constexpr const char* kTelegramBotIdVariable = "HALVERN_TG_BOT_ID";
inline constexpr const char* kTelegramKeyVariable = "HALVERN_TG_PUBLIC_KEY";

// The build's keys with the environment's overrides when `overrides` (a
// development build); an override that is set logs a warning, one that
// does not read is ignored with a warning. Without `overrides` the
// environment is not read.
[[nodiscard]] TelegramKeys telegram_keys(const Environment& env, bool overrides);

}  // namespace halvern::platform
