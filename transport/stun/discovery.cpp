/*
 * Holds the state of a STUN discovery over several servers and touches no socket: the caller
 * passes in the time, lookup answers and datagrams, and gets back requests to send and verdicts on
 * replies. A server waits for its lookup, is then queried at growing intervals, and becomes Done
 * with a reason when it cannot give a mapping. Replies are tied to servers by transaction id, and
 * the ids of some earlier rounds are kept so that late replies still count. A server's position in
 * d.servers is its identity in lookups, requests and replies, so the vector must not be reordered.
 */
#include "transport/stun/discovery.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <map>

#include "base/log/log.hpp"
#include "base/overload.hpp"
#include "transport/stun/log_target.hpp"

namespace halvern::transport::stun {
namespace {

// These values are fixed by the STUN protocol and travel in network byte order.
constexpr std::uint32_t kMagicCookie = 0x2112A442;
constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kBindingSuccess = 0x0101;
constexpr std::uint16_t kBindingError = 0x0111;
constexpr std::uint16_t kAttrMappedAddress = 0x0001;
constexpr std::uint16_t kAttrErrorCode = 0x0009;
constexpr std::uint16_t kAttrXorMappedAddress = 0x0020;

// Both readers index without a check, so the caller must have made sure that the bytes exist.
std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}
std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
    // Each byte is widened before its shift; as a promoted int, a byte of 0x80 or more shifted by
    // 24 would reach the sign bit.
    return (std::uint32_t{b[at]} << 24) | (std::uint32_t{b[at + 1]} << 16) | (std::uint32_t{b[at + 2]} << 8) |
           b[at + 3];
}

// SipHash-1-3 over 16 bytes (two little-endian words), keyed.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }
std::uint64_t siphash13(const std::array<std::uint64_t, 2>& key, std::span<const std::uint64_t> words) {
    std::uint64_t v0 = 0x736f6d6570736575ULL ^ key[0];
    std::uint64_t v1 = 0x646f72616e646f6dULL ^ key[1];
    std::uint64_t v2 = 0x6c7967656e657261ULL ^ key[0];
    std::uint64_t v3 = 0x7465646279746573ULL ^ key[1];
    auto round = [&] {
        v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
        v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
        v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
        v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
    };
    for (std::uint64_t m : words) {
        v3 ^= m;
        round();
        v0 ^= m;
    }
    // The input is whole words, so the closing block holds nothing but the byte length in its top
    // byte: 0x10 for two words, 0x08 for the single word hashed in the second step of an id.
    std::uint64_t last = static_cast<std::uint64_t>(words.size() * 8) << 56;
    v3 ^= last;
    round();
    v0 ^= last;
    v2 ^= 0xff;
    round();
    round();
    round();
    return v0 ^ v1 ^ v2 ^ v3;
}

// Same family, address and port; for IPv6 also flow information and scope.
bool same_socket(const SocketAddr& a, const SocketAddr& b) { return a == b; }

// Walks the attributes from offset 20: a 2-byte type, a 2-byte length and
// the value padded to a multiple of 4. Stops where the next header or value
// would run past the datagram; the header's length field is not trusted.
template <class Visit>
void for_each_attribute(std::span<const std::uint8_t> m, Visit&& visit) {
    // The fixed header takes 20 bytes: type 2, length 2, cookie 4, transaction id 12.
    std::size_t at = 20;
    while (at + 4 <= m.size()) {
        std::uint16_t type = be16(m, at);
        std::size_t len = be16(m, at + 2);
        if (at + 4 + len > m.size()) return;
        // A visitor returns true to end the walk.
        if (visit(type, m.subspan(at + 4, len))) return;
        // A length of 5 rounds up to 8, so the walk moves 12 bytes with the attribute's header. If
        // the last value lacks its padding, at lands past the end and the loop stops.
        at += 4 + ((len + 3) & ~std::size_t{3});
    }
}

// Gives 0 when the datagram carries no usable error attribute.
std::uint16_t error_code_of(std::span<const std::uint8_t> m) {
    std::uint16_t code = 0;
    for_each_attribute(m, [&](std::uint16_t type, std::span<const std::uint8_t> v) {
        if (v.size() < 4 || type != kAttrErrorCode) return false;
        // The hundreds digit is in the low three bits of the third byte and the rest in the
        // fourth: 4 and 20 make 420.
        code = static_cast<std::uint16_t>((v[2] & 7) * 100 + v[3]);
        return true;
    });
    return code;
}

std::optional<SocketAddr> ipv4_mapping_of(std::span<const std::uint8_t> m) {
    std::optional<SocketAddr> found;
    for_each_attribute(m, [&](std::uint16_t type, std::span<const std::uint8_t> v) {
        if (type != kAttrXorMappedAddress && type != kAttrMappedAddress) return false;
        // An IPv6 or short attribute is passed over and the walk goes on, so the first usable IPv4
        // address of either type wins.
        if (v.size() < 8 || v[1] != 0x01) return false;
        std::uint16_t port = be16(v, 2);
        std::uint32_t ip = be32(v, 4);
        if (type == kAttrXorMappedAddress) {
            // The port is masked with the cookie's upper half and the address with all of it: port
            // 0x3322 ^ 0x2112 is 0x1230 (4656), and 0xE1BAA543 ^ 0x2112A442 is 0xC0A80101, or
            // 192.168.1.1.
            port = static_cast<std::uint16_t>(port ^ (kMagicCookie >> 16));
            ip ^= kMagicCookie;
        }
        found = SocketAddr{pelago::ice::IpAddr::v4(ip), port};
        return true;
    });
    return found;
}

// The instant the server's next request of this round is due; the window's
// start when it has not been asked in this round.
Instant due_at(const StunDiscovery& d, const StunServer& s) {
    if (!s.first_send) return d.window_start;
    // The gaps double: the second request is due 1 gap after the first, the third after 3 gaps,
    // the fourth after 7. All count from the first send, so one late request does not push back
    // those behind it.
    return *s.first_send + kFirstGap * ((std::uint64_t{1} << s.sends_in_round) - 1);
}

// True for a server that got an address of its own to query, even if it is Done by now. A failed
// lookup or an address shared with another server does not count.
bool past_lookup(const StunServer& s) {
    if (std::holds_alternative<LookupPending>(s.state)) return false;
    if (const auto* done = std::get_if<Done>(&s.state)) {
        return !std::holds_alternative<LookupFailed>(done->reason) &&
               !std::holds_alternative<SameAddressAs>(done->reason);
    }
    return true;
}

std::string state_text(const StunServer& s) {
    // std::visit needs a case for each alternative, so a new state or reason will not compile
    // until it is given a text here.
    return std::visit(
        base::Overload{
            [](const LookupPending&) { return std::string("dns pending"); },
            [&](const Querying& q) {
                if (s.round == 1) return fmt::format("{}: {} sent, no reply", q.address.to_string(), s.total_sends);
                return fmt::format("{}: {} sent over {} rounds, no reply", q.address.to_string(), s.total_sends,
                                   s.round);
            },
            [](const Done& done) {
                return std::visit(base::Overload{
                                      [](const LookupFailed& f) { return fmt::format("dns failed: {}", f.error); },
                                      [](const SameAddressAs& a) { return fmt::format("same address as {}", a.name); },
                                      [](const ErrorResponse& e) { return fmt::format("error response {}", e.code); },
                                      [](const NoIpv4Mapping&) { return std::string("reply without an IPv4 address"); },
                                  },
                                  done.reason);
            },
        },
        s.state);
}

}  // namespace

// Only the clock's address is kept, so the clock must outlive this object; random is used just for
// the key.
TransactionIds::TransactionIds(const base::Clock& clock, base::RandomSource& random) : clock_(&clock) {
    std::array<std::uint8_t, 16> bytes{};
    if (!random.fill(bytes)) {
        // Still distinct per call through the wall clock and the call count;
        // only the unpredictability is lost.
        HLOG_WARN(kTarget, "STUN: no random key for transaction ids; using the clock");
        bytes.fill(0);
    }
    std::memcpy(key_.data(), bytes.data(), bytes.size());
}

TransactionId TransactionIds::next(std::size_t server_index) {
    // The wall clock in nanoseconds since 1970; the clock reads whole
    // milliseconds, so the call count fills the rest and two calls within
    // one millisecond still differ.
    auto nanos = static_cast<std::uint64_t>(clock_->wall_unix_ms()) * 1'000'000 + (calls_++ % 1'000'000);
    // The server index is hashed as a word of its own beside the time. With the clock at 5 ms and
    // calls_ at 2, the second word is 5,000,002.
    std::array<std::uint64_t, 2> words{static_cast<std::uint64_t>(server_index), nanos};
    std::uint64_t head = siphash13(key_, words);
    // An id needs 12 bytes and one hash yields 8, so the first hash is hashed again and the upper
    // half of that result supplies the last 4.
    std::array<std::uint64_t, 1> again{head};
    auto tail = static_cast<std::uint32_t>(siphash13(key_, again) >> 32);
    TransactionId id{};
    // Most significant byte first: i = 0 shifts by 56 and i = 7 by 0.
    for (int i = 0; i < 8; ++i) id[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(head >> (56 - 8 * i));
    for (int i = 0; i < 4; ++i) id[8 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(tail >> (24 - 8 * i));
    return id;
}

StunDiscovery new_stun_discovery(std::vector<std::string> names, Instant now, TransactionIds ids) {
    StunDiscovery d{{}, std::nullopt, now, now, ids};
    d.servers.reserve(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        StunServer s;
        s.name = std::move(names[i]);
        // The first round's id is drawn before the lookup has answered, so a request can go out as
        // soon as the address is known.
        s.transaction_ids.push_back(d.ids.next(i));
        d.servers.push_back(std::move(s));
    }
    return d;
}

TransactionId new_transaction_id(StunDiscovery& d, std::size_t index) { return d.ids.next(index); }

void apply_lookup_result(StunDiscovery& d, std::size_t index, const LookupResult& result) {
    // The bounds test has to come before the access. The state test means a server's first answer
    // stands and a later one cannot restart it.
    if (index >= d.servers.size() || !std::holds_alternative<LookupPending>(d.servers[index].state)) {
        HLOG_TRACE(kTarget, "STUN lookup result for a server no longer resolving; ignored", {"idx", index});
        return;
    }
    StunServer& s = d.servers[index];
    if (const auto* error = std::get_if<std::string>(&result)) {
        HLOG_DEBUG(kTarget, fmt::format("STUN server lookup failed: {}", *error), {"server", s.name});
        s.state = Done{LookupFailed{*error}};
        return;
    }
    const auto& addr = std::get<SocketAddr>(result);
    // Only servers being queried right now are compared, so s, still pending, never matches
    // itself, and an address whose server is already Done may be asked again. Of two names with
    // one address, the one whose answer came first is kept, whatever their order in the list.
    for (const StunServer& other : d.servers) {
        const auto* q = std::get_if<Querying>(&other.state);
        if (q != nullptr && same_socket(q->address, addr)) {
            HLOG_DEBUG(kTarget, "STUN server resolves to one already queried; not asked twice", {"server", s.name},
                       {"addr", addr.to_string()}, {"same_as", other.name});
            s.state = Done{SameAddressAs{other.name}};
            return;
        }
    }
    HLOG_DEBUG(kTarget, "STUN server resolved", {"server", s.name}, {"addr", addr.to_string()});
    s.state = Querying{addr};
}

// Hands out at most one request, for the first server in order that is due, and counts it as sent
// at once. Callers repeat the call with the same now until it gives nothing.
std::optional<BindingRequest> next_binding_request(StunDiscovery& d, Instant now) {
    if (now >= window_end(d)) return std::nullopt;
    for (std::size_t i = 0; i < d.servers.size(); ++i) {
        StunServer& s = d.servers[i];
        const auto* q = std::get_if<Querying>(&s.state);
        if (q == nullptr || s.sends_in_round >= kSendsPerRound) continue;
        // A server not yet asked in this round is due immediately; the schedule applies only from
        // its second request on.
        if (s.first_send && now < due_at(d, s)) continue;
        if (s.transaction_ids.empty()) continue;
        if (!s.first_send) s.first_send = now;
        ++s.sends_in_round;
        ++s.total_sends;
        HLOG_DEBUG(kTarget, "STUN binding request", {"server", s.name}, {"to", q->address.to_string()},
                   {"attempt", s.sends_in_round}, {"of", kSendsPerRound}, {"round", s.round});
        BindingRequest r;
        r.to = q->address;
        r.server = i;
        r.bytes[0] = kBindingRequest >> 8;
        r.bytes[1] = kBindingRequest & 0xff;
        // Writes the cookie as 0x21, 0x12, 0xA4, 0x42 into bytes 4 to 7. Bytes 2 and 3, the
        // length, are not written: it is 0 for a request without attributes, so r.bytes has to
        // start out zeroed.
        for (int b = 0; b < 4; ++b) r.bytes[4 + static_cast<std::size_t>(b)] = static_cast<std::uint8_t>(kMagicCookie >> (24 - 8 * b));
        // The newest id belongs to the current round, and every resend in the round repeats it, so
        // a reply to any of them matches.
        std::copy(s.transaction_ids.back().begin(), s.transaction_ids.back().end(), r.bytes.begin() + 8);
        return r;
    }
    return std::nullopt;
}

// The result can lie in the past, as for a server not yet asked, so a caller that sleeps on it
// needs its own minimum. Servers waiting for a lookup add nothing; their answer has to wake the
// caller by another way.
Instant next_stun_wake(const StunDiscovery& d) {
    Instant wake = window_end(d);
    for (const StunServer& s : d.servers) {
        if (!std::holds_alternative<Querying>(s.state) || s.sends_in_round >= kSendsPerRound) continue;
        wake = std::min(wake, due_at(d, s));
    }
    return wake;
}

void record_send_failure(StunDiscovery& d, std::size_t index, std::string_view error) {
    if (index >= d.servers.size()) return;
    StunServer& s = d.servers[index];
    HLOG_DEBUG(kTarget, fmt::format("STUN request not sent: {}", error), {"server", s.name},
               {"attempt", s.sends_in_round});
    // The server stays in Querying, so its remaining attempts still go out. The text keeps the
    // latest failure, and neither a later send that works nor a new round clears it.
    s.send_error = std::string(error);
}

void record_receive_failure(StunDiscovery& d, std::string_view error) { d.receive_error = std::string(error); }

// NotOurs means the datagram matches no id kept here and may belong to another user of the socket;
// Consumed means it matched one but brings no mapping.
StunReply handle_stun_reply(StunDiscovery& d, const SocketAddr& from, std::span<const std::uint8_t> datagram) {
    // The size test must stay first, because the reads below reach up to byte 19.
    if (datagram.size() < 20 || be32(datagram, 4) != kMagicCookie || d.servers.empty()) return NotOurs{};
    std::uint16_t type = be16(datagram, 0);
    if (type != kBindingSuccess && type != kBindingError) return NotOurs{};
    TransactionId id{};
    std::copy(datagram.begin() + 8, datagram.begin() + 20, id.begin());
    std::size_t index = 0;
    std::size_t j = 0;
    // All kept ids of each server are searched, so a reply to an earlier round is still accepted.
    for (; index < d.servers.size(); ++index) {
        const auto& ids = d.servers[index].transaction_ids;
        auto it = std::find(ids.begin(), ids.end(), id);
        if (it != ids.end()) {
            j = static_cast<std::size_t>(it - ids.begin());
            break;
        }
    }
    if (index == d.servers.size()) return NotOurs{};
    StunServer& s = d.servers[index];
    const auto* q = std::get_if<Querying>(&s.state);
    if (q == nullptr) {
        HLOG_TRACE(kTarget, "STUN reply for a server already stopped", {"server", s.name});
        return Consumed{};
    }
    // A known id from the wrong address changes nothing, so the real server can still answer.
    if (!same_socket(from, q->address)) {
        HLOG_DEBUG(kTarget, "STUN reply from an unexpected source; ignored", {"server", s.name},
                   {"expected", q->address.to_string()}, {"from", from.to_string()});
        return Consumed{};
    }
    if (type == kBindingError) {
        std::uint16_t code = error_code_of(datagram);
        HLOG_DEBUG(kTarget, "STUN error response; this server is done", {"server", s.name}, {"code", code});
        s.state = Done{ErrorResponse{code}};
        return Consumed{};
    }
    if (auto mapped = ipv4_mapping_of(datagram)) {
        // Works out which round the matched id was drawn in, from its place among the kept ids. In
        // round 5 with 3 ids kept, j = 0 gives 5 + 0 + 1 - 3 = 3 and j = 2 gives 5.
        auto reply_round = static_cast<std::uint32_t>(s.round + j + 1 - s.transaction_ids.size());
        HLOG_DEBUG(kTarget, "STUN reply with a mapped address", {"server", s.name}, {"mapped", mapped->to_string()},
                   {"attempts", s.total_sends}, {"reply_round", reply_round}, {"rounds", s.round});
        // The server is left in Querying, so a further reply from it can give a mapping again.
        return Mapped{*mapped, index};
    }
    HLOG_DEBUG(kTarget, "STUN success without an IPv4 mapped address; this server is done", {"server", s.name},
               {"bytes", datagram.size()});
    s.state = Done{NoIpv4Mapping{}};
    return Consumed{};
}

bool is_running(const StunDiscovery& d, Instant now) {
    if (now >= window_end(d)) return false;
    // A pending lookup counts as running. With no servers at all the answer is false.
    return std::any_of(d.servers.begin(), d.servers.end(),
                       [](const StunServer& s) { return !std::holds_alternative<Done>(s.state); });
}

std::size_t begin_new_round(StunDiscovery& d, Instant now) {
    std::size_t renewed = 0;
    for (std::size_t i = 0; i < d.servers.size(); ++i) {
        StunServer& s = d.servers[i];
        // A server that was not asked in this round keeps its unused id and its round number.
        if (!std::holds_alternative<Querying>(s.state) || s.sends_in_round == 0) continue;
        if (s.transaction_ids.size() >= kRoundsKept) {
            // Ids are ordered oldest first, so the front one goes. A late reply carrying it will
            // then be NotOurs.
            s.transaction_ids.erase(s.transaction_ids.begin());
            HLOG_DEBUG(kTarget,
                       "STUN: the oldest round's transaction id is forgotten to keep the rounds in flight at the limit",
                       {"server", s.name}, {"round", s.round + 1}, {"kept", s.transaction_ids.size()});
        }
        s.transaction_ids.push_back(d.ids.next(i));
        ++s.round;
        // The count and first_send must be reset together: due_at derives the schedule from both,
        // and without a first send the next request is due at once.
        s.sends_in_round = 0;
        s.first_send.reset();
        ++renewed;
    }
    // The window's start moves even when no server was renewed.
    d.window_start = now;
    return renewed;
}

std::uint32_t total_attempts(const StunDiscovery& d) {
    std::uint32_t total = 0;
    // The test comes before the addition, so the sum stops at UINT32_MAX instead of wrapping: from
    // UINT32_MAX - 1, adding 3 gives UINT32_MAX.
    for (const StunServer& s : d.servers) total = total > UINT32_MAX - s.total_sends ? UINT32_MAX : total + s.total_sends;
    return total;
}

// The order of the tests decides the answer, since several can hold at once. An empty server list
// gives "dns", because none_of is true for it.
std::string_view discovery_outcome(const StunDiscovery& d) {
    if (std::none_of(d.servers.begin(), d.servers.end(), past_lookup)) return "dns";
    if (d.receive_error) return "recv_error";
    // Servers without an address to query are skipped here; the first test has already made sure
    // that at least one other exists.
    if (std::all_of(d.servers.begin(), d.servers.end(),
                    [](const StunServer& s) { return !past_lookup(s) || s.send_error.has_value(); })) {
        return "send_error";
    }
    if (std::any_of(d.servers.begin(), d.servers.end(),
                    [](const StunServer& s) { return std::holds_alternative<Querying>(s.state); })) {
        return "timeout";
    }
    // Here each server that got past its lookup is Done, through an error response or a reply
    // without an IPv4 address.
    return "bad_response";
}

// One bracketed entry per server, for example "a:1 [dns pending]; b:2 [dns failed: no IPv4
// address]", with a receive failure added at the end because it concerns the shared socket and not
// one server.
std::string discovery_summary(const StunDiscovery& d) {
    std::string out;
    if (d.servers.empty()) out = "no servers";
    for (const StunServer& s : d.servers) {
        if (!out.empty()) out += "; ";
        out += fmt::format("{} [{}", s.name, state_text(s));
        if (s.send_error) out += fmt::format(", send failed: {}", *s.send_error);
        out += "]";
    }
    if (d.receive_error) out += fmt::format("; recv failed: {}", *d.receive_error);
    return out;
}

}  // namespace halvern::transport::stun
