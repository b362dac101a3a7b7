// The Telegram stand-in's init data against the agent's own attestation
// check: the person comes through for the key it was made for, names that
// need the form encoding included, and nothing else passes.

#include "tools/devbackend/telegram_signer.hpp"

#include <gtest/gtest.h>

#include "core/admission/viewer_keys/telegram/attestation.hpp"

namespace halvern::devbackend {
namespace {

namespace vk = core::viewer_keys;

constexpr std::string_view kKey = "K5Pym_y42xQEvtD5HuPIdUXW6XwhIUtGeFpu-Ok-yRU";
constexpr std::string_view kOtherKey = "aRw0NCG8Qo_kvTivxEpShkNvYGgqlqebiMLbbGyOrVA";

// Builds the agent's side of the check from the signer's public half. The bot id is passed
// separately so that a test can name a different bot from the one that signed. seed_from_hex
// serves as the hex reader here, and its result is dereferenced unchecked, so the key must be 64
// hex digits.
platform::TelegramKeys keys_of(const TelegramSigner& signer, std::uint64_t bot_id) {
    platform::TelegramKeys keys;
    keys.bot_id = bot_id;
    auto pub = seed_from_hex(signer.public_key_hex());
    keys.public_key = *pub;
    return keys;
}

TEST(TelegramSigner, TheAgentReadsThePersonForTheKeyItWasMadeFor) {
    const TelegramSigner signer(7700123, *seed_from_hex(std::string(64, 'a')));
    // Left raw in a form-encoded string, "&" would end the field, "+" would read as a space and
    // "%" would start an escape.
    const TelegramPerson person{700001, "Vera & Co=1 ü+%", "vera_v"};
    const std::string init = signer.init_data(person, kKey, 1'765'000'000);

    auto user = vk::check_telegram_attestation(init, kKey, keys_of(signer, 7700123));
    ASSERT_TRUE(user) << user.error().text();
    EXPECT_EQ(user->id, 700001u);
    EXPECT_EQ(user->first_name, person.first_name);
    EXPECT_EQ(user->username, person.username);

    struct Row {
        const char* name;
        std::string_view key_id;
        std::uint64_t bot_id;
        const char* refusal;
    };
    // The init data stays the same and one expectation changes per row. With another key the
    // signature still holds, so the start parameter is what refuses it; the bot id is covered by
    // the signature, so another bot fails there.
    for (const Row row : {Row{"another key", kOtherKey, 7700123, "wrong_start_param"},
                          Row{"another bot", kKey, 7700124, "bad_signature"}}) {
        SCOPED_TRACE(row.name);
        auto refused = vk::check_telegram_attestation(init, row.key_id, keys_of(signer, row.bot_id));
        ASSERT_FALSE(refused);
        EXPECT_STREQ(refused.error().code(), row.refusal);
    }
    // Same bot id, person and key, but another seed: the signature alone can give this one away.
    const TelegramSigner stranger(7700123, *seed_from_hex(std::string(64, 'b')));
    auto forged = vk::check_telegram_attestation(stranger.init_data(person, kKey, 1'765'000'000), kKey,
                                                 keys_of(signer, 7700123));
    ASSERT_FALSE(forged);
    EXPECT_STREQ(forged.error().code(), "bad_signature");
}

TEST(TelegramSigner, SeedsAreSixtyFourHexDigits) {
    EXPECT_TRUE(seed_from_hex(std::string(64, 'F')));
    for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g"}) {
        EXPECT_FALSE(seed_from_hex(bad)) << bad;
    }
    // A space becomes %20 rather than "+", "~" stays as it is, and "é" is escaped as its two UTF-8
    // bytes.
    EXPECT_EQ(form_encode("a b&c=d~é"), "a%20b%26c%3Dd~%C3%A9");
}

}  // namespace
}  // namespace halvern::devbackend
