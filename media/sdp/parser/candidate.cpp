// The candidate attribute (RFC 8839), strictly: single spaces, the optional
// parts in one fixed order, IP address literals only.
//
//   a=candidate:<foundation> <component> <transport> <priority> <address>
//     <port> typ <host|prflx|srflx|relay> [raddr <address> rport <port>]
//     [tcptype <active|passive|so>] [generation <x>] [network-id <x>]
//     [ufrag <x>] [network-cost <x>]
#include <algorithm>

#include "base/ascii.hpp"
#include <cctype>
#include <fmt/format.h>

#include "media/sdp/parser/fields.hpp"

namespace pelago::sdp::pc {

namespace {

// A token converted by `convert`, which gives the value or a refusal text.
template <class T, class Convert>
R converted_token(Ctx& c, T& out, Convert convert) {
    const char* start = c.pos;
    std::string_view text;
    R r = token(c, text);
    if (!r.ok) return r;
    std::string refusal;
    auto v = convert(text, refusal);
    if (!v) return refuse(c, start, c.track ? c.keep(std::move(refusal)) : std::string_view{}, true);
    out = *v;
    return r;
}

// The whole token must be an IP address literal. A NUL byte is refused
// here: the text reader behind the conversion would stop at it and take the
// address before it.
R ip_token(Ctx& c, ice::IpAddr& out) {
    return converted_token(c, out, [](std::string_view t, std::string& why) {
        auto ip = t.find('\0') == std::string_view::npos ? ice::IpAddr::parse(t) : std::nullopt;
        if (!ip) why = "invalid IP address syntax";
        return ip;
    });
}

// " keyword " and what must follow it, or nothing when the keyword is not
// there in full.
template <class F>
R optional_part(Ctx& c, std::string_view keyword, F&& rest) {
    return optional(c, [&](Ctx& x) {
        Seq s(x);
        if (!s.step(attempt(x, [&](Ctx& y) { return lit(y, keyword); })) || !s.step(rest(x))) return s.fail();
        return s.done();
    });
}

R dropped_token(Ctx& c) {
    std::string_view ignored;
    return token(c, ignored);
}

}  // namespace

R candidate_line(Ctx& c, Candidate& out) {
    Candidate cand;
    std::string_view foundation;
    Seq s(c);
    bool head = s.step(lit(c, "a=")) && s.step(lit(c, "candidate:")) && s.step(token(c, foundation)) &&
                s.step(ch(c, ' ')) && s.step(token_number(c, cand.component)) && s.step(ch(c, ' ')) &&
                s.step(converted_token(c, cand.proto,
                                       [&](std::string_view t, std::string& why) {
                                           auto proto = ice::protocol_from_word(t);
                                           if (!proto && c.track) why = fmt::format("invalid protocol: {}", t);
                                           return proto;
                                       })) &&
                s.step(ch(c, ' ')) && s.step(token_number(c, cand.priority)) && s.step(ch(c, ' ')) &&
                s.step(ip_token(c, cand.addr.ip)) && s.step(ch(c, ' ')) && s.step(token_number(c, cand.addr.port)) &&
                s.step(lit(c, " typ "));
    if (!head) return s.fail();
    auto kind = [&](std::string_view word, ice::CandidateKind k) {
        return [&cand, word, k](Ctx& x) {
            R r = lit(x, word);
            if (r.ok) cand.kind = k;
            return r;
        };
    };
    if (!s.step(choice(c, kind("host", ice::CandidateKind::Host), kind("prflx", ice::CandidateKind::PeerReflexive),
                       kind("srflx", ice::CandidateKind::ServerReflexive), kind("relay", ice::CandidateKind::Relayed))))
        return s.fail();

    ice::SocketAddr related;
    bool has_related = false;
    R raddr = optional_part(c, " raddr ", [&](Ctx& x) {
        Seq t(x);
        if (!t.step(ip_token(x, related.ip)) || !t.step(lit(x, " rport ")) || !t.step(token_number(x, related.port)))
            return t.fail();
        has_related = true;
        return t.done();
    });
    if (!s.step(raddr)) return s.fail();
    if (has_related) cand.raddr = related;

    R tcptype = optional_part(c, " tcptype ", [&](Ctx& x) {
        ice::TcpType t{};
        R r = converted_token(x, t, [](std::string_view w, std::string& why) -> std::optional<ice::TcpType> {
            for (auto type : {ice::TcpType::Active, ice::TcpType::Passive, ice::TcpType::So})
                if (halvern::base::iequals_ascii(w, ice::to_sdp_word(type))) return type;
            why = "invalid TCP type (expected: active, passive, or so)";
            return std::nullopt;
        });
        if (r.ok) cand.tcp_type = t;
        return r;
    });
    if (!s.step(tcptype)) return s.fail();
    if (!s.step(optional_part(c, " generation ", dropped_token))) return s.fail();
    if (!s.step(optional_part(c, " network-id ", dropped_token))) return s.fail();
    R ufrag = optional_part(c, " ufrag ", [&](Ctx& x) {
        std::string_view u;
        R r = token(x, u);
        if (r.ok) cand.ufrag = std::string(u);
        return r;
    });
    if (!s.step(ufrag)) return s.fail();
    if (!s.step(optional_part(c, " network-cost ", dropped_token))) return s.fail();
    if (!s.step(line_end(c))) return s.fail();
    cand.foundation.assign(foundation);
    out = std::move(cand);
    return s.done();
}

}  // namespace pelago::sdp::pc
