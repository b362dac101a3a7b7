/*
 * Implements the text helpers as pure functions that keep no state between calls. The line-end
 * conversion and the cutter return views of the caller's text where they can, so that text must
 * outlive the result. The fingerprint feeds the text to a small SipHash state block by block, and
 * the cutter adds up json_size_of_char to decide where a chunk ends.
 */
#include "core/session/clipboard/text_forms.hpp"

#include <bit>
#include <cstring>

#include "base/utf8.hpp"

namespace halvern::core::clipboard {

CrlfText lf_to_crlf(std::string_view text) {
    bool bare = false;
    // Stops at the first bare LF, so a text that needs no change costs one scan and no allocation.
    for (std::size_t i = 0; i < text.size() && !bare; ++i) {
        bare = text[i] == '\n' && (i == 0 || text[i - 1] != '\r');
    }
    if (!bare) return text;
    std::string out;
    out.reserve(text.size() + text.size() / 8 + 1);
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Looks back in the input and not in the output, so an inserted CR is never taken for one
        // that was there. In "a\nb\r\nc" the LF at index 1 gains a CR and the one at index 4 does
        // not.
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) out.push_back('\r');
        out.push_back(text[i]);
    }
    return out;
}

// The view points into the variant or into the text it borrows, so both must still be alive while
// it is used.
std::string_view view_of(const CrlfText& text) {
    if (const auto* borrowed = std::get_if<std::string_view>(&text)) return *borrowed;
    return std::get<std::string>(text);
}

namespace {

struct SipState {
    std::uint64_t v0 = 0x736f6d6570736575ULL;
    std::uint64_t v1 = 0x646f72616e646f6dULL;
    std::uint64_t v2 = 0x6c7967656e657261ULL;
    std::uint64_t v3 = 0x7465646279746573ULL;

    void round() {
        v0 += v1;
        v1 = std::rotl(v1, 13);
        v1 ^= v0;
        v0 = std::rotl(v0, 32);
        v2 += v3;
        v3 = std::rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = std::rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = std::rotl(v1, 17);
        v1 ^= v2;
        v2 = std::rotl(v2, 32);
    }
    void absorb(std::uint64_t m) {
        v3 ^= m;
        round();  // one compression round
        v0 ^= m;
    }
};

// Builds the value from p[7] down to p[0], so p[0] ends up lowest whatever the machine's byte
// order. It always reads eight bytes.
std::uint64_t read_le64(const unsigned char* p) {
    std::uint64_t m = 0;
    for (int i = 7; i >= 0; --i) m = (m << 8) | p[i];
    return m;
}

}  // namespace

std::uint64_t text_fingerprint(std::string_view text) {
    // The key is zero, so the key words leave the initial state as it is.
    SipState s;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t total = text.size() + 1;  // the trailing 0xFF
    std::size_t whole = text.size() / 8;
    for (std::size_t w = 0; w < whole; ++w) s.absorb(read_le64(bytes + 8 * w));
    // The last block: what is left of the text, the 0xFF, and the length.
    unsigned char tail[8] = {};
    std::size_t left = text.size() - whole * 8;
    std::memcpy(tail, bytes + whole * 8, left);
    // The length takes the top byte and counts the closing 0xFF: "abc" gives 4. Only its low eight
    // bits are kept, so a text of 255 bytes gives 0.
    std::uint64_t last = static_cast<std::uint64_t>(total & 0xff) << 56;
    // Seven bytes left plus the 0xFF fill a block of their own, and the last block then holds just
    // the length. With fewer left, tail[7] is still zero, so the OR below cannot disturb the
    // length byte.
    if (left == 7) {
        tail[7] = 0xff;
        s.absorb(read_le64(tail));
    } else {
        tail[left] = 0xff;
        last |= read_le64(tail);
    }
    s.absorb(last);
    s.v2 ^= 0xff;
    for (int i = 0; i < 3; ++i) s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

// Needs a non-empty view holding one character, since it looks at the first byte without a check.
std::size_t json_size_of_char(std::string_view one_char) {
    const auto lead = static_cast<unsigned char>(one_char.front());
    if (lead >= 0x80) return one_char.size();  // 2, 3 or 4 bytes, written as they are
    switch (lead) {
        case '"':
        case '\\':
        case '\b':
        case '\t':
        case '\n':
        case '\f':
        case '\r':
            return 2;
        default:
            return lead < 0x20 ? 6 : 1;
    }
}

std::vector<std::string_view> cut_into_chunks(std::string_view text, std::size_t budget) {
    std::vector<std::string_view> chunks;
    std::size_t start = 0;
    std::size_t size = 0;
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t len = base::utf8_sequence_length(text, pos);
        if (len == 0) len = 1;  // not valid UTF-8: a byte at a time, never cut inside what follows
        const std::size_t cost = json_size_of_char(text.substr(pos, len));
        // The second condition keeps an empty chunk from being made when a single character
        // exceeds the budget. With 3996 used, a character costing 6 would make 4002, so the cut
        // falls before it.
        if (size + cost > budget && pos > start) {
            chunks.push_back(text.substr(start, pos - start));
            start = pos;
            size = 0;
        }
        size += cost;
        pos += len;
    }
    if (pos > start) chunks.push_back(text.substr(start, pos - start));
    return chunks;
}

}  // namespace halvern::core::clipboard
