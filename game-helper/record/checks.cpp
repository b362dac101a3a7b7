/*
 * Judges a record's text fields by their characters alone: no path is opened and no account is
 * looked up. The checks build on each other, from the absolute path test up to the launch exe's,
 * and the record check runs them all and passes on the first failure's text. record.cpp runs that
 * last one both after parsing and before writing, so a rule tightened here also refuses records
 * already on disk.
 */
#include "game-helper/record/checks.hpp"

#include <fmt/format.h>

#include "i18n/unicode_text.hpp"

namespace halvern::game_helper {

namespace {

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// "C:\…", "\\server\share…", "\\?\…", "\\.\…", or a path from the root,
// which is how this machine writes an absolute path.
bool is_absolute_path(std::string_view text) {
    // "C:\x" passes, while "C:x" does not, since without the separator it depends on the drive's
    // current folder.
    if (text.size() >= 3 && is_ascii_letter(text[0]) && text[1] == ':' && (text[2] == '\\' || text[2] == '/')) return true;
    if (text.starts_with("\\\\?\\") || text.starts_with("\\\\.\\")) return text.size() > 4;
    if (text.starts_with("\\\\")) {
        // A server and a share.
        auto rest = text.substr(2);
        auto sep = rest.find('\\');
        // "\\srv\x" leaves "srv\x" with the separator at 3, and 4 < 5 passes; "\\srv\" fails on 4
        // < 4, as it names no share.
        return sep != std::string_view::npos && sep > 0 && sep + 1 < rest.size();
    }
    return text.starts_with("/");
}

}  // namespace

bool is_valid_sid(std::string_view text) {
    if (text.size() < 5 || text.size() > 184 || !text.starts_with("S-1-")) return false;
    std::string_view rest = text.substr(4);
    while (true) {
        auto dash = rest.find('-');
        // On the last part `dash` is npos, which makes substr take all that remains. "S-1-5-"
        // leaves an empty last part and is refused.
        auto part = rest.substr(0, dash);
        if (part.empty()) return false;
        for (char c : part) {
            if (c < '0' || c > '9') return false;
        }
        if (dash == std::string_view::npos) return true;
        rest = rest.substr(dash + 1);
    }
}

std::expected<void, std::string> check_absolute_path(std::string_view text, std::string_view label) {
    // A NUL inside would cut the path short wherever it is handed on as a C string.
    if (text.empty() || text.find('\0') != std::string_view::npos || i18n::trim_unicode(text).size() != text.size()) {
        return std::unexpected(fmt::format("{}: not a usable path", label));
    }
    if (!is_absolute_path(text)) return std::unexpected(fmt::format("{}: not an absolute path", label));
    return {};
}

std::expected<void, std::string> check_launch_exe(std::string_view text) {
    if (auto r = check_absolute_path(text, "the launch exe"); !r) return r;
    // The length test comes first because a short absolute path such as "/a" would make the
    // subtraction wrap.
    if (text.size() < 4 || i18n::ascii_lower(text.substr(text.size() - 4)) != ".exe") {
        return std::unexpected(std::string("the launch exe is not an .exe"));
    }
    return {};
}

std::expected<void, std::string> check_window_class(std::string_view text) {
    auto unusable = [] { return std::unexpected(std::string("the window class is not usable")); };
    if (i18n::trim_unicode(text).empty()) return unusable();
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        // The call moves `pos` on, so the limit counts code points and not bytes: 256 pass, the
        // 257th is refused.
        char32_t c = base::next_code_point(text, pos);
        if (c <= 0x1f || (c >= 0x7f && c <= 0x9f)) return unusable();
        if (++count > 256) return unusable();
    }
    return {};
}

bool is_sha256_hex(std::string_view text) {
    if (text.size() != 64) return false;
    for (char c : text) {
        bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex) return false;
    }
    return true;
}

std::optional<std::string> check_record(const Record& record) {
    if (!is_valid_sid(record.sid)) return std::string("the record's owner SID is invalid");
    if (auto r = check_launch_exe(record.launch_exe); !r) return r.error();
    if (auto r = check_absolute_path(record.window_exe, "the game window's exe"); !r) return r.error();
    if (auto r = check_window_class(record.window_class); !r) return r.error();
    if (!is_sha256_hex(record.helper_sha256)) return std::string("the record's helper hash is not SHA-256 hex");
    return std::nullopt;
}

}  // namespace halvern::game_helper
