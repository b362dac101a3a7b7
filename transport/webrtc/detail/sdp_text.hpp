#pragma once
// Line and token rules shared by the peer's readers of SDP and candidate
// texts: lines cut at line feeds (a carriage return before the feed
// dropped), trailing white space trimmed, tokens between Unicode white
// space.

#include <string_view>
#include <vector>

#include "base/utf8.hpp"

namespace halvern::transport::webrtc::detail {

// The length of the white-space character (Unicode White_Space) starting at
// `pos`, or 0.
inline std::size_t space_at(std::string_view s, std::size_t pos) {
    auto c = static_cast<unsigned char>(s[pos]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    auto at = [&](std::size_t i) { return pos + i < s.size() ? static_cast<unsigned char>(s[pos + i]) : 0u; };
    if (c == 0xc2 && (at(1) == 0x85 || at(1) == 0xa0)) return 2;
    if (c == 0xe1 && at(1) == 0x9a && at(2) == 0x80) return 3;  // U+1680
    if (c == 0xe2 && at(1) == 0x80) {
        unsigned d = at(2);
        if ((d >= 0x80 && d <= 0x8a) || d == 0xa8 || d == 0xa9 || d == 0xaf) return 3;  // U+2000..200A, 2028, 2029, 202F
    }
    if (c == 0xe2 && at(1) == 0x81 && at(2) == 0x9f) return 3;  // U+205F
    if (c == 0xe3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
    return 0;
}

// The white-space character ending just before `end`, or 0.
inline std::size_t space_before(std::string_view s, std::size_t end) {
    for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
        if (space_at(s, end - len) == len) return len;
    }
    return 0;
}

using halvern::base::trim_unicode;
using halvern::base::trim_unicode_end;

inline std::vector<std::string_view> tokens(std::string_view s) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < s.size()) {
        if (std::size_t len = space_at(s, i)) {
            i += len;
            continue;
        }
        std::size_t start = i;
        while (i < s.size() && space_at(s, i) == 0) ++i;
        out.push_back(s.substr(start, i - start));
    }
    return out;
}

// Calls `line` with each line: cut at line feeds, a carriage return before
// the feed dropped, trailing white space trimmed. Stops when it returns
// true.
template <class F>
void for_each_line(std::string_view text, F&& line) {
    while (!text.empty()) {
        std::size_t nl = text.find('\n');
        std::string_view l = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (!l.empty() && l.back() == '\r' && nl != std::string_view::npos) l.remove_suffix(1);
        if (line(trim_unicode_end(l))) return;
    }
}

}  // namespace halvern::transport::webrtc::detail
