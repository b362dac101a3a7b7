// Media-level attribute lines, tried in this order (each all-or-nothing):
//
//    1 ice-ufrag  2 ice-pwd  3 ice-options  4 fingerprint  5 setup  6 mid
//    7 sctp-port  8 max-message-size  9 sctp-init  10 extmap
//   11 recvonly | sendrecv | sendonly | inactive  12 msid  13 rtcp
//   14 rtcp-mux  15 rtcp-mux-only  16 rtcp-rsize  17 candidate
//   18 end-of-candidates  19 rtpmap  20 rtcp-fb  21 fmtp  22 rid
//   23 simulcast  24 ssrc-group  25 ssrc  26 any other a= line (Other)
#include "media/sdp/parser/media_attrs.hpp"

#include <array>
#include <span>
#include <utility>

#include "media/packet/codec.hpp"
#include "media/rtp/extension.hpp"
#include "media/sdp/parser/codec_name.hpp"
#include "media/sdp/parser/fields.hpp"

namespace pelago::sdp::pc {

namespace {

// Makes a rule for a run of bytes that `keep` accepts. `keep` is copied into the rule but `out` is
// held by reference, so the view must outlive the rule; callers declare it just before.
template <class Pred>
auto run_of(Pred keep, std::string_view& out) {
    return [keep, &out](Ctx& c) { return run1(c, keep, out); };
}
// NUL counts as a line end beside CR and LF. The byte is unsigned so that values above 127 compare
// as themselves and not as negative numbers.
inline bool not_line_end(unsigned char b) { return b != '\r' && b != '\n' && b != 0; }

// The text goes into a local first and becomes a `Mid` once the whole line has matched, so a
// failed line leaves `out` as it was.
R mid_line(Ctx& c, Mid& out) {
    Text text;
    R r = text_attribute_line(c, "mid", text);
    if (r.ok) out = Mid::from_str(text);
    return r;
}

// The type of `out` sets the range the number must fit. The body starts at the ":", because
// `attr_line` is given the bare name.
template <class T>
R number_line(Ctx& c, std::string_view name, T& out) {
    return attr_line(c, name, [&](Ctx& x) {
        Seq s(x);
        if (!s.step(ch(x, ':')) || !s.step(token_number(x, out))) return s.fail();
        return s.done();
    });
}

// Reads "a=extmap:<id>[/<direction>] <uri>[ <attributes>]" and keeps the id and what the URI maps
// to. For "a=extmap:3/sendonly urn:x foo" the id is 3 and the URI "urn:x"; "sendonly" and "foo"
// must fit the grammar but are dropped.
R extmap_line(Ctx& c, ExtMap& out) {
    return attr_line(c, "extmap", [&](Ctx& x) {
        std::uint8_t id = 0;
        std::string_view uri, ignored;
        Seq s(x);
        // The id runs to the next space or "/"; it stops at a line end as
        // well, where its conversion would fail anyway.
        auto id_rule = [&](Ctx& y) {
            return number<std::uint8_t>(
                y,
                [](Ctx& z, std::string_view& t) {
                    return run1(z, [](unsigned char b) { return b != ' ' && b != '/' && not_line_end(b); }, t);
                },
                id);
        };
        auto direction = [&](Ctx& y) {
            Seq t(y);
            if (!t.step(ch(y, '/')) || !t.step(token(y, ignored))) return t.fail();
            return t.done();
        };
        auto attributes = [&](Ctx& y) {
            Seq t(y);
            if (!t.step(ch(y, ' ')) || !t.step(rest_of_line(y, ignored))) return t.fail();
            return t.done();
        };
        if (!s.step(ch(x, ':'))) return s.fail();
        // Kept so that a refused id is reported at its first digit; by the time its value is known
        // the cursor has moved past it.
        const char* id_start = x.pos;
        if (!s.step(id_rule(x))) return s.fail();
        // RFC 8285: id 0 is padding, never an extension.
        if (id == 0) return refuse(x, id_start, "extmap id must be 1 to 255", true);
        // The direction has to be tried before the space, since it is joined to the id by "/". The
        // attributes come last and take everything up to the line end, spaces included.
        if (!s.step(optional(x, direction)) || !s.step(ch(x, ' ')) || !s.step(token(x, uri)) ||
            !s.step(optional(x, attributes)))
            return s.fail();
        out = ExtMap{id, extension_from_uri(uri)};
        return s.done();
    });
}

// The stream id is a single token, while the track is the rest of the line and may hold spaces:
// "a=msid:s1 t1 x" gives stream "s1" and track "t1 x".
R msid_line(Ctx& c, Msid& out) {
    return attr_line(c, "msid", [&](Ctx& x) {
        std::string_view stream, track;
        Seq s(x);
        if (!s.step(ch(x, ':')) || !s.step(token(x, stream)) || !s.step(ch(x, ' ')) ||
            !s.step(rest_of_line(x, track)))
            return s.fail();
        out = Msid{std::string(stream), std::string(track)};
        return s.done();
    });
}

// Reads "a=rtpmap:<pt> <name>/<clock>[/<channels>]". For "a=rtpmap:111 opus/48000/2" the name runs
// to the first "/", the clock rate to the second, and the rest of the line is the channel count:
// 111, "opus", 48000, 2.
R rtpmap_line(Ctx& c, RtpMap& out) {
    return attr_line(c, "rtpmap", [&](Ctx& x) {
        RtpMap m;
        std::string_view name;
        // Used for both the name and the clock rate. It stops at a line end too, so a name with no
        // "/" after it cannot run on into the next line.
        auto not_slash = [](unsigned char b) { return b != '/' && not_line_end(b); };
        Seq s(x);
        if (!s.step(ch(x, ':')) || !s.step(payload_type(x, m.pt)) || !s.step(ch(x, ' ')) ||
            !s.step(run_of(not_slash, name)(x)) || !s.step(ch(x, '/')) ||
            !s.step(number<std::uint32_t>(x, [&](Ctx& y, std::string_view& t) { return run1(y, not_slash, t); },
                                          m.clock_rate)))
            return s.fail();
        std::uint8_t channels = 0;
        // Tells a written channel count, even a 0, from none at all. Without the flag "opus/48000"
        // would look the same as "opus/48000/0".
        bool has_channels = false;
        R chans = optional(x, [&](Ctx& y) {
            Seq t(y);
            if (!t.step(ch(y, '/')) ||
                !t.step(number<std::uint8_t>(y, [](Ctx& z, std::string_view& v) { return rest_of_line(z, v); },
                                             channels)))
                return t.fail();
            has_channels = true;
            return t.done();
        });
        if (!s.step(chans)) return s.fail();
        m.codec = codec_from_name(name);
        // With no count on the line, `m.channels` keeps the value it was built with.
        if (has_channels) m.channels = channels;
        out = m;
        return s.done();
    });
}

// The feedback value is not split: "a=rtcp-fb:96 nack pli" gives the single value "nack pli".
R rtcp_fb_line(Ctx& c, RtcpFb& out) {
    return attr_line(c, "rtcp-fb", [&](Ctx& x) {
        RtcpFb fb;
        std::string_view value;
        Seq s(x);
        if (!s.step(ch(x, ':')) || !s.step(payload_type(x, fb.pt)) || !s.step(ch(x, ' ')) ||
            !s.step(rest_of_line(x, value)))
            return s.fail();
        fb.value = value;
        out = std::move(fb);
        return s.done();
    });
}

using KeyValueView = std::pair<std::string_view, std::string_view>;

// Blanks on the line, a key (up to space, line end or "="), "=", a value (up
// to space, line end or ";").
R key_value_view(Ctx& c, KeyValueView& out) {
    // Both views point into the text being parsed and own nothing. `key_value_pair` makes owned
    // copies for results that have to last.
    std::string_view key, value;
    Seq s(c);
    // The key stops at the first "=" while the value may contain more of them, so "a=b=c" is key
    // "a" with value "b=c".
    auto key_rule = run_of([](unsigned char b) { return b != ' ' && b != '=' && not_line_end(b); }, key);
    auto value_rule = run_of([](unsigned char b) { return b != ' ' && b != ';' && not_line_end(b); }, value);
    if (!s.step(blanks_on_line(c)) || !s.step(key_rule(c)) || !s.step(ch(c, '=')) || !s.step(value_rule(c)))
        return s.fail();
    out = KeyValueView{key, value};
    return s.done();
}

// The owning form, used for `rid` restrictions, which are stored in the result. The fmtp list
// works on views and makes no strings here.
R key_value_pair(Ctx& c, KeyValue& out) {
    KeyValueView v;
    R r = key_value_view(c, v);
    if (r.ok) out = KeyValue{std::string(v.first), std::string(v.second)};
    return r;
}

// pair (blanks ";" pair)*: white space around a parameter is no part of it
// (browsers trim it; RFC 8866 leaves the inside of fmtp to the codec).
R key_value_list(Ctx& c, std::vector<KeyValueView>& out) {
    KeyValueView kv;
    Seq s(c);
    if (!s.step(key_value_view(c, kv))) return s.fail();
    out.push_back(kv);
    // Each further pair is all-or-nothing. In "a=1; b=2  " the blanks after "2" are read in search
    // of another ";", and when none comes `attempt` puts the cursor back after "2", so the list
    // ends well and the caller reads those blanks itself.
    R more = many(c, [&](Ctx& x) {
        return attempt(x, [&](Ctx& y) {
            Seq t(y);
            if (!t.step(blanks_on_line(y)) || !t.step(ch(y, ';')) || !t.step(key_value_view(y, kv))) return t.fail();
            out.push_back(kv);
            return t.done();
        });
    });
    if (!s.step(more)) return s.fail();
    return s.done();
}

// The four forms after "a=fmtp:<pt> ", tried in order from the same place:
// key=value pairs; numbers joined by "/"; "0-" and a number; any text.
// Each form takes the line end itself, so that a form failing there gives
// way to the next.
R fmtp_line(Ctx& c, Fmtp& out) {
    // The prefix is spelled out here instead of going through `attr_line`, because the forms below
    // have to reach the line end themselves. `f` collects the result and is moved to `out` once a
    // form has matched the whole line.
    return message(c, [&](Ctx& x) {
        Fmtp f;
        Seq s(x);
        if (!s.step(ch(x, 'a')) || !s.step(ch(x, '=')) || !s.step(lit(x, "fmtp")) || !s.step(ch(x, ':')) ||
            !s.step(payload_type(x, f.pt)) || !s.step(ch(x, ' ')))
            return s.fail();
        // Pairs such as "minptime=10;useinbandfec=1". This form may set `f.params` and then still
        // fail at the line end; that does no harm, since every later form assigns `f.params` anew
        // when it succeeds.
        auto form_pairs = [&](Ctx& y) {
            // The list lives in the context, so its room is reused from one fmtp line to the next.
            // It has to be cleared first, or pairs from an earlier line would be read as
            // parameters of this one.
            auto& pairs = y.pairs;
            pairs.clear();
            Seq t(y);
            if (!t.step(key_value_list(y, pairs))) return t.fail();
            // Read as soon as the list ends, before the line end is seen.
            f.params = y.track ? parse_format_params_quiet(pairs) : parse_format_params(pairs);
            if (!t.step(blanks_on_line(y)) || !t.step(line_end(y))) return t.fail();
            return t.done();
        };
        // Numbers as in "111/111", of which the first is kept. The later ones must still fit 0 to
        // 255: "111/300" fails here and ends up in `form_text`. A lone number matches as well, so
        // "5" gives `RedPt{5}`.
        auto form_slashes = [&](Ctx& y) {
            auto number_text = [](Ctx& z, std::string_view& t) {
                return run1(z, [](unsigned char b) { return b != '/' && not_line_end(b); }, t);
            };
            std::uint8_t first = 0, later = 0;
            Seq t(y);
            if (!t.step(number<std::uint8_t>(y, number_text, first))) return t.fail();
            // `later` is overwritten each time round; it is there so that each number gets its
            // conversion check.
            R more = many(y, [&](Ctx& z) {
                Seq u(z);
                if (!u.step(ch(z, '/')) || !u.step(number<std::uint8_t>(z, number_text, later))) return u.fail();
                return u.done();
            });
            if (!t.step(more) || !t.step(line_end(y))) return t.fail();
            f.params = {fmtp::RedPt{first}};
            return t.done();
        };
        // Reached by "0-15" because `form_pairs` finds no "=" and `form_slashes` takes "0-15" as
        // one run that is not a number. The result is `EventRange{15}`. Something like "0-15,66"
        // fails at the comma, where the line end should be, and goes on to `form_text`.
        auto form_range = [&](Ctx& y) {
            std::uint8_t top = 0;
            Seq t(y);
            if (!t.step(lit(y, "0-")) ||
                !t.step(number<std::uint8_t>(y, [](Ctx& z, std::string_view& v) { return digits(z, v); }, top)) ||
                !t.step(line_end(y)))
                return t.fail();
            f.params = {fmtp::EventRange{top}};
            return t.done();
        };
        // The last resort: the line stays an `Fmtp` with its payload type, its parameters marked
        // unknown, instead of dropping to `Other`. It must come last, since it would also take the
        // text meant for the forms before it.
        auto form_text = [&](Ctx& y) {
            std::string_view ignored;
            Seq t(y);
            if (!t.step(rest_of_line(y, ignored)) || !t.step(line_end(y))) return t.fail();
            f.params = {fmtp::Unknown{}};
            return t.done();
        };
        // `choice` moves on only from an alternative that gave its input back, so each form is
        // wrapped in `attempt`. Without it, a form failing halfway would fail the whole line.
        auto tried = [](auto form) { return [form](Ctx& y) { return attempt(y, form); }; };
        if (!s.step(choice(x, tried(form_pairs), tried(form_slashes), tried(form_range), tried(form_text))))
            return s.fail();
        out = std::move(f);
        return s.done();
    }, "sdp line");
}

R rid_payload_type(Ctx& c, Pt& out) {
    // `payload_type_from` converts the text after the cursor has passed it, so the start is handed
    // along to say where the number stood.
    const char* start = c.pos;
    std::string_view text;
    // Stops at "," for the next number, at ";" or a space before the restrictions, and at the line
    // end.
    R r = run1(c, [](unsigned char b) { return b != ',' && b != ';' && b != ' ' && not_line_end(b); }, text);
    if (!r.ok) return r;
    return payload_type_from(c, text, start, out);
}

// Reads "a=rid:<id> <send|recv>[ pt=<list>][;<restrictions>]". For "a=rid:hi send
// pt=96,97;max-width=1280" the id is "hi", the direction "send", the payload types 96 and 97, and
// the one restriction is max-width with value 1280. All of it gathers in a local `rid`, so `out`
// changes only when the body has matched.
R rid_line(Ctx& c, RidLine& out) {
    return attr_line(c, "rid", [&](Ctx& x) {
        RidLine rid;
        std::string_view id;
        Seq s(x);
        // Builds the rule for one direction word, which records the word on a match. "send" and
        // "recv" differ from the first letter on, so the choice between them needs no `attempt`.
        auto direction = [&](std::string_view word) {
            return [&rid, word](Ctx& y) {
                R r = lit(y, word);
                if (r.ok) rid.direction = word;
                return r;
            };
        };
        if (!s.step(ch(x, ':')) || !s.step(alnum_run(x, id)) || !s.step(ch(x, ' ')) ||
            !s.step(choice(x, direction("send"), direction("recv"))))
            return s.fail();
        auto restriction = [&](Ctx& y) {
            KeyValue kv;
            R r = key_value_pair(y, kv);
            if (r.ok) rid.restrictions.push_back(std::move(kv));
            return r;
        };
        // Everything after the direction. It is optional as a whole, so "a=rid:hi send" gives an
        // entry without payload types or restrictions.
        auto tail = [&](Ctx& y) {
            Seq t(y);
            if (!t.step(ch(y, ' '))) return t.fail();
            // One byte decides: a "p" right after the space commits the line to "pt=". A
            // restriction whose key starts with "p" therefore cannot stand first here; it has to
            // follow a payload-type list or another restriction.
            if (y.pos < y.end && *y.pos == 'p') {
                Pt pt = 0;
                if (!t.step(lit(y, "pt=")) || !t.step(rid_payload_type(y, pt))) return t.fail();
                rid.pt.push_back(pt);
                R more = many(y, [&](Ctx& z) {
                    Seq u(z);
                    if (!u.step(ch(z, ',')) || !u.step(rid_payload_type(z, pt))) return u.fail();
                    rid.pt.push_back(pt);
                    return u.done();
                });
                // The ";" after the list is optional, so both "pt=96" at the line end and
                // "pt=96;max-fr=30" are accepted.
                if (!t.step(more) || !t.step(optional(y, [](Ctx& z) { return ch(z, ';'); }))) return t.fail();
            }
            // The first restriction is optional: it is absent when neither a
            // blank nor a key character stands here.
            bool starts = false;
            if (y.pos < y.end) {
                std::size_t len = 0;
                char32_t next = decode(y.pos, y.end, len);
                starts = (is_white_space(next) && next != '\r' && next != '\n') ||
                         (next != ' ' && next != '=' && next != '\r' && next != '\n');
            }
            if (starts) {
                // Taken before any blanks are skipped, so the refusal below points at where the
                // first restriction's text begins, not past it.
                const char* first = y.pos;
                if (!t.step(restriction(y))) return t.fail();
                // After the one space a "p" starts the payload-type list, so
                // a first restriction starting with "p" (reached past more
                // blanks) would be written back as a list or a refused line:
                // the line would not mean the same twice.
                if (rid.pt.empty() && rid.restrictions.front().first.starts_with('p'))
                    return refuse(y, first, "restriction starting with p after more than one space", true);
                // Further restrictions are not checked for a leading "p": they follow a ";", where
                // no payload-type list can be mistaken for them.
                R more = many(y, [&](Ctx& z) {
                    Seq u(z);
                    if (!u.step(ch(z, ';')) || !u.step(restriction(z))) return u.fail();
                    return u.done();
                });
                if (!t.step(more)) return t.fail();
            }
            return t.done();
        };
        if (!s.step(optional(x, tail))) return s.fail();
        rid.id = id;
        out = std::move(rid);
        return s.done();
    });
}

// "~"? stream-id ("," "~"? stream-id)* ; only the first alternative is kept.
R simulcast_alternatives(Ctx& c, SimulcastLayer& out) {
    // One stream id with its optional "~". The mark means paused, and it is stored inverted: "~2"
    // gives id "2" with false, "2" gives id "2" with true.
    auto alternative = [](Ctx& y, RestrictionId& rid) {
        bool paused = false;
        std::string_view id;
        Seq t(y);
        R tilde = optional(y, [&](Ctx& z) {
            R r = ch(z, '~');
            paused = r.ok;
            return r;
        });
        if (!t.step(tilde) || !t.step(alnum_run(y, id))) return t.fail();
        rid = RestrictionId{std::string(id), !paused};
        return t.done();
    };
    // Later alternatives go into `ignored`. They must still be well formed, so "1,~2" yields just
    // id "1", while "1,~" does not pass as a list of two.
    RestrictionId first, ignored;
    Seq s(c);
    if (!s.step(alternative(c, first))) return s.fail();
    R more = many(c, [&](Ctx& y) {
        Seq t(y);
        if (!t.step(ch(y, ',')) || !t.step(alternative(y, ignored))) return t.fail();
        return t.done();
    });
    if (!s.step(more)) return s.fail();
    out = SimulcastLayer{std::move(first), std::nullopt};
    return s.done();
}

// Reads one direction, layers separated by ";". "send 1,2;~3" gives two layers: id "1" (its
// alternative "2" dropped) and id "3", paused.
R simulcast_part(Ctx& c, std::string_view word, SimulcastGroups& out) {
    SimulcastLayer layer;
    Seq s(c);
    if (!s.step(lit(c, word)) || !s.step(ch(c, ' ')) || !s.step(simulcast_alternatives(c, layer))) return s.fail();
    out.layers.push_back(std::move(layer));
    R more = many(c, [&](Ctx& y) {
        Seq t(y);
        if (!t.step(ch(y, ';')) || !t.step(simulcast_alternatives(y, layer))) return t.fail();
        // `layer` was moved from on the previous push. It can be used again because
        // `simulcast_alternatives` assigns it whole before it reports success.
        out.layers.push_back(std::move(layer));
        return t.done();
    });
    if (!s.step(more)) return s.fail();
    return s.done();
}

// One or two directions in either order, as in "a=simulcast:send 1;2 recv 3", which fills
// `sim.send` with two layers and `sim.recv` with one. A side that is not named stays empty.
R simulcast_line(Ctx& c, Simulcast& out) {
    return attr_line(c, "simulcast", [&](Ctx& x) {
        Simulcast sim;
        bool send_first = false;
        Seq s(x);
        auto first = [&](Ctx& y) {
            return choice(
                y,
                [&](Ctx& z) {
                    R r = simulcast_part(z, "send", sim.send);
                    // Remembered for `second`, which accepts only the other direction. Two "send"
                    // parts on one line therefore do not match, and neither side can be filled
                    // twice.
                    send_first = r.ok;
                    return r;
                },
                [&](Ctx& z) { return simulcast_part(z, "recv", sim.recv); });
        };
        if (!s.step(ch(x, ':')) || !s.step(first(x))) return s.fail();
        auto second = [&](Ctx& y) {
            Seq t(y);
            if (!t.step(ch(y, ' ')) ||
                !t.step(send_first ? simulcast_part(y, "recv", sim.recv) : simulcast_part(y, "send", sim.send)))
                return t.fail();
            return t.done();
        };
        // Optional, since a line may name one direction alone.
        if (!s.step(optional(x, second))) return s.fail();
        out = std::move(sim);
        return s.done();
    });
}

// Needs the semantics and at least one number: "a=ssrc-group:FID 1001 1002" gives "FID" with 1001
// and 1002 in the order written. The order is kept as the list is filled from the front of the
// line.
R ssrc_group_line(Ctx& c, SsrcGroup& out) {
    return attr_line(c, "ssrc-group", [&](Ctx& x) {
        SsrcGroup g;
        std::string_view sem;
        Ssrc ssrc = 0;
        Seq s(x);
        if (!s.step(ch(x, ':')) || !s.step(token(x, sem)) || !s.step(ch(x, ' ')) || !s.step(token_number(x, ssrc)))
            return s.fail();
        g.ssrcs.push_back(ssrc);
        R more = many(x, [&](Ctx& y) {
            Seq t(y);
            if (!t.step(ch(y, ' ')) || !t.step(token_number(y, ssrc))) return t.fail();
            g.ssrcs.push_back(ssrc);
            return t.done();
        });
        if (!s.step(more)) return s.fail();
        g.semantics = sem;
        out = std::move(g);
        return s.done();
    });
}

// Reads "a=ssrc:<number> <attribute>:<value>". The attribute stops at the first ":" and the value
// takes the rest, so a value may hold colons and spaces: "a=ssrc:1001 cname:a:b" gives "cname" and
// "a:b".
R ssrc_line(Ctx& c, SsrcLine& out) {
    return attr_line(c, "ssrc", [&](Ctx& x) {
        SsrcLine l;
        std::string_view attr, value;
        Seq s(x);
        // The attribute name stops at a line end too, so that a line without
        // ":" cannot swallow the lines after it.
        auto name = run_of([](unsigned char b) { return b != ':' && not_line_end(b); }, attr);
        if (!s.step(ch(x, ':')) || !s.step(token_number(x, l.ssrc)) || !s.step(ch(x, ' ')) || !s.step(name(x)) ||
            !s.step(ch(x, ':')) || !s.step(rest_of_line(x, value)))
            return s.fail();
        l.attr = attr;
        l.value = value;
        out = std::move(l);
        return s.done();
    });
}

// A named rule producing T, tried all-or-nothing.
template <class T, class Parse>
auto alt(MediaAttribute& out, Parse parse) {
    // The rule fills a fresh `value`, moved into `out` on success alone, so a failed alternative
    // leaves no trace there. `attempt` gives the input back, which lets `choice` go on to the next
    // one.
    return [&out, parse](Ctx& c) {
        return attempt(c, [&](Ctx& x) {
            T value{};
            R r = parse(x, value);
            if (r.ok) out = std::move(value);
            return r;
        });
    };
}

// The same for a rule whose refused lines fail the parse.
template <class T, class Parse>
auto strict_alt(MediaAttribute& out, Parse parse, bool (*refuses)(const char*, const char*)) {
    // Differs from `alt` in running under `strict_line`: `refuses` picks out the failed lines that
    // must not go on to the next alternative and end up as `Other`.
    return [&out, parse, refuses](Ctx& c) {
        return strict_line(
            c,
            [&](Ctx& x) {
                T value{};
                R r = parse(x, value);
                if (r.ok) out = std::move(value);
                return r;
            },
            refuses);
    };
}

// For attributes whose whole content is one text in `value`. The returned rule holds `name` as a
// view, so the name's characters must outlive it; the callers pass literals.
template <class T>
auto text_alt(MediaAttribute& out, std::string_view name) {
    return alt<T>(out, [name](Ctx& x, T& v) { return text_attribute_line(x, name, v.value); });
}

// For attributes with nothing after the name. The rule has nothing to fill in, and the type placed
// in `out` is the whole result.
template <class T>
auto flag_alt(MediaAttribute& out, std::string_view name) {
    return alt<T>(out, [name](Ctx& x, T&) { return flag_attribute_line(x, name); });
}

// Alternatives 1 to 13 of the list at the top, with `media_attributes_a` holding 14 to 25. "rtcp"
// is tried before "rtcp-mux" and the like, which works because a failed try gives back all it
// read.
R media_attributes_b(Ctx& c, MediaAttribute& out) {
    return choice(c, text_alt<IceUfrag>(out, "ice-ufrag"), text_alt<IcePwd>(out, "ice-pwd"),
                  text_alt<IceOptions>(out, "ice-options"), alt<Fingerprint>(out, fingerprint_line),
                  alt<Setup>(out, setup_line), alt<Mid>(out, mid_line),
                  alt<SctpPort>(out, [](Ctx& x, SctpPort& v) { return number_line(x, "sctp-port", v.value); }),
                  alt<MaxMessageSize>(out,
                                      [](Ctx& x, MaxMessageSize& v) { return number_line(x, "max-message-size", v.value); }),
                  text_alt<SctpInit>(out, "sctp-init"), strict_alt<ExtMap>(out, extmap_line, extmap_id_out_of_range),
                  flag_alt<RecvOnly>(out, "recvonly"), flag_alt<SendRecv>(out, "sendrecv"),
                  flag_alt<SendOnly>(out, "sendonly"), flag_alt<Inactive>(out, "inactive"),
                  alt<Msid>(out, msid_line), text_alt<Rtcp>(out, "rtcp"));
}

// A rule added, renamed or dropped here or in `media_attributes_b` needs the same change in
// `kMediaRules`, or the two ways of reading a line would disagree.
R media_attributes_a(Ctx& c, MediaAttribute& out) {
    return choice(c, flag_alt<RtcpMux>(out, "rtcp-mux"), flag_alt<RtcpMuxOnly>(out, "rtcp-mux-only"),
                  flag_alt<RtcpRsize>(out, "rtcp-rsize"),
                  strict_alt<Candidate>(out, candidate_line, candidate_cut_short),
                  flag_alt<EndOfCandidates>(out, "end-of-candidates"), alt<RtpMap>(out, rtpmap_line),
                  alt<RtcpFb>(out, rtcp_fb_line), alt<Fmtp>(out, fmtp_line), alt<RidLine>(out, rid_line),
                  alt<Simulcast>(out, simulcast_line), alt<SsrcGroup>(out, ssrc_group_line),
                  alt<SsrcLine>(out, ssrc_line));
}

// Without error tracking: the one named rule whose name the line carries, if
// any (no two rules share a name), run all-or-nothing. The same outcome as
// trying them all in order, without building the choice for every line.
using MediaRule = R (*)(Ctx&, MediaAttribute&);

// Each reads straight into `out`; a failed rule leaves it to be overwritten.
template <class T, R (*Rule)(Ctx&, T&)>
R as_attr(Ctx& c, MediaAttribute& out) {
    // The `T` is created inside `out` before the rule runs, which saves the move that `alt` makes.
    // After a failure `out` may thus hold a half-filled `T`.
    return Rule(c, emplace_attr<T>(out));
}
// `Name` is a template argument, and a string literal cannot be one, so the names are passed as
// the constant arrays below.
template <class T, const char* Name>
R text_as_attr(Ctx& c, MediaAttribute& out) {
    return text_attribute_line(c, Name, emplace_attr<T>(out).value);
}
template <class T, const char* Name>
R flag_as_attr(Ctx& c, MediaAttribute& out) {
    // Here the line is matched first and `out` set after, as a flag has no content to read into.
    R r = flag_attribute_line(c, Name);
    if (r.ok) out.emplace<T>();
    return r;
}
// Number rules in named form: `as_attr` takes the rule as a template argument of type `R (*)(Ctx&,
// T&)`, so the attribute's name has to be fixed inside a function.
R sctp_port_line(Ctx& c, SctpPort& v) { return number_line(c, "sctp-port", v.value); }
R max_message_size_line(Ctx& c, MaxMessageSize& v) { return number_line(c, "max-message-size", v.value); }

constexpr char kIceUfrag[] = "ice-ufrag", kIcePwd[] = "ice-pwd", kIceOptions[] = "ice-options",
               kSctpInit[] = "sctp-init", kRtcp[] = "rtcp", kRecvOnly[] = "recvonly", kSendRecv[] = "sendrecv",
               kSendOnly[] = "sendonly", kInactive[] = "inactive", kRtcpMux[] = "rtcp-mux",
               kRtcpMuxOnly[] = "rtcp-mux-only", kRtcpRsize[] = "rtcp-rsize", kEoc[] = "end-of-candidates";

struct NamedRule {
    // Includes the ":" for attributes that carry a value and leaves it out for flags, which keeps
    // "rtcp:" apart from "rtcp-mux".
    std::string_view name;
    // Reads the whole line from its "a=" on, not just what follows the name.
    MediaRule rule;
    bool (*refuses)(const char*, const char*) = nullptr;  // see strict_line
};
// Holds the same attributes as the two choices above. Their order does not affect the result,
// since a line's name fits one entry at most.
constexpr NamedRule kMediaRules[] = {
    {"ice-ufrag:", text_as_attr<IceUfrag, kIceUfrag>},
    {"ice-pwd:", text_as_attr<IcePwd, kIcePwd>},
    {"ice-options:", text_as_attr<IceOptions, kIceOptions>},
    {"fingerprint:", as_attr<Fingerprint, fingerprint_line>},
    {"setup:", as_attr<Setup, setup_line>},
    {"mid:", as_attr<Mid, mid_line>},
    {"sctp-port:", as_attr<SctpPort, sctp_port_line>},
    {"max-message-size:", as_attr<MaxMessageSize, max_message_size_line>},
    {"sctp-init:", text_as_attr<SctpInit, kSctpInit>},
    {"extmap:", as_attr<ExtMap, extmap_line>, extmap_id_out_of_range},
    {"recvonly", flag_as_attr<RecvOnly, kRecvOnly>},
    {"sendrecv", flag_as_attr<SendRecv, kSendRecv>},
    {"sendonly", flag_as_attr<SendOnly, kSendOnly>},
    {"inactive", flag_as_attr<Inactive, kInactive>},
    {"msid:", as_attr<Msid, msid_line>},
    {"rtcp:", text_as_attr<Rtcp, kRtcp>},
    {"rtcp-mux", flag_as_attr<RtcpMux, kRtcpMux>},
    {"rtcp-mux-only", flag_as_attr<RtcpMuxOnly, kRtcpMuxOnly>},
    {"rtcp-rsize", flag_as_attr<RtcpRsize, kRtcpRsize>},
    {"candidate:", as_attr<Candidate, candidate_line>, candidate_cut_short},
    {"end-of-candidates", flag_as_attr<EndOfCandidates, kEoc>},
    {"rtpmap:", as_attr<RtpMap, rtpmap_line>},
    {"rtcp-fb:", as_attr<RtcpFb, rtcp_fb_line>},
    {"fmtp:", as_attr<Fmtp, fmtp_line>},
    {"rid:", as_attr<RidLine, rid_line>},
    {"simulcast:", as_attr<Simulcast, simulcast_line>},
    {"ssrc-group:", as_attr<SsrcGroup, ssrc_group_line>},
    {"ssrc:", as_attr<SsrcLine, ssrc_line>},
};

// Keeps the text after "a=" as it stands. On a line of another type it fails, and that is how the
// attribute loop in `parse_media_sections` finds the end of the section's attributes.
R other_line(Ctx& c, MediaAttribute& out) {
    std::string_view text;
    R r = typed_line(c, 'a', text);
    if (r.ok) out = Other{std::string(text)};
    return r;
}

R fast_media_attribute(Ctx& c, MediaAttribute& out) {
    // Has to run before the loop: it returns nothing, and `attribute_named` is given just the
    // context and a candidate name to compare.
    read_attr_name(c);
    for (const auto& named : kMediaRules) {
        if (!attribute_named(c, named.name)) continue;
        auto rule = [&](Ctx& x) { return named.rule(x, out); };
        R r = named.refuses ? strict_line(c, rule, named.refuses) : attempt(c, rule);
        // A success is returned, and so is a failure that kept its input, which is how a refused
        // line stops the parse. Any other failure falls to `other_line`: "a=rtpmap:96 VP8" has no
        // "/" and becomes `Other` with "rtpmap:96 VP8".
        if (r.ok || r.consumed) return r;
        break;
    }
    // Replaces whatever a failed rule left in `out`. If this fails too, `out` may still hold
    // leftovers, and `parse_media_sections` removes the entry.
    return other_line(c, out);
}

}  // namespace

// The slow counterpart of `fast_media_attribute`: it tries each alternative in turn, so the errors
// of all of them can be gathered. `other_line` must stay last, since it takes any "a=" line and
// would hide the named rules.
R every_media_form(Ctx& c, MediaAttribute& out) {
    return choice(
        c, [&](Ctx& x) { return media_attributes_b(x, out); }, [&](Ctx& x) { return media_attributes_a(x, out); },
        [&](Ctx& x) { return other_line(x, out); });
}

// Both readers have to accept the same lines with the same results, as either may be the one that
// fills `out`.
R parse_media_attribute(Ctx& c, MediaAttribute& out) {
    return untracked_first(
        c, [&](Ctx& x) { return fast_media_attribute(x, out); }, [&](Ctx& x) { return every_media_form(x, out); });
}

}  // namespace pelago::sdp::pc
