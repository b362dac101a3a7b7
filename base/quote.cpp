#include "base/quote.hpp"

#include <fmt/core.h>

namespace halvern::base {

namespace {

// The C1 control characters U+0080 to U+009F (0xC2 0x80 to 0xC2 0x9F): the
// second byte, or 0 when `i` does not start one.
unsigned c1_at(std::string_view text, std::size_t i) {
    if (static_cast<unsigned char>(text[i]) != 0xC2 || i + 1 >= text.size()) return 0;
    auto next = static_cast<unsigned char>(text[i + 1]);
    return next >= 0x80 && next <= 0x9F ? next : 0;
}

bool is_c0_or_del(unsigned char u) { return u < 0x20 || u == 0x7f; }

std::string escape(std::string_view text, bool literal) {
    std::string out;
    out.reserve(text.size() + 2);
    if (literal) out += '"';
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        auto u = static_cast<unsigned char>(c);
        if (unsigned c1 = c1_at(text, i)) {
            out += fmt::format("\\u{{{:x}}}", c1);
            ++i;
            continue;
        }
        switch (c) {
            case '"':
                out += literal ? "\\\"" : "\"";
                break;
            case '\\':
                out += literal ? "\\\\" : "\\";
                break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (is_c0_or_del(u)) {
                    out += fmt::format("\\u{{{:x}}}", u);
                } else {
                    out += c;
                }
        }
    }
    if (literal) out += '"';
    return out;
}

}  // namespace

std::string quoted(std::string_view text) { return escape(text, true); }

std::string escape_controls(std::string_view text) { return escape(text, false); }

bool has_controls(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_c0_or_del(static_cast<unsigned char>(text[i])) || c1_at(text, i) != 0) return true;
    }
    return false;
}

}  // namespace halvern::base
