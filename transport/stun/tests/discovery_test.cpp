/*
 * Checks the discovery's rules without sockets or waiting: the tests pass in the instants, lookup
 * results, failures and hand-built datagrams themselves. Most follow one path: make a discovery,
 * apply a lookup result, take the due request, then feed a reply or failure and read the state,
 * outcome or summary. The lookup must come before the request, since a server without an address
 * is not asked. Replies are built around the transaction id read from the server's own list,
 * because that id is what ties a datagram to a round.
 */
#include "transport/stun/discovery.hpp"

#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"

namespace halvern::transport::stun {
namespace {

using namespace std::chrono_literals;
using pelago::ice::IpAddr;

// The text must be a numeric address with a port, since the parsed value is taken without a check.
SocketAddr addr(std::string_view text) { return *SocketAddr::parse(text); }

// The discovery's id maker keeps a pointer to `clock`, so a discovery must not outlive its
// fixture. `t0` is read from `clock` and has to stay declared after it.
struct Fixture {
    base::ManualClock clock;
    base::SeededRandom random{7};
    Instant t0 = clock.now();

    StunDiscovery make(std::vector<std::string> names) {
        return new_stun_discovery(std::move(names), t0, TransactionIds(clock, random));
    }
};

// A reply to `id` with the given attributes (type, value), values padded.
std::vector<std::uint8_t> reply(std::uint16_t type, const TransactionId& id,
                                const std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>>& attrs = {}) {
    // The two zeros hold the place of the message length, which is known only once the attributes
    // are in; the last four bytes are the magic cookie.
    std::vector<std::uint8_t> m{static_cast<std::uint8_t>(type >> 8), static_cast<std::uint8_t>(type), 0, 0,
                                0x21, 0x12, 0xA4, 0x42};
    m.reserve(512);
    for (std::uint8_t b : id) m.push_back(b);
    for (const auto& [t, v] : attrs) {
        m.push_back(static_cast<std::uint8_t>(t >> 8));
        m.push_back(static_cast<std::uint8_t>(t));
        // The length field gives the value's size without padding. A value of 3 bytes is written
        // with length 3 and followed by one zero; testing the whole message's size works because
        // the header's 20 bytes are themselves a multiple of 4.
        m.push_back(static_cast<std::uint8_t>(v.size() >> 8));
        m.push_back(static_cast<std::uint8_t>(v.size()));
        for (std::uint8_t b : v) m.push_back(b);
        while (m.size() % 4 != 0) m.push_back(0);
    }
    // The header is not counted: one IPv4 mapping makes 20 + 4 + 8 = 32 bytes and a length of 12.
    auto len = m.size() - 20;
    m[2] = static_cast<std::uint8_t>(len >> 8);
    m[3] = static_cast<std::uint8_t>(len);
    return m;
}
std::vector<std::uint8_t> mapped_v4(std::array<std::uint8_t, 4> ip, std::uint16_t port, bool xored) {
    // The port is XORed with the cookie's upper half and the address with all four bytes of it.
    // Port 40000 is 0x9C40 and goes out as 0xBD52; the first address byte 203 goes out as 234.
    std::uint16_t p = xored ? static_cast<std::uint16_t>(port ^ 0x2112) : port;
    std::vector<std::uint8_t> v{0, 1, static_cast<std::uint8_t>(p >> 8), static_cast<std::uint8_t>(p)};
    const std::uint8_t cookie[4] = {0x21, 0x12, 0xA4, 0x42};
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<std::uint8_t>(xored ? ip[i] ^ cookie[i] : ip[i]));
    return v;
}
std::vector<std::uint8_t> mapped_v6() {
    std::vector<std::uint8_t> v{0, 2, 0x12, 0x34};
    // Family 2, a port and 16 address bytes make 20.
    v.resize(20, 0xab);
    return v;
}

TEST(StunDiscovery, ABindingRequestIsTwentyBytesCarryingTheCurrentRoundsId) {
    Fixture f;
    auto d = f.make({"stun.example:3478"});
    apply_lookup_result(d, 0, addr("127.0.0.1:3478"));
    auto r = next_binding_request(d, f.t0);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->to, addr("127.0.0.1:3478"));
    // Type 0x0001, a length of zero because there are no attributes, then the cookie; the id fills
    // bytes 8 to 19.
    std::array<std::uint8_t, 8> head{0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
    EXPECT_TRUE(std::equal(head.begin(), head.end(), r->bytes.begin()));
    EXPECT_TRUE(std::equal(d.servers[0].transaction_ids.back().begin(), d.servers[0].transaction_ids.back().end(),
                           r->bytes.begin() + 8));
    // 250 ms is the first gap. A retransmission repeats the round's id, so a reply to either copy
    // matches.
    auto again = next_binding_request(d, f.t0 + 250ms);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->bytes, r->bytes);
}

TEST(StunDiscovery, IdsDifferPerServerAndPerCall) {
    Fixture f;
    auto d = f.make({"a:1", "b:1"});
    EXPECT_NE(d.servers[0].transaction_ids[0], d.servers[1].transaction_ids[0]);
    // The test does not advance the manual clock between these calls, so the ids must differ
    // without its help.
    EXPECT_NE(new_transaction_id(d, 0), new_transaction_id(d, 0));
}

TEST(StunDiscovery, RequestsDoubleTheirGapsAndStopAtTheWindowsEnd) {
    // Gaps of 250, 500, 1000, 2000, 4000 and 8000 ms put the seventh send at 15750. A lookup that
    // takes 5 s shifts the whole series: the seventh would fall at 20750, past the window's 19750,
    // so only six go out.
    struct Row {
        std::int64_t resolved_ms;
        std::vector<std::int64_t> sends;
    } rows[] = {
        {0, {0, 250, 750, 1750, 3750, 7750, 15750}},
        {5000, {5000, 5250, 5750, 6750, 8750, 12750}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.resolved_ms);
        Fixture f;
        auto d = f.make({"stun.example:3478"});
        auto resolved = f.t0 + std::chrono::milliseconds(row.resolved_ms);
        // With no address to ask, the only instant left to wake for is the window's end.
        EXPECT_EQ(next_stun_wake(d), window_end(d));
        std::vector<std::int64_t> sends;
        // Steps through every millisecond and on past the window, so a send that is early, late or
        // surplus shows up in the list.
        for (std::int64_t ms = 0; ms <= 25'000; ++ms) {
            auto now = f.t0 + std::chrono::milliseconds(ms);
            if (now == resolved) apply_lookup_result(d, 0, addr("127.0.0.1:3478"));
            while (next_binding_request(d, now)) {
                sends.push_back(ms);
                auto wake = next_stun_wake(d);
                // Once a due request is taken the next wake must lie in the future, or a caller
                // sleeping until it would spin.
                EXPECT_GT(wake, now);
            }
        }
        EXPECT_EQ(sends, row.sends);
        EXPECT_EQ(total_attempts(d), row.sends.size());
        EXPECT_TRUE(is_running(d, f.t0 + 19'749ms));
        // The window is half open: its last running millisecond is 19749.
        EXPECT_FALSE(is_running(d, f.t0 + 19'750ms));
        EXPECT_EQ(discovery_outcome(d), "timeout");
    }
}

TEST(StunDiscovery, LookupResultsResolveFailOrCollapseOntoAnEarlierServer) {
    log::ScopedCapture logs;
    Fixture f;
    auto d = f.make({"one:3478", "two:3478", "three:3478", "four:3478"});
    apply_lookup_result(d, 0, addr("127.0.0.1:3478"));
    apply_lookup_result(d, 1, std::string("no IPv4 address"));
    // Server 2 gets the address server 0 already holds and is done at once. That is why the next
    // result for it is ignored, as is the one for index 9 in a list of four; together they give
    // the count of 2.
    apply_lookup_result(d, 2, addr("127.0.0.1:3478"));
    apply_lookup_result(d, 2, addr("127.0.0.2:3478"));  // no longer resolving
    apply_lookup_result(d, 9, addr("127.0.0.2:3478"));  // beyond the list
    EXPECT_EQ(logs->count("STUN lookup result for a server no longer resolving; ignored"), 2u);
    auto same = logs->find("halvern_transport::stun", "STUN server resolves to one already queried; not asked twice");
    ASSERT_EQ(same.size(), 1u);
    EXPECT_EQ(same[0].field_text("same_as"), "one:3478");

    std::vector<std::size_t> asked;
    while (auto r = next_binding_request(d, f.t0)) asked.push_back(r->server);
    // Of the four servers one failed its lookup, one is a duplicate and one is still pending,
    // which leaves only the first to ask.
    EXPECT_EQ(asked, std::vector<std::size_t>{0});
    EXPECT_EQ(discovery_summary(d),
              "one:3478 [127.0.0.1:3478: 1 sent, no reply]; two:3478 [dns failed: no IPv4 address]; "
              "three:3478 [same address as one:3478]; four:3478 [dns pending]");
}

TEST(StunDiscovery, RepliesAreReadIntoMappingsOrEndTheirServer) {
    using Attrs = std::vector<std::pair<std::uint16_t, std::vector<std::uint8_t>>>;
    // A row without `mapped` expects the reply to end the server with `summary` as its reason. In
    // the mixed row an unrelated 3-byte attribute tests the skipping of padding, and an IPv6
    // mapping and one cut short are passed over before the plain IPv4 one counts. In the masked
    // row only the low three bits of 0xfd are used: 5 * 100 + 1 = 501. An error value of three
    // bytes is too short to hold a code and reads as 0.
    struct Row {
        const char* name;
        std::uint16_t type;
        Attrs attrs;
        std::optional<SocketAddr> mapped;  // else the server's state after
        std::string summary;
    } rows[] = {
        {"xor mapped", 0x0101, {{0x0020, mapped_v4({203, 0, 113, 7}, 40000, true)}}, addr("203.0.113.7:40000"), ""},
        {"plain mapped", 0x0101, {{0x0001, mapped_v4({198, 51, 100, 2}, 5000, false)}}, addr("198.51.100.2:5000"),
         ""},
        {"ipv6 xor then ipv4 plain", 0x0101,
         {{0x8022, {1, 2, 3}}, {0x0020, mapped_v6()}, {0x0020, {0, 1, 2}}, {0x0001, mapped_v4({1, 2, 3, 4}, 9, false)}},
         addr("1.2.3.4:9"), ""},
        {"ipv6 only", 0x0101, {{0x0020, mapped_v6()}}, std::nullopt, "reply without an IPv4 address"},
        {"error with code", 0x0111, {{0x0009, {0, 0, 4, 20, 'x'}}}, std::nullopt, "error response 420"},
        {"error code class masked", 0x0111, {{0x0009, {0, 0, 0xfd, 1}}}, std::nullopt, "error response 501"},
        {"error without code", 0x0111, {{0x0009, {0, 0, 4}}}, std::nullopt, "error response 0"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Fixture f;
        auto d = f.make({"s:3478"});
        apply_lookup_result(d, 0, addr("127.0.0.1:3478"));
        ASSERT_TRUE(next_binding_request(d, f.t0));
        auto out = handle_stun_reply(d, addr("127.0.0.1:3478"), reply(row.type, d.servers[0].transaction_ids[0], row.attrs));
        if (row.mapped) {
            ASSERT_TRUE(std::holds_alternative<Mapped>(out));
            EXPECT_EQ(std::get<Mapped>(out).address, *row.mapped);
            // A mapping does not end the server; it stays in the querying state and could be
            // answered again.
            EXPECT_TRUE(std::holds_alternative<Querying>(d.servers[0].state));
        } else {
            EXPECT_TRUE(std::holds_alternative<Consumed>(out));
            EXPECT_EQ(discovery_summary(d), "s:3478 [" + row.summary + "]");
            // Still inside the window, but the only server is done, so nothing is left to run for.
            EXPECT_FALSE(is_running(d, f.t0));
            EXPECT_EQ(discovery_outcome(d), "bad_response");
            // A late reply to a stopped server is still ours.
            EXPECT_TRUE(std::holds_alternative<Consumed>(
                handle_stun_reply(d, addr("127.0.0.1:3478"), reply(row.type, d.servers[0].transaction_ids[0]))));
        }
    }
}

TEST(StunDiscovery, ForeignOrMalformedDatagramsAreNotOursAndStrangersAreIgnored) {
    Fixture f;
    auto d = f.make({"s:3478"});
    apply_lookup_result(d, 0, addr("127.0.0.1:3478"));
    ASSERT_TRUE(next_binding_request(d, f.t0));
    const auto id = d.servers[0].transaction_ids[0];
    auto good = reply(0x0101, id, {{0x0020, mapped_v4({1, 2, 3, 4}, 9, true)}});
    auto no_cookie = good;
    // Byte 5 is the second byte of the cookie.
    no_cookie[5] = 0;
    TransactionId other = id;
    // One flipped bit is enough to make the id unknown.
    other[0] ^= 1;
    const SocketAddr server = addr("127.0.0.1:3478");
    // The request and the indication carry the right id and cookie, so their type alone rules them
    // out. The short row is one byte less than a header.
    struct Row {
        const char* name;
        std::vector<std::uint8_t> bytes;
    } rows[] = {
        {"short", std::vector<std::uint8_t>(good.begin(), good.begin() + 19)},
        {"no cookie", no_cookie},
        {"a binding request", reply(0x0001, id)},
        {"an indication", reply(0x0011, id)},
        {"unknown id", reply(0x0101, other)},
        {"empty", {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_TRUE(std::holds_alternative<NotOurs>(handle_stun_reply(d, server, row.bytes)));
    }
    // A known id from the wrong host or the wrong port is consumed without yielding a mapping, so
    // it is neither believed nor passed on as someone else's datagram.
    for (const char* from : {"127.0.0.2:3478", "127.0.0.1:3479"}) {
        EXPECT_TRUE(std::holds_alternative<Consumed>(handle_stun_reply(d, addr(from), good)));
    }
    EXPECT_TRUE(next_binding_request(d, f.t0 + 250ms));  // the schedule goes on
    // The same bytes that were ignored from strangers count when they come from the address that
    // was asked.
    EXPECT_TRUE(std::holds_alternative<Mapped>(handle_stun_reply(d, server, good)));
    auto empty = f.make({});
    EXPECT_TRUE(std::holds_alternative<NotOurs>(handle_stun_reply(empty, server, good)));
    EXPECT_EQ(discovery_summary(empty), "no servers");
    EXPECT_EQ(discovery_outcome(empty), "dns");
    EXPECT_FALSE(is_running(empty, f.t0));
}

TEST(StunDiscovery, NewRoundsAskAgainAndKeepFourRoundsAnswerable) {
    log::ScopedCapture logs;
    Fixture f;
    auto d = f.make({"s:3478", "pending:3478"});
    apply_lookup_result(d, 0, addr("127.0.0.1:3478"));
    const SocketAddr server = addr("127.0.0.1:3478");
    const auto first_id = d.servers[0].transaction_ids[0];
    Instant now = f.t0;
    // Each pass sends one request, lets a second go by and renews. Only one server is renewed, as
    // the other has no address yet and was not asked. The ids held after each pass number 2, 3, 4
    // and 4.
    for (int renewal = 1; renewal <= 4; ++renewal) {
        ASSERT_TRUE(next_binding_request(d, now));
        now += 1s;
        EXPECT_EQ(begin_new_round(d, now), 1u);
        EXPECT_EQ(d.window_start, now);
        EXPECT_EQ(d.servers[0].round, static_cast<std::uint32_t>(renewal + 1));
        EXPECT_EQ(d.servers[0].transaction_ids.size(), std::min<std::size_t>(renewal + 1, 4));
        // A renewed server is due at once, without waiting out the previous round's gap.
        EXPECT_EQ(next_stun_wake(d), now);
        // After the third renewal four ids are held and the first round's is the oldest of them,
        // the last moment at which it can still be matched.
        if (renewal == 3) {
            // A reply carrying the first round's id still counts.
            logs->clear();
            auto out = handle_stun_reply(d, server, reply(0x0101, first_id, {{1, mapped_v4({1, 2, 3, 4}, 9, false)}}));
            EXPECT_TRUE(std::holds_alternative<Mapped>(out));
            auto line = logs->find("halvern_transport::stun", "STUN reply with a mapped address");
            ASSERT_EQ(line.size(), 1u);
            EXPECT_EQ(line[0].field_text("reply_round"), "1");
            EXPECT_EQ(line[0].field_text("rounds"), "4");
        }
    }
    // Only the fourth renewal would make five ids, so the oldest is dropped once.
    EXPECT_EQ(logs->count(
                  "STUN: the oldest round's transaction id is forgotten to keep the rounds in flight at the limit"),
              1u);
    // The first id, accepted one renewal earlier, is now unknown.
    EXPECT_TRUE(std::holds_alternative<NotOurs>(handle_stun_reply(d, server, reply(0x0101, first_id))));
    // Not asked in the new round yet: not renewed again.
    EXPECT_EQ(begin_new_round(d, now), 0u);
    // The fifth request: one from each of the four passes and this one.
    ASSERT_TRUE(next_binding_request(d, now));
    EXPECT_EQ(discovery_summary(d),
              "s:3478 [127.0.0.1:3478: 5 sent over 5 rounds, no reply]; pending:3478 [dns pending]");
}

TEST(StunDiscovery, OutcomesNameTheFirstCauseThatHolds) {
    struct Row {
        const char* name;
        void (*setup)(StunDiscovery&, Instant);
        std::string_view outcome;
    } rows[] = {
        {"every lookup failed",
         [](StunDiscovery& d, Instant) {
             apply_lookup_result(d, 0, std::string("nope"));
             apply_lookup_result(d, 1, std::string("nope"));
         },
         "dns"},
        {"every send refused",
         [](StunDiscovery& d, Instant now) {
             // One address with a failed send and one failed lookup still give "send_error": "dns"
             // needs every lookup to have failed. The loop over due requests ends because a failed
             // send uses up its place in the schedule.
             apply_lookup_result(d, 0, addr("127.0.0.1:1"));
             apply_lookup_result(d, 1, std::string("nope"));
             while (auto r = next_binding_request(d, now)) record_send_failure(d, r->server, "Permission denied");
         },
         "send_error"},
        {"a receive failure comes first",
         [](StunDiscovery& d, Instant now) {
             apply_lookup_result(d, 0, addr("127.0.0.1:1"));
             while (auto r = next_binding_request(d, now)) record_send_failure(d, r->server, "Permission denied");
             // Every send has failed here too, so the result shows that the receive error takes
             // precedence.
             record_receive_failure(d, "Network is down");
         },
         "recv_error"},
        {"one still querying",
         [](StunDiscovery& d, Instant now) {
             apply_lookup_result(d, 0, addr("127.0.0.1:1"));
             apply_lookup_result(d, 1, addr("127.0.0.1:2"));
             while (auto r = next_binding_request(d, now)) {
                 // Server 1's request goes out without an error, and one server left merely
                 // unanswered turns the outcome into "timeout".
                 if (r->server == 0) record_send_failure(d, 0, "Permission denied");
             }
         },
         "timeout"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Fixture f;
        auto d = f.make({"a:1", "b:1"});
        row.setup(d, f.t0);
        EXPECT_EQ(discovery_outcome(d), row.outcome);
    }
    Fixture f;
    auto d = f.make({"a:1"});
    apply_lookup_result(d, 0, addr("127.0.0.1:1"));
    ASSERT_TRUE(next_binding_request(d, f.t0));
    record_send_failure(d, 0, "Permission denied");
    // An index beyond the list changes nothing; the text must not appear in the summary.
    record_send_failure(d, 5, "ignored");
    record_receive_failure(d, "Network is down");
    // The refused request still counts as sent. The receive failure belongs to the shared socket,
    // so it follows the servers instead of standing in one's brackets.
    EXPECT_EQ(discovery_summary(d),
              "a:1 [127.0.0.1:1: 1 sent, no reply, send failed: Permission denied]; recv failed: Network is down");
}

}  // namespace
}  // namespace halvern::transport::stun
