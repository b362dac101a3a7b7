/*
 * Replaces secret values in text with a fixed mark while leaving the names around them readable.
 * For each line, the search helpers collect spans of the values to hide, and a last pass rewrites
 * the line from those spans in one go. LineMask puts this on a stream: it cuts the input into
 * lines, carries an unfinished line over to the next call, and remembers whether a private key
 * block is open, since such a block spans lines. The whole-text functions are wrappers that feed a
 * LineMask of their own and then finish it; without the finish, a last line that has no line feed
 * would be lost.
 */
#include "app/src/diagnostics/package/mask.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "base/log/log.hpp"

namespace halvern::app::diagnostics::package {

namespace {

// Matched as whole words and with exact case. "token" does not match inside "grant_token", because
// an underscore counts as part of a word, so longer names need entries of their own.
constexpr std::array<std::string_view, 10> kSecretNames = {
    "secret_key", "private_key", "password", "pwd",          "ice_pwd",
    "credential", "token",       "grant_token", "pairing_code", "init_data",
};

constexpr std::string_view kPemBegin = "-----BEGIN ";
constexpr std::string_view kPemEnd = "-----END ";
// Looked for somewhere after kPemBegin, so a label with an algorithm in it, as in "BEGIN RSA
// PRIVATE KEY", matches as well.
constexpr std::string_view kPemKeyTail = "PRIVATE KEY-----";

bool is_word_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Where an unquoted value ends.
bool ends_bare_value(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ',' || c == ';' || c == '&' || c == '"' ||
           c == '\'' || c == '}' || c == ']' || c == ')' || c == '\\' || c == '>';
}

// The end of a quoted value that opens at `at` (just after its quote);
// `escaped` when the quotes are themselves escaped (\"…\").
std::size_t quoted_end(std::string_view s, std::size_t at, bool escaped) {
    // Returns the index of the closing quote, or of the backslash before it when escaped. An
    // unclosed value runs to the end, so a cut-off secret is still covered.
    for (std::size_t i = at; i < s.size(); ++i) {
        if (escaped) {
            if (s[i] == '\\' && i + 1 < s.size()) {
                if (s[i + 1] == '"') return i;
                // \\\" inside an escaped string is an escaped quote of the inner text
                if (s[i + 1] == '\\') {
                    // Three backslashes and a quote are passed over as one unit (3 here and 1 from
                    // the loop), a plain pair as two characters. Otherwise the last backslash and
                    // the quote would look like the end of the value.
                    i += (i + 3 < s.size() && s[i + 2] == '\\' && s[i + 3] == '"') ? 3 : 1;
                    continue;
                }
            }
            continue;
        }
        if (s[i] == '\\') {
            ++i;
            continue;
        }
        if (s[i] == '"') return i;
    }
    return s.size();
}

std::size_t bare_end(std::string_view s, std::size_t at) {
    std::size_t i = at;
    while (i < s.size() && !ends_bare_value(s[i])) ++i;
    return i;
}

struct Span {
    std::size_t from = 0;
    std::size_t to = 0;
};

// The value after position `at` (just past a name): `=value`, `="…"`,
// `": value` or `\": \"…\"`; none when the name is not followed so.
std::optional<Span> value_after(std::string_view s, std::size_t at, bool json_name, bool escaped_name) {
    // A JSON name allows blanks around its colon; a plain name needs "=" right behind it.
    std::size_t i = at;
    if (json_name) {
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
        if (i >= s.size() || s[i] != ':') return std::nullopt;
        ++i;
        while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    } else {
        if (i >= s.size() || s[i] != '=') return std::nullopt;
        ++i;
    }
    if (i >= s.size()) return std::nullopt;
    // Quotes stay outside the span, so the text around the mark keeps its form: "token": "abc"
    // becomes "token": "<masked>".
    if (escaped_name && s.substr(i).starts_with("\\\"")) {
        std::size_t from = i + 2;
        return Span{from, quoted_end(s, from, true)};
    }
    if (s[i] == '"') {
        std::size_t from = i + 1;
        return Span{from, quoted_end(s, from, false)};
    }
    // A null holds no secret, and leaving it readable shows that the value was unset.
    if (json_name && (s.substr(i).starts_with("null"))) return std::nullopt;
    if (s[i] == '[' || s[i] == '{') {
        // A whole array or object, brackets counted outside strings.
        int depth = 0;
        // Brackets inside strings must not count: in ["a]", "b"] the first "]" is text and the
        // second one closes the array. Here the span includes the brackets themselves.
        bool in_string = false;
        for (std::size_t j = i; j < s.size(); ++j) {
            const char c = s[j];
            if (in_string) {
                if (c == '\\') ++j;
                else if (c == '"') in_string = false;
                continue;
            }
            if (c == '"') in_string = true;
            else if (c == '[' || c == '{') ++depth;
            else if ((c == ']' || c == '}') && --depth == 0) return Span{i, j + 1};
        }
        return Span{i, s.size()};
    }
    return Span{i, bare_end(s, i)};
}

void note(std::vector<Span>& spans, std::optional<Span> span) {
    // Empty values such as token="" are dropped, so they are neither marked nor counted.
    if (span && span->to > span->from) spans.push_back(*span);
}

// Every occurrence of `name` as a whole word with a value after it.
void find_named(std::string_view s, std::string_view name, std::vector<Span>& spans) {
    for (std::size_t at = s.find(name); at != std::string_view::npos; at = s.find(name, at + 1)) {
        const std::size_t end = at + name.size();
        // The edges of the text count as blanks, so a name at the very start or end is still a
        // whole word.
        const char before = at > 0 ? s[at - 1] : ' ';
        const char after = end < s.size() ? s[end] : ' ';
        if (is_word_char(after)) continue;
        if (before == '"' && after == '"') {
            // Skips the closing quote of the name, so that value_after starts where the colon is
            // expected.
            note(spans, value_after(s, end + 1, true, false));
        } else if (before == '"' && at >= 2 && s[at - 2] == '\\' && after == '\\' && end + 1 < s.size() &&
                   s[end + 1] == '"') {
            // A member of JSON quoted inside a field: \"name\": \"value\"
            note(spans, value_after(s, end + 2, true, true));
        } else if (!is_word_char(before) && before != '-' && after == '=') {
            // The plain form, token=abc. A word character or "-" before the name makes it part of
            // a longer one, so my_token= and x-token= do not match here.
            note(spans, value_after(s, end, false, false));
        }
    }
}

// `a=ice-pwd:` and `startapp=` values.
void find_prefixed(std::string_view s, std::string_view prefix, std::vector<Span>& spans) {
    for (std::size_t at = s.find(prefix); at != std::string_view::npos; at = s.find(prefix, at + 1)) {
        std::size_t from = at + prefix.size();
        note(spans, Span{from, bare_end(s, from)});
    }
}

std::string apply(std::string_view s, std::vector<Span>& spans, std::uint64_t& masked) {
    if (spans.empty()) return std::string(s);
    // Spans arrive grouped by name, not by position, but the output is built from left to right.
    // With token=abc x the span is 6 to 9, and the result is token=<masked> x.
    std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) { return a.from < b.from; });
    std::string out;
    out.reserve(s.size());
    std::size_t at = 0;
    for (const auto& sp : spans) {
        if (sp.from < at) continue;  // inside one already written over
        out.append(s.substr(at, sp.from - at));
        out.append(kMasked);
        at = sp.to;
        ++masked;
    }
    out.append(s.substr(at));
    return out;
}

}  // namespace

std::string mask_line(std::string_view s, std::uint64_t& masked) {
    std::vector<Span> spans;
    for (auto name : kSecretNames) find_named(s, name, spans);
    // "code" is too common a name to mask everywhere, so it counts only in a line that mentions
    // pairing_code.
    if (s.find("pairing_code") != std::string_view::npos) find_named(s, "code", spans);
    find_prefixed(s, "a=ice-pwd:", spans);
    find_prefixed(s, "startapp=", spans);
    // A private key within the line (an escaped PEM in a field, say).
    for (std::size_t at = s.find(kPemBegin); at != std::string_view::npos; at = s.find(kPemBegin, at + 1)) {
        std::size_t tail = s.find(kPemKeyTail, at);
        std::size_t nl = s.find(kPemBegin, at + 1);
        // If another block begins before the key tail, the tail belongs to that later block, as
        // when a certificate precedes a key. This one is passed over and the loop reaches the
        // other next.
        if (tail == std::string_view::npos || (nl != std::string_view::npos && nl < tail)) continue;
        std::size_t from = tail + kPemKeyTail.size();
        std::size_t end = s.find(kPemEnd, from);
        // Without an end mark the span runs to the end of the line; LineMask::line carries the
        // open block on from there.
        note(spans, Span{from, end == std::string_view::npos ? s.size() : end});
    }
    return apply(s, spans, masked);
}

void note_masked(std::string_view file, std::uint64_t masked) {
    if (masked == 0) return;
    HLOG_DEBUG("halvern_app_lib::diagnostics::package", "diagnostics: secrets masked in an entry", {"file", file},
               {"masked", masked});
}

std::string mask_text(std::string_view text, std::uint64_t& masked) {
    LineMask mask;
    std::string out;
    out.reserve(text.size());
    mask.feed(text, out);
    mask.finish(out);
    // Adds to the caller's count instead of setting it, so one counter can serve several texts.
    masked += mask.masked();
    return out;
}

// Reads at r and writes at w in the same string, with w never past r, so no unread byte is
// overwritten. Output that does not fit yet waits in carry: "pwd=ab" with its line feed is 7 bytes
// and becomes 13, so 7 are written and 6 wait.
std::uint64_t mask_in_place(std::string& text) {
    LineMask mask;
    std::string carry;  // masked bytes not yet written back
    std::string out;
    std::size_t w = 0;
    std::size_t r = 0;
    auto write_back = [&](std::size_t limit) {
        const std::size_t n = std::min(carry.size(), limit - w);
        // Replaces n bytes with n bytes, so the text keeps its length and the offsets r and w stay
        // valid.
        text.replace(w, n, carry, 0, n);
        w += n;
        carry.erase(0, n);
    };
    while (r < text.size()) {
        std::size_t lf = text.find('\n', r);
        std::size_t e = lf == std::string::npos ? text.size() : lf + 1;
        out.clear();
        mask.feed(std::string_view(text).substr(r, e - r), out);
        if (e == text.size()) mask.finish(out);
        carry += out;
        r = e;
        write_back(r);
    }
    // Drops the leftover tail when the text shrank; when it grew, w is already at the end and
    // carry is appended.
    text.resize(w);
    text += carry;
    return mask.masked();
}

void LineMask::line(std::string_view text, std::string& out) {
    const bool lf = !text.empty() && text.back() == '\n';
    // mask_line expects no line feed, so it is taken off here and put back after the line is
    // written.
    if (lf) text.remove_suffix(1);
    // Inside a block, lines are dropped until one holds an end mark with the key tail behind it. A
    // block that never closes therefore hides the rest of the text.
    if (in_key_block_) {
        std::size_t end = text.find(kPemEnd);
        if (end != std::string_view::npos && text.find(kPemKeyTail, end) != std::string_view::npos) {
            in_key_block_ = false;
            out.append(text.substr(end));
            if (lf) out.push_back('\n');
            return;
        }
        // The body goes as one "<masked>" line, whatever its length.
        if (!block_body_written_) {
            out.append(kMasked);
            out.push_back('\n');
            ++masked_;
            block_body_written_ = true;
        }
        return;
    }
    out.append(mask_line(text, masked_));
    // The last begin mark decides: a block still open at the end of the line must have started
    // there.
    std::size_t begin = text.rfind(kPemBegin);
    if (begin != std::string_view::npos) {
        std::size_t tail = text.find(kPemKeyTail, begin);
        if (tail != std::string_view::npos && text.find(kPemEnd, tail) == std::string_view::npos) {
            in_key_block_ = true;
            // Key bytes after the header on this line were already marked by mask_line, so the
            // next line must not add a second mark. With nothing after the header, the mark is
            // still due.
            block_body_written_ = tail + kPemKeyTail.size() < text.size();  // its first part masked in the line
        }
    }
    if (lf) out.push_back('\n');
}

void LineMask::feed(std::string_view in, std::string& out) {
    while (!in.empty()) {
        std::size_t lf = in.find('\n');
        if (lf == std::string_view::npos) {
            // pending_ is always shorter than kLongLine between calls, so room is at least 1 and
            // the loop moves forward.
            std::size_t room = kLongLine - pending_.size();
            if (in.size() < room) {
                pending_.append(in);
                return;
            }
            pending_.append(in.substr(0, room));
            in.remove_prefix(room);
            // This part has no line feed, and outside a key block none is added, so the parts join
            // up again in the output.
            line(pending_, out);
            pending_.clear();
            continue;
        }
        if (pending_.empty()) {
            line(in.substr(0, lf + 1), out);
        } else {
            pending_.append(in.substr(0, lf + 1));
            line(pending_, out);
            pending_.clear();
        }
        in.remove_prefix(lf + 1);
    }
}

// Hands over the last line when it had no line feed. The key-block state and the count are not
// reset, so each text needs a LineMask of its own.
void LineMask::finish(std::string& out) {
    if (!pending_.empty()) {
        line(pending_, out);
        pending_.clear();
    }
}

}  // namespace halvern::app::diagnostics::package
