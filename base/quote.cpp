#include "base/quote.hpp"

#include <fmt/core.h>

namespace halvern::base {

std::string quoted(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '"';
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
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
