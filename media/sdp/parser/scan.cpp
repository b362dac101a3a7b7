// The fast reader. Each reader below takes the text after the attribute's
// name (and its ":") and says whether it read the line in full; when it did
// not, the grammar's rule for the line decides, so a reader only has to be
// exact on the forms it accepts. Those are the grammar's forms taken
// strictly: single spaces, ASCII digits, no blank other than a space.
#include "media/sdp/parser/scan.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>
#include <vector>
#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "media/ice/detail/ascii.hpp"
#include "media/packet/codec.hpp"
#include "media/rtp/extension.hpp"
#include "media/sdp/check.hpp"
#include "media/sdp/find_byte.hpp"
#include "media/sdp/number.hpp"
#include "media/sdp/parser/core.hpp"
#include "media/sdp/parser/media_attrs.hpp"
#include "media/sdp/parser/session.hpp"

namespace pelago::sdp::pc {

namespace {

struct Line {
    const char* begin;
    const char* end;   // before its CR LF or LF
    const char* next;  // where the next line starts (the text's end after the last)

    [[nodiscard]] std::string_view text() const { return {begin, static_cast<std::size_t>(end - begin)}; }
    [[nodiscard]] char first() const { return begin < end ? *begin : '\0'; }
};

// The text's lines, and how many lines start with "a" in each section (the
// session's first, then one for each line starting with "m"), so that each
// section's attributes get their room at once. The lines are written into
// room that only grows, without initialising it first.
struct Lines {
    std::unique_ptr<Line[]> room;
    std::size_t capacity = 0;
    std::size_t count = 0;
    std::vector<std::uint32_t> attribute_lines;

    // Room for at least `n` lines, the first `count` kept.
    void reserve(std::size_t n) {
        if (n <= capacity) return;
        auto bigger = std::make_unique_for_overwrite<Line[]>(n);
        std::copy_n(room.get(), count, bigger.get());
        room = std::move(bigger);
        capacity = n;
    }
};

// Splits the text at each LF, a CR before it being no part of the line.
// Fails when a NUL, a CR without its LF or a byte outside ASCII stands
// anywhere: the grammar reads such a text itself.
//
// One pass a block at a time: the bad bytes are gathered without a branch
// (a NUL, a byte at or above 0x80 by its top bit, a CR not followed by an
// LF, the byte after each block being read with it so that it stays within
// the text), and each block's LFs end lines from a bit mask. Blocks of 32
// bytes where the processor has AVX2, of 16 after them, then byte by byte.
// Each block loop keeps where it stands in locals of its own (`Cursor`).
class LineSplit {
public:
    LineSplit(std::string_view text, Lines& out) : b_(text.data()), n_(text.size()), out_(out) {
        out_.attribute_lines.push_back(0);
        cursor_ = Cursor{b_, out_.room.get(), out_.room.get() + out_.capacity, 0};
    }

    bool run() {
        std::size_t i = 0;
#if defined(__x86_64__)
        static const bool kAvx2 = __builtin_cpu_supports("avx2");
        if (kAvx2 && !blocks_of_32(i)) return false;
#endif
#if defined(__SSE2__)
        if (!blocks_of_16(i)) return false;
#endif
        Cursor c = cursor_;
        for (; i < n_; ++i) {
            const auto u = static_cast<unsigned char>(b_[i]);
            if (u == 0 || u >= 0x80 || (u == '\r' && (i + 1 == n_ || b_[i + 1] != '\n'))) return false;
            if (u == '\n') end_line(c, b_ + i);
        }
        if (c.at < b_ + n_) add(c, c.at, b_ + n_, b_ + n_);  // the last line, without its LF
        out_.count = static_cast<std::size_t>(c.write - out_.room.get());
        out_.attribute_lines.back() = c.attributes;
        return true;
    }

private:
    struct Cursor {
        const char* at;      // where the next line starts
        Line* write;         // where it goes
        Line* room_end;
        std::uint32_t attributes;  // lines starting with "a" in this section
    };

#if defined(__x86_64__)
    [[gnu::target("avx2")]] bool blocks_of_32(std::size_t& from) {
        const __m256i lf = _mm256_set1_epi8('\n'), cr = _mm256_set1_epi8('\r'), nul = _mm256_setzero_si256();
        __m256i bad = _mm256_setzero_si256();
        Cursor c = cursor_;
        const char* const b = b_;
        std::size_t i = from;
        for (; i + 33 <= n_; i += 32) {
            const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i));
            const __m256i after = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(b + i + 1));
            bad = _mm256_or_si256(bad, _mm256_or_si256(v, _mm256_cmpeq_epi8(v, nul)));
            bad = _mm256_or_si256(bad, _mm256_andnot_si256(_mm256_cmpeq_epi8(after, lf), _mm256_cmpeq_epi8(v, cr)));
            for (auto ends = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, lf))); ends != 0;
                 ends &= ends - 1)
                end_line(c, b + i + std::countr_zero(ends));
        }
        from = i;
        cursor_ = c;
        return _mm256_movemask_epi8(bad) == 0;
    }
#endif
#if defined(__SSE2__)
    bool blocks_of_16(std::size_t& from) {
        const __m128i lf = _mm_set1_epi8('\n'), cr = _mm_set1_epi8('\r'), nul = _mm_setzero_si128();
        __m128i bad = _mm_setzero_si128();
        Cursor c = cursor_;
        const char* const b = b_;
        std::size_t i = from;
        for (; i + 17 <= n_; i += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
            const __m128i after = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i + 1));
            bad = _mm_or_si128(bad, _mm_or_si128(v, _mm_cmpeq_epi8(v, nul)));
            bad = _mm_or_si128(bad, _mm_andnot_si128(_mm_cmpeq_epi8(after, lf), _mm_cmpeq_epi8(v, cr)));
            for (auto ends = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, lf))); ends != 0;
                 ends &= ends - 1)
                end_line(c, b + i + std::countr_zero(ends));
        }
        from = i;
        cursor_ = c;
        return _mm_movemask_epi8(bad) == 0;
    }
#endif

    // The line from `c.at` up to the LF at `nl`.
    [[gnu::always_inline]] void end_line(Cursor& c, const char* nl) {
        add(c, c.at, nl > c.at && nl[-1] == '\r' ? nl - 1 : nl, nl + 1);
        c.at = nl + 1;
    }
    [[gnu::always_inline]] void add(Cursor& c, const char* begin, const char* stop, const char* next) {
        if (c.write == c.room_end) [[unlikely]]
            grow(c);
        *c.write++ = Line{begin, stop, next};
        if (stop > begin) {
            if (*begin == 'a') {
                ++c.attributes;
            } else if (*begin == 'm') {
                out_.attribute_lines.back() = c.attributes;
                out_.attribute_lines.push_back(0);
                c.attributes = 0;
            }
        }
    }
    [[gnu::noinline]] void grow(Cursor& c) {
        out_.count = static_cast<std::size_t>(c.write - out_.room.get());
        out_.reserve(std::max<std::size_t>(16, out_.capacity * 2));
        c.write = out_.room.get() + out_.count;
        c.room_end = out_.room.get() + out_.capacity;
    }

    const char* const b_;
    const std::size_t n_;
    Lines& out_;
    Cursor cursor_{};
};

bool split_lines(std::string_view text, Lines& out) { return LineSplit(text, out).run(); }

// ---- pieces of a line

// The `n` bytes at `from` written at `to`. A short text, as most fields
// are, goes as two fixed-size moves that may overlap, without a call.
[[gnu::always_inline]] inline void copy_bytes(char* to, const char* from, std::size_t n) {
    if (n >= 8 && n <= 16) {
        std::memcpy(to, from, 8);
        std::memcpy(to + n - 8, from + n - 8, 8);
    } else if (n >= 4 && n < 8) {
        std::memcpy(to, from, 4);
        std::memcpy(to + n - 4, from + n - 4, 4);
    } else if (n < 4) {
        for (std::size_t i = 0; i < n; ++i) to[i] = from[i];
    } else {
        std::memcpy(to, from, n);
    }
}

// `out` made the text `v`: a field's text is written straight in, without
// the general assignment's checks for overlap.
[[gnu::always_inline]] inline void set_text(std::string& out, std::string_view v) {
    out.resize_and_overwrite(v.size(), [v](char* p, std::size_t) {
        copy_bytes(p, v.data(), v.size());
        return v.size();
    });
}

// The text from `pos` (which must be within `s`) for at most `n` bytes:
// substr without its range check, for positions the readers found in `s`.
[[gnu::always_inline]] inline std::string_view part(std::string_view s, std::size_t pos,
                                                    std::size_t n = std::string_view::npos) {
    return {s.data() + pos, std::min(n, s.size() - pos)};
}

// The text before the first space, and after it in `rest`; false when no
// space stands in `s` or nothing before it.
[[gnu::always_inline]] inline bool token_then_space(std::string_view s, std::string_view& token,
                                                     std::string_view& rest) {
    const auto sp = find_byte(s, ' ');
    if (sp == std::string_view::npos || sp == 0) return false;
    token = part(s, 0, sp);
    rest = part(s, sp + 1);
    return true;
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char ch : s)
        if (ch < '0' || ch > '9') return false;
    return true;
}

template <class T>
[[gnu::always_inline]] inline bool number_of(std::string_view s, T& out) {
    // Plain digits that cannot overflow, the usual case, read directly;
    // anything else goes through the general reader.
    constexpr std::size_t kSafeDigits = std::numeric_limits<T>::digits10 + (sizeof(T) < 8 ? 1 : 0);
    if (!s.empty() && s.size() <= kSafeDigits) {
        std::uint64_t value = 0;
        std::size_t i = 0;
        for (; i < s.size(); ++i) {
            const auto d = static_cast<unsigned>(s[i] - '0');
            if (d > 9) break;
            value = value * 10 + d;
        }
        if (i == s.size() && value <= std::numeric_limits<T>::max()) {
            out = static_cast<T>(value);
            return true;
        }
    }
    auto v = parse_unsigned<T>(s);
    if (!v) return false;
    out = *v;
    return true;
}

[[gnu::always_inline]] inline bool payload_type_of(std::string_view s, Pt& out) { return number_of(s, out) && out <= 127; }

// The value of each hex digit, -1 for any other byte.
constexpr auto kHexValues = [] {
    std::array<std::int8_t, 256> t{};
    for (auto& v : t) v = -1;
    for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<std::int8_t>(i);
    for (int i = 0; i < 6; ++i) t['a' + i] = t['A' + i] = static_cast<std::int8_t>(10 + i);
    return t;
}();

[[gnu::always_inline]] inline int hex_value(char ch) { return kHexValues[static_cast<unsigned char>(ch)]; }

// ---- readers shared by both levels

bool read_text(std::string_view v, std::string& out) {
    if (v.empty()) return false;
    set_text(out, v);
    return true;
}

bool read_fingerprint(std::string_view v, Fingerprint& out) {
    std::string_view hash, hex;
    if (!token_then_space(v, hash, hex)) return false;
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
    if (!token_then_space(v, foundation, v) || !token_then_space(v, component, v) ||
        !token_then_space(v, transport, v) || !token_then_space(v, priority, v) ||
        !token_then_space(v, address, v) || !token_then_space(v, port, v))
        return false;
    if (!v.starts_with("typ ")) return false;
    v.remove_prefix(4);
    std::string_view kind = part(v, 0, find_byte(v, ' '));
    v.remove_prefix(kind.size());
    if (kind == "host") out.kind = ice::CandidateKind::Host;
    else if (kind == "srflx") out.kind = ice::CandidateKind::ServerReflexive;
    else if (kind == "prflx") out.kind = ice::CandidateKind::PeerReflexive;
    else if (kind == "relay") out.kind = ice::CandidateKind::Relayed;
    else return false;
    auto proto = ice::protocol_from_word(transport);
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
        case 5: return key == "raddr" ? 0 : key == "ufrag" ? 4 : kNoPart;
        case 7: return key == "tcptype" ? 1 : kNoPart;
        case 10: return key == "generation" ? 2 : key == "network-id" ? 3 : kNoPart;
        case 12: return key == "network-cost" ? 5 : kNoPart;
        default: return kNoPart;
        }
    };
    std::size_t next_part = 0;
    while (!v.empty()) {
        // " key value"
        std::string_view key, value;
        if (v[0] != ' ' || !token_then_space(part(v, 1), key, v)) return false;
        value = part(v, 0, find_byte(v, ' '));
        v.remove_prefix(value.size());
        if (value.empty()) return false;
        const std::size_t which = part_of(key);
        if (which == kNoPart || which < next_part) return false;
        next_part = which + 1;
        switch (which) {
        case 0: {  // raddr <address> rport <port>
            auto related = ice::IpAddr::parse(value);
            if (!related || !v.starts_with(" rport ")) return false;
            v.remove_prefix(7);
            std::string_view rport = part(v, 0, find_byte(v, ' '));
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
                if (ice::detail::iequals(value, ice::to_sdp_word(t))) type = t;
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

// ---- media-level readers

// Plain digits from `p` on, as few as `T` always holds: a longer number is
// the general reader's.
template <class T>
[[gnu::always_inline]] inline bool short_number(const char*& p, const char* e, T& out) {
    constexpr std::ptrdiff_t kDigits = std::numeric_limits<T>::digits10;
    const char* const start = p;
    std::uint64_t value = 0;
    while (p < e && p - start < kDigits && static_cast<unsigned>(*p - '0') < 10)
        value = value * 10 + static_cast<unsigned>(*p++ - '0');
    out = static_cast<T>(value);
    return p != start;
}

// <pt> <name>/<clock rate>[/<channels>], in one pass.
bool read_rtpmap(std::string_view v, RtpMap& out) {
    const char* p = v.data();
    const char* const e = p + v.size();
    const char* const start = p;
    unsigned pt = 0;
    while (p < e && p - start < 3 && static_cast<unsigned>(*p - '0') < 10) pt = pt * 10 + static_cast<unsigned>(*p++ - '0');
    if (p == start || p == e || *p != ' ' || pt > 127) return false;
    const char* const name = ++p;
    const std::size_t slash = find_byte(std::string_view(name, static_cast<std::size_t>(e - name)), '/');
    if (slash == 0 || slash == std::string_view::npos) return false;
    const std::string_view codec_name(name, slash);
    p = name + slash;
    ++p;
    if (!short_number(p, e, out.clock_rate)) return false;
    if (p < e) {
        std::uint8_t channels = 0;
        if (*p++ != '/' || !short_number(p, e, channels) || p != e) return false;
        out.channels = channels;
    }
    out.pt = static_cast<Pt>(pt);
    out.codec = codec_from_name(codec_name);
    return true;
}

bool read_rtcp_fb(std::string_view v, RtcpFb& out) {
    std::string_view pt;
    if (!token_then_space(v, pt, v) || !payload_type_of(pt, out.pt) || v.empty()) return false;
    set_text(out.value, v);
    return true;
}

// The payload type, and the rest kept as text: its parameters are read when
// first asked for.
bool read_fmtp(std::string_view v, Fmtp& out) {
    std::string_view pt;
    if (!token_then_space(v, pt, v) || !payload_type_of(pt, out.pt) || v.empty() || !reads_as_format_params(v))
        return false;
    out.params.assign_text(v);
    return true;
}

bool read_extmap(std::string_view v, ExtMap& out) {
    std::size_t id_end = 0;
    while (id_end < v.size() && v[id_end] != ' ' && v[id_end] != '/') ++id_end;
    if (id_end == v.size()) return false;
    if (!number_of(part(v, 0, id_end), out.id) || out.id == 0) return false;
    v.remove_prefix(id_end);
    if (v[0] == '/') {
        std::string_view direction;
        if (!token_then_space(part(v, 1), direction, v)) return false;
    } else {
        v.remove_prefix(1);
    }
    const auto uri_end = find_byte(v, ' ');
    const std::string_view uri = part(v, 0, uri_end);
    if (uri.empty()) return false;
    if (uri_end != std::string_view::npos && uri_end + 1 == v.size()) return false;  // a space and nothing
    out.ext = extension_from_uri(uri);
    return true;
}

bool read_msid(std::string_view v, Msid& out) {
    std::string_view stream, track;
    if (!token_then_space(v, stream, track) || track.empty()) return false;
    set_text(out.stream_id, stream);
    set_text(out.track_id, track);
    return true;
}

bool read_ssrc(std::string_view v, SsrcLine& out) {
    std::string_view ssrc;
    if (!token_then_space(v, ssrc, v) || !number_of(ssrc, out.ssrc)) return false;
    const auto colon = find_byte(v, ':');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == v.size()) return false;
    set_text(out.attr, part(v, 0, colon));
    set_text(out.value, part(v, colon + 1));
    return true;
}

// A first token, then one or more " token"s each read by `each`, after
// `room(n)` was told their most likely number.
template <class Room, class Each>
bool spaced_list(std::string_view v, std::string_view& head, Room room, Each each) {
    if (!token_then_space(v, head, v)) return false;
    room(static_cast<std::size_t>(std::count(v.begin(), v.end(), ' ')) + 1);
    for (;;) {
        const auto sp = find_byte(v, ' ');
        const std::string_view item = part(v, 0, sp);
        if (item.empty() || !each(item)) return false;
        if (sp == std::string_view::npos) return true;
        v.remove_prefix(sp + 1);
    }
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

// ---- session-level readers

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
        out.stream_ids.emplace_back(t);
        return true;
    };
    if (!spaced_list(v, semantic, room, each)) return false;
    set_text(out.semantic, semantic);
    return true;
}

// "b=" type ":" digits.
bool read_bandwidth(std::string_view line, Bandwidth& out) {
    const auto colon = find_byte(line, ':');
    if (colon == std::string_view::npos || colon <= 2 || !all_digits(part(line, colon + 1))) return false;
    set_text(out.typ, part(line, 2, colon - 2));
    set_text(out.value, part(line, colon + 1));
    return true;
}

// "X=" and at least one character.
bool typed(const Line& l, char letter) { return l.end - l.begin > 2 && l.begin[0] == letter && l.begin[1] == '='; }

// Whether `t` starts with the literal. A form that takes a value names
// itself with its ":", so this is the grammar's "the name after a= is ..."
// (the name ends at the first ":" or space).
template <std::size_t N>
[[gnu::always_inline]] inline bool starts(std::string_view t, const char (&lit)[N]) {
    return t.size() >= N - 1 && std::memcmp(t.data(), lit, N - 1) == 0;
}
template <std::size_t N>
[[gnu::always_inline]] inline bool is(std::string_view t, const char (&lit)[N]) {
    return t.size() == N - 1 && std::memcmp(t.data(), lit, N - 1) == 0;
}

// Whether the name after "a=" (up to a space, ":" or the line's end) is one
// of the flag forms: a line that carries more after it is the grammar's.
bool names_a_flag(std::string_view t) {
    t = part(t, 0, std::min(find_byte(t, ' '), find_byte(t, ':')));
    for (std::string_view flag : {"recvonly", "sendrecv", "sendonly", "inactive", "rtcp-mux", "rtcp-mux-only",
                                  "rtcp-rsize", "end-of-candidates", "ice-lite"})
        if (t == flag) return true;
    return false;
}

class Scanner {
public:
    Scanner(std::string_view text, const Lines& lines)
        : text_(text),
          lines_(lines.room.get()),
          count_(lines.count),
          attribute_lines_(lines.attribute_lines.data()) {}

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
    [[nodiscard]] const Line& line() const { return lines_[at_]; }

    bool session(SessionSection& out) {
        if (count_ < 4 || lines_[0].text() != "v=0") return false;
        // o=<user> <id> <rest>
        std::string_view user, id, rest;
        const std::string_view origin = lines_[1].text();
        if (!origin.starts_with("o=") || !token_then_space(part(origin, 2), user, rest) ||
            !token_then_space(rest, id, rest) || rest.empty() || !all_digits(id) || !number_of(id, out.id))
            return false;
        if (!typed(lines_[2], 's')) return false;
        at_ = 3;
        while (more() && std::string_view("iuepczk").find(line().first()) != std::string_view::npos) {
            if (!typed(line(), line().first())) return false;
            ++at_;
        }
        if (more() && line().first() == 'b') {
            if (!typed(line(), 'b') || !read_bandwidth(line().text(), out.bandwidth.emplace())) return false;
            ++at_;
        }
        if (!more() || line().text() != "t=0 0") return false;
        ++at_;
        while (more() && line().first() == 'r') {
            if (!typed(line(), 'r')) return false;
            ++at_;
        }
        out.attrs.reserve(*attribute_lines_++);
        // The line in hand goes to the reader as it is; `at_` follows it for
        // the grammar, which a reader calls on a form it does not read.
        for (const Line* l = lines_ + at_; l < lines_ + count_ && l->first() == 'a'; ++l, ++at_) {
            if (!typed(*l, 'a') || !session_attribute(*l, out.attrs)) return false;
        }
        return !more() || line().first() == 'm';
    }

    bool session_attribute(const Line& l, std::vector<SessionAttribute>& attrs) {
        const std::string_view t = part(l.text(), 2);
        const std::size_t before = attrs.size();
        bool read = false;
        if (starts(t, "group:")) read = read_group(part(t, 6), add<Group>(attrs));
        else if (starts(t, "msid-semantic:")) read = read_msid_semantic(part(t, 14), add<MsidSemantic>(attrs));
        else if (starts(t, "fingerprint:")) read = read_fingerprint(part(t, 12), add<Fingerprint>(attrs));
        else if (starts(t, "ice-ufrag:")) read = read_text(part(t, 10), add<IceUfrag>(attrs).value);
        else if (starts(t, "ice-pwd:")) read = read_text(part(t, 8), add<IcePwd>(attrs).value);
        else if (starts(t, "ice-options:")) read = read_text(part(t, 12), add<IceOptions>(attrs).value);
        else if (starts(t, "setup:")) read = read_setup(part(t, 6), add<Setup>(attrs));
        else if (starts(t, "candidate:")) read = read_candidate(part(t, 10), add<Candidate>(attrs));
        else if (is(t, "ice-lite")) read = flag<IceLite>(attrs);
        else if (is(t, "end-of-candidates")) read = flag<EndOfCandidates>(attrs);
        else return unnamed(t, attrs);
        return read || by_grammar(attrs, before);
    }

    bool media(MediaLine& out) {
        // m=<audio|video|application> <port> <proto> <formats>
        std::string_view word, port, proto, formats;
        const std::string_view m = line().text();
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
        ++at_;
        if (more() && line().first() == 'c') {
            if (!typed(line(), 'c')) return false;
            ++at_;
        }
        if (more() && line().first() == 'b') {
            if (!typed(line(), 'b') || !read_bandwidth(line().text(), out.bandwidth.emplace())) return false;
            ++at_;
        }
        out.attrs.reserve(*attribute_lines_++);
        MediaLineTally tally;
        for (const Line* l = lines_ + at_; l < lines_ + count_ && l->first() == 'a'; ++l, ++at_) {
            if (!typed(*l, 'a') || !media_attribute(*l, out, tally)) return false;
        }
        return (!more() || line().first() == 'm') && tally.passes(out);
    }

    // One attribute line into `out`, counted in `tally`: the readers count
    // what they read themselves, a line the grammar reads is counted by kind.
    bool media_attribute(const Line& l, MediaLine& out, MediaLineTally& tally) {
        std::vector<MediaAttribute>& attrs = out.attrs;
        const std::string_view t = part(l.text(), 2);
        const std::size_t before = attrs.size();
        bool read = false;
        switch (t[0]) {
        case 'c':
            if (starts(t, "candidate:")) read = read_candidate(part(t, 10), add<Candidate>(attrs));
            else return unnamed(t, out, tally);
            break;
        case 'e':
            if (starts(t, "extmap:")) read = read_extmap(part(t, 7), add<ExtMap>(attrs));
            else if (is(t, "end-of-candidates")) read = flag<EndOfCandidates>(attrs);
            else return unnamed(t, out, tally);
            break;
        case 'f':
            if (starts(t, "fmtp:")) read = read_fmtp(part(t, 5), add<Fmtp>(attrs));
            else if (starts(t, "fingerprint:")) read = read_fingerprint(part(t, 12), add<Fingerprint>(attrs));
            else return unnamed(t, out, tally);
            break;
        case 'i':
            // Both values of a section are compared: counted by kind.
            if (starts(t, "ice-ufrag:")) {
                if (read_text(part(t, 10), add<IceUfrag>(attrs).value)) return counted(out, tally);
            } else if (starts(t, "ice-pwd:")) {
                if (read_text(part(t, 8), add<IcePwd>(attrs).value)) return counted(out, tally);
            } else if (starts(t, "ice-options:")) {
                read = read_text(part(t, 12), add<IceOptions>(attrs).value);
            } else if (is(t, "inactive")) {
                tally.add_direction();
                return flag<Inactive>(attrs);
            } else {
                return unnamed(t, out, tally);
            }
            break;
        case 'm':
            if (starts(t, "mid:")) {
                if (t.size() == 4) break;
                attrs.emplace_back(std::in_place_type<Mid>, Mid::from_str(part(t, 4)));
                tally.add_mid();
                return true;
            }
            if (starts(t, "msid:")) read = read_msid(part(t, 5), add<Msid>(attrs));
            else if (starts(t, "max-message-size:")) read = whole_number(part(t, 17), add<MaxMessageSize>(attrs).value);
            else return unnamed(t, out, tally);
            break;
        case 'r':
            // In a browser's offer rtcp-fb lines outnumber rtpmap lines.
            if (starts(t, "rtcp-fb:")) {
                read = read_rtcp_fb(part(t, 8), add<RtcpFb>(attrs));
            } else if (starts(t, "rtpmap:")) {
                RtpMap& map = add<RtpMap>(attrs);
                if (read_rtpmap(part(t, 7), map)) {
                    tally.add_rtpmap(map.pt);
                    return true;
                }
            } else if (starts(t, "rtcp:")) {
                read = read_text(part(t, 5), add<Rtcp>(attrs).value);
            } else if (is(t, "rtcp-mux")) {
                read = flag<RtcpMux>(attrs);
            } else if (is(t, "rtcp-rsize")) {
                read = flag<RtcpRsize>(attrs);
            } else if (is(t, "recvonly")) {
                tally.add_direction();
                return flag<RecvOnly>(attrs);
            } else if (is(t, "rtcp-mux-only")) {
                read = flag<RtcpMuxOnly>(attrs);
            } else if (!starts(t, "rid:")) {  // rare: the grammar reads it
                return unnamed(t, out, tally);
            }
            break;
        case 's':
            if (starts(t, "ssrc:")) {
                read = read_ssrc(part(t, 5), add<SsrcLine>(attrs));
            } else if (is(t, "sendrecv")) {
                tally.add_direction();
                return flag<SendRecv>(attrs);
            } else if (is(t, "sendonly")) {
                tally.add_direction();
                return flag<SendOnly>(attrs);
            } else if (starts(t, "setup:")) {
                if (read_setup(part(t, 6), add<Setup>(attrs))) {
                    tally.add_setup();
                    return true;
                }
            } else if (starts(t, "ssrc-group:")) {
                read = read_ssrc_group(part(t, 11), add<SsrcGroup>(attrs));
            } else if (starts(t, "sctp-port:")) {
                read = whole_number(part(t, 10), add<SctpPort>(attrs).value);
            } else if (starts(t, "sctp-init:")) {
                read = read_text(part(t, 10), add<SctpInit>(attrs).value);
            } else if (!starts(t, "simulcast:")) {  // rare: the grammar reads it
                return unnamed(t, out, tally);
            }
            break;
        default: return unnamed(t, out, tally);
        }
        // A kind the checks do not count, read; else the grammar's reading,
        // counted by its kind.
        if (read) return true;
        return by_grammar(attrs, before) && counted(out, tally);
    }

    static bool counted(const MediaLine& out, MediaLineTally& tally) {
        tally.add(out, out.attrs.size() - 1);
        return true;
    }

    bool unnamed(std::string_view t, MediaLine& out, MediaLineTally& tally) {
        if (names_a_flag(t)) return by_grammar(out.attrs, out.attrs.size()) && counted(out, tally);
        set_text(add<Other>(out.attrs).text, t);
        return true;
    }

    template <class T, class Variant>
    static T& add(std::vector<Variant>& attrs) {
        if constexpr (kBoxedIn<Variant, T>) {
            return *std::get<Boxed<T>>(attrs.emplace_back(std::in_place_type<Boxed<T>>));
        } else {
            return std::get<T>(attrs.emplace_back(std::in_place_type<T>));
        }
    }

    template <class T, class Variant>
    static bool flag(std::vector<Variant>& attrs) {
        attrs.emplace_back(std::in_place_type<T>);
        return true;
    }

    template <class T>
    static bool whole_number(std::string_view v, T& out) {
        return v.find(' ') == std::string_view::npos && number_of(v, out);
    }

    // A line no rule names is kept as the text after "a="; a flag's name
    // with more after it is the grammar's to read.
    template <class Variant>
    bool unnamed(std::string_view t, std::vector<Variant>& attrs) {
        if (names_a_flag(t)) return by_grammar(attrs, attrs.size());
        set_text(add<Other>(attrs).text, t);
        return true;
    }

    // The grammar's rule for this one line, which must read it in full, into
    // the slot a reader began to fill (or a new one).
    template <class Variant>
    bool by_grammar(std::vector<Variant>& attrs, std::size_t before) {
        if (attrs.size() == before) attrs.emplace_back();
        Variant& out = attrs.back();
        if constexpr (std::is_same_v<Variant, MediaAttribute>) {
            return grammar_line([&](Ctx& c) { return parse_media_attribute(c, out); });
        } else {
            return grammar_line([&](Ctx& c) { return parse_session_attributes(c, out); });
        }
    }
    template <class Rule>
    bool grammar_line(Rule rule) {
        Ctx c(text_, false);
        c.pos = line().begin;
        const R r = rule(c);
        return r.ok && c.pos == line().next;
    }

    std::string_view text_;
    const Line* lines_;
    std::size_t count_;  // of lines
    const std::uint32_t* attribute_lines_;  // the next section's count
    std::size_t at_ = 0;
};

}  // namespace

std::optional<SdpOffer> scan_offer(std::string_view text) {
    // The line list is scratch: each thread keeps its own between parses, so
    // that a parse does not allocate it each time. A hostile offer's long
    // list is not kept.
    thread_local Lines lines;
    constexpr std::size_t kKeptLines = 1024;
    struct Reset {
        Lines& l;
        ~Reset() {
            if (l.capacity > kKeptLines) l = Lines{};
            l.count = 0;
            l.attribute_lines.clear();
        }
    } reset{lines};
    // About 32 bytes a line in a browser's offer.
    lines.reserve(text.size() / 24 + 4);
    lines.attribute_lines.reserve(8);
    if (!split_lines(text, lines)) return std::nullopt;
    return Scanner(text, lines).run();
}

}  // namespace pelago::sdp::pc
