/*
 * Decodes and encodes UTF-8 without ever failing: bad input turns into U+FFFD. next_code_point is
 * the one decoder, and the repairing, validating, counting and cutting functions all loop over it,
 * sharing a byte position that it moves forward by at least one on each call. That progress is
 * what ends their loops, and their check against the text's size is what meets its precondition.
 */
#include "core/text/utf8.hpp"

namespace halvern::core::text {

namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

char32_t next_code_point(std::string_view text, std::size_t& pos) {
    auto at = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    unsigned char lead = at(pos);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    std::size_t need = 0;
    char32_t c = 0;
    // The allowed range of the second byte narrows for the leads whose
    // sequences could be overlong, surrogates or beyond U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 are left out because they could only encode values below 0x80, which take a single
    // byte; they fall to the last branch, as do stray continuation bytes.
    if (lead >= 0xC2 && lead <= 0xDF) {
        need = 1;
        c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        need = 2;
        c = lead & 0x0F;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        need = 3;
        c = lead & 0x07;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    } else {
        ++pos;
        return kReplacement;
    }
    std::size_t i = pos + 1;
    for (std::size_t k = 0; k < need; ++k, ++i) {
        // The text ends in mid-sequence: what was there counts as one replacement, and pos lands
        // on the end.
        if (i >= text.size()) {
            pos = i;
            return kReplacement;
        }
        unsigned char b = at(i);
        bool ok = k == 0 ? (b >= lo && b <= hi) : is_continuation(b);
        if (!ok) {
            // The offending byte is not consumed, since it may start a character of its own: E2 82
            // 41 reads as one U+FFFD and then "A".
            pos = i;
            return kReplacement;
        }
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        c = (c << 6) | (b & 0x3F);
    }
    pos = i;
    return c;
}

// Does not check its argument: a surrogate would be written as three bytes that next_code_point
// refuses to read back as one character.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

std::string lossy_utf8(std::string_view bytes) {
    std::string out;
    // Only a first guess at the size: one invalid byte grows to the three bytes of U+FFFD.
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        std::size_t start = pos;
        char32_t c = next_code_point(bytes, pos);
        // A replacement from an invalid sequence and a U+FFFD that was
        // there already come out alike.
        if (c == kReplacement) {
            append_utf8(out, c);
        } else {
            out.append(bytes.substr(start, pos - start));
        }
    }
    return out;
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        if (static_cast<unsigned char>(bytes[pos]) < 0x80) {
            ++pos;
            continue;
        }
        std::size_t start = pos;
        // The decoder returns U+FFFD both for bad input and for a real U+FFFD, so the bytes it
        // consumed decide: only EF BF BD is the genuine character.
        if (next_code_point(bytes, pos) == kReplacement && bytes.substr(start, pos - start) != "\xEF\xBF\xBD") {
            return false;
        }
    }
    return true;
}

std::size_t count_chars(std::string_view text) {
    std::size_t n = 0;
    // An invalid sequence counts as one character, so the count agrees with what lossy_utf8 would
    // produce.
    for (std::size_t pos = 0; pos < text.size(); ++n) (void)next_code_point(text, pos);
    return n;
}

std::string cut_chars(std::string_view text, std::size_t max_chars) {
    std::size_t pos = 0;
    // Stops at whichever comes first, the limit or the end; pos is then a whole number of decoded
    // steps, so no valid character is split.
    for (std::size_t n = 0; n < max_chars && pos < text.size(); ++n) (void)next_code_point(text, pos);
    return std::string(text.substr(0, pos));
}

bool is_char_boundary(std::string_view text, std::size_t pos) {
    if (pos >= text.size()) return pos == text.size();
    return !is_continuation(static_cast<unsigned char>(text[pos]));
}

}  // namespace halvern::core::text
