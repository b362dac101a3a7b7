// The fast reader: the lines found by `split_lines`, each attribute line
// handed to its reader by its name, in the grammar's order of lines.
#include "media/sdp/parser/scan.hpp"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <type_traits>
#include <vector>

#include "media/sdp/check.hpp"
#include "media/sdp/parser/core.hpp"
#include "media/sdp/parser/field.hpp"
#include "media/sdp/parser/line_readers.hpp"
#include "media/sdp/parser/line_split.hpp"
#include "media/sdp/parser/media_attrs.hpp"
#include "media/sdp/parser/session.hpp"

namespace pelago::sdp::pc {

namespace {

// "X=" and at least one character.
[[gnu::always_inline]] inline bool typed(std::string_view l, char letter) {
    return l.size() > 2 && l[0] == letter && l[1] == '=';
}

// The line's first byte, or NUL for an empty line.
[[gnu::always_inline]] inline char first(std::string_view l) { return l.empty() ? '\0' : l[0]; }

// "b=" type ":" digits, the whole line (which stands in the offer's text).
bool read_bandwidth(std::string_view line, Bandwidth& out) {
    const auto colon = find_byte(line, ':');
    if (colon == std::string_view::npos || colon <= 2 || !all_digits(part(line, colon + 1))) return false;
    set_text(out.typ, part(line, 2, colon - 2));
    set_text(out.value, part(line, colon + 1));
    return true;
}

// Whether the name after "a=" (up to a space, ":" or the line's end) is one
// of the flag forms: a line that carries more after it is the grammar's.
[[gnu::noinline]] bool names_a_flag(std::string_view t) {
    t = part(t, 0, std::min(find_byte(t, ' '), find_byte(t, ':')));
    for (std::string_view flag : {"recvonly", "sendrecv", "sendonly", "inactive", "rtcp-mux", "rtcp-mux-only",
                                  "rtcp-rsize", "end-of-candidates", "ice-lite"})
        if (t == flag) return true;
    return false;
}

// A new record of `T` at the list's end, to fill.
template <class T, class Variant>
[[gnu::always_inline]] inline T& add(AttributeList<Variant>& attrs) {
    if constexpr (kBoxedIn<Variant, T>) {
        return **std::get_if<Boxed<T>>(&attrs.add_to_fill(std::in_place_type<Boxed<T>>));
    } else {
        return *std::get_if<T>(&attrs.add_to_fill(std::in_place_type<T>));
    }
}

template <class T, class Variant>
[[gnu::always_inline]] inline bool flag(AttributeList<Variant>& attrs) {
    add<T>(attrs);
    return true;
}

// A line no rule names is kept as the text after "a="; a flag's name with
// more after it is the grammar's to read (false, with a record added for
// the grammar to fill).
template <class Variant>
[[gnu::always_inline]] inline bool to_grammar(AttributeList<Variant>& attrs) {
    attrs.add_to_fill();
    return false;
}

template <class Variant>
[[gnu::noinline]] bool unnamed(std::string_view t, AttributeList<Variant>& attrs) {
    if (names_a_flag(t)) return to_grammar(attrs);
    set_text(add<Other>(attrs).text, t);
    return true;
}

// The names are compared with `starts` and `is`: a form that takes a value
// names itself with its ":", so `starts` is the grammar's "the name after
// a= is ..." (the name ends at the first ":" or space).

// One session-level attribute line, the text after "a=", into `attrs`;
// false when the grammar must read it, into the record last added.
bool session_attribute(std::string_view t, AttributeList<SessionAttribute>& attrs) {
    if (starts(t, "group:")) return read_group(part(t, 6), add<Group>(attrs));
    if (starts(t, "msid-semantic:")) return read_msid_semantic(part(t, 14), add<MsidSemantic>(attrs));
    if (starts(t, "fingerprint:")) return read_fingerprint(part(t, 12), add<Fingerprint>(attrs));
    if (starts(t, "ice-ufrag:")) return read_text(part(t, 10), add<IceUfrag>(attrs).value);
    if (starts(t, "ice-pwd:")) return read_text(part(t, 8), add<IcePwd>(attrs).value);
    if (starts(t, "ice-options:")) return read_text(part(t, 12), add<IceOptions>(attrs).value);
    if (starts(t, "setup:")) return read_setup(part(t, 6), add<Setup>(attrs));
    if (starts(t, "candidate:")) return read_candidate(part(t, 10), add<Candidate>(attrs));
    if (is(t, "ice-lite")) return flag<IceLite>(attrs);
    if (is(t, "end-of-candidates")) return flag<EndOfCandidates>(attrs);
    return unnamed(t, attrs);
}

// ---- media-level lines
//
// Each kind of line has a handler taking the text after "a=", and the
// dispatch below only chooses one and jumps to it: a handler adds the line's
// record to `out` and counts what the checks need in `tally`, and says
// false when the grammar must read the line, having then added one record
// for the grammar's reading to replace.

template <class T>
[[gnu::noinline]] bool on_flag(std::string_view, MediaLine& out, MediaLineTally&) {
    return flag<T>(out.attrs);
}
template <class T>
[[gnu::noinline]] bool on_direction(std::string_view, MediaLine& out, MediaLineTally& tally) {
    tally.add_direction();
    return flag<T>(out.attrs);
}
// The text after the name (`N` bytes with its ":") into a record of `T`.
template <class T, std::size_t N, bool (*Read)(std::string_view, T&)>
[[gnu::noinline]] bool on_record(std::string_view t, MediaLine& out, MediaLineTally&) {
    return Read(part(t, N), add<T>(out.attrs));
}
template <class T, std::size_t N>
[[gnu::noinline]] bool on_text(std::string_view t, MediaLine& out, MediaLineTally&) {
    return read_text(part(t, N), add<T>(out.attrs).value);
}
// An ICE value, counted by kind: a section's two are compared.
template <class T, std::size_t N>
[[gnu::noinline]] bool on_ice_value(std::string_view t, MediaLine& out, MediaLineTally& tally) {
    if (!read_text(part(t, N), add<T>(out.attrs).value)) return false;
    tally.add(out, out.attrs.size() - 1);
    return true;
}
[[gnu::noinline]] bool on_rtpmap(std::string_view t, MediaLine& out, MediaLineTally& tally) {
    RtpMap& map = add<RtpMap>(out.attrs);
    if (!read_rtpmap(part(t, 7), map)) return false;
    tally.add_rtpmap(map.pt);
    return true;
}
[[gnu::noinline]] bool on_setup(std::string_view t, MediaLine& out, MediaLineTally& tally) {
    if (!read_setup(part(t, 6), add<Setup>(out.attrs))) return false;
    tally.add_setup();
    return true;
}
[[gnu::noinline]] bool on_mid(std::string_view t, MediaLine& out, MediaLineTally& tally) {
    if (!read_mid(part(t, 4), add<Mid>(out.attrs))) return false;
    tally.add_mid();
    return true;
}
template <class T, std::size_t N>
[[gnu::noinline]] bool on_number(std::string_view t, MediaLine& out, MediaLineTally&) {
    return read_whole_number(part(t, N), add<T>(out.attrs).value);
}
// A form the grammar reads.
[[gnu::noinline]] bool on_grammar(std::string_view, MediaLine& out, MediaLineTally&) {
    return to_grammar(out.attrs);
}

// One media-level attribute line, the text after "a=" (not empty), into
// `out`, counted in `tally`; false when the grammar must read it, into the
// record last added.
bool media_attribute(std::string_view t, MediaLine& out, MediaLineTally& tally) {
    switch (t[0]) {
    case 'r':
        // In a browser's offer rtcp-fb lines outnumber rtpmap lines.
        if (starts(t, "rtcp-fb:")) return on_record<RtcpFb, 8, read_rtcp_fb>(t, out, tally);
        if (starts(t, "rtpmap:")) return on_rtpmap(t, out, tally);
        if (starts(t, "rtcp:")) return on_text<Rtcp, 5>(t, out, tally);
        if (is(t, "rtcp-mux")) return on_flag<RtcpMux>(t, out, tally);
        if (is(t, "rtcp-rsize")) return on_flag<RtcpRsize>(t, out, tally);
        if (is(t, "recvonly")) return on_direction<RecvOnly>(t, out, tally);
        if (is(t, "rtcp-mux-only")) return on_flag<RtcpMuxOnly>(t, out, tally);
        if (starts(t, "rid:")) return on_grammar(t, out, tally);  // rare
        break;
    case 'f':
        if (starts(t, "fmtp:")) return on_record<Fmtp, 5, read_fmtp>(t, out, tally);
        if (starts(t, "fingerprint:")) return on_record<Fingerprint, 12, read_fingerprint>(t, out, tally);
        break;
    case 'e':
        if (starts(t, "extmap:")) return on_record<ExtMap, 7, read_extmap>(t, out, tally);
        if (is(t, "end-of-candidates")) return on_flag<EndOfCandidates>(t, out, tally);
        break;
    case 's':
        if (starts(t, "ssrc:")) return on_record<SsrcLine, 5, read_ssrc>(t, out, tally);
        if (is(t, "sendrecv")) return on_direction<SendRecv>(t, out, tally);
        if (is(t, "sendonly")) return on_direction<SendOnly>(t, out, tally);
        if (starts(t, "setup:")) return on_setup(t, out, tally);
        if (starts(t, "ssrc-group:")) return on_record<SsrcGroup, 11, read_ssrc_group>(t, out, tally);
        if (starts(t, "sctp-port:")) return on_number<SctpPort, 10>(t, out, tally);
        if (starts(t, "sctp-init:")) return on_text<SctpInit, 10>(t, out, tally);
        if (starts(t, "simulcast:")) return on_grammar(t, out, tally);  // rare
        break;
    case 'c':
        if (starts(t, "candidate:")) return on_record<Candidate, 10, read_candidate>(t, out, tally);
        break;
    case 'i':
        if (starts(t, "ice-ufrag:")) return on_ice_value<IceUfrag, 10>(t, out, tally);
        if (starts(t, "ice-pwd:")) return on_ice_value<IcePwd, 8>(t, out, tally);
        if (starts(t, "ice-options:")) return on_text<IceOptions, 12>(t, out, tally);
        if (is(t, "inactive")) return on_direction<Inactive>(t, out, tally);
        break;
    case 'm':
        if (starts(t, "mid:")) return on_mid(t, out, tally);
        if (starts(t, "msid:")) return on_record<Msid, 5, read_msid>(t, out, tally);
        if (starts(t, "max-message-size:")) return on_number<MaxMessageSize, 17>(t, out, tally);
        break;
    default: break;
    }
    return unnamed(t, out.attrs);
}

class Scanner {
public:
    Scanner(std::string_view text, const Lines& lines)
        : text_(text), ends_(lines.ends.get()), count_(lines.count), media_starts_(lines.media_starts) {}

    std::optional<SdpOffer> run() {
        SdpOffer offer;
        if (!session(offer.description.session)) return std::nullopt;
        // Room for a browser's usual sections; more just grow the list.
        offer.description.media_lines.reserve(4);
        while (at_ < count_) {
            if (!media(offer.description.media_lines.emplace_back())) return std::nullopt;
        }
        return offer;
    }

private:
    [[nodiscard]] bool more() const { return at_ < count_; }
    void next() { ++at_; }

    // The line in hand (while `more()`), without its line end. Each line is
    // found from the ends alone, not from the line before it, so that one
    // line's reading does not wait on the last.
    [[nodiscard]] std::string_view line() const { return line_at(at_); }
    [[nodiscard, gnu::always_inline]] std::string_view line_at(std::size_t k) const {
        const char* const begin = line_begin(k);
        const char* const lf = text_.data() + ends_[k];
        // A last line without its LF ends at the text's end, where no CR can
        // stand (a CR without an LF keeps the text from the fast reader).
        const char* const end = lf > begin && *(lf - 1) == '\r' ? lf - 1 : lf;
        return {begin, static_cast<std::size_t>(end - begin)};
    }
    [[nodiscard, gnu::always_inline]] const char* line_begin(std::size_t k) const {
        return k == 0 ? text_.data() : text_.data() + ends_[k - 1] + 1;
    }
    // Where the line after line `k` starts (the text's end after the last).
    [[nodiscard]] const char* line_next(std::size_t k) const {
        return std::min(text_.data() + ends_[k] + 1, text_.data() + text_.size());
    }
    // Where the section starting at line `at_` ends: the next line starting
    // with "m", or the last line.
    [[nodiscard]] std::size_t section_end() {
        while (next_media_ < media_starts_.size() && media_starts_[next_media_] <= at_) ++next_media_;
        return next_media_ < media_starts_.size() ? media_starts_[next_media_] : count_;
    }

    bool session(SessionSection& out) {
        if (count_ < 4 || line_at(0) != "v=0") return false;
        // o=<user> <id> <rest>
        std::string_view user, id, rest;
        const std::string_view origin = line_at(1);
        if (!origin.starts_with("o=") || !token_then_space(part(origin, 2), user, rest) ||
            !token_then_space(rest, id, rest) || rest.empty() || !all_digits(id) || !number_of(id, out.id))
            return false;
        if (!typed(line_at(2), 's')) return false;
        at_ = 3;
        while (more() && std::string_view("iuepczk").find(first(line())) != std::string_view::npos) {
            if (!typed(line(), first(line()))) return false;
            next();
        }
        if (more() && first(line()) == 'b') {
            if (!typed(line(), 'b') || !read_bandwidth(line(), out.bandwidth.emplace())) return false;
            next();
        }
        if (!more() || line() != "t=0 0") return false;
        next();
        while (more() && first(line()) == 'r') {
            if (!typed(line(), 'r')) return false;
            next();
        }
        const auto read = [&](std::string_view t) { return session_attribute(t, out.attrs); };
        if (!attribute_lines(out.attrs, read, [] {})) return false;
        return !more() || first(line()) == 'm';
    }

    bool media(MediaLine& out) {
        // m=<audio|video|application> <port> <proto> <formats>
        std::string_view word, port, proto, formats;
        const std::string_view m = line();
        if (!m.starts_with("m=") || !token_then_space(part(m, 2), word, formats) ||
            !token_then_space(formats, port, formats) || !token_then_space(formats, proto, formats))
            return false;
        if (word == "audio") out.typ = MediaType(MediaType::Kind::Audio);
        else if (word == "video") out.typ = MediaType(MediaType::Kind::Video);
        else if (word == "application") out.typ = MediaType(MediaType::Kind::Application);
        else return false;
        if (proto == "UDP/TLS/RTP/SAVPF") out.proto = MediaProto::Srtp;
        else if (proto == "UDP/DTLS/SCTP" || proto == "DTLS/SCTP") out.proto = MediaProto::Sctp;
        else return false;
        out.disabled = port == "0";
        if (!formats.empty()) {
            // Payload-type numbers joined by single spaces; any other field
            // (such as "webrtc-datachannel") leaves the list empty.
            if (formats[0] == ' ') return false;
            out.pts.reserve(static_cast<std::size_t>(std::count(formats.begin(), formats.end(), ' ')) + 1);
            for (std::size_t at = 0; at <= formats.size();) {
                const auto sp = std::min(find_byte(formats, ' ', at), formats.size());
                Pt pt = 0;
                if (!number_of(part(formats, at, sp - at), pt)) {
                    out.pts.clear();
                    break;
                }
                out.pts.push_back(pt);
                at = sp + 1;
            }
        }
        next();
        if (more() && first(line()) == 'c') {
            if (!typed(line(), 'c')) return false;
            next();
        }
        if (more() && first(line()) == 'b') {
            if (!typed(line(), 'b') || !read_bandwidth(line(), out.bandwidth.emplace())) return false;
            next();
        }
        MediaLineTally tally;
        const auto read = [&](std::string_view t) { return media_attribute(t, out, tally); };
        // The grammar's reading is counted by its kind.
        const auto counted = [&] { tally.add(out, out.attrs.size() - 1); };
        if (!attribute_lines(out.attrs, read, counted)) return false;
        return (!more() || first(line()) == 'm') && tally.passes(out);
    }

    // The attribute lines from the line in hand up to the first line that
    // does not start with "a" (or the section's end), into `attrs`: each by
    // `read` (given the text after "a="), else by the grammar, after which
    // `read_by_grammar` is told.
    //
    // The lines are read from a copy of the section kept in the list's
    // room, so that the records borrow their texts instead of copying each;
    // the copy has spare bytes after it for the readers' loads. The walk
    // keeps where it stands in locals: the readers could change the scanner
    // for all the compiler knows.
    template <class Variant, class Read, class ReadByGrammar>
    bool attribute_lines(AttributeList<Variant>& attrs, Read read, ReadByGrammar read_by_grammar) {
        const std::size_t end_line = section_end();
        if (end_line == at_) return true;
        const auto first = static_cast<std::size_t>(line_begin(at_) - text_.data());
        const std::size_t last =
            end_line == count_ ? text_.size() : static_cast<std::size_t>(line_begin(end_line) - text_.data());
        char* const copy = attrs.prepare_to_read(end_line - at_, (last - first) + kRoomSpare);
        std::memcpy(copy, text_.data() + first, last - first);
        std::memset(copy + (last - first), 0, kRoomSpare);
        const std::uint32_t* const ends = ends_;
        std::size_t k = at_;
        std::size_t begin_at = first;
        for (; k < end_line; ++k) {
            const char* const begin = copy + (begin_at - first);
            const char* const lf = copy + (ends[k] - first);
            begin_at = ends[k] + 1;
            const char* const end = lf > begin && *(lf - 1) == '\r' ? lf - 1 : lf;
            if (begin == end || *begin != 'a') break;
            if (end - begin < 3 || begin[1] != '=') return false;
            if (read(std::string_view(begin + 2, static_cast<std::size_t>(end - begin - 2)))) [[likely]]
                continue;
            at_ = k;
            if (!by_grammar(attrs)) return false;
            read_by_grammar();
        }
        at_ = k;
        return true;
    }

    // The grammar's rule for the line in hand, which must read it in full,
    // into the record last added (which a reader may have begun to fill).
    template <class Variant>
    [[gnu::noinline]] bool by_grammar(AttributeList<Variant>& attrs) {
        Variant& out = attrs.last_to_fill();
        Ctx c(text_, false);
        c.pos = line_begin(at_);
        R r;
        if constexpr (std::is_same_v<Variant, MediaAttribute>) {
            r = parse_media_attribute(c, out);
        } else {
            r = parse_session_attributes(c, out);
        }
        return r.ok && c.pos == line_next(at_);
    }

    std::string_view text_;
    const std::uint32_t* ends_;
    std::size_t count_;  // of lines
    const std::vector<std::uint32_t>& media_starts_;
    std::size_t next_media_ = 0;  // the first of them after the line in hand
    std::size_t at_ = 0;
};

}  // namespace

std::optional<SdpOffer> scan_offer(std::string_view text) {
    // The line list is scratch: each thread keeps its own between parses, so
    // that a parse does not allocate it each time. A hostile offer's long
    // list is not kept.
    thread_local Lines lines;
    constexpr std::size_t kKeptLines = 4096;
    struct Reset {
        Lines& l;
        ~Reset() {
            if (l.capacity > kKeptLines) l = Lines{};
            l.count = 0;
            l.media_starts.clear();
        }
    } reset{lines};
    // About 35 bytes a line in a browser's offer; each block may write 64.
    lines.reserve(text.size() / 24 + 128);
    lines.media_starts.reserve(8);
    if (!split_lines(text, lines)) return std::nullopt;
    return Scanner(text, lines).run();
}

}  // namespace pelago::sdp::pc
