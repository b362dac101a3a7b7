/*
 * Judges the form of text values by looking at their bytes, with no allocation and no state.
 * Letters and digits are plain ASCII ranges, independent of locale, so a byte of a multi-byte
 * UTF-8 character fails every check. The beacon check runs the single checks in a fixed order and
 * names the first field that fails.
 */
#include "protocol/checks.hpp"

#include "base/ascii.hpp"

#include <cstddef>

namespace halvern::protocol {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Takes 1 to 5 digits from `text` at `pos`; false when there are none or more.
bool take_number(std::string_view text, std::size_t& pos) {
    std::size_t start = pos;
    while (pos < text.size() && is_digit(text[pos])) ++pos;
    std::size_t n = pos - start;
    // The loop has eaten the whole run by now, so "123456" gives n = 6 and fails instead of
    // leaving a digit for the caller.
    return n >= 1 && n <= 5;
}

bool is_hyphen_position(std::size_t i) { return i == 8 || i == 13 || i == 18 || i == 23; }

// Every hex position holds `digit` (either case).
bool all_digits_are(std::string_view text, char digit) {
    // Only the text is lowered, so `digit` must be passed in lower case.
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_hyphen_position(i)) continue;
        if (base::ascii_lower(text[i]) != digit) return false;
    }
    return true;
}

}  // namespace

bool is_version_text(std::string_view text) {
    // This cap can bind before the suffix limit: "10000.10000.10000" takes 17 bytes and leaves
    // room for "-" and 14 more.
    if (text.size() > 32) return false;
    std::size_t pos = 0;
    for (int part = 0; part < 3; ++part) {
        if (part > 0) {
            if (pos >= text.size() || text[pos] != '.') return false;
            ++pos;
        }
        if (!take_number(text, pos)) return false;
    }
    if (pos == text.size()) return true;
    if (text[pos] != '-') return false;
    // With nothing after the "-", `substr` starts at the end and gives an empty view, which the
    // next line refuses.
    std::string_view suffix = text.substr(pos + 1);
    if (suffix.empty() || suffix.size() > 24) return false;
    for (char c : suffix) {
        if (!is_letter(c) && !is_digit(c) && c != '.' && c != '-') return false;
    }
    return true;
}

bool is_device_id(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_hyphen_position(i) ? text[i] != '-' : !is_hex(text[i])) return false;
    }
    // Must come before the version test: the nil UUID has version digit 0 and the all-f one f,
    // which that test refuses.
    if (all_digits_are(text, '0') || all_digits_are(text, 'f')) return true;
    char version = text[14];
    char variant = text[19];
    bool version_ok = version >= '1' && version <= '8';
    bool variant_ok = variant == '8' || variant == '9' || variant == 'a' || variant == 'b' || variant == 'A' ||
                      variant == 'B';
    return version_ok && variant_ok;
}

bool is_os_version_text(std::string_view text) {
    if (text.size() > 24) return false;
    static constexpr std::size_t kMaxDigits[] = {3, 3, 6, 6};
    std::size_t part = 0;
    std::size_t digits = 0;
    for (char c : text) {
        if (c == '.') {
            // An empty run fails, as in "10..1". The fourth dot fails here too, before `part`
            // could index past `kMaxDigits`.
            if (digits == 0 || ++part >= 4) return false;
            digits = 0;
        } else if (!is_digit(c) || ++digits > kMaxDigits[part]) {
            return false;
        }
    }
    // "10.0.22631" ends with part = 2 and digits = 5; a trailing dot leaves digits = 0.
    return digits > 0 && part >= 2;
}

namespace {

// Lower-case hex only, unlike the device id.
bool is_commit_text(std::string_view text) {
    if (text.size() < 7 || text.size() > 40) return false;
    for (char c : text) {
        if (!is_digit(c) && !(c >= 'a' && c <= 'f')) return false;
    }
    return true;
}

bool is_detail_code(std::string_view text) {
    if (text.empty() || text.size() > 32) return false;
    for (char c : text) {
        if (!is_letter(c) && !is_digit(c) && c != '-' && c != '.' && c != '_') return false;
    }
    return true;
}

}  // namespace

// The returned views point at literals, so they outlive the beacon.
std::optional<std::string_view> check_start_failure_beacon(const StartFailureBeacon& beacon) {
    if (!is_device_id(beacon.device_id)) return "device_id";
    if (!is_version_text(beacon.version)) return "version";
    if (beacon.commit && !is_commit_text(*beacon.commit)) return "commit";
    if (!is_os_version_text(beacon.os)) return "os";
    if (beacon.detail_code && !is_detail_code(*beacon.detail_code)) return "detail_code";
    return std::nullopt;
}

}  // namespace halvern::protocol
