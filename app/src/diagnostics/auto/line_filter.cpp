#include "app/src/diagnostics/auto/line_filter.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <unordered_set>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "app/src/logs/log_file/log_time.hpp"
#include "base/ascii.hpp"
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

namespace {

// A stamp's first 13 bytes ("2026-03-01T10"): the hour they name in Unix
// ms (negative before 1970), or none when they are no such prefix.
constexpr std::size_t kStampHead = 13;

std::optional<std::int64_t> stamp_head_ms(std::string_view line) {
    for (std::size_t i = 0; i < 4; ++i) {
        if (!is_digit(line[i])) return std::nullopt;
    }
    if (line[4] != '-' || line[7] != '-' || line[10] != 'T') return std::nullopt;
    const int year = (line[0] - '0') * 1000 + (line[1] - '0') * 100 + two_digits(line, 2);
    const int month = two_digits(line, 5);
    const int day = two_digits(line, 8);
    const int hour = two_digits(line, 11);
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour < 0 || hour > 23) return std::nullopt;
    const std::int64_t days =
        log_file::days_from_civil(year, static_cast<std::uint32_t>(month), static_cast<std::uint32_t>(day));
    return (days * 24 + hour) * 3'600'000;
}

// The rest of a stamp behind its head (":00:00.123456Z") added to it.
std::optional<std::uint64_t> stamp_rest_ms(std::string_view line, std::int64_t head_ms) {
    if (line[13] != ':' || line[16] != ':') return std::nullopt;
    const int minute = two_digits(line, 14);
    const int second = two_digits(line, 17);
    if (minute < 0 || minute > 59 || second < 0 || second > 60) return std::nullopt;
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
    const std::int64_t ms = head_ms + (minute * 60 + second) * 1000 + fraction_ms;
    if (ms < 0) return std::nullopt;
    return static_cast<std::uint64_t>(ms);
}

// The stamps of one piece: lines in a row mostly share their hour, whose
// reading is kept (the same bytes give the same answer).
class StampReader {
public:
    std::optional<std::uint64_t> read(std::string_view line) {
        if (line.size() < 20) return std::nullopt;
        if (!known_ || std::memcmp(line.data(), head_.data(), kStampHead) != 0) {
            std::memcpy(head_.data(), line.data(), kStampHead);
            head_ms_ = stamp_head_ms(line);
            known_ = true;
        }
        if (!head_ms_) return std::nullopt;
        return stamp_rest_ms(line, *head_ms_);
    }

private:
    std::array<char, kStampHead> head_{};
    std::optional<std::int64_t> head_ms_;
    bool known_ = false;
};

}  // namespace

std::optional<std::uint64_t> parse_line_time(std::string_view line) {
    if (line.size() < 20) return std::nullopt;
    const auto head = stamp_head_ms(line);
    return head ? stamp_rest_ms(line, *head) : std::nullopt;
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

namespace {

// What one look at each byte of a line tells: whether it ends a word,
// whether a word starting with it may make a key line (a capital for a key
// name; 'c', 'h', 'v' for "combo=", "hotkey=", "vk=" and the key-name
// target), and what the line needs besides its copy (a UTF-8 check, the
// account-folder mask).
enum ByteClass : std::uint8_t { kWord = 1, kCandidate = 2, kHigh = 4, kSeparator = 8 };
constexpr std::array<std::uint8_t, 256> kClasses = [] {
    std::array<std::uint8_t, 256> t{};
    for (int c = 0; c < 256; ++c) {
        std::uint8_t k = 0;
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) k |= kWord;
        if ((c >= 'A' && c <= 'Z') || c == 'c' || c == 'h' || c == 'v') k |= kCandidate;
        if (c >= 0x80) k |= kHigh;
        if (c == '/' || c == '\\') k |= kSeparator;
        t[c] = k;
    }
    return t;
}();

constexpr std::string_view kKeyTarget = " halvern_input::key_names:";

// Whether the word starting at `at` (behind a byte that is no letter or
// digit) makes `line` a key line.
bool key_word_at(std::string_view line, std::size_t at) {
    const std::string_view rest = line.substr(at);
    switch (rest[0]) {
        case 'c': return rest.starts_with("combo=");
        case 'v': return rest.starts_with("vk=");
        case 'h':
            return rest.starts_with("hotkey=") || (at > 0 && line.substr(at - 1).starts_with(kKeyTarget));
        default: break;
    }
    std::size_t end = 1;
    while (end < rest.size() && (kClasses[static_cast<unsigned char>(rest[end])] & kWord) != 0) ++end;
    return is_key_name(rest.substr(0, end));
}

struct LineScan {
    bool key_line = false;
    bool high = false;       // a byte over 0x7f: the line may not be valid UTF-8
    bool separator = false;  // a path separator: the mask has work
};

// Counts what a block's bytes add to a scan and looks at each word start
// of the candidate class; true when one makes a key line.
struct ScanState {
    unsigned seen = 0;     // kHigh and kSeparator as met
    unsigned in_word = 0;  // 1 when the byte before is a letter or digit
};

bool scan_bytes(std::string_view line, std::size_t from, ScanState& st) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(line.data());
    for (std::size_t i = from; i < line.size(); ++i) {
        const unsigned k = kClasses[bytes[i]];
        st.seen |= k;
        if ((k & kCandidate) != 0 && st.in_word == 0 && key_word_at(line, i)) return true;
        st.in_word = k & kWord;
    }
    return false;
}

#if defined(__SSE2__)
// Sixteen bytes a step: the classes as bit masks, and only the word starts
// of the candidate class looked at one by one.
bool scan_blocks(std::string_view line, std::size_t& done, ScanState& st) {
    const char* data = line.data();
    const __m128i before_0 = _mm_set1_epi8('0' - 1), after_9 = _mm_set1_epi8('9' + 1);
    const __m128i before_a = _mm_set1_epi8('a' - 1), after_z = _mm_set1_epi8('z' + 1);
    const __m128i before_upper = _mm_set1_epi8('A' - 1), after_upper = _mm_set1_epi8('Z' + 1);
    const __m128i case_bit = _mm_set1_epi8(0x20);
    const __m128i c = _mm_set1_epi8('c'), h = _mm_set1_epi8('h'), v = _mm_set1_epi8('v');
    const __m128i slash = _mm_set1_epi8('/'), backslash = _mm_set1_epi8('\\');
    std::size_t at = 0;
    for (; at + 16 <= line.size(); at += 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + at));
        // Bytes over 0x7f are negative here, outside every ASCII range.
        const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(b, before_0), _mm_cmplt_epi8(b, after_9));
        const __m128i folded = _mm_or_si128(b, case_bit);
        const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(folded, before_a), _mm_cmplt_epi8(folded, after_z));
        const __m128i upper = _mm_and_si128(_mm_cmpgt_epi8(b, before_upper), _mm_cmplt_epi8(b, after_upper));
        const __m128i lead = _mm_or_si128(
            upper, _mm_or_si128(_mm_cmpeq_epi8(b, c), _mm_or_si128(_mm_cmpeq_epi8(b, h), _mm_cmpeq_epi8(b, v))));
        const unsigned word = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(digit, letter)));
        const unsigned candidate = static_cast<unsigned>(_mm_movemask_epi8(lead));
        if (_mm_movemask_epi8(b) != 0) st.seen |= kHigh;
        if (_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(b, slash), _mm_cmpeq_epi8(b, backslash))) != 0) {
            st.seen |= kSeparator;
        }
        unsigned starts = candidate & ~((word << 1) | st.in_word) & 0xffffu;
        while (starts != 0) {
            const unsigned bit = static_cast<unsigned>(__builtin_ctz(starts));
            if (key_word_at(line, at + bit)) return true;
            starts &= starts - 1;
        }
        st.in_word = (word >> 15) & 1u;
    }
    done = at;
    return false;
}
#endif

// One pass over the line's bytes. The key-name target, the three fields and
// every key name begin a word with a byte of the candidate class, and a
// word starts where a letter or digit follows a byte that is neither (an
// invalid sequence would read as U+FFFD, which is neither a letter nor a
// digit, like every byte of it: the raw bytes answer the same).
LineScan scan_line(std::string_view line) {
    ScanState st;
    std::size_t done = 0;
#if defined(__SSE2__)
    if (scan_blocks(line, done, st)) return {true, false, false};
#endif
    if (scan_bytes(line, done, st)) return {true, false, false};
    return {false, (st.seen & kHigh) != 0, (st.seen & kSeparator) != 0};
}

}  // namespace

bool is_key_line(std::string_view line) { return scan_line(line).key_line; }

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
                !base::iequals_ascii(line.substr(word, root.size()), root)) {
                continue;
            }
            std::size_t name = end;
            while (name < line.size() && is_separator(line[name])) ++name;
            std::size_t name_end = name;
            while (name_end < line.size() && !name_ends(line[name_end])) ++name_end;
            const std::string_view found = line.substr(name, name_end - name);
            if (root == "home" && base::iequals_ascii(found, "users")) break;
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
    StampReader stamps;
    std::size_t at = 0;
    while (at < piece.size()) {
        const void* lf = std::memchr(piece.data() + at, '\n', piece.size() - at);
        const std::size_t end =
            lf == nullptr ? piece.size() : static_cast<std::size_t>(static_cast<const char*>(lf) - piece.data()) + 1;
        const std::string_view line = piece.substr(at, end - at);
        at = end;

        bool keep = false;
        LineScan scan;
        if (const auto t = stamps.read(line)) {
            seen = true;
            group_kept = false;
            scan = scan_line(line);
            if (scan.key_line) {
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
            scan = scan_line(line);
            if (scan.key_line) {
                ++out.key_lines;
            } else {
                keep = true;
            }
        }
        if (!keep) continue;

        ++out.kept;
        if (!scan.separator && !scan.high) {
            out.text.append(line);  // nothing to mask, nothing to mend
        } else if (!scan.high || base::is_valid_utf8(line)) {
            if (append_masked_line(line, out.text)) ++out.masked;
        } else {
            scratch = base::utf8_lossy(line);
            if (append_masked_line(scratch, out.text)) ++out.masked;
        }
    }
    return out;
}

}  // namespace halvern::app::diagnostics::auto_reports
