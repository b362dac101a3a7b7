/*
 * Signs Telegram init data with the tests' own Ed25519 keys and checks what
 * check_telegram_attestation accepts, refuses and logs. InitData holds decoded fields and turns
 * them into a signed query string; keys_of supplies the bot id and public key to check it against.
 * Refusal cases either edit a finished string, which leaves the signature stale, or change a field
 * and sign again, which keeps it valid so that a later check has to refuse. The last test covers
 * where those keys come from: the build, or the environment in a development build.
 */
#include "core/admission/viewer_keys/telegram/attestation.hpp"

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "base/base64.hpp"
#include "base/log/capture_sink.hpp"
#include "core/admission/viewer_keys/tests/node_fixtures.hpp"
#include "core/admission/viewer_keys/tests/signer.hpp"

namespace halvern::core::viewer_keys {
namespace {

using Reason = TelegramRefusal::Reason;
using testing::Ed25519Signer;

// The id is above 2^32 - 1 (4,294,967,295), so it also shows that bot ids are kept in 64 bits.
constexpr std::uint64_t kBot = 7'000'000'001;
// 43 characters is the length of 32 bytes in unpadded base64url, and both `-` and `_` occur, the
// two characters that differ from plain base64.
const std::string kKid = "AbCdEfGhIjKlMnOpQrStUvWxYz0123456789-_abcde";

using testing::form_encode;

// Init data as Telegram makes it: the fields sorted by key, the check text
// signed with Ed25519, then every pair form-encoded.
struct InitData {
    // The map's order is the signing order: std::map sorts the decoded keys by bytes, and both
    // check_text and sign walk it that way.
    std::map<std::string, std::string> fields = {
        {"auth_date", "1700000000"},
        {"query_id", "AAHdF6IQAAAAAN0XohDhrOrc"},
        {"start_param", "k_" + kKid},
        {"user", R"({"id":279058397,"first_name":"Vlad","last_name":"L","username":"vdkfrost","language_code":"en"})"},
    };
    std::string signature_suffix;

    // The result is `7000000001:WebAppData`, then one `\nkey=value` for each field with its value
    // decoded. The signature is no part of it, and no line feed follows the last field.
    [[nodiscard]] std::string check_text(std::uint64_t bot) const {
        std::string text = fmt::format("{}:WebAppData", bot);
        for (const auto& [k, v] : fields) text += "\n" + k + "=" + v;
        return text;
    }
    [[nodiscard]] std::string sign(const Ed25519Signer& tg, std::uint64_t bot = kBot) const {
        auto sig = tg.sign(check_text(bot));
        std::string out;
        for (const auto& [k, v] : fields) out += form_encode(k) + "=" + form_encode(v) + "&";
        // The signature goes last and unescaped, so a test can cut it off, swap it or append to it
        // at the end of the string.
        return out + "signature=" + base::base64url_encode(sig) + signature_suffix;
    }
};

// The bot id is fixed to kBot here, so data signed for another bot fails even with the right key.
platform::TelegramKeys keys_of(const Ed25519Signer& tg) { return platform::TelegramKeys{kBot, tg.public_key()}; }

TEST(TelegramAttestation, SignedInitDataNamesItsUser) {
    Ed25519Signer tg;
    InitData data;
    log::ScopedCapture capture;
    auto user = check_telegram_attestation(data.sign(tg), kKid, keys_of(tg));
    ASSERT_TRUE(user) << user.error().text();
    EXPECT_EQ(user->id, 279058397u);
    EXPECT_EQ(user->first_name, "Vlad");
    EXPECT_EQ(user->last_name, "L");
    EXPECT_EQ(user->username, "vdkfrost");
    // Searched before the second check below, so the one line found belongs to this call. Only the
    // first eight characters of the key id are logged.
    auto line = capture->find("halvern_core::viewer_keys::telegram", "telegram attestation: verified");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].field_text("kid"), "AbCdEfGh");
    EXPECT_EQ(line[0].field_text("bot_id"), "7000000001");
    EXPECT_EQ(line[0].field_text("environment"), "production");

    // The padded form of the signature is taken too.
    data.signature_suffix = "==";
    EXPECT_TRUE(check_telegram_attestation(data.sign(tg), kKid, keys_of(tg)));
}

TEST(TelegramAttestation, TheCheckTextKeepsDecodedValuesInKeyOrder) {
    Ed25519Signer tg;
    InitData data;
    // `Z` is 0x5A and `a` is 0x61, so Zeta comes before auth_date in the check text. The value
    // holds a space, `+`, `&` and `=`, each of which would be misread if it were not escaped.
    data.fields["Zeta"] = "a b+c&d=e";  // upper case sorts first by bytes
    data.fields["chat_type"] = "sender";
    std::string init = data.sign(tg);
    EXPECT_NE(init.find("Zeta=a%20b%2Bc%26d%3De"), std::string::npos);
    EXPECT_TRUE(check_telegram_attestation(init, kKid, keys_of(tg)));
    // "+" is a space as well.
    std::string plus = init;
    // The signature covers decoded values, so writing the space as `+` instead of `%20` changes
    // the string but not the text that was signed.
    plus.replace(plus.find("a%20b"), 5, "a+b");
    EXPECT_TRUE(check_telegram_attestation(plus, kKid, keys_of(tg)));
}

TEST(TelegramAttestation, RefusalsInCheckOrder) {
    Ed25519Signer tg;
    Ed25519Signer other;
    InitData data;
    std::string good = data.sign(tg);
    // Takes the text by value and changes only the first match, so `good` stays intact for the
    // other rows.
    auto replace = [&](std::string text, std::string_view from, std::string_view to) {
        text.replace(text.find(from), from.size(), to);
        return text;
    };
    // Sets the field, or drops it when given no value, and signs the result. The signature is then
    // right, so the refusal must come from the field itself.
    auto field = [&](const std::string& key, std::optional<std::string> value) {
        InitData d = data;
        if (value) d.fields[key] = *value; else d.fields.erase(key);
        return d.sign(tg);
    };
    // 10 is the length of `signature=`; as the signature is last, the rest of the string is its
    // value.
    std::string sig_text = good.substr(good.find("signature=") + 10);
    // 64 zero bytes have the right length and encoding, so this row gets past the encoding check
    // and is refused for a reason of its own, ahead of verification.
    std::string zero_sig = replace(good, sig_text, base::base64url_encode(std::vector<std::uint8_t>(64, 0)));
    std::string sixty_five(65 * 6, 'x');
    std::string many;
    // 64 pairs, each ending in `&`, leave an empty 65th piece. The answer is TooManyFields and not
    // EmptyPair, so pieces are counted before they are looked at.
    for (int i = 0; i < 64; ++i) many += fmt::format("f{}=1&", i);
    // Several rows break two rules at once to fix which one is reported. `=%0A` has an empty key
    // and a line feed and is refused for the line feed; `a=1` lacks every needed field and is
    // refused for auth_date. The repeated long name shows that a key from outside is stripped of
    // invisible characters and cut before it enters the message. User id 9007199254740992 is one
    // above the largest accepted value, 2^53 - 1.
    struct Row {
        const char* name;
        std::string init;
        Reason reason;
        std::string text;
    } rows[] = {
        {"4,097 bytes", std::string(4097, 'a'), Reason::TooLong, "initData of 4097 bytes is too long"},
        {"a 65th piece, though empty", many, Reason::TooManyFields, "initData has more than 64 fields"},
        {"two & in a row", replace(good, "&", "&&"), Reason::EmptyPair, "an empty pair (`&&` or a `&` at an end)"},
        {"a trailing &", good + "&", Reason::EmptyPair, "an empty pair (`&&` or a `&` at an end)"},
        {"no =", "auth_date", Reason::NoEquals, "a pair without `=`"},
        {"an empty key", "=1&" + good, Reason::EmptyKey, "a pair with an empty key"},
        {"%3D in a key", "a%3Db=1&" + good, Reason::EqualsInKey, "an `=` in a decoded field name"},
        {"one digit at the end", good + "%A", Reason::BadPercent, "a bad percent escape"},
        {"letters beyond f", "x=%GG&" + good, Reason::BadPercent, "a bad percent escape"},
        {"not UTF-8", "x=%FF&" + good, Reason::NotUtf8, "a field that is not UTF-8 once decoded"},
        {"line feed before empty key", "=%0A&" + good, Reason::LineBreak, "a line feed in a decoded field name or value"},
        {"carriage return", "x=%0D&" + good, Reason::CarriageReturn,
         "a carriage return in a decoded field name or value"},
        {"a duplicate", good + "&auth_date=1", Reason::Duplicate, "the field auth_date appears more than once"},
        {"a duplicate cleaned and cut", "%E2%80%8Bxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx%01=1&"
                                        "%E2%80%8Bxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx%01=2",
         Reason::Duplicate, "the field xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx appears more than once"},
        {"a hash, signed", field("hash", "abc"), Reason::HasHash, "a hash field: an attestation travels without it"},
        {"nothing of use", "a=1", Reason::NoAuthDate, "no auth_date"},
        {"no user", field("user", std::nullopt), Reason::NoUser, "no user field"},
        {"no signature", good.substr(0, good.find("&signature=")), Reason::NoSignature, "no signature field"},
        {"no start_param", field("start_param", std::nullopt), Reason::NoStartParam, "no start_param"},
        {"signature of 85 characters", replace(good, sig_text, sig_text.substr(1)), Reason::BadSignatureEncoding,
         "the signature is not 64 bytes of base64url"},
        {"signature with = at 87", good + "=", Reason::BadSignatureEncoding,
         "the signature is not 64 bytes of base64url"},
        {"the unsigned stand-in", zero_sig, Reason::StandInSignature,
         "the signature is the unsigned stand-in (64 zero bytes)"},
        {"another signer", data.sign(other), Reason::BadSignature,
         "the signature does not verify for this bot and key"},
        {"another bot", data.sign(tg, kBot + 1), Reason::BadSignature,
         "the signature does not verify for this bot and key"},
        {"a value changed after signing", replace(good, "1700000000", "1700000001"), Reason::BadSignature,
         "the signature does not verify for this bot and key"},
        {"another key's start_param", field("start_param", "k_" + std::string(43, 'A')), Reason::WrongStartParam,
         "start_param is not `k_` and this key's id"},
        {"user an array", field("user", "[1]"), Reason::BadUser, "the user field is not the expected JSON object"},
        {"user not JSON", field("user", "{id:1}"), Reason::BadUser, "the user field is not the expected JSON object"},
        {"user name a number", field("user", R"({"id":1,"first_name":5})"), Reason::BadUser,
         "the user field is not the expected JSON object"},
        {"user id 0", field("user", R"({"id":0})"), Reason::BadUserId, "user.id is not an integer in 1..=2^53-1"},
        {"user id a text", field("user", R"({"id":"5"})"), Reason::BadUserId,
         "user.id is not an integer in 1..=2^53-1"},
        {"user id 2^53", field("user", R"({"id":9007199254740992})"), Reason::BadUserId,
         "user.id is not an integer in 1..=2^53-1"},
        {"user id missing", field("user", R"({"first_name":"A"})"), Reason::BadUserId,
         "user.id is not an integer in 1..=2^53-1"},
        {"user id fractional", field("user", R"({"id":1.5})"), Reason::BadUserId,
         "user.id is not an integer in 1..=2^53-1"},
    };
    log::ScopedCapture capture;
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Cleared for each row, so the single line expected below can only come from this row's
        // call.
        capture->clear();
        auto r = check_telegram_attestation(row.init, kKid, keys_of(tg));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().reason, row.reason);
        EXPECT_EQ(r.error().text(), row.text);
        auto line =
            capture->find("halvern_core::viewer_keys::telegram", "telegram attestation: refused (" + row.text + ")");
        ASSERT_EQ(line.size(), 1u);
        EXPECT_EQ(line[0].field_text("reason"), r.error().code());
        // The logged length is that of the raw string, before any decoding.
        EXPECT_EQ(line[0].field_text("len"), std::to_string(row.init.size()));
    }
}

TEST(TelegramAttestation, TheLimitsThemselvesPass) {
    Ed25519Signer tg;
    InitData data;
    std::string good = data.sign(tg);
    std::string pad = "&pad=";
    // The filler takes what is left of 4096 after the signed data and the five characters of
    // `&pad=`, so one byte more would be TooLong.
    std::string exact = good + pad + std::string(4096 - good.size() - pad.size(), 'p');
    ASSERT_EQ(exact.size(), 4096u);
    // Not signed with the pad: reading got as far as the signature.
    EXPECT_EQ(check_telegram_attestation(exact, kKid, keys_of(tg)).error().reason, Reason::BadSignature);
    InitData wide = data;
    // Four fields are there already, so f00 to f58 are added. With the signature that makes 64
    // pieces and 63 separators, exactly the limit.
    for (int i = 0; wide.fields.size() < 63; ++i) wide.fields[fmt::format("f{:02}", i)] = "1";
    std::string sixty_four = wide.sign(tg);
    EXPECT_EQ(std::count(sixty_four.begin(), sixty_four.end(), '&'), 63);
    EXPECT_TRUE(check_telegram_attestation(sixty_four, kKid, keys_of(tg)));

    InitData named = data;
    // A first name of 100 letters is cut to 64. A username of blanks and a missing last name both
    // come back as absent, not as empty text.
    named.fields["user"] = R"({"id":5,"first_name":")" + std::string(100, 'n') + R"(","username":"  "})";
    auto user = check_telegram_attestation(named.sign(tg), kKid, keys_of(tg));
    ASSERT_TRUE(user);
    EXPECT_EQ(user->first_name, std::string(64, 'n'));
    EXPECT_FALSE(user->username);
    EXPECT_FALSE(user->last_name);
}

TEST(TelegramAttestation, WhatTheBuildKnowsOfTelegram) {
    Ed25519Signer tg;
    std::string init = InitData{}.sign(tg);
    // y = 2^255 - 1 is beyond the field; y = 2 has no x (2 is no square
    // ratio on this curve). OpenSSL's raw import takes both all the same.
    std::array<std::uint8_t, 32> beyond{};
    beyond.fill(0xFF);
    // The encoding is little-endian, so byte 31 is the highest. Its top bit holds the sign of x
    // and is left clear, which makes y itself 2^255 - 1, above the field prime 2^255 - 19.
    beyond[31] = 0x7F;
    std::array<std::uint8_t, 32> no_x{};
    // Tries small values of y until one is on no point. About half of all y have no x, so the
    // search is short.
    for (std::uint8_t y = 2;; ++y) {
        no_x[0] = y;
        if (!ed25519_point_decodes(no_x)) break;
    }
    // The import succeeds for a key that is no point, so a non-null EVP_PKEY proves little, and
    // ed25519_point_decodes has to be asked separately.
    EVP_PKEY* raw = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, no_x.data(), no_x.size());
    EXPECT_NE(raw, nullptr);
    EVP_PKEY_free(raw);
    EXPECT_TRUE(ed25519_point_decodes(tg.public_key()));
    EXPECT_TRUE(ed25519_point_decodes(platform::telegram_build_keys().public_key));

    struct Row {
        const char* name;
        platform::TelegramKeys keys;
        Reason reason;
    } rows[] = {
        {"no bot id", {std::nullopt, tg.public_key()}, Reason::NoBotId},
        {"a key of zeros", {kBot, {}}, Reason::PlaceholderKey},
        {"y beyond the field", {kBot, beyond}, Reason::UnusableKey},
        {"no x for y", {kBot, no_x}, Reason::UnusableKey},
    };
    // The same correctly signed data goes into each row, so only the keys can cause the refusal.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto r = check_telegram_attestation(init, kKid, row.keys);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().reason, row.reason);
    }
    // The loop above compares reasons alone; the wording for a build without a bot id is checked
    // here.
    EXPECT_EQ((TelegramRefusal{Reason::NoBotId, 0, {}}.text()),
              "this build has no Telegram bot id (HALVERN_TG_BOT_ID): attestations cannot be checked");
}

TEST(TelegramKeys, TheEnvironmentOverridesTheBuildInADevelopmentBuildOnly) {
    Ed25519Signer tg;
    std::string hex;
    for (auto b : tg.public_key()) hex += fmt::format("{:02x}", b);
    log::ScopedCapture capture;
    const platform::FakeEnvironment env{{"HALVERN_TG_BOT_ID", "42"}, {"HALVERN_TG_PUBLIC_KEY", hex}};
    // A release build keeps its own keys and reads nothing of the tests'.
    auto release = platform::telegram_keys(env, false);
    EXPECT_EQ(release.bot_id, platform::telegram_build_keys().bot_id);
    EXPECT_EQ(release.public_key, platform::telegram_build_keys().public_key);
    EXPECT_TRUE(capture->find(log::Level::Warn, "telegram attestation: the bot id is set from the environment, not the build")
                    .empty());
    auto keys = platform::telegram_keys(env, true);
    EXPECT_EQ(keys.bot_id, 42u);
    EXPECT_EQ(keys.public_key, tg.public_key());
    EXPECT_EQ(capture->find(log::Level::Warn, "telegram attestation: the bot id is set from the environment, not the build")
                  .size(),
              1u);
    // `4x` is not a number as a whole and `00` is one byte instead of 32, so each value is turned
    // down and the build's own is kept.
    auto kept = platform::telegram_keys(platform::FakeEnvironment{{"HALVERN_TG_BOT_ID", "4x"},
                                                                  {"HALVERN_TG_PUBLIC_KEY", "00"}},
                                        true);
    EXPECT_EQ(kept.bot_id, platform::telegram_build_keys().bot_id);
    EXPECT_EQ(kept.public_key, platform::telegram_build_keys().public_key);
    // Pins the first and last byte of the built-in key, so replacing that key means changing these
    // two lines as well.
    EXPECT_EQ(kept.public_key[0], 0xe7);
    EXPECT_EQ(kept.public_key[31], 0x2d);
}

}  // namespace
}  // namespace halvern::core::viewer_keys
