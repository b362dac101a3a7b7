/*
 * Pins the limits, member forms and refusal codes of the readers for what a viewer sends: the
 * offer proof, the key card, the invitation, and the shared check of a signed object's size and
 * depth. The refusal tables change values through with and compare the code; where a row breaks
 * two rules, the code shows which is checked first. parse_offer_proof and parse_invitation look at
 * form only and accept filler signatures, while verify_key_card also verifies the signature, so
 * its cards are signed with a real key pair from Signer.
 */
#include "core/admission/viewer_keys/proof/offer_proof.hpp"

#include <gtest/gtest.h>

#include "base/base64.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/log/capture_sink.hpp"
#include "core/admission/viewer_keys/key/domain_tags.hpp"
#include "core/admission/viewer_keys/tests/signer.hpp"
#include "core/admission/viewer_keys/tests/test_keys.hpp"

namespace halvern::core::viewer_keys {
namespace {

using base::json::Array;
using base::json::Object;
using base::json::Value;
using testing::Signer;

constexpr std::string_view kTarget = "halvern_core::viewer_keys::proof";

Value json(std::string_view text) {
    auto v = base::json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : Value{};
}

// The value with member `key` set (or removed when `v` is empty).
Value with(Value object, const std::string& key, std::optional<Value> v) {
    // The parameter is a copy, so the caller's value stays as it was and one good proof can serve
    // many rows. It must be an object.
    auto& members = object.as_object();
    std::erase_if(members, [&](const auto& m) { return m.first == key; });
    if (v) members.emplace_back(key, std::move(*v));
    // Sorting leaves the members in the same order whatever order they were set in, so the order
    // of nested calls does not matter.
    std::sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    return object;
}

// Unpadded base64url of n equal bytes: 16 give 22 characters, 32 give 43 and 64 give 86.
std::string b64(std::size_t n, std::uint8_t fill) { return base::base64url_encode(std::vector<std::uint8_t>(n, fill)); }

// nested(1) is [] and nested(3) is [[[]]]. The object it is put in adds one level, so nested(7)
// makes a value of depth 8 and nested(8) one of depth 9.
Value nested(int levels) {
    Value v = Array{};
    for (int i = 1; i < levels; ++i) v = Array{v};
    return v;
}

struct Fixture {
    Signer viewer;
    Value proof = json(R"({"v":1})");
    Fixture() {
        proof = with(proof, "key_id", Value(viewer.id()));
        proof = with(proof, "nonce_pc", Value(b64(16, 3)));
        proof = with(proof, "sig", Value(b64(64, 4)));
    }
};

TEST(JsonSize, CountsTheCompactTextWithoutWritingIt) {
    const char* texts[] = {
        R"({"a":[1,-22,3.5,1e300,true,false,null],"b":{},"c":[],"d":"q\"\\\n\u0001\u007f é"})",
        R"([0,-9223372036854775808,18446744073709551615,0.1,-0.0])",
        R"("")",
        R"({"nested":{"deeper":[{"x":"y"}]}})",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        Value v = json(text);
        std::string written = base::json::to_string(v);
        EXPECT_EQ(json_size(v), written.size());
        // The cap is inclusive: the empty JSON string is two quotes, so a cap of 2 passes and a
        // cap of 1 does not.
        EXPECT_TRUE(capped_json_size(v, written.size()));
        EXPECT_FALSE(capped_json_size(v, written.size() - 1));
    }
}

TEST(OfferProof, AGoodProofKeepsItsFields) {
    Fixture f;
    Value card = json(R"({"spki":"x"})");
    Value proof = with(f.proof, "key_reg", card);
    proof = with(proof, "admit", json(R"([
        {"kind":"endorse","endorse":{"v":1}},
        {"kind":"grant","grant":{"v":1},"invite":null},
        {"kind":"grant","invite":{"v":1}},
        {"kind":"first_use","uid":5,"sig":"s"}])"));
    auto p = parse_offer_proof(proof);
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->key_id, f.viewer.key().key_id);
    EXPECT_EQ(p->nonce_pc, (Nonce{3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3}));
    EXPECT_EQ(p->sig[63], 4);
    EXPECT_EQ(p->key_reg, card);
    ASSERT_EQ(p->admit.size(), 4u);
    EXPECT_EQ(std::get<ground::Endorse>(p->admit[0].kind).endorse, json(R"({"v":1})"));
    const auto& g1 = std::get<ground::Grant>(p->admit[1].kind);
    EXPECT_EQ(g1.grant, json(R"({"v":1})"));
    EXPECT_FALSE(g1.invite);
    const auto& g2 = std::get<ground::Grant>(p->admit[2].kind);
    // A grant ground without its grant member is kept with a null value rather than refused, while
    // an invite given as null counts as none.
    EXPECT_TRUE(g2.grant.is_null());
    EXPECT_EQ(g2.invite, json(R"({"v":1})"));
    EXPECT_EQ(std::get<ground::FirstUse>(p->admit[3].kind).ground.find("uid")->as_u64(), 5u);

    // A null card or admit is none.
    auto bare = parse_offer_proof(with(with(f.proof, "key_reg", Value{}), "admit", Value{}));
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->key_reg);
    EXPECT_TRUE(bare->admit.empty());
}

TEST(OfferProof, GroundsOfUnknownKindsAreSkipped) {
    Fixture f;
    log::ScopedCapture capture;
    // Kinds match by exact case, so Grant is unknown, and a ground with no kind logs length 0. A
    // number as init_data is no reason to refuse: the recover ground is still kept.
    auto p = parse_offer_proof(with(f.proof, "admit", json(R"([
        {"kind":"Grant"}, {}, {"kind":"party","grant":{"v":1}},
        {"kind":"recover","attest":{"init_data":5},"rsig":"r"}])")));
    ASSERT_TRUE(p) << p.error();
    ASSERT_EQ(p->admit.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<ground::Party>(p->admit[0].kind));
    EXPECT_TRUE(std::holds_alternative<ground::Recover>(p->admit[1].kind));
    auto skipped = capture->find(kTarget, "offer proof: a ground of an unknown kind skipped");
    ASSERT_EQ(skipped.size(), 2u);
    EXPECT_EQ(skipped[0].field_text("kind_len"), "5");
    EXPECT_EQ(skipped[1].field_text("kind_len"), "0");
}

TEST(OfferProof, RefusalsInCheckOrder) {
    Fixture f;
    std::string init_4096(4096, 'a');
    std::string init_4097(4097, 'a');
    auto ground_with_init = [](const char* kind, const std::string& init) {
        Value g = with(json("{}"), "kind", Value(kind));
        g = with(g, "attest", with(json("{}"), "init_data", Value(init)));
        return Value(Array{g});
    };
    auto recover = [&](const std::string& init) { return ground_with_init("recover", init); };
    // Of these two kinds the length limit of init_data applies to recover alone: 4,097 bytes are
    // refused there and pass in first_use.
    auto first_use = [&](const std::string& init) { return ground_with_init("first_use", init); };
    // Padding that brings the compact proof to exactly `size` bytes.
    auto padded = [&](std::size_t size) {
        // The empty pad is measured first so that its name, quotes and comma are counted; each x
        // then adds exactly one byte. size must not be below that count, or the unsigned
        // difference wraps.
        Value p = with(f.proof, "pad", Value(""));
        std::size_t now = json_size(p);
        return with(f.proof, "pad", Value(std::string(size - now, 'x')));
    };
    // Rows that break two rules fix the order: depth before missing members, the number of grounds
    // before their kinds, the grounds before v. The stray-bit row rests on 22 characters carrying
    // 132 bits for a nonce of 128: the last four must be zero, and B in place of A sets one. In
    // standard base64, 64 bytes of 0xff become slashes with padding at the end, which the reader
    // refuses.
    struct Row {
        const char* name;
        Value proof;
        const char* code;  // nullptr: accepted
    } rows[] = {
        {"an array", json("[]"), "not_object"},
        {"a string", json(R"("proof")"), "not_object"},
        {"16,384 bytes", padded(16'384), nullptr},
        {"16,385 bytes", padded(16'385), "size"},
        {"depth 8", with(f.proof, "pad", nested(7)), nullptr},
        {"depth 9 before anything else", with(json("{}"), "pad", nested(8)), "depth"},
        {"admit an object", with(f.proof, "admit", json("{}")), "admit_not_array"},
        {"admit a number", with(f.proof, "admit", json("3")), "admit_not_array"},
        {"five grounds, though all would be skipped", with(f.proof, "admit", json("[{},{},{},{},{}]")),
         "admit_count"},
        {"a ground that is a string", with(f.proof, "admit", json(R"(["endorse"])")), "admit_not_object"},
        {"init_data of 4,096 bytes", with(f.proof, "admit", recover(init_4096)), nullptr},
        {"init_data of 4,097 bytes", with(f.proof, "admit", recover(init_4097)), "init_data_size"},
        {"long init_data outside recover", with(f.proof, "admit", first_use(init_4097)), nullptr},
        {"a bad ground before a missing v", with(with(f.proof, "v", std::nullopt), "admit", json("[1]")),
         "admit_not_object"},
        {"no v", with(f.proof, "v", std::nullopt), "v"},
        {"v 1.0", with(f.proof, "v", json("1.0")), "v"},
        {"v \"1\"", with(f.proof, "v", json(R"("1")")), "v"},
        {"v 2", with(f.proof, "v", json("2")), "v"},
        {"no key_id", with(f.proof, "key_id", std::nullopt), "key_id"},
        {"key_id padded", with(f.proof, "key_id", Value(f.viewer.id().substr(0, 42) + "=")), "key_id"},
        {"key_id of 16 bytes", with(f.proof, "key_id", Value(b64(16, 1))), "key_id"},
        {"nonce_pc of 32 bytes", with(f.proof, "nonce_pc", Value(b64(32, 1))), "nonce_pc"},
        {"nonce_pc a number", with(f.proof, "nonce_pc", json("5")), "nonce_pc"},
        {"nonce_pc with a stray bit", with(f.proof, "nonce_pc", Value(b64(16, 0).substr(0, 21) + "B")), "nonce_pc"},
        {"sig of 63 bytes", with(f.proof, "sig", Value(b64(63, 1))), "sig"},
        {"sig of 65 bytes", with(f.proof, "sig", Value(b64(65, 1))), "sig"},
        {"sig in standard base64", with(f.proof, "sig", Value(base::base64_encode(std::string(64, '\xff')))), "sig"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto p = parse_offer_proof(row.proof);
        if (row.code == nullptr) {
            EXPECT_TRUE(p) << p.error();
        } else {
            ASSERT_FALSE(p);
            EXPECT_EQ(p.error(), row.code);
        }
    }
}

TEST(OfferProof, LimitsAreLogged) {
    Fixture f;
    log::ScopedCapture capture;
    EXPECT_FALSE(parse_offer_proof(with(f.proof, "pad", Value(std::string(20'000, 'x')))));
    // Six numbers, none of them an object, yet what is logged is the count: the number of grounds
    // is checked before what each one is.
    EXPECT_FALSE(parse_offer_proof(with(f.proof, "admit", json("[1,2,3,4,5,6]"))));
    auto large = capture->find(kTarget, "offer proof: too large");
    ASSERT_EQ(large.size(), 1u);
    EXPECT_EQ(large[0].field_text("max"), "16384");
    auto many = capture->find(kTarget, "offer proof: too many grounds");
    ASSERT_EQ(many.size(), 1u);
    EXPECT_EQ(many[0].field_text("count"), "6");
    EXPECT_EQ(many[0].field_text("max"), "4");
}

// A card as a viewer makes it.
Value card_of(const Signer& s, std::string_view kind, std::string_view platform, const Signer* rpk) {
    // The recovery key goes both into the signed message and into the card; with a null rpk the
    // card has no such member and the message is built with nullopt.
    std::optional<ViewerKey> recovery;
    if (rpk != nullptr) recovery = rpk->key();
    Value card = Object{};
    card = with(card, "spki", Value(s.spki_b64()));
    card = with(card, "kind", Value(std::string(kind)));
    card = with(card, "platform", Value(std::string(platform)));
    if (rpk != nullptr) card = with(card, "rpk", Value(rpk->spki_b64()));
    // The signature covers the message built from these values, not the card's JSON, so sorting
    // the members does not affect it.
    card = with(card, "sig", Value(s.sign_b64(key_reg_message(s.key(), kind, platform, recovery))));
    return card;
}

TEST(KeyCard, ASignedCardGivesItsKeys) {
    Signer device;
    Signer recovery;
    log::ScopedCapture capture;
    auto card = verify_key_card(card_of(device, "browser", "linux_x64", &recovery));
    ASSERT_TRUE(card) << card.error();
    EXPECT_EQ(card->key, device.key());
    ASSERT_TRUE(card->rpk);
    EXPECT_EQ(*card->rpk, recovery.key());
    EXPECT_EQ(card->kind, "browser");
    EXPECT_EQ(card->platform, "linux_x64");
    auto line = capture->find(kTarget, "key card: verified");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].field_text("rpk"), "true");

    auto plain = verify_key_card(card_of(device, "phone", "ios", nullptr));
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_FALSE(plain->rpk);
    // Without a recovery key the message ends with an empty piece.
    Bytes m = key_reg_message(device.key(), "phone", "ios", std::nullopt);
    EXPECT_EQ(Bytes(m.end() - 4, m.end()), (Bytes{0, 0, 0, 0}));
    // Each piece follows a four-byte length: the tag, 32 bytes for the key, 5 for phone, 3 for ios
    // and the empty one. That is 60 bytes besides the tag's own text.
    EXPECT_EQ(m.size(), 4 + kKeyRegTag.size() + 4 + 32 + 4 + 5 + 4 + 3 + 4);
}

TEST(KeyCard, RefusalsInCheckOrder) {
    Signer device;
    Signer other;
    Value good = card_of(device, "browser", "linux", nullptr);
    auto compressed = testing::fresh_spki();
    // Byte 26 of a P-256 SPKI is the first of the point, after 26 bytes of header; 0x02 there
    // marks a compressed point where 0x04 marks a full one. The length stays 91 bytes, so the form
    // is what gets refused, not the size.
    compressed[26] = 0x02;
    // A true signature by the same key, but over phone while the card says browser; it shows that
    // the kind is part of what is signed.
    Value signed_as_phone = with(good, "sig", Value(device.sign_b64(key_reg_message(device.key(), "phone", "linux",
                                                                                       std::nullopt))));
    // The form of the members is checked before the signature: a changed kind or platform would
    // break the signature too, yet the code names the member. Unlike key_reg in a proof, an rpk
    // given as null is refused and not read as none.
    struct Row {
        const char* name;
        Value card;
        const char* code;
    } rows[] = {
        {"not an object", json("[]"), "not_object"},
        {"no spki", with(good, "spki", std::nullopt), "spki"},
        {"spki of 121 characters", with(good, "spki", Value(device.spki_b64().substr(1))), "spki"},
        {"compressed point", with(good, "spki", Value(base::base64url_encode(compressed))), "spki"},
        {"P-384 key", with(good, "spki", Value(base::base64url_encode(testing::fresh_spki("P-384")))), "spki"},
        {"kind empty", with(good, "kind", Value("")), "kind"},
        {"kind upper case", with(good, "kind", Value("Browser")), "kind"},
        {"kind 25 characters", with(good, "kind", Value(std::string(25, 'a'))), "kind"},
        {"kind a number", with(good, "kind", json("1")), "kind"},
        {"platform with a dash", with(good, "platform", Value("linux-x64")), "platform"},
        {"rpk null", with(good, "rpk", Value{}), "rpk"},
        {"rpk off the curve", with(good, "rpk", Value(device.spki_b64().substr(0, 120) + "AA")), "rpk"},
        {"no sig", with(good, "sig", std::nullopt), "sig"},
        {"sig of 65 bytes", with(good, "sig", Value(b64(65, 1))), "sig"},
        {"signed over another kind", signed_as_phone, "signature"},
        {"signed by another key",
         with(good, "sig", Value(other.sign_b64(key_reg_message(device.key(), "browser", "linux", std::nullopt)))),
         "signature"},
        {"a recovery key added after signing", with(good, "rpk", Value(other.spki_b64())), "signature"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto card = verify_key_card(row.card);
        ASSERT_FALSE(card);
        EXPECT_EQ(card.error(), row.code);
    }
    // 24 characters is the longest kind accepted: the form passes and only the signature, made
    // over browser, fails. With 25 the code was kind.
    EXPECT_TRUE(verify_key_card(with(good, "kind", Value(std::string(24, 'z')))).error() == "signature");
}

TEST(Invitation, ReadsItsMembersInOrder) {
    Signer owner;
    Value good = json(R"({"v":1,"device_id":"pc-1","issued_at":1700000000000})");
    good = with(good, "inv_id", Value(b64(16, 5)));
    good = with(good, "by", Value(owner.id()));
    good = with(good, "sig", Value(b64(64, 6)));
    auto inv = parse_invitation(good);
    ASSERT_TRUE(inv) << inv.error();
    EXPECT_EQ(inv->device_id, "pc-1");
    EXPECT_EQ(inv->inv_id[0], 5);
    EXPECT_EQ(inv->issued_at, 1'700'000'000'000u);
    EXPECT_EQ(inv->by, owner.key().key_id);
    EXPECT_EQ(inv->sig[0], 6);
    // inv_id takes 16 bytes and by takes 32; each is given the other's length below, to show that
    // text which decodes well but to the wrong size is refused.
    struct Row {
        const char* name;
        Value v;
        const char* code;
    } rows[] = {
        {"not an object", json("1"), "not_object"},
        {"v 1.0 before anything else", with(with(good, "v", json("1.0")), "device_id", std::nullopt), "v"},
        {"device_id null", with(good, "device_id", Value{}), "device_id"},
        {"inv_id of 32 bytes", with(good, "inv_id", Value(b64(32, 5))), "inv_id"},
        {"issued_at negative", with(good, "issued_at", json("-1")), "issued_at"},
        {"issued_at a real", with(good, "issued_at", json("1.5")), "issued_at"},
        {"by of 16 bytes", with(good, "by", Value(b64(16, 1))), "by"},
        {"sig missing", with(good, "sig", std::nullopt), "sig"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto r = parse_invitation(row.v);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), row.code);
    }
}

TEST(SignedObjectLimits, DepthSizeAndVersion) {
    // Pads as the proof's rows do: the bare object is 16 bytes, so 2,048 needs 2,032 letters.
    auto sized = [](std::size_t size) {
        Value v = json(R"({"v":1,"pad":""})");
        std::size_t now = json_size(v);
        return with(v, "pad", Value(std::string(size - now, 'p')));
    };
    // The cap here is 2,048 bytes where a proof's is 16,384, with the same depth of 8. The row of
    // depth 9 has no v, so depth is checked before the version.
    struct Row {
        const char* name;
        Value v;
        const char* code;
    } rows[] = {
        {"an array", json("[1]"), "not_object"},
        {"depth 9", with(json("{}"), "x", nested(8)), "depth"},
        {"depth 8", with(json(R"({"v":1})"), "x", nested(7)), nullptr},
        {"2,048 bytes", sized(2048), nullptr},
        {"2,049 bytes", sized(2049), "size"},
        {"no v", json(R"({"w":1})"), "v"},
        {"v true", json(R"({"v":true})"), "v"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto r = check_json_object_limits(row.v);
        if (row.code == nullptr) {
            ASSERT_TRUE(r) << r.error();
            // The result points into the value that was checked and is no copy, so that value has
            // to outlive it.
            EXPECT_EQ(*r, &row.v.as_object());
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), row.code);
        }
    }
}

}  // namespace
}  // namespace halvern::core::viewer_keys
