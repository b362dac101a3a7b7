/*
 * Reads single SDP lines and fields through a shared cursor, `Ctx`, where each rule returns an `R`
 * telling whether it matched and whether it consumed input. The line rules chain small parsers in
 * a `Seq` and pass through `line` or `attr_line`, which also demand the line end. Results are
 * stored before that line end is checked, so an output means something only when the returned `R`
 * is ok. Two separate predicates rescan the raw line after a failed rule, for `strict_line` to
 * choose between a committed failure and a rewind.
 */
#include "media/sdp/parser/fields.hpp"

#include <fmt/format.h>

namespace pelago::sdp::pc {

// The `std::uint8_t` parse lets 128 to 255 through to the range check, so "200" gets the range
// message while "300" is already refused by the parse. Without error tracking the message is never
// formatted, but the failure stays committed.
R payload_type_from(Ctx& c, std::string_view text, const char* start, Pt& out) {
    auto v = parse_unsigned<std::uint8_t>(text);
    if (!v) return refuse(c, start, v.error(), true);
    if (*v > 127) {
        if (c.track) return refuse(c, start, c.keep(fmt::format("payload type out of range (0-127): {}", *v)), true);
        return kErrConsumed;
    }
    out = *v;
    return c.ok(true);
}

R payload_type(Ctx& c, Pt& out) {
    // Taken before the token is read, so that a refused number is reported at its first character.
    const char* start = c.pos;
    std::string_view text;
    R r = token(c, text);
    if (!r.ok) return r;
    return payload_type_from(c, text, start, out);
}

R typed_line(Ctx& c, char letter, std::string_view& out) {
    return line(c, [&](Ctx& cc) {
        Seq s(cc);
        // The `||` chain runs each parser only once the one before it succeeded, so the order here
        // is the order on the line.
        if (!s.step(ch(cc, letter)) || !s.step(ch(cc, '=')) || !s.step(rest_of_line(cc, out))) return s.fail();
        return s.done();
    });
}

R bandwidth_line(Ctx& c, Bandwidth& out) {
    return line(c, [&](Ctx& cc) {
        std::string_view typ, value;
        Seq s(cc);
        // The type stops at a line end too, so that a b= line without ":"
        // cannot swallow the lines after it.
        auto type_run = [&](Ctx& x) {
            return run1(x, [](unsigned char b) { return b != ':' && b != '\r' && b != '\n' && b != 0; }, typ);
        };
        // RFC 8866: bandwidth = 1*DIGIT.
        if (!s.step(ch(cc, 'b')) || !s.step(ch(cc, '=')) || !s.step(type_run(cc)) || !s.step(ch(cc, ':')) ||
            !s.step(label(cc, [&](Ctx& x) { return digits(x, value); }, "digit")))
            return s.fail();
        // The value stays as digit text, so its length is not bound by an integer type.
        out = Bandwidth{std::string(typ), std::string(value)};
        return s.done();
    });
}

R flag_attribute_line(Ctx& c, std::string_view name) {
    // Matches nothing after the name, so the line end must follow it directly.
    return attr_line(c, name, [](Ctx& cc) { return cc.ok(false); });
}

R text_attribute_line(Ctx& c, std::string_view name, Text& out) {
    return attr_line(c, name, [&](Ctx& cc) {
        std::string_view text;
        Seq s(cc);
        if (!s.step(ch(cc, ':')) || !s.step(rest_of_line(cc, text))) return s.fail();
        out = text;
        return s.done();
    });
}

namespace {

// Exactly two hexadecimal digits; fewer fail with "expected {} more elements".
R hex_byte(Ctx& c, std::uint8_t& out) {
    unsigned hi = 0, lo = 0;
    R first = hex_digit(c, hi);
    if (!first.ok) {
        if (c.track) c.err.add(ErrorItem::message("expected 2 more elements"));
        return first;
    }
    R second = hex_digit(c, lo);
    if (!second.ok) {
        if (c.track) c.err.add(ErrorItem::message("expected 1 more elements"));
        // Committed, because the first digit is already consumed.
        return kErrConsumed;
    }
    out = static_cast<std::uint8_t>(hi << 4 | lo);
    return c.ok(true);
}

}  // namespace

R fingerprint_line(Ctx& c, Fingerprint& out) {
    return attr_line(c, "fingerprint", [&](Ctx& cc) {
        std::string_view hash;
        std::vector<std::uint8_t> bytes;
        std::uint8_t b = 0;
        Seq s(cc);
        if (!s.step(ch(cc, ':')) || !s.step(token(cc, hash)) || !s.step(ch(cc, ' ')) || !s.step(hex_byte(cc, b)))
            return s.fail();
        bytes.push_back(b);
        // A ":" promises another byte: "AB:" is no shorter list but a failure.
        R more = many(cc, [&](Ctx& x) {
            Seq t(x);
            if (!t.step(ch(x, ':')) || !t.step(hex_byte(x, b))) return t.fail();
            bytes.push_back(b);
            return t.done();
        });
        if (!s.step(more)) return s.fail();
        out = Fingerprint{std::string(hash), std::move(bytes)};
        return s.done();
    });
}

R setup_line(Ctx& c, Setup& out) {
    return attr_line(c, "setup", [&](Ctx& cc) {
        Seq s(cc);
        if (!s.step(ch(cc, ':'))) return s.fail();
        auto word = [&](std::string_view w, Setup v) {
            return [&out, w, v](Ctx& x) {
                // "active" shares "act" with "actpass"; `attempt` gives those characters back so
                // that the next word starts from the same place.
                R r = attempt(x, [&](Ctx& y) { return lit(y, w); });
                if (r.ok) out = v;
                return r;
            };
        };
        if (!s.step(choice(cc, word("actpass", Setup::ActPass), word("active", Setup::Active),
                           word("passive", Setup::Passive))))
            return s.fail();
        return s.done();
    });
}

namespace {
// Stops before the first CR or LF, or at `end`, without moving any cursor.
std::string_view line_at(const char* start, const char* end) {
    const char* p = start;
    while (p < end && *p != '\r' && *p != '\n') ++p;
    return {start, static_cast<std::size_t>(p - start)};
}
}  // namespace

bool candidate_cut_short(const char* start, const char* end) {
    std::string_view line = line_at(start, end);
    constexpr std::string_view head = "a=candidate:";
    if (!line.starts_with(head)) return false;
    line.remove_prefix(head.size());
    std::size_t fields = 0;
    for (std::size_t i = 0; i < line.size();) {
        while (i < line.size() && line[i] == ' ') ++i;
        // Trailing spaces add no field, and a run of spaces separates only once.
        if (i == line.size()) break;
        ++fields;
        while (i < line.size() && line[i] != ' ') ++i;
    }
    // foundation component transport priority address port "typ" type
    return fields < 8;
}

bool extmap_id_out_of_range(const char* start, const char* end) {
    std::string_view line = line_at(start, end);
    constexpr std::string_view head = "a=extmap:";
    if (!line.starts_with(head)) return false;
    line.remove_prefix(head.size());
    // "4/sendonly" gives "4"; with neither separator the whole remainder is the id.
    std::string_view id = line.substr(0, line.find_first_of(" /"));
    if (id.empty() || id.find_first_not_of("0123456789") != std::string_view::npos) return false;
    // Only digits are left here, so a failed parse means a number too large for 64 bits, which is
    // out of range as well.
    auto v = parse_unsigned<std::uint64_t>(id);
    return !v || *v == 0 || *v > 255;
}

}  // namespace pelago::sdp::pc
