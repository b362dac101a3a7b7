#include "base/quote.hpp"

#include <fmt/core.h>

namespace halvern::base {

std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        auto u = static_cast<unsigned char>(c);
        // The C1 control characters U+0080 to U+009F (0xC2 0x80 to 0xC2 0x9F).
        if (u == 0xC2 && i + 1 < text.size()) {
            auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) {
                out += fmt::format("\\u{{{:x}}}", next);
                ++i;
                continue;
            }
        }
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (u < 0x20 || u == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", u);
                } else {
                    out += c;
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace halvern::base
