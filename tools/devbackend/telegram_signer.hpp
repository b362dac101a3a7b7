#pragma once
// The stand-in backend standing in for Telegram too: Mini App init data for
// the test person, signed with an Ed25519 key of the test (never a built-in
// one) as Telegram signs it for validation without the bot's secret: over
// "{bot id}:WebAppData" and the fields sorted by name, one "name=value" a
// line, the signature itself left out. The agent checks it with the same
// bot id and the key's public half (HALVERN_TG_BOT_ID, HALVERN_TG_PUBLIC_KEY).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace halvern::devbackend {

struct TelegramPerson {
    std::int64_t id = 0;
    std::string first_name;
    std::string username;
};

class TelegramSigner {
public:
    TelegramSigner(std::uint64_t bot_id, const std::array<std::uint8_t, 32>& seed);
    ~TelegramSigner();
    TelegramSigner(const TelegramSigner&) = delete;
    TelegramSigner& operator=(const TelegramSigner&) = delete;

    [[nodiscard]] std::uint64_t bot_id() const { return bot_id_; }
    // The public key in hex, as HALVERN_TG_PUBLIC_KEY takes it.
    [[nodiscard]] std::string public_key_hex() const;
    // Init data for `person` whose start parameter names the viewer key
    // ("k_" and its 43-character id), signed at `auth_date` (Unix seconds).
    [[nodiscard]] std::string init_data(const TelegramPerson& person, std::string_view key_id,
                                        std::int64_t auth_date) const;

private:
    struct Key;
    std::uint64_t bot_id_;
    std::unique_ptr<Key> key_;
};

// A 32-byte seed from 64 hexadecimal digits.
[[nodiscard]] std::optional<std::array<std::uint8_t, 32>> seed_from_hex(std::string_view hex);

// One value in the form encoding ("%XX" for every byte but letters, digits
// and "-._~").
[[nodiscard]] std::string form_encode(std::string_view value);

}  // namespace halvern::devbackend
