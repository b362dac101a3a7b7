#pragma once
// Telegram Mini App init data in a recovery ground: the Ed25519 signature
// Telegram puts over the fields and the bot's id (checked without the bot's
// secret), the start parameter that ties it to this device key, and the
// Telegram user it names.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/telegram.hpp"

namespace halvern::core::viewer_keys {

inline constexpr std::size_t kMaxInitDataBytes = 4'096;
inline constexpr std::size_t kMaxInitDataFields = 64;
inline constexpr std::uint64_t kMaxTelegramUserId = 9'007'199'254'740'991;  // 2^53 - 1

struct TelegramRefusal {
    enum class Reason {
        NoBotId,
        PlaceholderKey,
        UnusableKey,
        TooLong,
        TooManyFields,
        EmptyPair,
        NoEquals,
        EmptyKey,
        BadPercent,
        NotUtf8,
        Duplicate,
        LineBreak,
        CarriageReturn,
        EqualsInKey,
        HasHash,
        NoAuthDate,
        NoSignature,
        BadSignatureEncoding,
        StandInSignature,
        BadSignature,
        NoStartParam,
        WrongStartParam,
        NoUser,
        BadUser,
        BadUserId,
    };
    Reason reason = Reason::BadUser;
    std::size_t length = 0;  // TooLong
    std::string field;       // Duplicate: the name, cleaned and cut

    // "no_bot_id", "too_long", …
    [[nodiscard]] const char* code() const;
    [[nodiscard]] std::string text() const;
    friend bool operator==(const TelegramRefusal&, const TelegramRefusal&) = default;
};

struct TelegramUser {
    std::uint64_t id = 0;
    std::optional<std::string> first_name;
    std::optional<std::string> last_name;
    std::optional<std::string> username;
    friend bool operator==(const TelegramUser&, const TelegramUser&) = default;
};

// One encoded key or value of the form encoding ("+" a space, "%XX" a byte).
[[nodiscard]] std::optional<std::string> percent_decode(std::string_view encoded);

// The decoded `user` field.
[[nodiscard]] std::expected<TelegramUser, TelegramRefusal> parse_telegram_user(std::string_view user);

// Checks `init_data` against the bot and Telegram's key and that it was made
// for the key `key_id`; logs the outcome.
[[nodiscard]] std::expected<TelegramUser, TelegramRefusal> check_telegram_attestation(
    std::string_view init_data, std::string_view key_id, const platform::TelegramKeys& keys);

// The same with the process's keys, read once (the first read is logged).
[[nodiscard]] std::expected<TelegramUser, TelegramRefusal> check_telegram_attestation(std::string_view init_data,
                                                                                     std::string_view key_id);
[[nodiscard]] const platform::TelegramKeys& process_telegram_keys();

// Whether 32 bytes decode to a point of Ed25519's curve.
[[nodiscard]] bool ed25519_point_decodes(const std::array<std::uint8_t, 32>& key);

}  // namespace halvern::core::viewer_keys
