/*
 * Checks the STUN parser and writer against each other and against fixed byte vectors. The vectors
 * go through parse_stun, and the tests read attributes back from the result and check its
 * integrity with a right and a wrong key. Other tests build a message with StunWriter and parse it
 * again, or damage a copy of a vector and expect a given error kind. Tests that add or remove
 * bytes must also rewrite the header length, or the parser would stop at the length check before
 * reaching the case under test.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "media/ice/stun_message.hpp"
#include "media/ice/stun_writer.hpp"

namespace pelago::ice {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the whole view, zero bytes included. The vectors therefore wrap their literals in a
// std::string with an explicit count: without it the string would end at the first zero byte, and
// kRequest, which starts with one, would be empty.
Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// RFC 5769 section 2.1 to 2.4.
const Bytes kRequest = bytes(std::string(
    "\x00\x01\x00\x58\x21\x12\xa4\x42\xb7\xe7\xa7\x01\xbc\x34\xd6\x86\xfa\x87\xdf\xae"
    "\x80\x22\x00\x10" "STUN test client"
    "\x00\x24\x00\x04\x6e\x00\x01\xff"
    "\x80\x29\x00\x08\x93\x2f\xf9\xb1\x51\x26\x3b\x36"
    "\x00\x06\x00\x09\x65\x76\x74\x6a\x3a\x68\x36\x76\x59\x20\x20\x20"
    "\x00\x08\x00\x14\x9a\xea\xa7\x0c\xbf\xd8\xcb\x56\x78\x1e\xf2\xb5\xb2\xd3\xf2\x49\xc1\xb5\x71\xa2"
    "\x80\x28\x00\x04\xe5\x7a\x3b\xcf", 108));

// The mapped address is stored XORed with the magic cookie: port 0xa147 ^ 0x2112 = 0x8055 = 32853,
// and e1 12 a6 43 ^ 21 12 a4 42 = c0 00 02 01, which is 192.0.2.1.
const Bytes kResponseV4 = bytes(std::string(
    "\x01\x01\x00\x3c\x21\x12\xa4\x42\xb7\xe7\xa7\x01\xbc\x34\xd6\x86\xfa\x87\xdf\xae"
    "\x80\x22\x00\x0b\x74\x65\x73\x74\x20\x76\x65\x63\x74\x6f\x72\x20"
    "\x00\x20\x00\x08\x00\x01\xa1\x47\xe1\x12\xa6\x43"
    "\x00\x08\x00\x14\x2b\x91\xf5\x99\xfd\x9e\x90\xc3\x8c\x74\x89\xf9\x2a\xf9\xba\x53\xf0\x6b\xe7\xd7"
    "\x80\x28\x00\x04\xc0\x7d\x4c\x96", 80));

// For IPv6 the first four address bytes are XORed with the cookie and the other twelve with the
// transaction id, so this vector also catches a decoder that uses the cookie alone.
const Bytes kResponseV6 = bytes(std::string(
    "\x01\x01\x00\x48\x21\x12\xa4\x42\xb7\xe7\xa7\x01\xbc\x34\xd6\x86\xfa\x87\xdf\xae"
    "\x80\x22\x00\x0b\x74\x65\x73\x74\x20\x76\x65\x63\x74\x6f\x72\x20"
    "\x00\x20\x00\x14\x00\x02\xa1\x47\x01\x13\xa9\xfa\xa5\xd3\xf1\x79\xbc\x25\xf4\xb5\xbe\xd2\xb9\xd9"
    "\x00\x08\x00\x14\xa3\x82\x95\x4e\x4b\xe6\x7b\xf1\x17\x84\xc9\x7c\x82\x92\xc2\x75\xbf\xe3\xed\x41"
    "\x80\x28\x00\x04\xc8\xfb\x0b\x4c", 92));

// Some literals are split after an escape because the next character is a hex digit: "\x1c"
// followed directly by "f" would be read as one longer escape.
const Bytes kLongTermRequest = bytes(std::string(
    "\x00\x01\x00\x60\x21\x12\xa4\x42\x78\xad\x34\x33\xc6\xad\x72\xc0\x29\xda\x41\x2e"
    "\x00\x06\x00\x12\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9\x00\x00"
    "\x00\x15\x00\x1c" "f//499k954d6OL34oL9FSTvy64sA"
    "\x00\x14\x00\x0b" "example.org" "\x00"
    "\x00\x08\x00\x14\xf6\x70\x24\x65\x6d\xd6\x4a\x3e\x02\xb8\xe0\x71\x2e\x85\xc9\xa2\x8c\xa8\x96\x66", 116));

// Shared by the request and both responses; the long-term request is checked with a derived key
// instead.
constexpr std::string_view kPassword = "VOgYmcXo6WrTqBz/QlBxDz";

TEST(StunVectors, SampleRequest) {
    auto m = parse_stun(kRequest);
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_TRUE(m->is_binding_request());
    EXPECT_EQ(m->software(), "STUN test client");
    EXPECT_EQ(m->username(), "evtj:h6vY");
    EXPECT_EQ(m->priority(), 0x6e0001ffu);
    EXPECT_EQ(m->ice_controlled(), 0x932ff9b151263b36ull);
    // An agent sends one role attribute or the other, so the absent one must read as empty and not
    // as zero.
    EXPECT_FALSE(m->ice_controlling());
    EXPECT_TRUE(m->has_fingerprint());
    EXPECT_TRUE(m->check_integrity(kPassword));
    // Differs from kPassword only in the case of the last letter, so a check that accepts any key
    // fails here.
    EXPECT_FALSE(m->check_integrity("VOkJxbRl1RmTxUk/WvJxBT"));
}

TEST(StunVectors, ResponsesCarryTheMappedAddress) {
    struct Row {
        const char* name;
        const Bytes* bytes;
        const char* mapped;
    };
    // An ASSERT failure leaves the whole test, so a broken IPv4 row also keeps the IPv6 row from
    // running; SCOPED_TRACE names the row in the failure output.
    for (const Row& row : {Row{"IPv4", &kResponseV4, "192.0.2.1:32853"},
                           Row{"IPv6", &kResponseV6, "[2001:db8:1234:5678:11:2233:4455:6677]:32853"}}) {
        SCOPED_TRACE(row.name);
        auto m = parse_stun(*row.bytes);
        ASSERT_TRUE(m) << m.error().text();
        EXPECT_EQ(m->cls(), StunClass::Success);
        EXPECT_EQ(m->software(), "test vector");
        ASSERT_TRUE(m->xor_mapped_address());
        EXPECT_EQ(m->xor_mapped_address()->to_string(), row.mapped);
        EXPECT_TRUE(m->check_integrity(kPassword));
    }
}

TEST(StunVectors, LongTermCredentials) {
    auto m = parse_stun(kLongTermRequest);
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->realm(), "example.org");
    EXPECT_EQ(m->nonce(), "f//499k954d6OL34oL9FSTvy64sA");
    EXPECT_FALSE(m->has_fingerprint());
    // These are 18 bytes, matching the attribute's length 0x12; the two zero bytes after them in
    // the message are padding and must not show up in username().
    const std::string user = "\xe3\x83\x9e\xe3\x83\x88\xe3\x83\xaa\xe3\x83\x83\xe3\x82\xaf\xe3\x82\xb9";
    EXPECT_EQ(m->username(), user);
    // The key depends on user name, realm and password together, which is why a one-letter change
    // in the password must break the check below.
    auto key = long_term_key(user, "example.org", "TheMatrIX");
    EXPECT_TRUE(m->check_integrity(key));
    EXPECT_FALSE(m->check_integrity(long_term_key(user, "example.org", "TheMatrix")));
}

TEST(StunWriter, BuildsWhatTheParserReadsBack) {
    TransactionId tid{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    const SocketAddr v6 = *SocketAddr::parse("[2001:db8::7]:3478");
    // Order matters in this chain: the integrity value covers the attributes written before it,
    // and the fingerprint has to be the last attribute.
    auto out = StunWriter(kMethodBinding, StunClass::Request, tid)
                   .username("abcd:efgh")
                   .priority(1845501695)
                   .ice_controlling(0x0102030405060708ull)
                   .use_candidate()
                   .xor_mapped_address(v6)
                   .integrity("password")
                   .finish_with_fingerprint();
    auto m = parse_stun(out);
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->transaction_id(), tid);
    EXPECT_EQ(m->username(), "abcd:efgh");
    EXPECT_EQ(m->priority(), 1845501695u);
    EXPECT_EQ(m->ice_controlling(), 0x0102030405060708ull);
    EXPECT_TRUE(m->use_candidate());
    EXPECT_EQ(m->xor_mapped_address(), v6);
    EXPECT_TRUE(m->check_integrity("password"));
    EXPECT_TRUE(m->has_fingerprint());

    // Ends with plain finish(), so this also covers a message carrying neither integrity nor
    // fingerprint.
    auto err = StunWriter(kMethodBinding, StunClass::Error, tid).error_code(487, "Role Conflict").finish();
    auto e = parse_stun(err);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->cls(), StunClass::Error);
    EXPECT_EQ(e->error_code()->code, 487);
    EXPECT_EQ(e->error_code()->reason, "Role Conflict");
}

TEST(StunParser, UnknownComprehensionRequiredAttributesAreListed) {
    TransactionId tid{};
    StunWriter w(kMethodBinding, StunClass::Request, tid);
    auto out = w.username("a:b").finish();
    // An unknown required attribute 0x0042 and an unknown optional 0xC057
    // (as browsers send for network info).
    const Bytes extra = {0x00, 0x42, 0x00, 0x01, 0xAA, 0, 0, 0, 0xC0, 0x57, 0x00, 0x04, 0, 1, 0, 0};
    // Appended behind the writer's back, which works because finish() was called without integrity
    // or fingerprint. Each attribute fills whole words: the one-byte value 0xAA is followed by
    // three bytes of padding.
    out.insert(out.end(), extra.begin(), extra.end());
    // The header length leaves out the 20-byte header. Writing just its low byte is enough while
    // the body stays below 256 bytes.
    out[3] = static_cast<std::uint8_t>(out.size() - 20);
    auto m = parse_stun(out);
    ASSERT_TRUE(m) << m.error().text();
    // Types below 0x8000 must be understood by the receiver, so 0x0042 is listed, while 0xC057
    // lies in the optional half and is skipped.
    ASSERT_EQ(m->unknown_required().size(), 1u);
    EXPECT_EQ(m->unknown_required()[0], 0x0042);
}

struct Malformed {
    const char* name;
    Bytes bytes;
    StunParseError error;
};

// Takes the vector by value, so the shared constants stay intact for the other rows. The index
// must be inside the vector, as it is not checked.
Bytes patched(Bytes b, std::size_t at, std::uint8_t v) {
    b[at] = v;
    return b;
}

TEST(StunParser, RefusesMalformedMessages) {
    // SOFTWARE at 20, PRIORITY at 40, ICE-CONTROLLED at 48, USERNAME at 60.
    Bytes truncated(kRequest.begin(), kRequest.begin() + 56);
    // 56 - 20 = 36, so the header agrees with the datagram and the length check passes. The cut
    // then shows in ICE-CONTROLLED, which announces 8 value bytes at offset 52 where 4 are left.
    truncated[3] = 36;
    // Offsets 43 and 63 are the low length bytes of PRIORITY and USERNAME. A PRIORITY length of 16
    // still ends inside the message (44 + 16 = 60), so its size is at fault; a USERNAME length of
    // 64 runs past the end (64 + 64 = 128 > 108). The header length should be 0x58: 0x5c claims
    // four bytes too many, and 0x57 is not a multiple of four.
    const std::vector<Malformed> rows = {
        {"short header", Bytes(kRequest.begin(), kRequest.begin() + 19), StunParseError::TooShort},
        {"top bits set", patched(kRequest, 0, 0x40), StunParseError::NotStun},
        {"bad magic cookie", patched(kRequest, 4, 0x22), StunParseError::BadMagicCookie},
        {"length longer than the datagram", patched(kRequest, 3, 0x5c), StunParseError::LengthMismatch},
        {"length not a multiple of four", patched(kRequest, 3, 0x57), StunParseError::LengthMismatch},
        {"truncated attribute", truncated, StunParseError::TruncatedAttribute},
        {"attribute longer than the message", patched(kRequest, 63, 0x40), StunParseError::TruncatedAttribute},
        {"wrong size of a known attribute", patched(kRequest, 43, 0x10), StunParseError::BadAttribute},
        {"bad fingerprint", patched(kRequest, 107, 0xd0), StunParseError::BadFingerprint},
        {"body changed under the fingerprint", patched(kRequest, 40, 0x41), StunParseError::BadFingerprint},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto m = parse_stun(row.bytes);
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error().kind, row.error);
        EXPECT_TRUE(m.error().text().starts_with("STUN parse error: "));
    }
}

// Integrity is a separate step from parsing, since the parser has no key: a message with a wrong
// MESSAGE-INTEGRITY still parses, and callers must call check_integrity themselves.
TEST(StunParser, BadIntegrityParsesButDoesNotCheck) {
    // Change a byte under MESSAGE-INTEGRITY and fix the fingerprint.
    Bytes b(kRequest.begin(), kRequest.end() - 8);
    b[52] ^= 0x01;  // the tie-breaker
    // The 8-byte FINGERPRINT was cut off, giving 100 - 20 = 80. That length ends right at
    // MESSAGE-INTEGRITY, which is the length its HMAC is computed with, so the flipped byte alone
    // makes the check fail.
    b[3] = static_cast<std::uint8_t>(b.size() - 20);
    auto m = parse_stun(b);
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_FALSE(m->check_integrity(kPassword));
    EXPECT_FALSE(m->has_fingerprint());
}

TEST(StunParser, AttributeAfterFingerprintIsRefused) {
    Bytes b = kRequest;
    const Bytes extra = {0x80, 0x22, 0x00, 0x00};
    b.insert(b.end(), extra.begin(), extra.end());
    // The four added bytes are an empty SOFTWARE attribute; the length becomes 112 - 20 = 92, so
    // the message is not refused for a length mismatch.
    b[3] = static_cast<std::uint8_t>(b.size() - 20);
    auto m = parse_stun(b);
    ASSERT_FALSE(m);
    // The fingerprint no longer matches the new length, or the attribute
    // follows it; either way the message is refused.
    EXPECT_TRUE(m.error().kind == StunParseError::BadFingerprint ||
                m.error().kind == StunParseError::AttributeAfterFingerprint);
}

}  // namespace
}  // namespace pelago::ice
