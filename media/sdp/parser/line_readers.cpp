#include "media/sdp/parser/line_readers.hpp"

#include <algorithm>
#include <array>

#include "base/ascii.hpp"
#include "media/rtp/extension.hpp"
#include "media/sdp/parser/codec_name.hpp"
#include "media/sdp/parser/field.hpp"

namespace pelago::sdp::pc {

namespace {

// The value of each hex digit, -1 for any other byte.
constexpr auto kHexValues = [] {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<std::int8_t>(i);
    for (int i = 0; i < 6; ++i) t['a' + i] = t['A' + i] = static_cast<std::int8_t>(10 + i);
    return t;
}();

[[gnu::always_inline]] inline int hex_value(char ch) { return kHexValues[static_cast<unsigned char>(ch)]; }

// A payload type of one to three plain digits, up to 127, then a space and
// something: the payload type and what follows the space.
[[gnu::always_inline]] inline bool payload_type_then_space(std::string_view v, Pt& pt, std::string_view& rest) {
    std::uint32_t value = 0;
    unsigned len = 0;
    if (!plain_number<3>(v, ' ', value, len) || value > 127 || len + 1 == v.size()) return false;
    pt = static_cast<Pt>(value);
    rest = part(v, len + 1);
    return true;
}

// A first token, then one or more " token"s each read by `each`, after
// `room(n)` was told their most likely number.
template <class Room, class Each>
bool spaced_list(std::string_view v, std::string_view& head, Room room, Each each) {
    if (!token_then_space_in_room(v, head, v)) return false;
    room(static_cast<std::size_t>(std::count(v.begin(), v.end(), ' ')) + 1);
    for (;;) {
        const auto sp = find_in_room(v, ' ');
        const std::string_view item = part(v, 0, sp);
        if (item.empty() || !each(item)) return false;
        if (sp == std::string_view::npos) return true;
        v.remove_prefix(sp + 1);
    }
}

// Whether the text after an fmtp line's payload type and its space is one
// the fast reader keeps: at most `FormatParamList::kRoomBytes` bytes, at
// most `FormatParamList::kInline` pairs, and in one of the forms of
// `reads_as_format_params`. The usual form, key=value pairs joined by ";"
// with no blank anywhere, is judged here.
bool fmtp_text_fits(std::string_view s) {
    const std::size_t n = s.size();
    if (n > FormatParamList::kRoomBytes) return false;
    if (!has_blank_in_room(s)) {
        for (std::size_t at = 0, pairs = 0; at < n;) {
            if (++pairs > FormatParamList::kInline) return false;
            // A key of anything but "=", "=", a value of anything but ";".
            const std::size_t eq = find_in_room(s, '=', at);
            if (eq == std::string_view::npos || eq == at || eq + 1 == n) break;
            const std::size_t semi = find_in_room(s, ';', eq + 1);
            if (semi == std::string_view::npos) return true;
            if (semi == eq + 1) break;
            at = semi + 1;
        }
    } else if (static_cast<std::size_t>(std::count(s.begin(), s.end(), ';')) >= FormatParamList::kInline) {
        return false;
    }
    return reads_as_format_params(s);
}

}  // namespace

// ---- both levels

bool read_text(std::string_view v, Text& out) {
    if (v.empty()) return false;
    set_text(out, v);
    return true;
}

bool read_fingerprint(std::string_view v, Fingerprint& out) {
    std::string_view hash, hex;
    if (!token_then_space_in_room(v, hash, hex)) return false;
    // "HH" joined by ":".
    if (hex.size() % 3 != 2) return false;
    out.bytes.resize((hex.size() + 1) / 3);
    for (std::size_t i = 0, k = 0; i < hex.size(); i += 3, ++k) {
        const int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
        if (hi < 0 || lo < 0 || (i + 2 < hex.size() && hex[i + 2] != ':')) return false;
        out.bytes[k] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    set_text(out.hash_func, hash);
    return true;
}

bool read_setup(std::string_view v, Setup& out) {
    if (v == "actpass") out = Setup::ActPass;
    else if (v == "active") out = Setup::Active;
    else if (v == "passive") out = Setup::Passive;
    else return false;
    return true;
}

// foundation component transport priority address port "typ" kind, then
// the optional parts, each at most once and in this order.
bool read_candidate(std::string_view v, Candidate& out) {
    std::string_view foundation, component, transport, priority, address, port;
    if (!token_then_space_in_room(v, foundation, v) || !token_then_space_in_room(v, component, v) ||
        !token_then_space_in_room(v, transport, v) || !token_then_space_in_room(v, priority, v) ||
        !token_then_space_in_room(v, address, v) || !token_then_space_in_room(v, port, v))
        return false;
    if (!starts(v, "typ ")) return false;
    v.remove_prefix(4);
    std::string_view kind = part(v, 0, find_in_room(v, ' '));
    v.remove_prefix(kind.size());
    if (is(kind, "host")) out.kind = ice::CandidateKind::Host;
    else if (is(kind, "srflx")) out.kind = ice::CandidateKind::ServerReflexive;
    else if (is(kind, "prflx")) out.kind = ice::CandidateKind::PeerReflexive;
    else if (is(kind, "relay")) out.kind = ice::CandidateKind::Relayed;
    else return false;
    // The usual transports as written by browsers; any other spelling is
    // looked up without regard to case.
    std::optional<ice::Protocol> proto;
    if (is(transport, "udp") || is(transport, "UDP")) proto = ice::Protocol::Udp;
    else if (is(transport, "tcp") || is(transport, "TCP")) proto = ice::Protocol::Tcp;
    else proto = ice::protocol_from_word(transport);
    auto ip = ice::IpAddr::parse(address);
    if (!proto || !ip || !number_of(component, out.component) || !number_of(priority, out.priority) ||
        !number_of(port, out.addr.port))
        return false;
    out.proto = *proto;
    out.addr.ip = *ip;

    // The optional parts in their order, found by length first.
    constexpr std::size_t kNoPart = 6;
    auto part_of = [](std::string_view key) -> std::size_t {
        switch (key.size()) {
        case 5: return is(key, "raddr") ? 0 : is(key, "ufrag") ? 4 : kNoPart;
        case 7: return is(key, "tcptype") ? 1 : kNoPart;
        case 10: return is(key, "generation") ? 2 : is(key, "network-id") ? 3 : kNoPart;
        case 12: return is(key, "network-cost") ? 5 : kNoPart;
        default: return kNoPart;
        }
    };
    std::size_t next_part = 0;
    while (!v.empty()) {
        // " key value"
        std::string_view key, value;
        if (v[0] != ' ' || !token_then_space_in_room(part(v, 1), key, v)) return false;
        value = part(v, 0, find_in_room(v, ' '));
        v.remove_prefix(value.size());
        if (value.empty()) return false;
        const std::size_t which = part_of(key);
        if (which == kNoPart || which < next_part) return false;
        next_part = which + 1;
        switch (which) {
        case 0: {  // raddr <address> rport <port>
            auto related = ice::IpAddr::parse(value);
            if (!related || !starts(v, " rport ")) return false;
            v.remove_prefix(7);
            std::string_view rport = part(v, 0, find_in_room(v, ' '));
            v.remove_prefix(rport.size());
            ice::SocketAddr addr;
            addr.ip = *related;
            if (!number_of(rport, addr.port)) return false;
            out.raddr = addr;
            break;
        }
        case 1: {
            std::optional<ice::TcpType> type;
            for (auto t : {ice::TcpType::Active, ice::TcpType::Passive, ice::TcpType::So})
                if (halvern::base::iequals_ascii(value, ice::to_sdp_word(t))) type = t;
            if (!type) return false;
            out.tcp_type = type;
            break;
        }
        case 4: out.ufrag = std::string(value); break;
        default: break;  // read and dropped
        }
    }
    set_text(out.foundation, foundation);
    return true;
}

// ---- media level

// <pt> <name>/<clock rate>[/<channels>], the numbers as words.
bool read_rtpmap(std::string_view v, RtpMap& out) {
    const char* const e = v.data() + v.size();
    const std::uint64_t w = load_field(v.data(), e);
    const unsigned pt_len = leading_digits(w);
    if (pt_len == 0 || pt_len > 3 || byte_at(w, pt_len) != ' ') return false;
    const std::uint32_t pt = digits_value<3>(w, pt_len);
    if (pt > 127) return false;
    const char* const name = v.data() + pt_len + 1;
    const std::size_t slash = find_in_room(std::string_view(name, static_cast<std::size_t>(e - name)), '/');
    if (slash == 0 || slash == std::string_view::npos) return false;
    // Up to seven digits of clock rate; a longer one is the grammar's.
    const char* p = name + slash + 1;
    const std::uint64_t clock = load_field(p, e);
    const unsigned clock_len = leading_digits(clock);
    if (clock_len == 0 || clock_len > 7) return false;
    // Video's rate and audio's usual ones compare as one word.
    constexpr auto digits_word = [](std::string_view digits) {
        std::uint64_t dw = 0;
        for (std::size_t i = digits.size(); i-- > 0;) dw = dw << 8 | static_cast<unsigned char>(digits[i]);
        return dw;
    };
    const std::uint64_t five = clock & 0xFFFFFFFFFFull;
    if (clock_len == 5 && five == digits_word("90000")) out.clock_rate = 90000;
    else if (clock_len == 5 && five == digits_word("48000")) out.clock_rate = 48000;
    else out.clock_rate = digits_value(clock, clock_len);
    p += clock_len;
    if (p != e) {
        // "/" and one or two digits to the line's end.
        const std::uint64_t ch = load_field(p + 1, e);
        const unsigned ch_len = leading_digits(ch);
        if (*p != '/' || ch_len == 0 || ch_len > 2 || p + 1 + ch_len != e) return false;
        out.channels = static_cast<std::uint8_t>(digits_value<2>(ch, ch_len));
    }
    out.pt = static_cast<Pt>(pt);
    if (slash <= 4 && slash >= 2) {
        const auto name_word = static_cast<std::uint32_t>(load_field(name, name + slash));
        out.codec = codec_from_short_name(name_word, slash);
    } else {
        out.codec = codec_from_name(std::string_view(name, slash));
    }
    return true;
}

bool read_rtcp_fb(std::string_view v, RtcpFb& out) {
    std::string_view rest;
    if (!payload_type_then_space(v, out.pt, rest)) return false;
    set_text(out.value, rest);
    return true;
}

// The payload type, and the rest kept as text: its parameters are read when
// first asked for. The text must fit the list's own room, and its pairs
// (at most one parameter each) the room's parameters, so that the record
// holds no memory of its own (`kBorrowsOnly<Fmtp>`); a longer line is the
// grammar's.
bool read_fmtp(std::string_view v, Fmtp& out) {
    std::string_view rest;
    if (!payload_type_then_space(v, out.pt, rest) || !fmtp_text_fits(rest)) return false;
    out.params.assign_text(rest);
    return true;
}

bool read_extmap(std::string_view v, ExtMap& out) {
    // An id of one to three plain digits, 1 to 255, then "/" or a space.
    const std::uint64_t w = load_field(v.data(), v.data() + v.size());
    const unsigned id_len = leading_digits(w);
    if (id_len == 0 || id_len > 3) return false;
    const std::uint32_t id = digits_value<3>(w, id_len);
    if (id == 0 || id > 255) return false;
    const char after = byte_at(w, id_len);
    if (after != ' ' && after != '/') return false;
    out.id = static_cast<std::uint8_t>(id);
    v.remove_prefix(id_len);
    if (after == '/') {
        std::string_view direction;
        if (!token_then_space_in_room(part(v, 1), direction, v)) return false;
    } else {
        v.remove_prefix(1);
    }
    const auto uri_end = find_in_room(v, ' ');
    const std::string_view uri = part(v, 0, uri_end);
    if (uri.empty()) return false;
    if (uri_end != std::string_view::npos && uri_end + 1 == v.size()) return false;  // a space and nothing
    out.ext = extension_from_uri(uri);
    return true;
}

bool read_msid(std::string_view v, Msid& out) {
    std::string_view stream, track;
    if (!token_then_space_in_room(v, stream, track) || track.empty()) return false;
    set_text(out.stream_id, stream);
    set_text(out.track_id, track);
    return true;
}

bool read_ssrc(std::string_view v, SsrcLine& out) {
    std::string_view ssrc;
    if (!token_then_space_in_room(v, ssrc, v) || !number_of(ssrc, out.ssrc)) return false;
    const auto colon = find_in_room(v, ':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == v.size()) return false;
    set_text(out.attr, part(v, 0, colon));
    set_text(out.value, part(v, colon + 1));
    return true;
}

bool read_ssrc_group(std::string_view v, SsrcGroup& out) {
    std::string_view semantics;
    const auto room = [&](std::size_t n) { out.ssrcs.reserve(n); };
    const auto each = [&](std::string_view t) {
        Ssrc s = 0;
        if (!number_of(t, s)) return false;
        out.ssrcs.push_back(s);
        return true;
    };
    if (!spaced_list(v, semantics, room, each)) return false;
    set_text(out.semantics, semantics);
    return true;
}

bool read_mid(std::string_view v, Mid& out) {
    if (v.empty()) return false;
    out = Mid::from_str(v);
    return true;
}

template <class T>
bool read_whole_number(std::string_view v, T& out) {
    return find_in_room(v, ' ') == std::string_view::npos && number_of(v, out);
}
template bool read_whole_number(std::string_view, std::uint16_t&);
template bool read_whole_number(std::string_view, std::uint64_t&);

// ---- session level

bool read_group(std::string_view v, Group& out) {
    std::string_view semantics;
    const auto room = [&](std::size_t n) { out.mids.reserve(n); };
    const auto each = [&](std::string_view t) {
        out.mids.push_back(Mid::from_str(t));
        return true;
    };
    if (!spaced_list(v, semantics, room, each)) return false;
    set_text(out.typ, semantics);
    return true;
}

bool read_msid_semantic(std::string_view v, MsidSemantic& out) {
    if (v.starts_with(' ')) v.remove_prefix(1);
    std::string_view semantic;
    const auto room = [&](std::size_t n) { out.stream_ids.reserve(n); };
    const auto each = [&](std::string_view t) {
        out.stream_ids.push_back(Text::borrowed(t));
        return true;
    };
    if (!spaced_list(v, semantic, room, each)) return false;
    set_text(out.semantic, semantic);
    return true;
}

}  // namespace pelago::sdp::pc
