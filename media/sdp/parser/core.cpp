/*
 * Gives the SDP grammar its low-level steps: UTF-8 decoding, character runs, and the bookkeeping
 * that turns a mismatch into an error record. The readers share one `Ctx`: a success moves `pos`,
 * a failure while tracking fills `err`, and `res` carries what could still have matched after a
 * success. `Seq` folds each part's `res` into its own state, so a later failure can also name the
 * optional items that were passed over.
 */
#include "media/sdp/parser/core.hpp"

#include <unicode/uchar.h>

namespace pelago::sdp::pc {

// Needs `p < end` and valid UTF-8: the lead byte alone sets the length, and continuation bytes are
// masked without a check. For E2 82 AC, 0x2000 | 0x80 | 0x2C gives U+20AC with `len` 3.
char32_t decode(const char* p, const char* end, std::size_t& len) {
    auto b0 = static_cast<unsigned char>(*p);
    if (b0 < 0x80 || end - p < 2) {
        len = 1;
        return b0;
    }
    auto cont = [&](int i) { return static_cast<char32_t>(static_cast<unsigned char>(p[i]) & 0x3F); };
    if (b0 < 0xE0) {
        len = 2;
        return (static_cast<char32_t>(b0 & 0x1F) << 6) | cont(1);
    }
    if (b0 < 0xF0) {
        len = 3;
        return (static_cast<char32_t>(b0 & 0x0F) << 12) | (cont(1) << 6) | cont(2);
    }
    len = 4;
    return (static_cast<char32_t>(b0 & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3);
}

Seq::Tracked& Seq::tracked() {
    if (!tracked_) tracked_.emplace();
    return *tracked_;
}

// `pending` gathers expectations since the last part that consumed input, for a failure at this
// spot; `tail` also keeps that part's own leftovers, for whoever encloses this sequence. Consuming
// input makes the earlier expectations stale, so both restart.
void Seq::absorb(bool consumed) {
    auto& t = tracked();
    if (consumed) {
        t.pending.clear();
        t.tail = std::move(c_.res);
    } else if (!c_.res.empty()) {
        // Merging takes its argument by move, and two records need these items.
        ParseError copy = c_.res;
        t.pending.merge(std::move(copy));
        t.tail.merge(std::move(c_.res));
    }
    // Emptied so that the next part does not inherit these expectations.
    c_.res.clear();
}

void Seq::finish_tracked() { c_.res = std::move(tracked().tail); }

void Seq::fail_empty_part() {
    ParseError e = std::move(tracked().pending);
    e.merge(std::move(c_.err));
    // The unexpected character is added just when the merged record still points at the current
    // position, since it describes that spot.
    if (consumed_ && e.position == c_.offset(c_.pos)) e.add(c_.unexpected_at(c_.pos));
    c_.err = std::move(e);
}

// Peeks without moving `pos`. The name keeps its colon: "a=rtpmap:111" gives "rtpmap:", while
// "a=sendrecv" gives "sendrecv".
void read_attr_name(Ctx& c) {
    c.attr_name = {};
    if (c.end - c.pos < 3 || c.pos[0] != 'a' || c.pos[1] != '=') return;
    const char* p = c.pos + 2;
    while (p < c.end && *p != ':' && *p != ' ' && *p != '\r' && *p != '\n') ++p;
    if (p < c.end && *p == ':') ++p;
    c.attr_name = std::string_view(c.pos + 2, static_cast<std::size_t>(p - (c.pos + 2)));
}

ErrorItem Ctx::unexpected_at(const char* p) const {
    if (p >= end) return ErrorItem::unexpected_text("end of input");
    std::size_t len = 0;
    return ErrorItem::unexpected_char(decode(p, end, len));
}

namespace detail {

void fail_char(Ctx& c, char want) {
    c.fail_at(c.pos);
    c.err.add(ErrorItem::expected_char(static_cast<unsigned char>(want)));
}

// The position is the literal's start, but the character named is the first that differs: " tcp"
// read against " typ " fails at the space and reports 'c'.
void fail_literal(Ctx& c, const char* start, std::size_t matched, std::string_view s) {
    c.err = ParseError{c.offset(start), {}};
    c.err.add(c.unexpected_at(start + matched));
    c.err.add(ErrorItem::expected_text(s));
}

void fail_lone_cr(Ctx& c) {
    c.fail_at(c.pos);
    c.err.add(ErrorItem::expected_text("lf newline"));
}

void fail_line_end(Ctx& c) {
    c.fail_at(c.pos);
    c.err.add(ErrorItem::expected_text("crlf newline"));
    c.err.add(ErrorItem::expected_text("lf newline"));
    c.err.add(ErrorItem::expected_text("end of input"));
}

}  // namespace detail

R digits(Ctx& c, std::string_view& out) {
    return run1(c, [](unsigned char b) { return b >= '0' && b <= '9'; }, out);
}

bool is_white_space(char32_t ch) {
    return (ch >= 0x09 && ch <= 0x0D) || ch == 0x20 || ch == 0x85 || ch == 0xA0 || ch == 0x1680 ||
           (ch >= 0x2000 && ch <= 0x200A) || ch == 0x2028 || ch == 0x2029 || ch == 0x202F || ch == 0x205F ||
           ch == 0x3000;
}

bool is_alphanumeric(char32_t ch) {
    if (ch < 0x80) return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
    auto cp = static_cast<UChar32>(ch);
    // ICU's alphabetic property leaves out most digits and other numerals, so the number
    // categories are tested too; U+00B2, superscript two, passes that way.
    if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC)) return true;
    auto type = u_charType(cp);
    return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

R alnum_run(Ctx& c, std::string_view& out) {
    const char* p = c.pos;
    while (p < c.end) {
        std::size_t len = 0;
        char32_t ch = decode(p, c.end, len);
        if (!is_alphanumeric(ch)) break;
        p += len;
    }
    if (p == c.pos) {
        if (c.track) c.fail_at(c.pos);
        return kErrEmpty;
    }
    out = std::string_view(c.pos, static_cast<std::size_t>(p - c.pos));
    c.pos = p;
    return c.ok(true);
}

R hex_digit(Ctx& c, unsigned& value) {
    if (c.pos < c.end) {
        char b = *c.pos;
        int v = b >= '0' && b <= '9' ? b - '0' : b >= 'a' && b <= 'f' ? b - 'a' + 10 : b >= 'A' && b <= 'F' ? b - 'A' + 10 : -1;
        if (v >= 0) {
            value = static_cast<unsigned>(v);
            ++c.pos;
            return c.ok(true);
        }
    }
    if (c.track) {
        c.fail_at(c.pos);
        c.err.add(ErrorItem::expected_text("hexadecimal digit"));
    }
    return kErrEmpty;
}

// Succeeds even on no blanks, with the consumed flag false.
R blanks_on_line(Ctx& c) {
    const char* start = c.pos;
    while (c.pos < c.end) {
        std::size_t len = 0;
        char32_t ch = decode(c.pos, c.end, len);
        // CR and LF count as white space, so they are excluded here to leave the line ending for
        // the next reader.
        if (!is_white_space(ch) || ch == '\r' || ch == '\n') break;
        c.pos += len;
    }
    if (c.track) {
        c.res = ParseError{c.offset(c.pos), {}};
        c.res.add(c.unexpected_at(c.pos));
        c.res.add(ErrorItem::expected_text("whitespaces"));
    }
    return {true, c.pos != start};
}

}  // namespace pelago::sdp::pc
