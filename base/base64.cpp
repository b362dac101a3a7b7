/*
 * Converts bytes to base64 text and back, with one encoder and one decoder serving both alphabets.
 * The public functions choose the alphabet or its reverse table and settle the padding: the
 * standard decoder strips it before the shared loop, while the URL-safe one passes its text on
 * whole. The reverse tables are built at compile time and never change, so calls share no mutable
 * state.
 */
#include "base/base64.hpp"

#include <array>

namespace halvern::base {

namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps each byte to its 6-bit value, with -1 for bytes outside the alphabet; '=' is one of these.
// The loop stops at 64 and so leaves out the string's closing NUL.
constexpr std::array<std::int8_t, 256> reverse(const char* alphabet) {
    std::array<std::int8_t, 256> table{};
    for (auto& v : table) v = -1;
    for (int i = 0; i < 64; ++i) table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    return table;
}

constexpr auto kStandardReverse = reverse(kStandard);
constexpr auto kUrlReverse = reverse(kUrl);

std::string encode(std::span<const std::uint8_t> in, const char* alphabet, bool pad) {
    std::string out;
    // Four characters for each group of three bytes, a partial one included; without padding this
    // is a slight overestimate.
    out.reserve((in.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    std::size_t rest = in.size() - i;
    // One byte fills two characters, the second with four zero bits at its end: 0xFF becomes
    // "/w==" in the standard alphabet.
    if (rest == 1) {
        std::uint32_t v = std::uint32_t{in[i]} << 16;
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        if (pad) out += "==";
    } else if (rest == 2) {
        std::uint32_t v = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
        out += alphabet[(v >> 18) & 63];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        if (pad) out += '=';
    }
    return out;
}

// `text` without padding; its length mod 4 is 0, 2 or 3.
std::expected<std::vector<std::uint8_t>, Base64Error> decode_unpadded(
    std::string_view text, const std::array<std::int8_t, 256>& table) {
    // A lone last character would carry 6 bits, too few for a byte.
    if (text.size() % 4 == 1) return std::unexpected(Base64Error::InvalidLength);
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 4 * 3 + 2);
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : text) {
        // The cast keeps bytes above 127 from becoming negative indexes where char is signed.
        std::int8_t v = table[static_cast<unsigned char>(c)];
        if (v < 0) return std::unexpected(c == '=' ? Base64Error::InvalidPadding : Base64Error::InvalidCharacter);
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
            // Only the bits not yet written stay, so `acc` cannot overflow and ends up holding
            // just the trailing bits.
            acc &= (1u << bits) - 1;
        }
    }
    // "/x==" would give 0xFF as "/w==" does, but leaves a 1 behind and is refused.
    if (acc != 0) return std::unexpected(Base64Error::TrailingBits);
    return out;
}

}  // namespace

std::string_view describe(Base64Error e) {
    switch (e) {
        case Base64Error::InvalidCharacter: return "invalid base64 character";
        case Base64Error::InvalidLength: return "invalid base64 length";
        case Base64Error::InvalidPadding: return "invalid base64 padding";
        case Base64Error::TrailingBits: return "base64 trailing bits are not zero";
    }
    return "invalid base64";
}

std::string base64_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kStandard, true); }

std::string base64url_encode(std::span<const std::uint8_t> bytes) { return encode(bytes, kUrl, false); }

std::expected<std::vector<std::uint8_t>, Base64Error> base64_decode(std::string_view text) {
    // Empty text passes and decodes to no bytes.
    if (text.size() % 4 != 0) return std::unexpected(Base64Error::InvalidLength);
    // At most two "=" are taken off; a third stays in the text, so "A===" fails in the decoder as
    // InvalidPadding.
    std::size_t pad = 0;
    if (!text.empty() && text.back() == '=') {
        pad = 1;
        if (text.size() >= 2 && text[text.size() - 2] == '=') pad = 2;
    }
    return decode_unpadded(text.substr(0, text.size() - pad), kStandardReverse);
}

std::expected<std::vector<std::uint8_t>, Base64Error> base64url_decode(std::string_view text) {
    return decode_unpadded(text, kUrlReverse);
}

}  // namespace halvern::base
