// What an independent viewer makes from the byte layouts alone (a Node
// script over WebCrypto and node:crypto) reads and verifies here; the
// openssl command line pins SPKI bytes and key ids.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/base64.hpp"
#include "base/json/reader.hpp"
#include "base/log/capture_sink.hpp"
#include "core/admission/viewer_keys/key/domain_tags.hpp"
#include "core/admission/viewer_keys/key/signed.hpp"
#include "core/admission/viewer_keys/proof/offer_proof.hpp"
#include "core/admission/viewer_keys/telegram/attestation.hpp"
#include "core/admission/viewer_keys/tests/node_fixtures.hpp"
#include "platform/testing/temp_dir.hpp"

namespace halvern::core::viewer_keys {
namespace {

using base::json::Value;

using testing::run_command;
using testing::telegram_keys_of;

// An unset variable gives an empty path, since a std::string must not be built from a null
// pointer.
std::string data_dir() {
    const char* data = std::getenv("HALVERN_TEST_DATA");
    return data ? data : "";
}

// Precondition: the member exists and holds base64url text, as both the lookup and the decoding
// are dereferenced directly.
Bytes bytes_of(const Value& fixture, std::string_view member) {
    return *base::base64url_decode(fixture.find(member)->as_string());
}

std::string text_of(const Value& fixture, std::string_view member) { return fixture.find(member)->as_string(); }

// Holds the material the Node script makes. The script runs once for the suite, and the four tests
// read the same document without changing it.
class IndependentSigner : public ::testing::Test {
protected:
    // GoogleTest calls this once, before the suite's first test. When no fixtures could be made
    // the pointer stays null, which SetUp turns into a skip.
    static void SetUpTestSuite() {
        if (auto made = testing::make_node_fixtures(data_dir())) fixtures_ = new Value(std::move(*made));
    }
    // A skip in SetUp keeps the test body from running, so f() is not reached with a null pointer.
    void SetUp() override {
        if (fixtures_ == nullptr) GTEST_SKIP() << "node is not installed";
    }
    static const Value& f() { return *fixtures_; }
    // Derives the key id from the SPKI with this code and compares it with the id the script
    // derived, so every use of a key in these tests also cross-checks the id.
    static ViewerKey key_of(std::string_view who) {
        auto k = key_id_of_spki(bytes_of(*f().find(who), "spki"));
        EXPECT_TRUE(k);
        EXPECT_EQ(k->key_id.text, text_of(*f().find(who), "kid"));
        return *k;
    }
    static inline Value* fixtures_ = nullptr;
};

TEST_F(IndependentSigner, KeyCardsAndTheOfferSignatureVerify) {
    ViewerKey device = key_of("device");
    auto card = verify_key_card(*f().find("card"));
    ASSERT_TRUE(card) << card.error();
    EXPECT_EQ(card->key, device);
    ASSERT_TRUE(card->rpk);
    // The recovery key inside the card gets its id by the same derivation, checked against the
    // script's own value.
    EXPECT_EQ(card->rpk->key_id.text, text_of(f(), "recovery_kid"));
    auto plain = verify_key_card(*f().find("plain_card"));
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_FALSE(plain->rpk);

    const Value& offer = *f().find("offer");
    // The signed bytes are rebuilt here from the single fields, not taken from the script. The
    // signature verifies only if both sides agree on the tag, the order of the fields and how they
    // are joined.
    Bytes message = signed_message({kOfferTag, text_of(offer, "session"), text_of(offer, "device_id"),
                                    device.key_id.bytes, bytes_of(offer, "nonce"), bytes_of(offer, "fingerprint")});
    EXPECT_EQ(verify_signature(device, message, bytes_of(offer, "sig")), SignatureCheck::Verified);
    // Just the session differs, and the same signature must fail: this shows that the session is
    // covered by it.
    Bytes other_session = signed_message({kOfferTag, "another", text_of(offer, "device_id"), device.key_id.bytes,
                                          bytes_of(offer, "nonce"), bytes_of(offer, "fingerprint")});
    EXPECT_EQ(verify_signature(device, other_session, bytes_of(offer, "sig")), SignatureCheck::DoesNotVerify);

    auto proof = parse_offer_proof(*f().find("proof"));
    ASSERT_TRUE(proof) << proof.error();
    EXPECT_EQ(proof->key_id, device.key_id);
    EXPECT_EQ(proof->admit.size(), 4u);
    // The proof carries a signature over the same offer message, so the bytes built above serve
    // for it too.
    EXPECT_EQ(verify_signature(device, message, proof->sig), SignatureCheck::Verified);
}

TEST_F(IndependentSigner, GroundStatementsVerify) {
    ViewerKey device = key_of("device");
    ViewerKey owner = key_of("owner");
    const Value& e = *f().find("endorse");
    // The endorsed device comes first and the endorsing owner second; swapping them gives another
    // message. The owner signs, so the owner's key verifies.
    Bytes endorse = signed_message({kEndorseTag, device.key_id.bytes, owner.key_id.bytes, bytes_of(e, "endorse_id"),
                                    be64(e.find("issued_at")->as_u64())});
    EXPECT_EQ(verify_signature(owner, endorse, bytes_of(e, "sig")), SignatureCheck::Verified);

    auto inv = parse_invitation(*f().find("invite"));
    ASSERT_TRUE(inv) << inv.error();
    EXPECT_EQ(inv->by, owner.key_id);
    // Built from the parsed invitation instead of the raw JSON, so a reader that altered any of
    // these members would make the signature fail.
    Bytes invite = signed_message({kInvitationTag, inv->device_id, inv->inv_id, be64(inv->issued_at), inv->by.bytes});
    EXPECT_EQ(verify_signature(owner, invite, inv->sig), SignatureCheck::Verified);

    const Value& g = *f().find("grant");
    // The user id is signed as decimal text, while issued_at goes in through be64. The two forms
    // give different bytes, so they are not interchangeable.
    Bytes grant = signed_message({kGrantTag, text_of(g, "device_id"), device.key_id.bytes,
                                  std::to_string(g.find("telegram_user_id")->as_u64()), "", text_of(g, "username"),
                                  "guest", bytes_of(g, "inv_id"), bytes_of(g, "grant_id"), bytes_of(g, "grant_token"),
                                  be64(g.find("issued_at")->as_u64()), owner.key_id.bytes});
    EXPECT_EQ(verify_signature(owner, grant, bytes_of(g, "sig")), SignatureCheck::Verified);

    const Value& fu = *f().find("first_use");
    // Here the device signs for itself, with the user id 4242 again as decimal text.
    Bytes first_use = signed_message({kFirstUseTag, text_of(g, "device_id"), device.key_id.bytes, "4242"});
    EXPECT_EQ(verify_signature(device, first_use, bytes_of(fu, "sig")), SignatureCheck::Verified);
}

TEST_F(IndependentSigner, TelegramInitDataVerifies) {
    ViewerKey device = key_of("device");
    const Value& tg = *f().find("telegram");
    // The verifying keys come from the fixture, as the script signs the init data with keys of its
    // own.
    platform::TelegramKeys keys = telegram_keys_of(tg);
    auto user = check_telegram_attestation(text_of(tg, "init_data"), device.key_id.text, keys);
    ASSERT_TRUE(user) << user.error().text();
    EXPECT_EQ(user->id, 4242u);
    EXPECT_EQ(user->first_name, "Ann");  // the zero-width space dropped, the blank trimmed
    EXPECT_FALSE(user->last_name);
    EXPECT_EQ(user->username, "ann");
    // The init data is unchanged and its signature still good; only the expected key id differs.
    // The reason shows that the refusal comes from the start parameter, which ties the data to one
    // device key.
    auto other = check_telegram_attestation(text_of(tg, "init_data"), key_of("owner").key_id.text, keys);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().reason, TelegramRefusal::Reason::WrongStartParam);
}

// Every reader and check over the independent viewer's material, under a
// log capture: no signature, nonce, grant token, init data or user text
// reaches a line, raw or as base64url.
TEST_F(IndependentSigner, NoSecretReachesTheLog) {
    // Opened before the first reader runs, so that the lines of all the calls below are caught.
    log::ScopedCapture capture;
    const Value& proof_value = *f().find("proof");
    auto proof = parse_offer_proof(proof_value);
    ASSERT_TRUE(proof);
    (void)verify_key_card(*proof->key_reg);
    (void)parse_invitation(*f().find("invite"));
    ViewerKey device = key_of("device");
    const Value& offer = *f().find("offer");
    Bytes message = signed_message({kOfferTag, text_of(offer, "session"), text_of(offer, "device_id"),
                                    device.key_id.bytes, bytes_of(offer, "nonce"), bytes_of(offer, "fingerprint")});
    (void)verify_signature(device, message, proof->sig);
    const Value& tg = *f().find("telegram");
    platform::TelegramKeys keys = telegram_keys_of(tg);
    std::string init = text_of(tg, "init_data");
    ASSERT_TRUE(check_telegram_attestation(init, device.key_id.text, keys));
    // Changes one character in the middle. Writing 'B' over an 'A' and 'A' over anything else
    // makes sure the text really differs, so the refusing path is logged as well.
    std::string tampered = init;
    tampered[tampered.size() / 2] = tampered[tampered.size() / 2] == 'A' ? 'B' : 'A';
    (void)check_telegram_attestation(tampered, device.key_id.text, keys);

    const Value& g = *f().find("grant");
    // The init data is searched for whole and also by its signature alone: "signature=" is 10
    // characters, and 64 signature bytes make 86 base64url characters without padding.
    std::vector<std::string> secrets = {
        text_of(offer, "sig"), text_of(offer, "nonce"), text_of(g, "grant_token"), text_of(g, "sig"),
        text_of(*f().find("card"), "sig"), init, init.substr(init.find("signature=") + 10, 86), "Ann", "guest_one",
    };
    for (const std::string& secret : secrets) {
        auto decoded = base::base64url_decode(secret);
        // Text that does not decode stands for itself: "guest_one" has 9 characters, a length
        // base64url cannot have, so it is looked for as it is.
        std::string raw_text = decoded ? std::string(decoded->begin(), decoded->end()) : secret;
        for (const auto& r : capture->records()) {
            // A secret could sit in a field as well as in the message, so both are joined before
            // the search.
            std::string line = r.message;
            for (const auto& field : r.fields) line += " " + log::field_text(field.value);
            EXPECT_EQ(line.find(secret), std::string::npos) << secret << " in " << line;
            // Very short byte strings could turn up in a line by chance; "Ann" is below the limit
            // in either form and is searched for as text only.
            if (raw_text.size() >= 8) {
                EXPECT_EQ(line.find(raw_text), std::string::npos) << line;
            }
        }
    }
    // Without any record the loops above would pass having checked nothing.
    EXPECT_FALSE(capture->records().empty());
}

TEST(KeyIdPins, TheCommandLineDerivesTheSameIds) {
    // A key made once with `openssl ecparam -genkey`, its id from
    // `openssl dgst -sha256` over the tag, a zero byte and the SPKI.
    const char* spki_hex =
        "3059301306072a8648ce3d020106082a8648ce3d03010703420004c726f899d34cbb41f4c7284ab0803d673c26a9b0798b61cbe5fb7"
        "0d1c4c6bd8b390f5c0bbeabd0dd36973bc32d79d474156515a4f983cb883c637c210026bbf8";
    Bytes spki;
    // Two hex digits make one byte, so the text must have an even number of digits.
    for (std::size_t i = 0; spki_hex[i] != '\0'; i += 2) {
        spki.push_back(static_cast<std::uint8_t>(std::stoul(std::string(spki_hex + i, 2), nullptr, 16)));
    }
    auto key = key_id_of_spki(spki);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->key_id.text, "dI5G-siMSEPgH-Cxpqa_AsNqUj1FKHxT4HtvxF0XsgI");

    // Placed after the pinned key, so that a machine without openssl still checks the fixed id and
    // skips just the fresh one.
    if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl command";
    const platform::TempDir dir("halvern-keyid");
    std::string d = dir.path().string();
    run_command("openssl ecparam -name prime256v1 -genkey -noout -out '" + d + "/k.pem' 2>/dev/null && openssl ec -in '" + d +
        "/k.pem' -pubout -outform DER -out '" + d + "/pub.der' 2>/dev/null");
    // The shell's printf turns \0 into the zero byte that parts the tag from the SPKI. The tr
    // calls turn base64 into base64url and drop the padding and the line feed, so the result
    // compares directly with key_id.text.
    std::string id = run_command("(printf 'halvern-viewer-keyid1\\0'; cat '" + d +
                         "/pub.der') | openssl dgst -sha256 -binary | base64 | tr '+/' '-_' | tr -d '=\\n'");
    std::ifstream in(d + "/pub.der", std::ios::binary);
    // The extra parentheses keep this from being parsed as the declaration of a function.
    Bytes der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto fresh = key_id_of_spki(der);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(fresh->key_id.text, id);
}

}  // namespace
}  // namespace halvern::core::viewer_keys
