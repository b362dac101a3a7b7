#include "media/sdp/parser/media.hpp"

#include "media/sdp/parser/fields.hpp"
#include "media/sdp/parser/media_attrs.hpp"

namespace pelago::sdp::pc {

namespace {

R media_word(Ctx& c, MediaType& out) {
    auto keyword = [&out](std::string_view word, MediaType::Kind kind) {
        return [&out, word, kind](Ctx& x) {
            R r = attempt(x, [&](Ctx& y) { return lit(y, word); });
            if (r.ok) out = MediaType(kind);
            return r;
        };
    };
    return choice(c, keyword("audio", MediaType::Kind::Audio), keyword("video", MediaType::Kind::Video),
                  keyword("application", MediaType::Kind::Application), [&out](Ctx& x) {
                      std::string_view word;
                      R r = token(x, word);
                      if (r.ok) out = MediaType::other(std::string(word));
                      return r;
                  });
}

R protocol(Ctx& c, MediaProto& out) {
    auto keyword = [&out](std::string_view word, MediaProto proto) {
        return [&out, word, proto](Ctx& x) {
            R r = attempt(x, [&](Ctx& y) { return lit(y, word); });
            if (r.ok) out = proto;
            return r;
        };
    };
    return choice(c, keyword("UDP/TLS/RTP/SAVPF", MediaProto::Srtp), keyword("DTLS/SCTP", MediaProto::Sctp),
                  keyword("UDP/DTLS/SCTP", MediaProto::Sctp));
}

// Payload-type numbers (0 to 255) joined by single spaces. When no token
// stands at the start the list is empty and nothing is read; when the list
// breaks after its first token, the whole field is read as text and the list
// is empty (this is how "webrtc-datachannel" is read).
R format_list(Ctx& c, std::vector<Pt>& out) {
    const char* start = c.pos;
    std::string_view first;
    R head = token(c, first);
    if (!head.ok) {
        c.pos = start;
        if (c.track) c.res = std::move(c.err);
        return kOkEmpty;
    }
    c.pos = start;
    auto numbers = [&](Ctx& x) {
        Pt pt = 0;
        Seq s(x);
        if (!s.step(token_number(x, pt))) return s.fail();
        out.push_back(pt);
        R more = many(x, [&](Ctx& y) {
            Seq t(y);
            if (!t.step(ch(y, ' ')) || !t.step(token_number(y, pt))) return t.fail();
            out.push_back(pt);
            return t.done();
        });
        if (!s.step(more)) return s.fail();
        return s.done();
    };
    R list = attempt(c, numbers);
    if (list.ok) return list;
    out.clear();
    std::string_view ignored;
    return rest_of_line(c, ignored);
}

R media_line(Ctx& c, MediaSectionParts& out) {
    std::string_view port;
    Seq s(c);
    if (!s.step(ch(c, 'm')) || !s.step(ch(c, '=')) || !s.step(media_word(c, out.typ)) || !s.step(ch(c, ' ')) ||
        !s.step(token(c, port)) || !s.step(ch(c, ' ')) || !s.step(protocol(c, out.proto)) || !s.step(ch(c, ' ')) ||
        !s.step(format_list(c, out.pts)) || !s.step(line_end(c)))
        return s.fail();
    out.port.assign(port);
    return s.done();
}

}  // namespace

R parse_media_sections(Ctx& c, MediaSectionParts& out) {
    Seq s(c);
    if (!s.step(media_line(c, out))) return s.fail();
    R conn = optional(c, [&](Ctx& x) {
        std::string_view text;
        R r = typed_line(x, 'c', text);
        if (r.ok) out.connection = std::string(text);
        return r;
    });
    if (!s.step(conn)) return s.fail();
    R bw = optional(c, [&](Ctx& x) {
        Bandwidth b;
        R r = bandwidth_line(x, b);
        if (r.ok) out.bandwidth = std::move(b);
        return r;
    });
    if (!s.step(bw)) return s.fail();
    out.attrs.reserve(32);
    R attrs = many(c, [&](Ctx& x) {
        R r = parse_media_attribute(x, out.attrs.emplace_back());
        if (!r.ok) out.attrs.pop_back();
        return r;
    });
    if (!s.step(attrs)) return s.fail();
    // The section's c= and b= lines come before its attributes (RFC 8866
    // section 5). One standing here would end the section early and leave
    // the lines after it to be blamed for what they lack.
    if (c.end - c.pos >= 2 && (c.pos[0] == 'c' || c.pos[0] == 'b') && c.pos[1] == '=') {
        return refuse(c, c.pos, c.pos[0] == 'c' ? "c= line out of order in media section"
                                                : "b= line out of order in media section",
                      true);
    }
    return s.done();
}

}  // namespace pelago::sdp::pc
