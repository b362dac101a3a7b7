#include "platform/telegram.hpp"

#include <charconv>
#include <string_view>

#include "base/log/log.hpp"

namespace halvern::platform {

namespace {

constexpr std::string_view kTarget = "halvern_core::viewer_keys::telegram";

#ifdef HALVERN_TG_BOT_ID_VALUE
constexpr std::string_view kBuildBotId = HALVERN_TG_BOT_ID_VALUE;
#else
constexpr std::string_view kBuildBotId;
#endif

constexpr std::string_view kProductionKey = "e7bf03a2fa4602af4580703d88dda5bb59f32ed8b02a56c187fe7d34caed242d";

std::optional<std::uint64_t> decimal(std::string_view text) {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

std::optional<std::array<std::uint8_t, 32>> hex32(std::string_view text) {
    if (text.size() != 64) return std::nullopt;
    std::array<std::uint8_t, 32> out{};
    for (std::size_t i = 0; i < 32; ++i) {
        unsigned v = 0;
        auto [end, ec] = std::from_chars(text.data() + 2 * i, text.data() + 2 * i + 2, v, 16);
        if (ec != std::errc() || end != text.data() + 2 * i + 2) return std::nullopt;
        out[i] = static_cast<std::uint8_t>(v);
    }
    return out;
}

}  // namespace

TelegramKeys telegram_build_keys() {
    TelegramKeys keys;
    keys.bot_id = decimal(kBuildBotId);
    keys.public_key = *hex32(kProductionKey);
    return keys;
}

TelegramKeys telegram_keys(const Environment& env, bool overrides) {
    TelegramKeys keys = telegram_build_keys();
    if (!overrides) return keys;
    if (auto text = env.get(kTelegramBotIdVariable)) {
        if (auto id = decimal(*text)) {
            keys.bot_id = id;
            HLOG_WARN(kTarget, "telegram attestation: the bot id is set from the environment, not the build",
                      {"bot_id", *id});
        } else {
            HLOG_WARN(kTarget, "telegram attestation: HALVERN_TG_BOT_ID is not a number; the build's bot id stays");
        }
    }
    if (auto text = env.get(kTelegramKeyVariable)) {
        if (auto key = hex32(*text)) {
            keys.public_key = *key;
            HLOG_WARN(kTarget, "telegram attestation: Telegram's key is set from the environment, not the build",
                      {"key", *text});
        } else {
            HLOG_WARN(kTarget,
                      "telegram attestation: HALVERN_TG_PUBLIC_KEY is not 64 hexadecimal digits; the build's key stays");
        }
    }
    return keys;
}

}  // namespace halvern::platform
