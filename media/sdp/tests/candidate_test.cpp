#include <gtest/gtest.h>

#include "media/sdp/tests/attr_helpers.hpp"

namespace pelago::sdp {
namespace {

std::optional<Candidate> candidate(std::string_view line) {
    auto a = testing::media_attr(line);
    if (!a || !std::holds_alternative<Candidate>(*a)) return std::nullopt;
    return std::get<Candidate>(*a);
}

IpAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) {
    IpAddress ip;
    ip.bytes = {a, b, c, d};
    return ip;
}

TEST(Candidate, ServerReflexiveWithDroppedParts) {
    auto c = candidate(
        "a=candidate:7 1 udp 100 203.0.113.7 443 typ srflx raddr 10.0.0.2 rport 443 generation 0 network-id 1 "
        "network-cost 10\r\n");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->foundation, "7");
    EXPECT_EQ(c->component, 1);
    EXPECT_EQ(c->proto, CandidateProtocol::Udp);
    EXPECT_EQ(c->priority, 100u);
    EXPECT_EQ(c->addr, (SocketAddress{v4(203, 0, 113, 7), 443}));
    EXPECT_EQ(c->kind, CandidateKind::ServerReflexive);
    EXPECT_EQ(c->raddr, (SocketAddress{v4(10, 0, 0, 2), 443}));
    EXPECT_FALSE(c->ufrag);
}

TEST(Candidate, Fields) {
    auto tcp = candidate("a=candidate:1 2 TCP 5 ::1 9 typ host tcptype ACTIVE");
    ASSERT_TRUE(tcp);
    EXPECT_EQ(tcp->proto, CandidateProtocol::Tcp);
    EXPECT_EQ(tcp->tcp_type, TcpType::Active);
    EXPECT_TRUE(tcp->addr.ip.v6);
    EXPECT_EQ(tcp->addr.ip.bytes[15], 1);
    EXPECT_EQ(candidate("a=candidate:1 1 Udp 5 2001:db8::1 9 typ host")->proto, CandidateProtocol::Udp);
    EXPECT_EQ(candidate("a=candidate:1 1 udp 5 1.2.3.4 9 typ host network-id 2 ufrag abc")->ufrag, "abc");
    EXPECT_EQ(candidate("a=candidate:1 1 udp 0 1.2.3.4 +80 typ relay")->addr.port, 80);
    EXPECT_EQ(candidate("a=candidate:1 1 udp 4294967295 1.2.3.4 080 typ host raddr 1.1.1.1 rport 0")->priority,
              4294967295u);
    EXPECT_EQ(candidate("a=candidate:a\tb 1 udp 1 1.2.3.4 9 typ host")->foundation, "a\tb");
}

TEST(Candidate, RefusedLinesBecomeOther) {
    const char* rows[] = {
        "a=candidate:1 1 sctp 1 1.2.3.4 9 typ host",
        "a=candidate:1 1 udp 1 1.2.3.4 9 typ HOST",
        "a=candidate:1 1 udp 1 1.2.3.4 9 typ hosts",
        "a=candidate:1 1 udp 1 [2001:db8::1] 9 typ host",
        "a=candidate:1 1 udp 1 abc.local 9 typ host",
        "a=candidate:1 1 udp 1 01.2.3.4 9 typ host",
        "a=candidate:1 1 udp 1 1.2.3.4 9 typ host ufrag a network-id 1",
        "a=candidate:1 1 udp 1 1.2.3.4 9 typ srflx raddr 1.2.3.4",
        "a=candidate:1 1 udp 1 1.2.3.4 9 typ host ",
        "a=candidate:1  1 udp 1 1.2.3.4 9 typ host",
        "a=candidate:1 1 udp 4294967296 1.2.3.4 9 typ host",
        "a=candidate:1 1 udp 1 1.2.3.4 -80 typ host",
        "a=candidate:1 1 tcp 1 1.2.3.4 9 typ host tcptype x",
        "a=candidate:1 1 udp 1 1.2.3.4 9 typ host foo bar",
    };
    for (const char* line : rows) {
        SCOPED_TRACE(line);
        auto a = testing::media_attr(line);
        ASSERT_TRUE(a);
        EXPECT_TRUE(*a == testing::other(std::string_view(line).substr(2)));
    }
}

TEST(Candidate, SameRecordAtSessionLevel) {
    const char* line = "a=candidate:1 1 udp 9 1.2.3.4 9 typ host";
    auto s = testing::session_attr(line);
    ASSERT_TRUE(s && std::holds_alternative<Candidate>(*s));
    EXPECT_EQ(std::get<Candidate>(*s), *candidate(line));
}

}  // namespace
}  // namespace pelago::sdp
