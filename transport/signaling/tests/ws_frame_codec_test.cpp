/*
 * Checks the frame codec on bytes in memory, with no socket. Outgoing frames are compared with
 * known bytes and sizes; incoming ones are built by server_frame, fed to a FrameReader and taken
 * out with next(), which gives an item, an empty optional when it needs more bytes, or an error.
 * The refusal table pairs malformed input with the error kind and close code it must give, and the
 * last test covers the UTF-8 helpers.
 */
#include "transport/signaling/ws/frame_codec.hpp"

#include <gtest/gtest.h>

#include "base/utf8.hpp"
#include "transport/signaling/ws/utf8.hpp"

namespace halvern::transport::signaling::ws {
namespace {

// A server frame (never masked) as raw bytes.
std::string server_frame(std::uint8_t first, std::string_view payload, int length_form = 0) {
    std::string out;
    // `first` is the whole first byte, the FIN bit 0x80 plus the opcode: 0x81 is a complete text,
    // 0x01 a text with more to come, 0x80 the last continuation.
    out.push_back(static_cast<char>(first));
    std::size_t n = payload.size();
    // Zero picks the shortest form, as the protocol demands: 125 bytes take the 7-bit form, 126
    // the 16-bit one and 65536 the 64-bit one. Passing a form forces it even when it is too long,
    // which the refusal rows use.
    if (length_form == 0) length_form = n < 126 ? 7 : n < 65536 ? 16 : 64;
    if (length_form == 7) {
        out.push_back(static_cast<char>(n));
    } else if (length_form == 16) {
        // 126 in the length field means that two length bytes follow, high byte first: 300 is sent
        // as 0x01 0x2C. 127 announces eight bytes in the same order.
        out.push_back(126);
        out.push_back(static_cast<char>(n >> 8));
        out.push_back(static_cast<char>(n & 0xFF));
    } else {
        out.push_back(127);
        for (int s = 56; s >= 0; s -= 8) out.push_back(static_cast<char>((std::uint64_t{n} >> s) & 0xFF));
    }
    out.append(payload);
    return out;
}

TEST(WsFrameCodec, EncodesMaskedClientFrames) {
    // RFC 6455 section 5.7: a masked "Hello".
    std::string out;
    // The second byte 0x85 is the mask bit 0x80 plus the length 5. Each payload byte is XORed with
    // the key byte at its index modulo 4: 'H' gives 0x48 ^ 0x37 = 0x7f, and 'o' at index 4 uses
    // 0x37 again and gives 0x58.
    encode_frame(out, Opcode::Text, "Hello", MaskKey{0x37, 0xfa, 0x21, 0x3d});
    EXPECT_EQ(out, std::string("\x81\x85\x37\xfa\x21\x3d\x7f\x9f\x4d\x51\x58", 11));

    // The sizes lie on both sides of the two changes of length form. With the four key bytes a
    // masked header takes 6 bytes for 125, 8 for 126 and 65535, and 14 for 65536.
    for (std::size_t n : {std::size_t{125}, std::size_t{126}, std::size_t{65535}, std::size_t{65536}}) {
        SCOPED_TRACE(n);
        std::string frame;
        encode_frame(frame, Opcode::Binary, std::string(n, 'a'), MaskKey{1, 2, 3, 4});
        EXPECT_EQ(frame.size(), frame_header_size(n, true) + n);
        EXPECT_EQ(static_cast<unsigned char>(frame[1]) & 0x80, 0x80);
    }
    EXPECT_EQ(frame_header_size(125, false), 2u);
    EXPECT_EQ(frame_header_size(126, false), 4u);
    EXPECT_EQ(frame_header_size(65536, false), 10u);

    // The code comes first, high byte first: 1000 is 0x03e8. Two code bytes and seven of reason
    // make 9.
    EXPECT_EQ(close_payload(1000, "goodbye"), std::string("\x03\xe8goodbye", 9));
    std::string long_reason;
    // This makes 200 bytes of two-byte characters. RFC 6455 allows a control frame 125 bytes,
    // which leaves 123 for the reason, so a plain cut there would split the 62nd character.
    for (int i = 0; i < 100; ++i) long_reason += "\xc3\xa9";
    auto cut = close_payload(1000, long_reason);
    EXPECT_LE(cut.size(), kMaxControlPayload);
    // The code's two bytes are skipped because they are a number, not text; 0xe8 there would fail
    // the check.
    EXPECT_TRUE(base::is_valid_utf8(cut.substr(2)));
}

TEST(WsFrameCodec, ReadsItemsAcrossPartialFeeds) {
    std::string stream = server_frame(0x81, "Hello") +
                         server_frame(0x01, "Hel") + server_frame(0x89, "ping") +  // a ping inside a fragmented text
                         server_frame(0x00, "lo, ") + server_frame(0x80, "world") +
                         server_frame(0x82, std::string(70000, 'b')) + server_frame(0x8A, "") +
                         server_frame(0x88, std::string("\x03\xe9going away", 12)) + server_frame(0x88, "");
    FrameReader reader;
    std::vector<Item> items;
    // Feeding single bytes cuts each header, length and payload at every possible place, so the
    // reader has to keep its state between feeds.
    for (char c : stream) {  // one byte at a time
        reader.feed(std::string_view(&c, 1));
        while (auto item = reader.next()) {
            ASSERT_TRUE(item.has_value());
            // An empty optional is no failure: the frame or message is incomplete and the next
            // byte is due.
            if (!*item) break;
            items.push_back(std::move(**item));
        }
    }
    // Nine frames give seven items, since the three text fragments join into one. The ping sent
    // between them comes out first, because a control frame does not wait for the message around
    // it to end.
    ASSERT_EQ(items.size(), 7u);
    EXPECT_EQ(items[0].kind, Item::Kind::Text);
    EXPECT_EQ(items[0].payload, "Hello");
    EXPECT_EQ(items[1].kind, Item::Kind::Ping);
    EXPECT_EQ(items[1].payload, "ping");
    EXPECT_EQ(items[2].payload, "Hello, world");
    EXPECT_EQ(items[3].kind, Item::Kind::Binary);
    EXPECT_EQ(items[3].payload.size(), 70000u);
    EXPECT_EQ(items[4].kind, Item::Kind::Pong);
    EXPECT_EQ(items[5].kind, Item::Kind::Close);
    EXPECT_EQ(items[5].close_code, 1001);
    EXPECT_EQ(items[5].payload, "going away");
    // A close frame with an empty body is valid and carries no code, which must differ from a code
    // of zero.
    EXPECT_FALSE(items[6].close_code.has_value());
    EXPECT_TRUE(reader.at_boundary());
}

// Each row gets a new reader, since a failed one stays failed. Literals with zero bytes are given
// an explicit length, as they would otherwise end at the first zero. In the last row the fragments
// add up to the cap - 10 + 11, one byte too many, though neither exceeds it alone.
TEST(WsFrameCodec, RefusesWhatFailsTheConnection) {
    struct Row {
        const char* name;
        std::string bytes;
        WsErrorKind kind;
        std::uint16_t close_code;
    };
    const Row rows[] = {
        {"reserved bit", server_frame(0xC1, "x"), WsErrorKind::Protocol, kCloseProtocolError},
        {"unknown opcode", server_frame(0x83, "x"), WsErrorKind::Protocol, kCloseProtocolError},
        {"masked frame", std::string("\x81\x81\x00\x00\x00\x00x", 7), WsErrorKind::Protocol, kCloseProtocolError},
        {"fragmented ping", server_frame(0x09, "x"), WsErrorKind::Protocol, kCloseProtocolError},
        {"long ping", server_frame(0x89, std::string(126, 'p')), WsErrorKind::Protocol, kCloseProtocolError},
        {"long form for a short length", server_frame(0x81, "abc", 16), WsErrorKind::Protocol, kCloseProtocolError},
        {"64-bit form for a 16-bit length", server_frame(0x82, std::string(300, 'a'), 64), WsErrorKind::Protocol,
         kCloseProtocolError},
        {"top length bit", std::string("\x82\x7f\x80\x00\x00\x00\x00\x00\x00\x00", 10), WsErrorKind::Protocol,
         kCloseProtocolError},
        {"lone continuation", server_frame(0x80, "x"), WsErrorKind::Protocol, kCloseProtocolError},
        {"new message inside a fragmented one", server_frame(0x01, "a") + server_frame(0x81, "b"),
         WsErrorKind::Protocol, kCloseProtocolError},
        {"one-byte close body", server_frame(0x88, "\x03"), WsErrorKind::Protocol, kCloseProtocolError},
        {"close code 1005", server_frame(0x88, std::string("\x03\xed", 2)), WsErrorKind::Protocol, kCloseProtocolError},
        {"close code 999", server_frame(0x88, std::string("\x03\xe7", 2)), WsErrorKind::Protocol, kCloseProtocolError},
        {"invalid UTF-8 text", server_frame(0x81, "\xc0\xaf"), WsErrorKind::Utf8, kCloseInvalidPayload},
        {"surrogate in text", server_frame(0x81, "\xed\xa0\x80"), WsErrorKind::Utf8, kCloseInvalidPayload},
        {"UTF-8 cut across fragments", server_frame(0x01, "\xc3") + server_frame(0x80, "x"), WsErrorKind::Utf8,
         kCloseInvalidPayload},
        {"invalid close reason", server_frame(0x88, std::string("\x03\xe8\xff", 3)), WsErrorKind::Utf8,
         kCloseInvalidPayload},
        // A header announcing more than the cap is refused before its payload arrives.
        {"message over the cap", std::string("\x81\x7f\x00\x00\x00\x00\x00\x40\x00\x01", 10), WsErrorKind::Capacity,
         kCloseTooBig},
        {"fragments over the cap",
         server_frame(0x02, std::string(kMaxMessageBytes - 10, 'a')) + server_frame(0x80, std::string(11, 'a')),
         WsErrorKind::Capacity, kCloseTooBig},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        FrameReader reader;
        reader.feed(row.bytes);
        std::expected<std::optional<Item>, WsError> r;
        // Items that come before the bad frame are passed over. The loop also stops on an empty
        // optional, and then the assertion below fails because the input was not refused.
        do {
            r = reader.next();
        } while (r && *r);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, row.kind) << r.error().text();
        EXPECT_EQ(reader.failure_close_code(), row.close_code);
        EXPECT_FALSE(reader.next().has_value());  // it stays failed
    }
}

TEST(WsFrameCodec, Utf8) {
    EXPECT_TRUE(base::is_valid_utf8("plain \xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"));
    EXPECT_FALSE(base::is_valid_utf8("\xe0\x80\xaf"));      // overlong
    EXPECT_FALSE(base::is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
    EXPECT_FALSE(base::is_valid_utf8("\xe2\x82"));          // cut short
    // Two bytes would end inside the two-byte character after "a", so the prefix stops before it
    // and is one byte long.
    EXPECT_EQ(utf8_prefix("a\xc3\xa9", 2), "a");
}

}  // namespace
}  // namespace halvern::transport::signaling::ws
