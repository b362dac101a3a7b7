/*
 * These tests pin down how ICE candidates are built, read from SDP lines, and taken in by an
 * agent, along with the address parser underneath. Most are tables of inputs and expected results,
 * with SCOPED_TRACE naming the row that fails. The builder and reader tests check values or exact
 * error text. The fixture tests feed lines through the same reader into a live IceAgent and then
 * look at its candidate and pair lists, so a change in the reader can fail them too. No sockets
 * are opened, and time is a fixed instant passed in by hand.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>

#include <fmt/format.h>

#include "media/ice/candidate_line.hpp"
#include "media/ice/tests/two_agents.hpp"

namespace pelago::ice {
namespace {

using test::addr;

TEST(BuildLocalCandidate, RefusesAddressesThatCannotCarryTraffic) {
    struct Row {
        const char* addr;
        const char* transport;
        const char* error;  // empty: accepted
    };
    const Row rows[] = {
        {"169.254.1.1:9", "udp", "ICE bad candidate: invalid ip 169.254.1.1"},
        {"224.0.0.251:9", "udp", "ICE bad candidate: invalid ip 224.0.0.251"},
        {"239.255.255.250:9", "udp", "ICE bad candidate: invalid ip 239.255.255.250"},
        {"0.0.0.0:9", "udp", "ICE bad candidate: invalid ip 0.0.0.0"},
        {"255.255.255.255:9", "udp", "ICE bad candidate: invalid ip 255.255.255.255"},
        {"10.0.0.5:9", "sctp", "ICE bad candidate: invalid protocol"},
        {"127.0.0.1:9", "udp", ""},
        {"240.0.0.1:9", "udp", ""},
        {"203.0.113.9:9", "UDP", ""},
        {"[2001:db8::1]:9", "udp", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.addr);
        auto c = host_candidate(addr(row.addr), row.transport);
        if (*row.error) {
            // ASSERT ends the test here, because error() may only be read when there is no value.
            ASSERT_FALSE(c);
            EXPECT_EQ(c.error().text(), row.error);
        } else {
            ASSERT_TRUE(c) << c.error().text();
            EXPECT_EQ(c->kind, CandidateKind::Host);
            EXPECT_EQ(c->base, c->addr);
            // This is the standard ICE formula with type preference 126, local preference 65535
            // and component 1: 126 * 2^24 + 65535 * 2^8 + 255 = 2130706431.
            EXPECT_EQ(c->priority, 2130706431u);
        }
    }
}

TEST(BuildLocalCandidate, ServerReflexiveLineReadsBack) {
    // The peer driver writes this line itself for a STUN-mapped address.
    const std::string line = "candidate:2 1 udp 1694498815 203.0.113.7 40001 typ srflx raddr 10.0.0.2 rport 5000";
    auto c = read_candidate_line(line);
    ASSERT_TRUE(c) << c.error().text();
    EXPECT_EQ(c->foundation, "2");
    EXPECT_EQ(c->priority, 1694498815u);
    // The same formula with type preference 100 for a reflexive candidate: 100 * 2^24 + 65535 *
    // 2^8 + 255 = 1694498815. The reader takes the number from the line, so this ties the literal
    // to the function that computes it.
    EXPECT_EQ(c->priority, candidate_priority(CandidateKind::ServerReflexive, 65535));
    EXPECT_EQ(c->kind, CandidateKind::ServerReflexive);
    EXPECT_EQ(c->addr, addr("203.0.113.7:40001"));
    EXPECT_EQ(c->raddr, addr("10.0.0.2:5000"));
    // Writing must give back the very same text, so field order and spacing matter, and to_sdp()
    // adds no "a=" prefix.
    EXPECT_EQ(c->to_sdp(), line);

    auto built = server_reflexive_candidate(addr("203.0.113.7:40001"), addr("10.0.0.2:5000"), "udp");
    ASSERT_TRUE(built);
    EXPECT_EQ(built->priority, 1694498815u);
    // The base is the second argument, the local address the mapping belongs to, not the mapped
    // address that peers see.
    EXPECT_EQ(built->base, addr("10.0.0.2:5000"));
    // A host and a reflexive candidate of one base never share a foundation.
    EXPECT_NE(built->foundation, host_candidate(addr("10.0.0.2:5000"), "udp")->foundation);
}

TEST(ReadCandidateLine, ReadsWhatBrowsersAndPeersWrite) {
    struct Row {
        const char* line;
        CandidateKind kind;
        const char* addr;
        Protocol proto;
        std::optional<const char*> ufrag;
    };
    // Leniency the reader must keep: an "a=" prefix, a trailing CRLF, extension pairs it has no
    // use for, an IPv6 address without brackets, and any letter case in the transport and tcptype.
    // The port "+080" reads as 80, 4294967295 is the largest priority that fits in 32 bits, and
    // reflexive or relayed lines may omit raddr.
    const Row rows[] = {
        {"a=candidate:7 1 udp 100 203.0.113.7 443 typ srflx raddr 10.0.0.2 rport 443 generation 0 network-id 1 "
         "network-cost 10\r\n",
         CandidateKind::ServerReflexive, "203.0.113.7:443", Protocol::Udp, std::nullopt},
        {"candidate:3098175849 1 udp 2122260223 192.168.1.5 56143 typ host generation 0 ufrag 7Rb+ network-id 1 "
         "network-cost 10",
         CandidateKind::Host, "192.168.1.5:56143", Protocol::Udp, "7Rb+"},
        {"candidate:0 1 udp 1 10.9.8.7 3000 typ prflx", CandidateKind::PeerReflexive, "10.9.8.7:3000", Protocol::Udp,
         std::nullopt},
        {"candidate:1 1 TCP 1518280447 2001:db8::1 9 typ host tcptype ACTIVE", CandidateKind::Host, "[2001:db8::1]:9",
         Protocol::Tcp, std::nullopt},
        {"candidate:4 1 udp 4294967295 10.0.0.1 +080 typ relay", CandidateKind::Relayed, "10.0.0.1:80", Protocol::Udp,
         std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        auto c = read_candidate_line(row.line);
        ASSERT_TRUE(c) << c.error().text();
        EXPECT_EQ(c->kind, row.kind);
        EXPECT_EQ(c->addr, addr(row.addr));
        EXPECT_EQ(c->proto, row.proto);
        EXPECT_EQ(c->component, 1);
        // The expected ufrag becomes a std::string so that text is compared, not pointers. A line
        // without the field must give no value at all.
        EXPECT_EQ(c->ufrag, row.ufrag ? std::optional<std::string>(*row.ufrag) : std::nullopt);
    }
}

TEST(ReadCandidateLine, ErrorsSayWhatIsWrong) {
    struct Row {
        const char* line;
        const char* error;
    };
    // Each row breaks one thing in an otherwise readable line. 4294967296 is one past the 32-bit
    // limit, and "HOST" fails because the candidate type, unlike the transport, is case-sensitive.
    // CR and LF are tolerated at the end of a line, as in the table above, but refused inside it.
    const Row rows[] = {
        {"candidate:1 1 sctp 1 10.0.0.1 9 typ host", "ICE bad candidate: invalid protocol: sctp"},
        {"candidate:1 1 udp 1 abcd.local 9 typ host", "ICE bad candidate: invalid IP address syntax"},
        {"candidate:1 1 udp 1 [2001:db8::1] 9 typ host", "ICE bad candidate: invalid IP address syntax"},
        {"candidate:1 1 udp 4294967296 10.0.0.1 9 typ host", "ICE bad candidate: number too large to fit in target type"},
        {"candidate:1 1 udp 1 10.0.0.1 -80 typ host", "ICE bad candidate: invalid digit found in string"},
        {"candidate:1 1 udp 1 10.0.0.1 9 typ HOST", "ICE bad candidate: unknown candidate type \"HOST\""},
        {"candidate:1 1 udp 1 10.0.0.1 9 typ host tcptype x",
         "ICE bad candidate: invalid TCP type (expected: active, passive, or so)"},
        {"candidate:1 1 udp 1 10.0.0.1 9 typ srflx raddr 10.0.0.2", "ICE bad candidate: raddr without rport"},
        {"candidate:1 1 udp 1 10.0.0.1 9 typ host generation", "ICE bad candidate: missing value after generation"},
        {"candidate:1 1 udp 1 10.0.0.1 9", "ICE bad candidate: end of input: expected the fields up to \"typ\""},
        {"ice-ufrag:abcd", "ICE bad candidate: expected \"candidate:\""},
        {"candidate:1 1 udp 1 10.0.0.1 9 typ host ufrag a\nb", "ICE bad candidate: control character in the candidate line"},
        {"candidate:1\r 1 udp 1 10.0.0.1 9 typ host", "ICE bad candidate: control character in the candidate line"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        auto c = read_candidate_line(row.line);
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error().text(), row.error);
    }
}

class RemoteCandidates : public ::testing::Test {
protected:
    RemoteCandidates() : random_(1), agent_({}, random_) {
        agent_.add_local_candidate(*host_candidate(addr("10.0.0.1:5000"), "udp"));
        agent_.set_remote_credentials(now_, IceCreds{"peer", "peerpasswordpeerpassword"});
    }
    // The line must be readable, since the result is dereferenced unchecked. Lines meant to be
    // refused by the agent must therefore still parse.
    Candidate remote(const char* line) { return *read_candidate_line(line); }

    // Must stay declared before agent_: members are built in declaration order, and the agent's
    // constructor is given this generator.
    halvern::base::SeededRandom random_;
    IceAgent agent_;
    // The initialiser runs before the constructor body, which already passes this value to the
    // agent.
    Instant now_ = Instant{} + std::chrono::hours(1);
};

TEST_F(RemoteCandidates, RefusesAnotherGenerationOrComponentAndIgnoresDuplicates) {
    EXPECT_EQ(agent_.add_remote_candidate(now_, remote("candidate:1 1 udp 9 10.0.0.2 6000 typ host")),
              RemoteCandidateOutcome::Added);
    // Address and port alone make this a duplicate, although foundation and priority differ from
    // the first line.
    EXPECT_EQ(agent_.add_remote_candidate(now_, remote("candidate:9 1 udp 7 10.0.0.2 6000 typ host")),
              RemoteCandidateOutcome::Duplicate);
    EXPECT_EQ(agent_.add_remote_candidate(now_, remote("candidate:1 1 udp 9 10.0.0.3 6000 typ host ufrag other")),
              RemoteCandidateOutcome::Refused);
    EXPECT_EQ(agent_.add_remote_candidate(now_, remote("candidate:1 1 udp 9 10.0.0.4 6000 typ host ufrag peer")),
              RemoteCandidateOutcome::Added);
    EXPECT_EQ(agent_.add_remote_candidate(now_, remote("candidate:1 2 udp 9 10.0.0.5 6000 typ host")),
              RemoteCandidateOutcome::Refused);
    // Port 0 reads without error, so it is the agent, not the reader, that turns it away.
    EXPECT_EQ(agent_.add_remote_candidate(now_, remote("candidate:1 1 udp 9 10.0.0.6 0 typ host")),
              RemoteCandidateOutcome::Refused);
    EXPECT_EQ(agent_.remote_candidates().size(), 2u);
    EXPECT_EQ(agent_.pairs().size(), 2u);
}

TEST_F(RemoteCandidates, NoCheckGoesToThisMachinesLoopbackFromARoutableCandidate) {
    // Beside the IPv4 host, an IPv6 one, as a dual-stack socket would have.
    agent_.add_local_candidate(*host_candidate(addr("[2001:db8::1]:5000"), "udp"));
    struct Row {
        const char* line;
        RemoteCandidateOutcome outcome;
        bool paired;
    };
    const Row rows[] = {
        {"candidate:1 1 udp 9 127.0.0.1 6000 typ host", RemoteCandidateOutcome::Added, false},
        {"candidate:1 1 udp 9 ::1 6000 typ host", RemoteCandidateOutcome::Added, false},
        // IPv4-mapped: judged by the IPv4 address it reaches.
        {"candidate:1 1 udp 9 ::ffff:127.0.0.1 6000 typ host", RemoteCandidateOutcome::Added, false},
        {"candidate:1 1 udp 9 ::ffff:224.0.0.1 6000 typ host", RemoteCandidateOutcome::Refused, false},
        {"candidate:1 1 udp 9 ::ffff:0.0.0.0 6000 typ host", RemoteCandidateOutcome::Refused, false},
        {"candidate:1 1 udp 9 ::ffff:10.0.0.9 6000 typ host", RemoteCandidateOutcome::Added, true},
        {"candidate:1 1 udp 9 10.0.0.9 6000 typ host", RemoteCandidateOutcome::Added, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.line);
        const Candidate c = remote(row.line);
        EXPECT_EQ(agent_.add_remote_candidate(now_, c), row.outcome);
        // Held in a variable so that begin() and end() come from one container. The agent carries
        // over from row to row, so the search is by remote address, not by number of pairs.
        const auto pairs = agent_.pairs();
        const bool paired = std::any_of(pairs.begin(), pairs.end(), [&](const auto& p) { return p.remote == c.addr; });
        EXPECT_EQ(paired, row.paired);
    }
}

TEST_F(RemoteCandidates, InvalidationDropsTheCandidateAndItsPairs) {
    agent_.add_remote_candidate(now_, remote("candidate:1 1 udp 9 10.0.0.2 6000 typ host"));
    agent_.add_remote_candidate(now_, remote("candidate:1 1 udp 9 10.0.0.3 6000 typ host"));
    // Matched by address, whatever the line's other fields.
    EXPECT_TRUE(agent_.invalidate_remote_candidate(now_, remote("candidate:0 1 udp 1 10.0.0.2 6000 typ prflx")));
    // The first call already removed it, so a repeat finds nothing and reports false.
    EXPECT_FALSE(agent_.invalidate_remote_candidate(now_, remote("candidate:0 1 udp 1 10.0.0.2 6000 typ prflx")));
    ASSERT_EQ(agent_.pairs().size(), 1u);
    EXPECT_EQ(agent_.pairs()[0].remote, addr("10.0.0.3:6000"));
}

TEST_F(RemoteCandidates, EndlessTrickleStaysWithinTheCaps) {
    // With the fixture's own candidate this makes five locals. Against 64 remotes they could form
    // 320 pairs, enough to put the pair cap to the test.
    for (int i = 0; i < 4; ++i) {
        agent_.add_local_candidate(*host_candidate(addr(fmt::format("10.0.{}.1:5000", i + 1).c_str()), "udp"));
    }
    for (std::uint32_t i = 0; i < 5000; ++i) {
        Candidate c = remote("candidate:1 1 udp 1 10.0.0.2 6000 typ host");
        c.addr = SocketAddr{IpAddr::v4(0x0a000000u + 256 + i), 6000};
        // Priorities rise, so each newcomer outranks all before it and a full list has to evict
        // its lowest entry. The last is 5999, so the 64 survivors run from 5936, the bound checked
        // below.
        c.priority = 1000 + i;
        agent_.add_remote_candidate(now_, c);
    }
    EXPECT_EQ(agent_.remote_candidates().size(), 64u);
    EXPECT_LE(agent_.pairs().size(), 100u);
    // The highest-priority candidates are the ones kept.
    for (const auto& c : agent_.remote_candidates()) EXPECT_GE(c.priority, 1000u + 5000 - 64);
}

TEST_F(RemoteCandidates, RedundantLocalCandidatesAreRefused) {
    EXPECT_FALSE(agent_.add_local_candidate(*host_candidate(addr("10.0.0.1:5000"), "udp")));
    // A server-reflexive address equal to its base adds nothing.
    EXPECT_FALSE(agent_.add_local_candidate(
        *server_reflexive_candidate(addr("10.0.0.1:5000"), addr("10.0.0.1:5000"), "udp")));
    auto srflx = agent_.add_local_candidate(
        *server_reflexive_candidate(addr("203.0.113.7:40001"), addr("10.0.0.1:5000"), "udp"));
    ASSERT_TRUE(srflx);
    EXPECT_EQ(srflx->priority, 1694498815u);
    EXPECT_EQ(agent_.local_candidates().size(), 2u);
    // The peer driver's own srflx line, read back and offered: its base is
    // the related address, so it shares the host's pairs.
    auto line = read_candidate_line("candidate:2 1 udp 1694498815 203.0.113.8 40002 typ srflx raddr 10.0.0.1 rport 5000");
    auto kept = agent_.add_local_candidate(*line);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->send_addr(), addr("10.0.0.1:5000"));
    agent_.add_remote_candidate(now_, remote("candidate:1 1 udp 9 10.0.0.2 6000 typ host"));
    ASSERT_EQ(agent_.pairs().size(), 1u);
    EXPECT_EQ(agent_.pairs()[0].local, addr("10.0.0.1:5000"));
}

}  // namespace
}  // namespace pelago::ice

namespace pelago::ice {
namespace {

TEST(IpAddrParse, RefusesWhatIsNotExactlyAnAddress) {
    using namespace std::string_view_literals;
    EXPECT_TRUE(IpAddr::parse("1.2.3.4").has_value());
    EXPECT_TRUE(IpAddr::parse("2001:db8::1").has_value());
    // The sv suffix keeps the full length of the first text, 12 characters. As a plain C string it
    // would end at the NUL and look like a valid 1.2.3.4.
    const std::string_view bad[] = {"1.2.3.4\0junk"sv, "1.2.3.4 "sv, "01.2.3.4"sv, "1.2.3"sv, ""sv, "[::1]"sv};
    for (auto text : bad) EXPECT_FALSE(IpAddr::parse(text).has_value()) << text;
}

// IPv4 is read without inet_pton: the same texts pass, with the same bytes.
TEST(IpAddrParse, ReadsIpv4AsInetPtonDoes) {
    // The table holds no verdicts: inet_pton supplies them at run time, for good and bad texts
    // alike.
    const char* texts[] = {"0.0.0.0", "255.255.255.255", "127.0.0.1", "192.168.1.10", "1.2.3.4", "10.0.0.255",
                           "256.1.1.1", "1.2.3.256", "1.2.3.4.", ".1.2.3", "1..2.3", "1.2.3.4.5", "00.1.2.3",
                           "1.2.3.04", "1.2.3.0", "1234.1.1.1", "1.2.3.4a", "a.b.c.d", "1.2.3.-4", "1 .2.3.4",
                           "+1.2.3.4", "0x1.2.3.4", "999.999.999.999", "01.2.3.4"};
    for (const char* text : texts) {
        std::uint8_t want[4];
        // inet_pton returns 1 only on success and 0 for malformed text. The bytes in want are
        // compared only in the first case, as otherwise they may be unset.
        const bool ok = inet_pton(AF_INET, text, want) == 1;
        const auto got = IpAddr::parse(text);
        ASSERT_EQ(got.has_value(), ok) << text;
        if (ok) {
            EXPECT_TRUE(got->is_v4()) << text;
            EXPECT_EQ(std::memcmp(got->data(), want, 4), 0) << text;
        }
    }
}

}  // namespace
}  // namespace pelago::ice
