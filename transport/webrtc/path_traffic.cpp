/*
 * Classifies each datagram by its bytes, keeps counters per remote address and direction, and
 * turns them into log text and a verdict on a stalled DTLS handshake. account_datagram is the
 * entry point: it reads the STUN or DTLS content, finds or adds the address's entry and updates
 * it, including the run of unanswered checks that the send-pair watch judges by. The table is
 * bounded, and addresses past the limit share overflow counters without content. After an ICE
 * restart, restart_stun_evidence drops the liveness evidence and keeps the totals. The parsers
 * take untrusted bytes, so they check lengths before reading.
 */
#include "transport/webrtc/path_traffic.hpp"

#include <fmt/format.h>

#include "transport/webrtc/detail/counters.hpp"

namespace halvern::transport::webrtc {

namespace {

using detail::sat_add;
// Stops at the maximum, so a long-lived counter cannot wrap to 0 and read as if nothing had
// happened.
std::uint32_t sat_inc(std::uint32_t v) { return v == UINT32_MAX ? v : v + 1; }

// Does no bounds check; callers make sure that at + 1 lies inside the span.
std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
std::uint32_t be24(std::span<const std::uint8_t> b, std::size_t at) {
    return (std::uint32_t{b[at]} << 16) | (std::uint32_t{b[at + 1]} << 8) | b[at + 2];
}

// The handshake messages of one plaintext record's payload.
void walk_handshake(std::span<const std::uint8_t> payload, DtlsContent& c) {
    std::size_t p = 0;
    while (p < payload.size()) {
        // A handshake header is 12 bytes: type, 3 bytes of length, 2 of sequence, then fragment
        // offset and fragment length of 3 each. This test also keeps the subtraction of 12 below
        // from wrapping. Messages noted before a malformed one are kept.
        if (payload.size() - p < 12) {
            c.types |= kDtlsMalformed;
            return;
        }
        const std::uint8_t type = payload[p];
        const std::uint32_t offset = be24(payload, p + 6);
        // The fragment's length, not the whole message's, since that is what this record holds and
        // what the walk must step over.
        const std::uint32_t length = be24(payload, p + 9);
        if (length > payload.size() - p - 12) {
            c.types |= kDtlsMalformed;
            return;
        }
        c.types |= type <= 24 ? (1u << type) : kDtlsHighType;
        // Only the first fragment counts, so a ClientHello split at offsets 0 and 1200 is one
        // hello, while a resend starts at offset 0 again and makes two.
        if (offset == 0 && type == 1) c.client_hellos = sat_inc(c.client_hellos);
        if (offset == 0 && type == 2) c.server_hellos = sat_inc(c.server_hellos);
        p += 12 + length;
    }
}

// What account_datagram needs from a STUN message. Type None means the bytes are not a Binding
// message, and nothing but the datagram counters is then updated.
struct StunRead {
    enum class Type { None, Request, Success, Error, Indication } type = Type::None;
    std::optional<std::string> username;  // the recipient's fragment
    bool use_candidate = false;
};

StunRead read_stun(std::span<const std::uint8_t> b) {
    StunRead r;
    // A STUN header is 20 bytes with the fixed magic cookie in bytes 4 to 7; anything else comes
    // back as None.
    if (b.size() < 20 || b[4] != 0x21 || b[5] != 0x12 || b[6] != 0xA4 || b[7] != 0x42) return r;
    switch (be16(b, 0)) {
        case 0x0001: r.type = StunRead::Type::Request; break;
        case 0x0101: r.type = StunRead::Type::Success; break;
        case 0x0111: r.type = StunRead::Type::Error; break;
        case 0x0011: r.type = StunRead::Type::Indication; break;
        default: return r;
    }
    // The length field leaves out the 20-byte header. Taking the smaller value keeps the walk
    // inside the bytes received when the field claims more.
    const std::size_t end = std::min<std::size_t>(b.size(), 20 + std::size_t{be16(b, 2)});
    std::size_t p = 20;
    while (end >= p + 4) {
        const std::uint16_t type = be16(b, p);
        const std::size_t len = be16(b, p + 2);
        // The loop condition guarantees that end - p - 4 does not wrap. An attribute that runs
        // past the end stops the walk, but the type and the attributes read so far remain.
        if (len > end - p - 4) break;
        const auto value = b.subspan(p + 4, len);
        if (type == 0x0006) {
            std::string text(value.begin(), value.end());
            // In a connectivity check the USERNAME is the recipient's fragment, a colon, then the
            // sender's. Without a colon the whole text is taken.
            r.username = text.substr(0, text.find(':'));
        } else if (type == 0x0025) {
            r.use_candidate = true;
        }
        // Attributes are padded to 4 bytes: a value of 5 takes 8, so the step is 12. Padding may
        // carry p past end, which the loop condition handles because it adds to p instead of
        // subtracting.
        p += 4 + ((len + 3) & ~std::size_t{3});
    }
    return r;
}

// The first flag is only ever set, never cleared, and may be null, as it is for the overflow
// counters.
void count(KindCounters& k, std::size_t len, base::Instant now, bool* first) {
    k.count = sat_add(k.count, 1);
    k.bytes = sat_add(k.bytes, len);
    k.largest = std::max<std::uint64_t>(k.largest, len);
    k.last_at = now;
    if (!k.first_at) {
        k.first_at = now;
        if (first) *first = true;
    }
}

// Datagrams of 100, 150 and 200 bytes give 3p/450B<=200, followed by the first and last times in
// seconds after the reference. Times before the reference print as 0.00.
std::string counters_text(const KindCounters& k, base::Instant reference) {
    std::string out = fmt::format("{}p/{}B<={}", k.count, k.bytes, k.largest);
    if (k.first_at && k.last_at) {
        auto secs = [&](base::Instant at) {
            return at > reference ? std::chrono::duration<double>(at - reference).count() : 0.0;
        };
        out += fmt::format(" @{:.2f}-{:.2f}s", secs(*k.first_at), secs(*k.last_at));
    }
    return out;
}

void merge(KindCounters& into, const KindCounters& k) {
    into.count = sat_add(into.count, k.count);
    into.bytes = sat_add(into.bytes, k.bytes);
    into.largest = std::max(into.largest, k.largest);
    if (k.first_at && (!into.first_at || *k.first_at < *into.first_at)) into.first_at = k.first_at;
    if (k.last_at && (!into.last_at || *k.last_at > *into.last_at)) into.last_at = k.last_at;
}

// The alert of the later argument wins. Within one entry that is the newest alert; across entries
// in dtls_summary it is the one from the last entry in table order, not the newest in time.
void merge(DtlsContent& into, const DtlsContent& c) {
    into.types |= c.types;
    into.client_hellos = into.client_hellos > UINT32_MAX - c.client_hellos ? UINT32_MAX : into.client_hellos + c.client_hellos;
    into.server_hellos = into.server_hellos > UINT32_MAX - c.server_hellos ? UINT32_MAX : into.server_hellos + c.server_hellos;
    if (c.alert) into.alert = c.alert;
}

std::string age(const std::optional<base::Instant>& at, base::Instant now) {
    if (!at) return "never";
    return fmt::format("{} ms ago", base::whole_ms(now - *at));
}

// Way and DatagramKind serve directly as array indices, so their numeric values must match the
// dimensions of the counter tables.
constexpr std::size_t idx(Way w) { return static_cast<std::size_t>(w); }
constexpr std::size_t idx(DatagramKind k) { return static_cast<std::size_t>(k); }

std::string direction_text(const PathTrafficEntry& e, Way way, base::Instant started_at) {
    std::string out = way == Way::Out ? "out" : "in";
    constexpr std::pair<DatagramKind, std::string_view> kinds[] = {
        {DatagramKind::Stun, "stun"}, {DatagramKind::Dtls, "dtls"}, {DatagramKind::Media, "rtp"}, {DatagramKind::Other, "other"}};
    bool any = false;
    for (const auto& [kind, word] : kinds) {
        const KindCounters& k = e.counters[idx(way)][idx(kind)];
        if (k.count == 0) continue;
        out += any ? ", " : " ";
        any = true;
        out += fmt::format("{} {}", word, counters_text(k, started_at));
        if (kind == DatagramKind::Dtls) out += fmt::format(" {{{}}}", dtls_content_text(e.dtls[idx(way)]));
        // The bracket appears only if some STUN message was recognised, for example [checks 4,
        // replies 1]; stale counts incoming requests that did not name our fragment.
        const StunCounts& s = e.stun[idx(way)];
        if (kind == DatagramKind::Stun &&
            (s.requests || s.nominations || s.responses || s.errors || s.foreign_ufrag)) {
            out += fmt::format(" [checks {}", s.requests);
            if (s.nominations) out += fmt::format(", nominating {}", s.nominations);
            out += fmt::format(", replies {}", s.responses);
            if (s.errors) out += fmt::format(", errors {}", s.errors);
            if (s.foreign_ufrag) out += fmt::format(", stale {}", s.foreign_ufrag);
            out += "]";
        }
    }
    if (!any) out += " -";
    if (way == Way::Out && !e.local_addrs.empty()) {
        std::string via;
        for (const auto& a : e.local_addrs) {
            if (!via.empty()) via += ",";
            via += a.to_string();
        }
        out += " via " + via;
    }
    if (way == Way::In && e.unparsed != 0) out += fmt::format(" unparsed {}", e.unparsed);
    return out;
}

}  // namespace

// STUN, DTLS and RTP share one socket, and the first byte tells them apart by the usual WebRTC
// ranges. A DTLS handshake record starts with 22 and an RTP packet with at least 128; an empty
// datagram is Other.
DatagramKind datagram_kind(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return DatagramKind::Other;
    const std::uint8_t b = bytes[0];
    if (b <= 3) return DatagramKind::Stun;
    if (b >= 20 && b <= 63) return DatagramKind::Dtls;
    if (b >= 128 && b <= 191) return DatagramKind::Media;
    return DatagramKind::Other;
}

// One datagram can hold several records, so they are walked in turn. What was noted before a
// malformed record stays in the result.
DtlsContent read_dtls_content(std::span<const std::uint8_t> b) {
    DtlsContent c;
    std::size_t p = 0;
    while (p < b.size()) {
        // Top bits 001 mark the DTLS 1.3 encrypted header, which may leave out its length, so
        // there is no sure way to find a following record and the walk ends.
        if ((b[p] & 0xE0) == 0x20) {
            c.types |= kDtls13;
            break;
        }
        // The older record header has 13 bytes, with the epoch at offset 3 and the length at 11.
        if (b.size() - p < 13) {
            c.types |= kDtlsMalformed;
            break;
        }
        const std::uint8_t type = b[p];
        const std::uint16_t epoch = be16(b, p + 3);
        const std::size_t len = be16(b, p + 11);
        if (type < 20 || type > 23 || len > b.size() - p - 13) {
            c.types |= kDtlsMalformed;
            break;
        }
        const auto payload = b.subspan(p + 13, len);
        switch (type) {
            case 20: c.types |= kDtlsCcs; break;
            case 21:
                c.types |= kDtlsAlert;
                // Only epoch 0 is plaintext. There the second byte is the alert description; later
                // epochs are encrypted, so just the presence of an alert is kept.
                if (epoch == 0 && len >= 2) c.alert = payload[1];
                break;
            case 22:
                if (epoch != 0) {
                    c.types |= kDtlsEncrypted;
                } else {
                    walk_handshake(payload, c);
                }
                break;
            default: c.types |= kDtlsApp; break;
        }
        p += 13 + len;
    }
    return c;
}

std::string dtls_content_text(const DtlsContent& c) {
    // Indexed by handshake type. A null marks a type without a short name, printed as hs and its
    // number, such as hs5.
    static constexpr std::array<const char*, 25> names = {
        "HelloRequest", "CH", "SH", "HVR", "NST", nullptr, nullptr, nullptr, "EE", nullptr, nullptr, "Cert", "SKE",
        "CR", "SHD", "CV", "CKE", nullptr, nullptr, nullptr, "Fin", nullptr, nullptr, nullptr, "KU"};
    std::string out;
    auto add = [&](std::string word) {
        if (!out.empty()) out += ' ';
        out += word;
    };
    for (unsigned t = 0; t <= 24; ++t) {
        if (!(c.types & (1u << t))) continue;
        // Three ClientHellos print as CHx3. A plain CH means one, or only later fragments of one.
        if (t == 1 && c.client_hellos >= 2) {
            add(fmt::format("CHx{}", c.client_hellos));
        } else if (t == 2 && c.server_hellos >= 2) {
            add(fmt::format("SHx{}", c.server_hellos));
        } else {
            add(names[t] ? std::string(names[t]) : fmt::format("hs{}", t));
        }
    }
    if (c.types & kDtlsHighType) add("hs>24");
    if (c.types & kDtlsCcs) add("CCS");
    if (c.types & kDtlsEncrypted) add("Enc");
    if (c.types & kDtlsApp) add("App");
    if (c.types & kDtls13) add("D13");
    if (c.types & kDtlsMalformed) add("Malformed");
    if (c.types & kDtlsAlert) add(c.alert ? fmt::format("Alert({})", *c.alert) : std::string("Alert"));
    return out.empty() ? "-" : out;
}

// Finds the entry or adds one, so even a lookup can grow the table and invalidate references into
// it; that is why an index is returned. Nothing is returned when the address is new and the table
// is full.
std::optional<std::size_t> find_path_entry(PathTraffic& t, const SocketAddr& remote) {
    // Consecutive datagrams tend to share a remote, so the last index is tried first. The bounds
    // test covers an index that no longer fits the table.
    if (t.last_hit < t.entries.size() && t.entries[t.last_hit].remote == remote) return t.last_hit;
    for (std::size_t i = 0; i < t.entries.size(); ++i) {
        if (t.entries[i].remote == remote) {
            t.last_hit = i;
            return i;
        }
    }
    if (t.entries.size() >= kMaxPathEntries) return std::nullopt;
    t.entries.push_back(PathTrafficEntry{});
    t.entries.back().remote = remote;
    t.last_hit = t.entries.size() - 1;
    return t.last_hit;
}

DatagramNote account_datagram(PathTraffic& t, Way way, const std::optional<SocketAddr>& local, const SocketAddr& remote,
                              std::span<const std::uint8_t> bytes, base::Instant now) {
    DatagramNote note;
    note.kind = datagram_kind(bytes);
    if (note.kind == DatagramKind::Dtls) note.dtls = read_dtls_content(bytes);
    bool& seen = t.seen[idx(way)][idx(note.kind)];
    note.first_ever = !seen;
    seen = true;
    // Set before the table lookup, so the viewer's place is known even on an address past the
    // limit; judge then reports ViewerPathUncounted instead of NoViewerData.
    if (way == Way::In && (note.kind == DatagramKind::Dtls || note.kind == DatagramKind::Media)) {
        t.latest_media_source = MediaSource{remote, now};
    }
    StunRead stun;
    if (note.kind == DatagramKind::Stun) stun = read_stun(bytes);

    const auto at = find_path_entry(t, remote);
    if (!at) {
        count(t.overflow[idx(way)][idx(note.kind)], bytes.size(), now, nullptr);
        return note;
    }
    PathTrafficEntry& e = t.entries[*at];
    count(e.counters[idx(way)][idx(note.kind)], bytes.size(), now, &note.first_of_path);
    if (note.dtls) merge(e.dtls[idx(way)], *note.dtls);
    StunCounts& s = e.stun[idx(way)];
    using T = StunRead::Type;
    if (way == Way::In) {
        if (stun.type == T::Request) {
            // Ours only when its USERNAME names our fragment: a request
            // without one could come from anyone (browsers always send it).
            const bool ours = stun.username && (!t.local_ufrag || *stun.username == *t.local_ufrag);
            // While no local fragment is known, any request with a USERNAME is accepted. Foreign
            // requests do not set stun_in_first_at, so a leftover check from before a restart does
            // not start the liveness count.
            if (ours) {
                s.requests = sat_inc(s.requests);
                if (!e.stun_in_first_at) e.stun_in_first_at = now;
                if (stun.use_candidate) {
                    s.nominations = sat_inc(s.nominations);
                    e.nominations = sat_inc(e.nominations);
                    e.last_nomination_at = now;
                }
            } else {
                s.foreign_ufrag = sat_inc(s.foreign_ufrag);
            }
        } else if (stun.type == T::Success) {
            s.responses = sat_inc(s.responses);
            if (!e.stun_in_first_at) e.stun_in_first_at = now;
            e.replies = sat_inc(e.replies);
            e.last_reply_at = now;
            // One success clears the whole run, whichever check it answers: the path is proven to
            // work both ways at this moment.
            e.unanswered = 0;
            e.unanswered_since.reset();
        } else if (stun.type == T::Error) {
            s.errors = sat_inc(s.errors);
        }
    } else {
        if (stun.type == T::Request) {
            s.requests = sat_inc(s.requests);
            // Checks to an address that has sent us no valid STUN are not held against it, as the
            // path may never have been open. After that, checks at 10.0, 10.5 and 11.0 s without a
            // reply give 3 unanswered since 10.0 s.
            if (e.stun_in_first_at) {
                if (e.unanswered == 0) e.unanswered_since = now;
                e.unanswered = sat_inc(e.unanswered);
            }
        } else if (stun.type == T::Success) {
            s.responses = sat_inc(s.responses);
        } else if (stun.type == T::Error) {
            s.errors = sat_inc(s.errors);
        }
        if (local && e.local_addrs.size() < kMaxLocalAddrs &&
            std::find(e.local_addrs.begin(), e.local_addrs.end(), *local) == e.local_addrs.end()) {
            e.local_addrs.push_back(*local);
        }
    }
    return note;
}

// An address seen here for the first time gets an entry too. The table-wide count therefore covers
// only addresses past the limit.
void count_unparsed(PathTraffic& t, const SocketAddr& remote) {
    if (auto at = find_path_entry(t, remote)) {
        t.entries[*at].unparsed = sat_add(t.entries[*at].unparsed, 1);
    } else {
        t.unparsed = sat_add(t.unparsed, 1);
    }
}

// Starts the liveness evidence afresh under a new local fragment. Totals, including each entry's
// nominations, and latest_media_source survive, and unanswered checks count again only once new
// STUN has come in.
void restart_stun_evidence(PathTraffic& t, std::optional<std::string> local_ufrag) {
    for (auto& e : t.entries) {
        e.stun_in_first_at.reset();
        e.last_nomination_at.reset();
        e.last_reply_at.reset();
        e.unanswered = 0;
        e.unanswered_since.reset();
    }
    t.local_ufrag = std::move(local_ufrag);
}

std::size_t stun_sources(const PathTraffic& t) {
    std::size_t n = 0;
    for (const auto& e : t.entries) n += e.stun_in_first_at ? 1 : 0;
    return n;
}

std::string dtls_summary(const PathTraffic& t, Way way, base::Instant reference) {
    // Overflow datagrams join the totals but have no recorded content, so the text may show a
    // count beside a dash.
    KindCounters k = t.overflow[idx(way)][idx(DatagramKind::Dtls)];
    DtlsContent content;
    for (const auto& e : t.entries) {
        merge(k, e.counters[idx(way)][idx(DatagramKind::Dtls)]);
        merge(content, e.dtls[idx(way)]);
    }
    if (k.count == 0) return "-";
    return fmt::format("{} {{{}}}", counters_text(k, reference), dtls_content_text(content));
}

// Loops over the entries instead of calling find_path_entry, so describing an unknown address does
// not add it to the table.
std::string describe_path(const PathTraffic& t, const SocketAddr& remote, RemoteNamer namer, base::Instant now) {
    for (const auto& e : t.entries) {
        if (e.remote != remote) continue;
        const std::uint64_t over =
            e.unanswered_since ? base::whole_ms(now - *e.unanswered_since) : 0;
        return fmt::format(
            "{} {}: checks unanswered {} over {} ms, replies {} (last {}), nominated {}x, last stun in {}, dtls in {}, "
            "rtp in {}",
            remote.to_string(), namer(remote), e.unanswered, over, e.replies, age(e.last_reply_at, now), e.nominations,
            age(e.counters[idx(Way::In)][idx(DatagramKind::Stun)].last_at, now),
            e.counters[idx(Way::In)][idx(DatagramKind::Dtls)].count,
            e.counters[idx(Way::In)][idx(DatagramKind::Media)].count);
    }
    return fmt::format("{} {}: not counted", remote.to_string(), namer(remote));
}

std::string describe_paths(const PathTraffic& t, const std::optional<SocketAddr>& marked, RemoteNamer namer,
                           base::Instant started_at) {
    std::string out;
    for (const auto& e : t.entries) {
        if (!out.empty()) out += " | ";
        out += fmt::format("{} {}{}: {}; {}", e.remote.to_string(), namer(e.remote), marked == e.remote ? "*" : "",
                           direction_text(e, Way::Out, started_at), direction_text(e, Way::In, started_at));
    }
    std::uint64_t overflow = 0;
    for (const auto& way : t.overflow) {
        for (const auto& k : way) overflow = sat_add(overflow, k.count);
    }
    // t.unparsed belongs to addresses past the limit; the unparsed counts of listed addresses
    // already appear in their own text.
    if (overflow != 0 || t.unparsed != 0) {
        if (!out.empty()) out += " | ";
        out += fmt::format("{} datagrams on addresses past the first {} ({} unparsed)", overflow, kMaxPathEntries,
                           t.unparsed);
    }
    return out.empty() ? "-" : out;
}

namespace {

constexpr DtlsStallVerdict kNothingFromViewer{
    "nothing_from_viewer",
    "not one DTLS datagram has arrived from the viewer while its STUN does: its ClientHello is lost on the way here, "
    "or it never sent one"};
constexpr DtlsStallVerdict kNoReplySent{"no_reply_sent",
                                        "the viewer's ClientHello arrived and nothing went back: a fault on this side"};
constexpr DtlsStallVerdict kViewerResendsHello{
    "viewer_resends_hello",
    "the viewer keeps resending its ClientHello and never its next flight, so our reply is not reaching it, although "
    "the pair it goes to is alive: STUN and its ClientHello get through, our larger flight (dtls_out max) does not"};
constexpr DtlsStallVerdict kViewerSilentAfterHello{
    "viewer_silent_after_hello",
    "the viewer sent its ClientHello once and nothing since, although our flight went out: its answer (the flight with "
    "its certificate) is not arriving, or it gave up"};
constexpr DtlsStallVerdict kSecondFlightStuck{
    "second_flight_stuck",
    "the viewer's second flight arrived and DTLS is still not up: part of it lost (dtls_in max), or rejected"};
constexpr DtlsStallVerdict kNominatedPathSilent{
    "nominated_path_silent",
    "our DTLS goes to the pair pelago nominated (pair), and the viewer is silent on it — no STUN from it lately, or "
    "none of our checks on it answered — while its ClientHello and STUN come over other paths: pelago holds on to the "
    "highest-priority pair the viewer ever nominated, dead or not; not a size problem (paths: where the viewer talks)"};
constexpr DtlsStallVerdict kNoHelloSent{"no_hello_sent", "as the DTLS client this side has not sent its ClientHello"};
constexpr DtlsStallVerdict kUnclear{"unclear", "the counters point at neither side; see paths"};

// Less than 1.5 s before `now` (an instant ahead of it is of age zero).
bool fresh(base::Instant at, base::Instant now) { return now <= at || now - at < std::chrono::milliseconds(1500); }

}  // namespace

DtlsStallVerdict dtls_stall_verdict(std::string_view role, const PathTraffic& t,
                                    const std::optional<SocketAddr>& nominated, base::Instant now) {
    constexpr std::size_t dtls = idx(DatagramKind::Dtls);
    constexpr std::size_t stun = idx(DatagramKind::Stun);
    std::uint64_t sent = t.overflow[idx(Way::Out)][dtls].count;
    std::uint64_t received = t.overflow[idx(Way::In)][dtls].count;
    bool key_exchange = false;
    std::uint64_t hellos = 0;
    for (const auto& e : t.entries) {
        sent = sat_add(sent, e.counters[idx(Way::Out)][dtls].count);
        received = sat_add(received, e.counters[idx(Way::In)][dtls].count);
        // Bit 16 is the ClientKeyExchange, which a client sends only after receiving the server's
        // flight, so it proves that our reply got through.
        key_exchange = key_exchange || (e.dtls[idx(Way::In)].types & (1u << 16)) != 0;
        hellos += e.dtls[idx(Way::In)].client_hellos;
    }
    bool silent = false;
    if (nominated) {
        const PathTrafficEntry* path = nullptr;
        for (const auto& e : t.entries) {
            if (e.remote == *nominated) path = &e;
        }
        // A single DTLS datagram received on the path rules out calling it silent.
        if (path && path->counters[idx(Way::In)][dtls].count == 0) {
            const auto& own = path->counters[idx(Way::In)][stun].last_at;
            bool elsewhere = false;
            for (const auto& e : t.entries) {
                const auto& last = e.counters[idx(Way::In)][stun].last_at;
                if (&e != path && last && fresh(*last, now)) elsewhere = true;
            }
            // The viewer's STUN is current on another address while this one has had none for 1.5
            // s or more. Fresh STUN elsewhere is required, since a viewer gone quiet everywhere
            // says nothing about this path.
            const bool talks_elsewhere = elsewhere && (!own || !fresh(*own, now));
            // Uses the same 3 checks and 1.5 s as the watch's handshake limit, but as separate
            // literals, so changing the constants in pair_watch.hpp does not change this test.
            const bool unanswered =
                path->unanswered >= 3 && path->unanswered_since && !fresh(*path->unanswered_since, now);
            silent = talks_elsewhere || unanswered;
        }
    }
    if (role == "server") {
        // The order matters: each test assumes the earlier ones failed. Key exchange comes before
        // silent because the handshake got further than the path question, and silent before the
        // hello counts because a dead path also makes the viewer resend.
        if (received == 0) return kNothingFromViewer;
        if (sent == 0) return kNoReplySent;
        if (key_exchange) return kSecondFlightStuck;
        if (silent) return kNominatedPathSilent;
        if (hellos > 1) return kViewerResendsHello;
        if (hellos == 1) return kViewerSilentAfterHello;
        // Reached with no hello counted, for example when the viewer's DTLS came only from
        // addresses past the table's limit.
        return kUnclear;
    }
    if (role == "client") {
        if (sent == 0) return kNoHelloSent;
        if (received == 0) return kNothingFromViewer;
        return kUnclear;
    }
    // With any other role text, only the absence of incoming DTLS can be judged.
    return received == 0 ? kNothingFromViewer : kUnclear;
}

}  // namespace halvern::transport::webrtc
