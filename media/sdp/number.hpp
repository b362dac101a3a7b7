#pragma once
// Converting a collected text into an unsigned number: an optional leading
// "+", then digits of the base only, leading zeros allowed, within the
// type's range. The first problem from the left decides the message.

#include <cstdint>
#include <expected>
#include <limits>
#include <string_view>

namespace pelago::sdp {

inline constexpr std::string_view kEmptyNumber = "cannot parse integer from empty string";
inline constexpr std::string_view kInvalidDigit = "invalid digit found in string";
inline constexpr std::string_view kNumberTooLarge = "number too large to fit in target type";

template <class T>
[[nodiscard]] constexpr std::expected<T, std::string_view> parse_unsigned(std::string_view text, unsigned base = 10) {
    if (text.empty()) return std::unexpected(kEmptyNumber);
    if (text == "+" || text == "-") return std::unexpected(kInvalidDigit);
    if (text.front() == '+') text.remove_prefix(1);
    constexpr std::uint64_t max = std::numeric_limits<T>::max();
    std::uint64_t value = 0;
    for (char ch : text) {
        unsigned d;
        if (ch >= '0' && ch <= '9') {
            d = static_cast<unsigned>(ch - '0');
        } else if (base == 16 && ch >= 'a' && ch <= 'f') {
            d = static_cast<unsigned>(ch - 'a' + 10);
        } else if (base == 16 && ch >= 'A' && ch <= 'F') {
            d = static_cast<unsigned>(ch - 'A' + 10);
        } else {
            return std::unexpected(kInvalidDigit);
        }
        if (d >= base) return std::unexpected(kInvalidDigit);
        if (value > (max - d) / base) return std::unexpected(kNumberTooLarge);
        value = value * base + d;
    }
    return static_cast<T>(value);
}

}  // namespace pelago::sdp
