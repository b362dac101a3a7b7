#include "app/src/diagnostics/auto/line_filter.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_set>

#include "app/src/log_file/log_time.hpp"
#include "base/utf8.hpp"

namespace halvern::app::diagnostics::auto_reports {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr std::array<bool, 256> kAlnum = [] {
    std::array<bool, 256> t{};
    for (int c = 0; c < 256; ++c) t[c] = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    return t;
}();
bool is_alnum(char c) { return kAlnum[static_cast<unsigned char>(c)]; }
bool is_separator(char c) { return c == '/' || c == '\\'; }
char ascii_lower(char c) { return is_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

// Two digits at `at` as a number, or -1.
int two_digits(std::string_view s, std::size_t at) {
    if (!is_digit(s[at]) || !is_digit(s[at + 1])) return -1;
    return (s[at] - '0') * 10 + (s[at + 1] - '0');
}

bool one_of(std::string_view word, std::initializer_list<std::string_view> names) {
    for (std::string_view n : names) {
        if (word == n) return true;
    }
    return false;
}

bool all_digits(std::string_view s) {
    for (char c : s) {
        if (!is_digit(c)) return false;
    }
    return true;
}

// The rest of `word` behind `stem`, when it starts with it.
std::optional<std::string_view> after_stem(std::string_view word, std::string_view stem) {
    if (!word.starts_with(stem)) return std::nullopt;
    return word.substr(stem.size());
}

bool equals_ignoring_ascii_case(std::string_view text, std::string_view lower) {
    if (text.size() != lower.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (ascii_lower(text[i]) != lower[i]) return false;
    }
    return true;
}

// The profile folders whose next segment names the account: Windows'
// "Users", and "home" where profiles live here. "/home/users/x" is a path
// under a folder named users, so there the account is the segment after it.
constexpr std::array<std::string_view, 2> kProfileRoots{"users", "home"};

bool name_ends(char c) { return c == '\n' || c == '\r' || c == '"' || c == '\'' || is_separator(c); }

std::size_t next_separator(std::string_view line, std::size_t from) {
    const std::string_view rest = line.substr(from);
    const auto* slash = static_cast<const char*>(std::memchr(rest.data(), '/', rest.size()));
    const std::size_t in = slash == nullptr ? rest.size() : static_cast<std::size_t>(slash - rest.data());
    const auto* back = static_cast<const char*>(std::memchr(rest.data(), '\\', in));
    return from + (back == nullptr ? in : static_cast<std::size_t>(back - rest.data()));
}

}  // namespace

std::optional<std::uint64_t> parse_line_time(std::string_view line) {
    if (line.size() < 20) return std::nullopt;
    for (std::size_t i = 0; i < 4; ++i) {
        if (!is_digit(line[i])) return std::nullopt;
    }
    if (line[4] != '-' || line[7] != '-' || line[10] != 'T' || line[13] != ':' || line[16] != ':') {
        return std::nullopt;
    }
    const int year = (line[0] - '0') * 1000 + (line[1] - '0') * 100 + two_digits(line, 2);
    const int month = two_digits(line, 5);
    const int day = two_digits(line, 8);
    const int hour = two_digits(line, 11);
    const int minute = two_digits(line, 14);
    const int second = two_digits(line, 17);
    if (two_digits(line, 2) < 0 || month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
        minute < 0 || minute > 59 || second < 0 || second > 60) {
        return std::nullopt;
    }
    std::int64_t fraction_ms = 0;
    std::size_t at = 19;
    if (line[at] == '.') {
        ++at;
        std::int64_t weight = 100;
        while (at < line.size() && is_digit(line[at])) {
            fraction_ms += (line[at] - '0') * weight;
            weight /= 10;
            ++at;
        }
    }
    if (at >= line.size() || line[at] != 'Z') return std::nullopt;
    const std::int64_t days =
        log_file::days_from_civil(year, static_cast<std::uint32_t>(month), static_cast<std::uint32_t>(day));
    const std::int64_t ms = (((days * 24 + hour) * 60 + minute) * 60 + second) * 1000 + fraction_ms;
    if (ms < 0) return std::nullopt;
    return static_cast<std::uint64_t>(ms);
}

bool contains_at_word_start(std::string_view text, std::string_view needle) {
    // The needles are ASCII, so the byte before an occurrence is either the
    // whole preceding character or a byte of a longer one (never a letter
    // or digit): a byte test judges whole characters.
    for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1)) {
        if (at == 0 || !is_alnum(text[at - 1])) return true;
    }
    return false;
}

bool is_key_name(std::string_view w) {
    // Every key name starts with a capital, is at most 18 long and has no
    // second capital but in "OS…": most words of a line leave here.
    if (w.size() < 2 || w.size() > 18 || !is_upper(w[0])) return false;
    if (is_upper(w[1]) && !(w[0] == 'O' && w[1] == 'S')) return false;
    if (auto r = after_stem(w, "Key")) return r->size() == 1 && is_upper((*r)[0]);
    if (auto r = after_stem(w, "Digit")) return r->size() == 1 && is_digit((*r)[0]);
    if (auto r = after_stem(w, "Lang")) return r->size() == 1 && is_digit((*r)[0]);
    if (auto r = after_stem(w, "Numpad")) return !r->empty();
    if (auto r = after_stem(w, "Intl")) return !r->empty();
    if (w[0] == 'F' && w.size() <= 3 && all_digits(w.substr(1))) return true;
    if (auto r = after_stem(w, "Arrow")) return one_of(*r, {"Up", "Down", "Left", "Right"});
    for (std::string_view modifier : {"Meta", "Alt", "Control", "Shift", "OS"}) {
        if (auto r = after_stem(w, modifier)) {
            if (one_of(*r, {"Left", "Right"})) return true;
        }
    }
    static const auto* fixed = new std::unordered_set<std::string_view>{
        "MediaStop",      "MediaSelect",     "MediaPlayPause",   "MediaTrackNext",    "MediaTrackPrevious",
        "AudioVolumeUp",  "AudioVolumeDown", "AudioVolumeMute",  "BrowserBack",       "BrowserHome",
        "BrowserStop",    "BrowserSearch",   "BrowserForward",   "BrowserRefresh",    "BrowserFavorites",
        "LaunchApp1",     "LaunchApp2",      "LaunchMail",       "LaunchMediaPlayer", "Fn",
        "Tab",            "End",             "Home",             "Help",              "Enter",
        "Space",          "Pause",           "Quote",            "Comma",             "Slash",
        "Minus",          "Equal",           "Power",            "Sleep",             "Eject",
        "Escape",         "Delete",          "Insert",           "PageUp",            "Period",
        "WakeUp",         "FnLock",          "NumLock",          "Convert",           "PageDown",
        "CapsLock",       "KanaMode",        "Backspace",        "Semicolon",         "Backslash",
        "Backquote",      "ScrollLock",      "NonConvert",       "PrintScreen",       "ContextMenu",
        "BracketLeft",    "BracketRight"};
    return fixed->contains(w);
}

bool is_key_line(std::string_view line) {
    if (line.find(" halvern_input::key_names:") != std::string_view::npos) return true;
    // An invalid sequence would read as U+FFFD, which is neither a letter
    // nor a digit, like every byte of it: the raw bytes answer the same.
    for (std::string_view field : {"combo=", "hotkey=", "vk="}) {
        if (contains_at_word_start(line, field)) return true;
    }
    std::size_t at = 0;
    while (at < line.size()) {
        while (at < line.size() && !is_alnum(line[at])) ++at;
        const std::size_t start = at;
        while (at < line.size() && is_alnum(line[at])) ++at;
        if (at > start && is_key_name(line.substr(start, at - start))) return true;
    }
    return false;
}

bool append_masked_line(std::string_view line, std::string& out) {
    bool replaced = false;
    std::size_t copied = 0;  // what of the line is in `out` already
    std::size_t at = 0;      // where the search goes on
    while (at < line.size()) {
        // Every counted occurrence stands right behind a separator.
        const std::size_t sep = next_separator(line, at);
        if (sep >= line.size()) break;
        at = sep + 1;
        for (std::string_view root : kProfileRoots) {
            const std::size_t word = sep + 1;
            const std::size_t end = word + root.size();
            if (end >= line.size() || !is_separator(line[end]) ||
                !equals_ignoring_ascii_case(line.substr(word, root.size()), root)) {
                continue;
            }
            std::size_t name = end;
            while (name < line.size() && is_separator(line[name])) ++name;
            std::size_t name_end = name;
            while (name_end < line.size() && !name_ends(line[name_end])) ++name_end;
            const std::string_view found = line.substr(name, name_end - name);
            if (root == "home" && equals_ignoring_ascii_case(found, "users")) break;
            if (!found.empty() && found != "<user>") {
                out.append(line.substr(copied, name - copied));
                out.append("<user>");
                copied = name_end;
                replaced = true;
            }
            at = std::max(end, name_end);
            break;
        }
    }
    out.append(line.substr(copied));
    return replaced;
}

FilteredPiece filter_piece_lines(std::string_view piece, std::uint64_t since_ms, std::uint64_t until_ms) {
    FilteredPiece out;
    out.text.reserve(piece.size());
    bool seen = false;
    bool group_kept = false;
    std::string scratch;
    std::size_t at = 0;
    while (at < piece.size()) {
        const void* lf = std::memchr(piece.data() + at, '\n', piece.size() - at);
        const std::size_t end =
            lf == nullptr ? piece.size() : static_cast<std::size_t>(static_cast<const char*>(lf) - piece.data()) + 1;
        const std::string_view line = piece.substr(at, end - at);
        at = end;

        bool keep = false;
        if (const auto t = parse_line_time(line)) {
            seen = true;
            group_kept = false;
            if (is_key_line(line)) {
                ++out.key_lines;
            } else if (*t < since_ms) {
                ++out.too_old;
            } else if (*t <= until_ms) {
                keep = group_kept = true;
            } else {
                ++out.too_new;
            }
        } else if (!seen) {
            ++out.orphans;
        } else if (group_kept) {
            if (is_key_line(line)) {
                ++out.key_lines;
            } else {
                keep = true;
            }
        }
        if (!keep) continue;

        ++out.kept;
        if (base::is_valid_utf8(line)) {
            if (append_masked_line(line, out.text)) ++out.masked;
        } else {
            scratch = base::utf8_lossy(line);
            if (append_masked_line(scratch, out.text)) ++out.masked;
        }
    }
    return out;
}

}  // namespace halvern::app::diagnostics::auto_reports
