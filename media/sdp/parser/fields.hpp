#pragma once
// Field rules shared by the session and media grammars: numbers read from a
// token, the payload-type field, typed lines, the b= line, and the
// attribute-line forms both levels use.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "media/sdp/model.hpp"
#include "media/sdp/number.hpp"
#include "media/sdp/parser/core.hpp"

namespace pelago::sdp::pc {

// A run collected by `collect`, converted to T; a refused conversion fails
// at the run's start (committed, since the run consumed).
template <class T, class Collect>
R number(Ctx& c, Collect collect, T& out, unsigned base = 10) {
    const char* start = c.pos;
    std::string_view text;
    R r = collect(c, text);
    if (!r.ok) return r;
    auto v = parse_unsigned<T>(text, base);
    if (!v) return refuse(c, start, v.error(), true);
    out = *v;
    return r;
}

template <class T>
R token_number(Ctx& c, T& out) {
    return number<T>(c, [](Ctx& cc, std::string_view& t) { return token(cc, t); }, out);
}

// A token read as a payload type, 0 to 127.
R payload_type(Ctx& c, Pt& out);
// A payload type collected by `collect` (the rid "pt=" list collects up to
// ",", ";", space or a line end).
R payload_type_from(Ctx& c, std::string_view text, const char* start, Pt& out);

// A line rule: the content and a line end; any failure adds "sdp line".
template <class F>
R line(Ctx& c, F&& content) {
    return message(
        c,
        [&](Ctx& cc) {
            Seq s(cc);
            if (!s.step(content(cc)) || !s.step(line_end(cc))) return s.fail();
            return s.done();
        },
        "sdp line");
}

// The letter, "=", a rest of line and a line end, as a line rule.
R typed_line(Ctx& c, char letter, std::string_view& out);

// "b=", the type (up to ":" on the same line), ":", digits, a line end.
R bandwidth_line(Ctx& c, Bandwidth& out);

// "a=" then `name` then `rest`, then a line end: the usual named attribute line.
template <class F>
R attr_line(Ctx& c, std::string_view name, F&& rest) {
    return line(c, [&](Ctx& cc) {
        Seq s(cc);
        if (!s.step(ch(cc, 'a')) || !s.step(ch(cc, '=')) || !s.step(lit(cc, name)) || !s.step(rest(cc)))
            return s.fail();
        return s.done();
    });
}
// "a=" name and a line end.
R flag_attribute_line(Ctx& c, std::string_view name);
// "a=" name ":" rest of line, line end.
R text_attribute_line(Ctx& c, std::string_view name, Text& out);
// "a=fingerprint:" hash token, " ", hex pairs joined by ":".
R fingerprint_line(Ctx& c, Fingerprint& out);
// "a=setup:" actpass | active | passive.
R setup_line(Ctx& c, Setup& out);
// "a=" "candidate:" and the candidate fields (a plain line end, no "sdp line").
R candidate_line(Ctx& c, Candidate& out);

// Most known attributes that do not read are kept as unknown lines. These
// tell, for the line at `start`, when a failed rule fails the line instead:
// a candidate that stops before its port or its type (fewer than eight
// fields), and an extmap whose id is a number outside 1 to 255.
[[nodiscard]] bool candidate_cut_short(const char* start, const char* end);
[[nodiscard]] bool extmap_id_out_of_range(const char* start, const char* end);

// Runs `rule` all-or-nothing, except that a failure the line refuses (see
// above) stays a committed failure with the rule's error.
template <class Rule>
R strict_line(Ctx& c, Rule&& rule, bool (*refuses)(const char*, const char*)) {
    const char* start = c.pos;
    R r = rule(c);
    if (r.ok) return r;
    if (r.consumed && refuses(start, c.end)) return kErrConsumed;
    c.pos = start;
    return kErrEmpty;
}

}  // namespace pelago::sdp::pc
