#include <fmt/core.h>

#include <algorithm>

#include "hw/fingerprint.hpp"
#include "i18n/unicode_text.hpp"

namespace halvern::hw {

namespace {

std::unexpected<std::string> reason(std::string_view text) { return std::unexpected(std::string(text)); }

// Zero characters and Unicode white space off both ends.
std::string_view trim_zeros_and_spaces(std::string_view s) {
    for (std::size_t before = s.size() + 1; s.size() != before;) {
        before = s.size();
        while (!s.empty() && s.front() == '\0') s.remove_prefix(1);
        while (!s.empty() && s.back() == '\0') s.remove_suffix(1);
        s = i18n::trim_unicode(s);
    }
    return s;
}

// Tab, line feed, form feed, carriage return and space; not the vertical tab.
bool is_serial_trim(char c) { return c == '\0' || c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

bool consists_of(std::string_view s, std::string_view set) { return s.find_first_not_of(set) == std::string_view::npos; }

bool printable(std::string_view s, unsigned char low) {
    for (unsigned char c : s) {
        if (c < low || c > 0x7E) return false;
    }
    return true;
}

}  // namespace

PartReading judge_machine_guid(std::string_view raw) {
    std::string text = i18n::utf8_lossy(raw);
    auto s = trim_zeros_and_spaces(text);
    if (s.size() >= 2 && s.front() == '{' && s.back() == '}') s = s.substr(1, s.size() - 2);
    s = i18n::trim_unicode(s);
    if (s.empty()) return reason("the registry value is blank");
    if (s.size() > 64) return reason("the registry value is implausibly long");
    if (!printable(s, 0x21)) return reason("the registry value is not printable text");
    if (consists_of(s, "0-")) return reason("the registry value is the all-zero GUID");
    return i18n::ascii_lower(s);
}

PartReading judge_system_uuid(const std::array<std::uint8_t, 16>& u) {
    constexpr std::array<std::uint8_t, 16> kPlaceholderA{3, 0, 2, 0, 4, 0, 5, 0, 0, 6, 0, 7, 0, 8, 0, 9};
    constexpr std::array<std::uint8_t, 16> kPlaceholderB{0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0, 7, 0, 8, 0, 9};
    if (std::all_of(u.begin(), u.end(), [](auto b) { return b == 0xFF; })) {
        return reason("the system UUID is all ones (not set)");
    }
    if (std::all_of(u.begin(), u.end(), [](auto b) { return b == 0x00; })) {
        return reason("the system UUID is all zeros (not present)");
    }
    if (u == kPlaceholderA || u == kPlaceholderB) {
        return reason("the system UUID is the firmware placeholder many boards share");
    }
    std::string out;
    for (auto b : u) out += fmt::format("{:02x}", b);
    return out;
}

PartReading judge_disk_serial(std::string_view raw) {
    auto s = raw;
    while (!s.empty() && is_serial_trim(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_serial_trim(s.back())) s.remove_suffix(1);
    if (s.empty()) return reason("the disk reports a blank serial number");
    if (s.size() > 128) return reason("the disk's serial number is implausibly long");
    if (!printable(s, 0x20)) return reason("the disk's serial number is not printable text");
    if (consists_of(s, " -.0_")) return reason("the disk's serial number is all zeros");
    return std::string(s);
}

}  // namespace halvern::hw
