#pragma once
// Hex for the RTCP tests' byte tables.

#include <cstdint>
#include <string_view>
#include <vector>

namespace pelago::rtcp::testing {

// Hex digits with any spaces between them.
inline std::vector<std::uint8_t> hex(std::string_view text) {
    auto digit = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
    std::vector<std::uint8_t> out;
    int high = -1;
    for (char c : text) {
        if (c == ' ') continue;
        if (high < 0) {
            high = digit(c);
        } else {
            out.push_back(static_cast<std::uint8_t>(high << 4 | digit(c)));
            high = -1;
        }
    }
    return out;
}

}  // namespace pelago::rtcp::testing
