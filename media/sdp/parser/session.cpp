/*
 * Reads the session-level lines that come ahead of the media sections, in one fixed order: v, o,
 * s, a run of dropped lines, b, t, r, then attributes. `parse_session_section` chains the line
 * rules and builds its result in a local, so a failure part way leaves the caller's section as it
 * was. Attribute lines go through `parse_session_attributes`, which the fast reader in scan.cpp
 * also calls for a single line it hands over. That reader walks the same order by hand, so a
 * change to what a line accepts here needs its match there.
 */
#include "media/sdp/parser/session.hpp"

#include "media/sdp/parser/fields.hpp"

namespace pelago::sdp::pc {

namespace {

R version_line(Ctx& c) {
    return line(c, [](Ctx& x) {
        Seq s(x);
        if (!s.step(ch(x, 'v')) || !s.step(ch(x, '=')) || !s.step(ch(x, '0'))) return s.fail();
        return s.done();
    });
}

// The session id's digits are converted once the whole line is read; a
// value past 64 bits fails the line where it starts.
R origin_line(Ctx& c, std::uint64_t& id) {
    return message(
        c,
        [&](Ctx& x) {
            const char* start = x.pos;
            std::string_view user, digits_text, rest;
            Seq s(x);
            // The digits are only captured here as text. 18446744073709551615 is the largest id
            // that converts below; one more is refused even though its line has the right form.
            auto id_digits = [&](Ctx& y) { return label(y, [&](Ctx& z) { return digits(z, digits_text); }, "digit"); };
            if (!s.step(ch(x, 'o')) || !s.step(ch(x, '=')) || !s.step(token(x, user)) || !s.step(ch(x, ' ')) ||
                !s.step(id_digits(x)) || !s.step(ch(x, ' ')) || !s.step(rest_of_line(x, rest)) ||
                !s.step(line_end(x)))
                return s.fail();
            auto v = parse_unsigned<std::uint64_t>(digits_text);
            if (!v) return refuse(x, start, v.error(), true);
            id = *v;
            return s.done();
        },
        "sdp line");
}

// One line of these seven letters, its text dropped. The caller repeats this rule, so the letters
// may come in any order and more than once. "b" is left out on purpose of the order: it ends the
// run and goes to the bandwidth step, after which a "c=" line no longer fits. The fast reader's
// "iuepczk" must list the same letters.
R skipped_line(Ctx& c) {
    return line(c, [](Ctx& x) {
        std::string_view ignored;
        Seq s(x);
        auto letter = [](char l) { return [l](Ctx& y) { return ch(y, l); }; };
        if (!s.step(choice(x, letter('i'), letter('u'), letter('e'), letter('p'), letter('c'), letter('z'),
                           letter('k'))) ||
            !s.step(ch(x, '=')) || !s.step(rest_of_line(x, ignored)))
            return s.fail();
        return s.done();
    });
}

R timing_line(Ctx& c) {
    return line(c, [](Ctx& x) {
        Seq s(x);
        if (!s.step(ch(x, 't')) || !s.step(ch(x, '=')) || !s.step(lit(x, "0 0"))) return s.fail();
        return s.done();
    });
}

// " " token, one or more times.
template <class OnToken>
R spaced_tokens(Ctx& c, OnToken on_token) {
    // At least one token is needed, so "a=group:BUNDLE" with nothing after it does not read as a
    // group. The callback runs once the space and its token are both read.
    return many1(c, [&](Ctx& x) {
        std::string_view t;
        Seq s(x);
        if (!s.step(ch(x, ' ')) || !s.step(token(x, t))) return s.fail();
        on_token(t);
        return s.done();
    });
}

R group_line(Ctx& c, Group& out) {
    // The name is given here without its ":", which the first step reads, while `session_forms`
    // selects this rule by "group:". "a=group:BUNDLE 0 1" gives the semantics "BUNDLE" and the
    // mids "0" and "1".
    return attr_line(c, "group", [&](Ctx& x) {
        std::string_view sem;
        std::vector<Mid> mids;
        Seq s(x);
        if (!s.step(ch(x, ':')) || !s.step(token(x, sem)) ||
            !s.step(spaced_tokens(x, [&](std::string_view t) { mids.push_back(Mid::from_str(t)); })))
            return s.fail();
        out = Group{Text(sem), std::move(mids)};
        return s.done();
    });
}

R msid_semantic_line(Ctx& c, MsidSemantic& out) {
    return attr_line(c, "msid-semantic", [&](Ctx& x) {
        std::string_view sem;
        std::vector<Text> ids;
        Seq s(x);
        // The space after the colon may be absent: "a=msid-semantic: WMS x" and
        // "a=msid-semantic:WMS x" give the same record.
        if (!s.step(ch(x, ':')) || !s.step(optional(x, [](Ctx& y) { return ch(y, ' '); })) ||
            !s.step(token(x, sem)) ||
            !s.step(spaced_tokens(x, [&](std::string_view t) { ids.emplace_back(t); })))
            return s.fail();
        out = MsidSemantic{Text(sem), std::move(ids)};
        return s.done();
    });
}

// Every form in order; without tracking only the one the line names is
// tried.
R session_forms(Ctx& c, SessionAttribute& out) {
    // Must run before the choice, since the forms below compare the name it leaves in the context.
    if (!c.track) read_attr_name(c);
    // A named form producing T, tried all-or-nothing.
    auto form = [&]<class T>(T, std::string_view name, auto parse) {
        // The first parameter serves only to name `T`. The closure holds `out` by reference, so it
        // must run before `session_forms` returns, as it does inside the choice.
        return [&out, name, parse](Ctx& x) {
            if (!x.track && !attribute_named(x, name)) return kErrEmpty;
            return attempt(x, [&](Ctx& y) {
                // The rule fills a local, so one that fails after writing its value leaves `out`
                // untouched for the forms still to come.
                T value{};
                R r = parse(y, value);
                if (r.ok) out = std::move(value);
                return r;
            });
        };
    };
    auto text_form = [&](std::string_view name, auto make) {
        return [&out, name, make](Ctx& x) {
            // Here `name` comes without its ":", so the name read from the line must be one
            // character longer: "ice-pwd" has 7 characters, "ice-pwd:" has 8.
            if (!x.track && (x.attr_name.size() != name.size() + 1 || !x.attr_name.starts_with(name))) return kErrEmpty;
            return attempt(x, [&](Ctx& y) {
                Text text;
                R r = text_attribute_line(y, name, text);
                if (r.ok) out = make(std::move(text));
                return r;
            });
        };
    };
    auto flag_form = [&](std::string_view name, auto value) {
        return [&out, name, value](Ctx& x) {
            if (!x.track && !attribute_named(x, name)) return kErrEmpty;
            return attempt(x, [&](Ctx& y) {
                R r = flag_attribute_line(y, name);
                if (r.ok) out = value;
                return r;
            });
        };
    };
    // The order matters at the end: the last form takes an "a" line whatever its name, so a form
    // placed after it would not get its turn on such a line.
    return choice(
        c,
        form(Group{}, "group:", group_line), form(MsidSemantic{}, "msid-semantic:", msid_semantic_line),
        flag_form("ice-lite", IceLite{}),
        text_form("ice-ufrag", [](Text t) { return IceUfrag{std::move(t)}; }),
        text_form("ice-pwd", [](Text t) { return IcePwd{std::move(t)}; }),
        text_form("ice-options", [](Text t) { return IceOptions{std::move(t)}; }),
        form(Fingerprint{}, "fingerprint:", fingerprint_line), form(Setup{}, "setup:", setup_line),
        [&](Ctx& x) {
            if (!x.track && !attribute_named(x, "candidate:")) return kErrEmpty;
            return strict_line(
                x,
                [&](Ctx& y) {
                    Candidate value{};
                    R r = candidate_line(y, value);
                    if (r.ok) out = std::move(value);
                    return r;
                },
                candidate_cut_short);
        },
        flag_form("end-of-candidates", EndOfCandidates{}),
        [&](Ctx& x) {
            std::string_view text;
            R r = typed_line(x, 'a', text);
            if (r.ok) out = Other{std::string(text)};
            return r;
        });
}

}  // namespace

// Reads one attribute, despite the plural. The same forms serve both passes, because they look at
// `track` themselves. The fast reader accepts the result only if the position ends where the next
// line starts, so a form has to consume its line end too.
R parse_session_attributes(Ctx& c, SessionAttribute& out) {
    auto forms = [&](Ctx& x) { return session_forms(x, out); };
    return untracked_first(c, forms, forms);
}

R parse_session_section(Ctx& c, SessionSection& out) {
    SessionSection section;
    Seq s(c);
    std::string_view ignored;
    if (!s.step(version_line(c)) || !s.step(origin_line(c, section.id)) || !s.step(typed_line(c, 's', ignored)) ||
        !s.step(many(c, skipped_line)))
        return s.fail();
    Bandwidth bw;
    bool has_bw = false;
    // An absent bandwidth line also counts as success for `optional`, so `has_bw` records whether
    // one was really read. At most one is taken: a second "b=" line meets the timing rule and
    // fails the section.
    R b = optional(c, [&](Ctx& x) {
        R r = bandwidth_line(x, bw);
        has_bw = r.ok;
        return r;
    });
    if (!s.step(b)) return s.fail();
    if (has_bw) section.bandwidth = std::move(bw);
    if (!s.step(timing_line(c)) || !s.step(many(c, [&](Ctx& x) { return typed_line(x, 'r', ignored); })))
        return s.fail();
    // A fresh record for each turn, appended only on success. Attributes keep the order of their
    // lines, repeated ones stay as separate entries, and a section without any is accepted.
    R attrs = many(c, [&](Ctx& x) {
        SessionAttribute a;
        R r = parse_session_attributes(x, a);
        if (r.ok) section.attrs.push_back(std::move(a));
        return r;
    });
    if (!s.step(attrs)) return s.fail();
    out = std::move(section);
    return s.done();
}

}  // namespace pelago::sdp::pc
