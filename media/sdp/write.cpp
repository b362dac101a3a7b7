// Line forms of the writer:
//
//   v=0
//   o=pelago-0.24.1 {id} 2 IN IP4 0.0.0.0
//   s=-
//   [b={typ}:{value}]
//   t=0 0
//   session attributes
//   per media line:
//     m={media} {0|9} {proto} {webrtc-datachannel | pt pt ...}
//     c=IN IP4 0.0.0.0
//     [b={typ}:{value}]
//     media attributes
#include "media/sdp/write.hpp"

#include <charconv>

#include "base/fatal.hpp"

namespace pelago::sdp {

namespace {

// Ends the lines built piece by piece here; the fixed texts spell the same two characters out.
constexpr std::string_view kEol = "\r\n";

template <class N>
void num(std::string& out, N v) {
    // The longest 64-bit number takes 20 characters, sign included, so the conversion can't run
    // out of room and its error code is not looked at. `to_chars` writes no terminating zero;
    // r.ptr marks the end. Numbers go through here because += on a string would append a small
    // integer as one character: 96 would become a "`".
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

void fingerprint(std::string& out, const Fingerprint& f) {
    static constexpr char hex[] = "0123456789ABCDEF";
    out += "a=fingerprint:";
    out += f.hash_func;
    out += ' ';
    // Two upper-case digits per byte, high half first, with colons between bytes and none at the
    // end: 0x0A, 0xFF gives "0A:FF".
    for (std::size_t i = 0; i < f.bytes.size(); ++i) {
        if (i) out += ':';
        out += hex[f.bytes[i] >> 4];
        out += hex[f.bytes[i] & 0xF];
    }
    out += kEol;
}

// For attributes of the form name:value. The value goes out as it stands, with nothing escaped.
void text_line(std::string& out, std::string_view name, std::string_view value) {
    out += "a=";
    out += name;
    out += ':';
    out += value;
    out += kEol;
}

// For attributes that are a bare name; no colon is written, since "a=ice-lite:" would be another
// line than "a=ice-lite".
void flag_line(std::string& out, std::string_view name) {
    out += "a=";
    out += name;
    out += kEol;
}

void bandwidth(std::string& out, const std::optional<Bandwidth>& b) {
    // The line is optional at both levels, so an absent bandwidth leaves no trace.
    if (!b) return;
    out += "b=";
    out += b->typ;
    out += ':';
    out += b->value;
    out += kEol;
}

// The lines both levels share; false when `attr` is none of them.
template <class V>
bool common_attribute(std::string& out, const V& v) {
    using T = std::decay_t<V>;
    // The branch is chosen at compile time by the exact type the variant holds, so one chain can
    // serve both variants although neither needs to hold all of these types.
    if constexpr (std::is_same_v<T, IceUfrag>) {
        text_line(out, "ice-ufrag", v.value);
    } else if constexpr (std::is_same_v<T, IcePwd>) {
        text_line(out, "ice-pwd", v.value);
    } else if constexpr (std::is_same_v<T, IceOptions>) {
        text_line(out, "ice-options", v.value);
    } else if constexpr (std::is_same_v<T, Fingerprint>) {
        fingerprint(out, v);
    } else if constexpr (std::is_same_v<T, Setup>) {
        text_line(out, "setup", setup_text(v));
    } else if constexpr (std::is_same_v<T, Boxed<Candidate>>) {
        // `to_sdp` gives the text from "candidate:" on, so the prefix and the line end are added
        // here.
        out += "a=";
        out += v->to_sdp();
        out += kEol;
    } else if constexpr (std::is_same_v<T, EndOfCandidates>) {
        flag_line(out, "end-of-candidates");
    } else if constexpr (std::is_same_v<T, Other>) {
        // The text is the whole line after "a=", name included, so a line read as `Other` goes out
        // again unchanged.
        out += "a=";
        out += v.text;
        out += kEol;
    } else {
        // Reached by types that have no branch here or in the caller. Both callers drop this
        // result, so an attribute type added to a variant needs a branch in one of the chains, or
        // it writes no line and nothing reports it.
        return false;
    }
    return true;
}

void rid(std::string& out, const RidLine& r) {
    out += "a=rid:";
    out += r.id;
    out += ' ';
    out += r.direction;
    // The pt list comes before the restrictions and is left out when empty. Payload types are
    // joined by commas: {96, 97} gives " pt=96,97".
    if (!r.pt.empty()) {
        out += " pt=";
        for (std::size_t i = 0; i < r.pt.size(); ++i) {
            if (i) out += ',';
            num(out, r.pt[i]);
        }
    }
    if (!r.restrictions.empty()) {
        // The first restriction follows the direction after a space, or the pt list after a
        // semicolon: "send max-width=640" against "send pt=96,97;max-width=640". Choosing wrongly
        // would leave a stray separator or run the two parts together.
        out += r.pt.empty() ? ' ' : ';';
        for (std::size_t i = 0; i < r.restrictions.size(); ++i) {
            if (i) out += ';';
            out += r.restrictions[i].first;
            out += '=';
            out += r.restrictions[i].second;
        }
    }
    out += kEol;
}

void layers(std::string& out, const SimulcastGroups& g) {
    for (std::size_t i = 0; i < g.layers.size(); ++i) {
        if (i) out += ';';
        // "~" marks a layer that is not active. Layer attributes are not written here; in the
        // attribute list they travel on rid lines of their own.
        if (!g.layers[i].restriction_id.active) out += '~';
        out += g.layers[i].restriction_id.rid;
    }
}

void simulcast(std::string& out, const Simulcast& s) {
    // Must come before the check for layers: a munged simulcast writes no line and may be empty,
    // while an empty one that is not munged is fatal.
    if (s.is_munged) return;
    const bool send = !s.send.layers.empty(), recv = !s.recv.layers.empty();
    // With no layers on either side the line would be a bare "a=simulcast:". That is the caller's
    // mistake, so the process ends instead of sending it.
    if (!send && !recv) ::halvern::base::fatal("pelago", "Empty a=simulcast");
    out += "a=simulcast:";
    if (send) {
        out += "send ";
        layers(out, s.send);
    }
    // The space belongs between the two halves, so it is written when both are there: "send a recv
    // ~b", but "recv h;l" alone.
    if (send && recv) out += ' ';
    if (recv) {
        out += "recv ";
        layers(out, s.recv);
    }
    out += kEol;
}

// Unknown parameters have no text, and take no separator either: an
// "a=fmtp:96 ;x=1" or an "a=fmtp:96 " would be a line no peer can read. A
// list with nothing known in it writes no line, as an empty one.
void fmtp_line(std::string& out, const Fmtp& f) {
    // True until a known parameter turns up; the "a=fmtp:" head waits for that one. Unknown,
    // stereo, unknown, useinbandfec for 109 skips the first, writes "a=fmtp:109 stereo=1", skips
    // the third and adds ";useinbandfec=1".
    bool first = true;
    for (const auto& p : f.params) {
        if (std::holds_alternative<fmtp::Unknown>(p)) continue;
        if (first) {
            out += "a=fmtp:";
            num(out, f.pt);
            out += ' ';
            first = false;
        } else {
            out += ';';
        }
        out += write_format_param(p);
    }
    // Still true when nothing was written, and then a line end alone would put an empty line into
    // the description.
    if (!first) out += kEol;
}

}  // namespace

// Appends the attribute's line to `out`. Forms of the session level are handled here, and the rest
// is left to `common_attribute`.
void write_session_attribute(std::string& out, const SessionAttribute& attr) {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Group>) {
                out += "a=group:";
                out += v.typ;
                out += ' ';
                for (std::size_t i = 0; i < v.mids.size(); ++i) {
                    if (i) out += ' ';
                    out += v.mids[i].text();
                }
                out += kEol;
            } else if constexpr (std::is_same_v<T, MsidSemantic>) {
                // The space after the colon is part of the written form. The one after the
                // semantic is written even when no stream ids follow.
                out += "a=msid-semantic: ";
                out += v.semantic;
                out += ' ';
                for (std::size_t i = 0; i < v.stream_ids.size(); ++i) {
                    if (i) out += ' ';
                    out += v.stream_ids[i];
                }
                out += kEol;
            } else if constexpr (std::is_same_v<T, ExtmapAllowMixed>) {
                flag_line(out, "extmap-allow-mixed");
            } else if constexpr (std::is_same_v<T, IceLite>) {
                flag_line(out, "ice-lite");
            } else {
                common_attribute(out, v);
            }
        },
        attr);
}

// The media-level counterpart of `write_session_attribute`. Most values give one line, but an fmtp
// without known parameters and a munged simulcast give none, so a caller can't count on the string
// growing.
void write_media_attribute(std::string& out, const MediaAttribute& attr) {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Rtcp>) {
                text_line(out, "rtcp", v.value);
            } else if constexpr (std::is_same_v<T, Mid>) {
                text_line(out, "mid", v.text());
            } else if constexpr (std::is_same_v<T, SctpPort>) {
                out += "a=sctp-port:";
                num(out, v.value);
                out += kEol;
            } else if constexpr (std::is_same_v<T, MaxMessageSize>) {
                out += "a=max-message-size:";
                num(out, v.value);
                out += kEol;
            } else if constexpr (std::is_same_v<T, SctpInit>) {
                text_line(out, "sctp-init", v.value);
            } else if constexpr (std::is_same_v<T, ExtMap>) {
                out += "a=extmap:";
                num(out, v.id);
                out += ' ';
                out += v.ext.uri();
                out += kEol;
            } else if constexpr (std::is_same_v<T, RecvOnly>) {
                flag_line(out, "recvonly");
            } else if constexpr (std::is_same_v<T, SendRecv>) {
                flag_line(out, "sendrecv");
            } else if constexpr (std::is_same_v<T, SendOnly>) {
                flag_line(out, "sendonly");
            } else if constexpr (std::is_same_v<T, Inactive>) {
                flag_line(out, "inactive");
            } else if constexpr (std::is_same_v<T, Msid>) {
                out += "a=msid:";
                out += v.stream_id;
                out += ' ';
                out += v.track_id;
                out += kEol;
            } else if constexpr (std::is_same_v<T, RtcpMux>) {
                flag_line(out, "rtcp-mux");
            } else if constexpr (std::is_same_v<T, RtcpMuxOnly>) {
                flag_line(out, "rtcp-mux-only");
            } else if constexpr (std::is_same_v<T, RtcpRsize>) {
                flag_line(out, "rtcp-rsize");
            } else if constexpr (std::is_same_v<T, RtpMap>) {
                out += "a=rtpmap:";
                num(out, v.pt);
                out += ' ';
                out += codec_name(v.codec);
                out += '/';
                num(out, v.clock_rate);
                // The channel count is optional and takes its slash along: "opus/48000/2", but
                // "H264/90000" without one.
                if (v.channels) {
                    out += '/';
                    num(out, *v.channels);
                }
                out += kEol;
            } else if constexpr (std::is_same_v<T, RtcpFb>) {
                out += "a=rtcp-fb:";
                num(out, v.pt);
                out += ' ';
                out += v.value;
                out += kEol;
            } else if constexpr (std::is_same_v<T, Fmtp>) {
                fmtp_line(out, v);
            } else if constexpr (std::is_same_v<T, Boxed<RidLine>>) {
                // Rid lines sit in the variant inside a `Boxed`, hence the dereference; the type
                // test has to name the box too, or the branch would not match.
                rid(out, *v);
            } else if constexpr (std::is_same_v<T, Simulcast>) {
                simulcast(out, v);
            } else if constexpr (std::is_same_v<T, SsrcGroup>) {
                out += "a=ssrc-group:";
                out += v.semantics;
                // The space goes before each ssrc, since the semantics always stand ahead of the
                // first: "FID 1 2".
                for (Ssrc s : v.ssrcs) {
                    out += ' ';
                    num(out, s);
                }
                out += kEol;
            } else if constexpr (std::is_same_v<T, SsrcLine>) {
                out += "a=ssrc:";
                num(out, v.ssrc);
                out += ' ';
                out += v.attr;
                // Written even when the value is empty, so the attribute name always ends in a
                // colon.
                out += ':';
                out += v.value;
                out += kEol;
            } else {
                common_attribute(out, v);
            }
        },
        attr);
}

void write_media_section(std::string& out, const MediaLine& line) {
    out += "m=";
    out += line.typ.text();
    // A disabled line gets port 0. The others get the fixed port 9, not an address in use.
    out += line.disabled ? " 0 " : " 9 ";
    out += proto_text(line.proto);
    out += ' ';
    // The kind of media decides here, not the protocol or the payload types: an application line
    // holding {5, 6} still writes "webrtc-datachannel" and drops both numbers.
    if (line.typ.kind() == MediaType::Kind::Application) {
        out += "webrtc-datachannel";
    } else {
        // An empty list leaves the line ending in the space written above.
        for (std::size_t i = 0; i < line.pts.size(); ++i) {
            if (i) out += ' ';
            num(out, line.pts[i]);
        }
    }
    out += kEol;
    out += "c=IN IP4 0.0.0.0\r\n";
    // The bandwidth follows "c=" and precedes the attributes, which keep the order of the list.
    bandwidth(out, line.bandwidth);
    for (const auto& a : line.attrs) write_media_attribute(out, a);
}

std::string write_sdp(const SessionDescription& d) {
    std::string out;
    // A starting size to spare regrowth, not a limit: two media lines reserve 2048 bytes, and a
    // longer description still grows the string.
    out.reserve(1024 + 512 * d.media_lines.size());
    out += "v=0\r\no=pelago-0.24.1 ";
    num(out, d.session.id);
    out += " 2 IN IP4 0.0.0.0\r\ns=-\r\n";
    // Between "s=" and "t=", as the session level has no "c=" line here. The id above is the one
    // part of the "o=" line that varies.
    bandwidth(out, d.session.bandwidth);
    out += "t=0 0\r\n";
    for (const auto& a : d.session.attrs) write_session_attribute(out, a);
    // Sections go out in list order, and a line's place there is its m-line index, which
    // `check_mline_order` compares for a remote description. Reordering them would change what the
    // indexes mean.
    for (const auto& m : d.media_lines) write_media_section(out, m);
    return out;
}

}  // namespace pelago::sdp
