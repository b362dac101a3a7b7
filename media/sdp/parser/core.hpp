#pragma once
// A small parser-combinator core over a byte cursor on valid UTF-8 text.
//
// A rule is any callable `R(Ctx&)`. Its outcome is one of four:
//
//   ok, consumed      matched and moved past at least one character
//   ok, empty         matched without moving (an absent optional part)
//   failed, consumed  moved and then failed: a committed failure that ends
//                     every enclosing choice and repetition up to a try
//   failed, empty     failed where it started; the cursor is back there
//
// Errors never steer the parse, so a rule may run without building any
// (`Ctx::track` false), as the fast line reader runs a line's rule. The
// grammar's run over a whole text tracks, to collect the failure record the
// caller sees; even then an attribute line is read untracked first, and only
// a line no form reads in full builds the records. While tracking, a
// failed rule leaves its record in `Ctx::err`; a rule that succeeded leaves in
// `Ctx::res` what it could also have matched where it stopped (the failure
// that ended a repetition, an absent optional part), which a later failure at
// the same place joins, as the grammar's error rules ask.

#include <cstddef>
#include <forward_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "media/sdp/parser/error.hpp"

namespace pelago::sdp::pc {

struct R {
    bool ok;
    bool consumed;
};
inline constexpr R kOkEmpty{true, false};
inline constexpr R kOkConsumed{true, true};
inline constexpr R kErrEmpty{false, false};
inline constexpr R kErrConsumed{false, true};

// Decodes the character at `p` (the text is valid UTF-8); sets its length.
[[nodiscard]] char32_t decode(const char* p, const char* end, std::size_t& len);

class Ctx {
public:
    Ctx(std::string_view text, bool track) : begin(text.data()), end(text.data() + text.size()), pos(begin), track(track) {}

    const char* const begin;
    const char* const end;
    const char* pos;
    const bool track;
    ParseError err;
    ParseError res;
    // Without tracking: the name after "a=" on the line being read (up to
    // ":", a space or a line end), set by the attribute choices.
    std::string_view attr_name;
    // Scratch space reused from line to line (the key=value pairs of an fmtp
    // line), so that reading a line allocates only what it keeps.
    std::vector<std::pair<std::string_view, std::string_view>> pairs;

    // Keeps a text built while tracking (a refusal with a value in it) for
    // as long as the run's failure records, which only hold views.
    std::string_view keep(std::string text) { return kept_.emplace_front(std::move(text)); }

    [[nodiscard]] bool at_end() const { return pos == end; }
    [[nodiscard]] std::size_t offset(const char* p) const { return static_cast<std::size_t>(p - begin); }

    // The item for what stands at `p`: its character, or "end of input".
    [[nodiscard]] ErrorItem unexpected_at(const char* p) const;
    // Starts a fresh failure record at `p` with what stands there.
    void fail_at(const char* p) {
        err = ParseError{offset(p), {}};
        err.add(unexpected_at(p));
    }
    // A success that leaves nothing else it could have matched.
    [[gnu::always_inline]] R ok(bool consumed) {
        if (track) res.clear();
        return {true, consumed};
    }

private:
    std::forward_list<std::string> kept_;
};

// ---- combinators

// Runs parts in order through `step`; see the outcome rules in the header
// comment. A part that fails empty after earlier parts consumed makes the
// sequence fail committed, naming what stands at the failure position; the
// parts accepted empty just before it add what they could have matched.
class Seq {
public:
    explicit Seq(Ctx& c) : c_(c) {}

    [[gnu::always_inline]] bool step(R r) {
        if (r.ok) {
            if (c_.track) absorb(r.consumed);
            consumed_ = consumed_ || r.consumed;
            return true;
        }
        if (r.consumed) {
            result_ = kErrConsumed;
            return false;
        }
        if (c_.track) fail_empty_part();
        result_ = consumed_ ? kErrConsumed : kErrEmpty;
        return false;
    }
    [[nodiscard]] R fail() const { return result_; }
    R done() {
        if (c_.track) finish_tracked();
        return {true, consumed_};
    }
    [[nodiscard]] bool consumed() const { return consumed_; }

private:
    struct Tracked {
        ParseError pending;  // what the parts accepted empty since the last consuming one could match
        ParseError tail;     // what the sequence could also match where it ends
    };
    void absorb(bool consumed);
    void fail_empty_part();
    void finish_tracked();
    Tracked& tracked();

    Ctx& c_;
    bool consumed_ = false;
    R result_ = kErrEmpty;
    std::optional<Tracked> tracked_;  // only while tracking
};

// One line of a tracked run read by `forms` without tracking first. The
// choice among a line's forms would only build and drop a record for every
// form but the one that reads it, and what that form could also have matched
// past the line is never looked at: the next line's rule sets it again. So a
// line that some form reads in full stands as the untracked run read it (and
// logs what that run logs); only a line no form reads in full goes through
// `every_form` with tracking, for the records that explain it. The probe
// borrows the run's scratch pairs and gives them back.
template <class Forms, class EveryForm>
R untracked_first(Ctx& c, Forms&& forms, EveryForm&& every_form) {
    if (!c.track) return forms(c);
    Ctx probe(std::string_view(c.begin, static_cast<std::size_t>(c.end - c.begin)), false);
    probe.pos = c.pos;
    probe.pairs.swap(c.pairs);
    const R r = forms(probe);
    probe.pairs.swap(c.pairs);
    if (!r.ok || !r.consumed) return every_form(c);
    c.pos = probe.pos;
    c.res.clear();
    return r;
}

// A committed failure becomes an empty one and the cursor goes back.
template <class F>
R attempt(Ctx& c, F&& rule) {
    const char* start = c.pos;
    R r = rule(c);
    if (!r.ok && r.consumed) {
        c.pos = start;
        return kErrEmpty;
    }
    return r;
}

// The rule, or nothing when it fails empty.
template <class F>
R optional(Ctx& c, F&& rule) {
    const char* start = c.pos;
    R r = rule(c);
    if (r.ok || r.consumed) return r;
    c.pos = start;
    if (c.track) c.res = std::move(c.err);
    return kOkEmpty;
}

// Zero or more times, ended by the first empty failure.
template <class F>
R many(Ctx& c, F&& rule) {
    bool consumed = false;
    for (;;) {
        const char* before = c.pos;
        R r = rule(c);
        if (r.ok && r.consumed) {
            consumed = true;
            continue;
        }
        if (!r.ok && r.consumed) return kErrConsumed;
        c.pos = before;
        if (c.track) {
            if (r.ok) {
                c.res.clear();
            } else {
                c.res = std::move(c.err);
            }
        }
        return {true, consumed};
    }
}

// One or more times.
template <class F>
R many1(Ctx& c, F&& rule) {
    R first = rule(c);
    if (!first.ok || !first.consumed) return first;
    R rest = many(c, rule);
    return rest.ok ? kOkConsumed : kErrConsumed;
}

// Alternatives in order; the first that succeeds or fails committed decides.
// When all fail empty their records are merged.
template <class... F>
R choice(Ctx& c, F&&... alts) {
    R out = kErrEmpty;
    std::optional<ParseError> acc;  // only while tracking
    auto run = [&](auto&& alt) {
        R r = alt(c);
        if (r.ok || r.consumed) {
            out = r;
            return true;
        }
        if (c.track) {
            if (acc) {
                acc->merge(std::move(c.err));
            } else {
                acc.emplace(std::move(c.err));
            }
        }
        return false;
    };
    if ((run(alts) || ...)) return out;
    if (c.track && acc) c.err = std::move(*acc);
    return kErrEmpty;
}

// Whether the name after "a=" on the line is exactly `name` (a form that
// takes a value names itself with its ":"). Without error tracking a form
// whose name is not there can be skipped: it would fail, consume nothing in
// the end and leave no trace.
// `Ctx::attr_name` must be set for the line (see `read_attr_name`).
[[nodiscard]] [[gnu::always_inline]] inline bool attribute_named(const Ctx& c, std::string_view name) {
    const std::string_view n = c.attr_name;
    if (n.size() != name.size() || n.empty() || n[0] != name[0] || n.back() != name.back()) return false;
    for (std::size_t i = 1; i + 1 < n.size(); ++i)
        if (n[i] != name[i]) return false;
    return true;
}
// Sets `Ctx::attr_name` for the line at the cursor: the text after "a=" up to
// ":", a space or a line end, with the ":" when one ends it.
void read_attr_name(Ctx& c);

// On an empty failure the rule reports `text` as its one expected item.
template <class F>
R label(Ctx& c, F&& rule, std::string_view text) {
    R r = rule(c);
    if (c.track && !r.consumed) {
        if (!r.ok) {
            c.err.set_expected(text);
        } else if (!c.res.empty()) {
            c.res.set_expected(text);
        }
    }
    return r;
}

// Adds the message to any failure of the rule.
template <class F>
R message(Ctx& c, F&& rule, std::string_view text) {
    R r = rule(c);
    if (c.track && !r.ok) c.err.add(ErrorItem::message(text));
    return r;
}

// ---- building blocks

namespace detail {
// Builders of failure records, kept out of line: they run only while tracking.
void fail_char(Ctx& c, char want);
void fail_literal(Ctx& c, const char* start, std::size_t matched, std::string_view s);
void fail_lone_cr(Ctx& c);
void fail_line_end(Ctx& c);
}  // namespace detail

// Exactly the ASCII character `want`.
[[gnu::always_inline]] inline R ch(Ctx& c, char want) {
    if (c.pos < c.end && *c.pos == want) {
        ++c.pos;
        return c.ok(true);
    }
    if (c.track) detail::fail_char(c, want);
    return kErrEmpty;
}

// Exactly the characters of `s`, case-sensitively. A mismatch after the first
// character is a committed failure recorded where the literal began.
[[gnu::always_inline]] inline R lit(Ctx& c, std::string_view s) {
    const char* start = c.pos;
    std::size_t left = static_cast<std::size_t>(c.end - start);
    std::size_t i = 0;
    while (i < s.size() && i < left && start[i] == s[i]) ++i;
    if (i == s.size()) {
        c.pos = start + i;
        return c.ok(true);
    }
    if (c.track) detail::fail_literal(c, start, i, s);
    if (i == 0) return kErrEmpty;
    c.pos = start + i;
    return kErrConsumed;
}

// CR LF, or LF, or the end of the text (accepted without consuming). A CR not
// followed by LF fails committed.
[[gnu::always_inline]] inline R line_end(Ctx& c) {
    if (c.pos == c.end) return c.ok(false);
    if (*c.pos == '\n') {
        ++c.pos;
        return c.ok(true);
    }
    if (*c.pos == '\r') {
        if (c.pos + 1 < c.end && c.pos[1] == '\n') {
            c.pos += 2;
            return c.ok(true);
        }
        ++c.pos;
        if (c.track) detail::fail_lone_cr(c);
        return kErrConsumed;
    }
    if (c.track) detail::fail_line_end(c);
    return kErrEmpty;
}

// One or more bytes for which `keep` holds (ASCII tests only, so a run never
// splits a character). No expected item of its own.
template <class Pred>
R run1(Ctx& c, Pred keep, std::string_view& out) {
    const char* p = c.pos;
    while (p < c.end && keep(static_cast<unsigned char>(*p))) ++p;
    if (p == c.pos) {
        if (c.track) c.fail_at(c.pos);
        return kErrEmpty;
    }
    out = std::string_view(c.pos, static_cast<std::size_t>(p - c.pos));
    c.pos = p;
    return c.ok(true);
}

// Characters other than space, CR, LF and NUL (RFC 8866 byte-strings
// exclude NUL, so it ends every field).
inline R token(Ctx& c, std::string_view& out) {
    return run1(c, [](unsigned char b) { return b != ' ' && b != '\r' && b != '\n' && b != 0; }, out);
}
// Characters other than CR, LF and NUL.
inline R rest_of_line(Ctx& c, std::string_view& out) {
    return run1(c, [](unsigned char b) { return b != '\r' && b != '\n' && b != 0; }, out);
}
// ASCII letters and digits, and the characters above U+007F that Unicode
// classes as alphabetic or numeric.
R alnum_run(Ctx& c, std::string_view& out);
// One or more ASCII digits.
R digits(Ctx& c, std::string_view& out);
// One hexadecimal digit (label "hexadecimal digit").
R hex_digit(Ctx& c, unsigned& value);
// Zero or more white-space characters other than CR and LF (label
// "whitespaces", each "whitespace").
R blanks_on_line(Ctx& c);

[[nodiscard]] bool is_white_space(char32_t ch);
[[nodiscard]] bool is_alphanumeric(char32_t ch);

// A refused conversion: the rule that started at `start` fails with the
// message, committed when it consumed input. `text` is a literal, a
// conversion's own refusal text or one the run keeps (`Ctx::keep`).
inline R refuse(Ctx& c, const char* start, std::string_view text, bool consumed) {
    if (c.track) {
        c.err = ParseError{c.offset(start), {}};
        c.err.add(ErrorItem::message(text));
    }
    return {false, consumed};
}

}  // namespace pelago::sdp::pc
