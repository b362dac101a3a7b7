/*
 * Feeds single a=candidate lines to the attribute parser and checks three outcomes: a typed
 * Candidate, a fallback to Other that keeps the text, or a failed line. The tests that expect a
 * Candidate go through candidate(), which folds the other two outcomes into nullopt. The two
 * tables of bad lines call media_attr directly, because there the difference between Other and
 * failure is the point.
 */
#include <gtest/gtest.h>

#include "media/sdp/tests/attr_helpers.hpp"

namespace pelago::sdp {
namespace {

std::optional<Candidate> candidate(std::string_view line) {
    auto a = testing::media_attr(line);
    // The parse result is tested before attr_if looks inside it, since a failed line holds no
    // attribute to ask.
    if (!a || !attr_if<Candidate>(*a)) return std::nullopt;
    return *attr_if<Candidate>(*a);
}

using ice::CandidateKind;
using ice::IpAddr;
using ice::Protocol;
using ice::SocketAddr;

TEST(Candidate, ServerReflexiveWithDroppedParts) {
    // The line ends in CRLF while the other lines here end with the input, so both endings are
    // covered. The generation, network-id and network-cost pairs must parse, but no field is
    // checked for them.
    auto c = candidate(
        "a=candidate:7 1 udp 100 203.0.113.7 443 typ srflx raddr 10.0.0.2 rport 443 generation 0 network-id 1 "
        "network-cost 10\r\n");
    ASSERT_TRUE(c);
    EXPECT_EQ(c->foundation, "7");
    EXPECT_EQ(c->component, 1);
    EXPECT_EQ(c->proto, Protocol::Udp);
    EXPECT_EQ(c->priority, 100u);
    // The extra parentheses keep the preprocessor from splitting the braced initializer at its
    // comma into two macro arguments.
    EXPECT_EQ(c->addr, (SocketAddr{IpAddr::v4(203, 0, 113, 7), 443}));
    EXPECT_EQ(c->kind, CandidateKind::ServerReflexive);
    EXPECT_EQ(c->raddr, (SocketAddr{IpAddr::v4(10, 0, 0, 2), 443}));
    EXPECT_FALSE(c->ufrag);
}

TEST(Candidate, Fields) {
    // The protocol and tcptype words match in any letter case, as TCP, Udp and ACTIVE show. The
    // candidate type does not: typ HOST is among the refused rows below.
    auto tcp = candidate("a=candidate:1 2 TCP 5 ::1 9 typ host tcptype ACTIVE");
    ASSERT_TRUE(tcp);
    EXPECT_EQ(tcp->proto, Protocol::Tcp);
    EXPECT_EQ(tcp->tcp_type, ice::TcpType::Active);
    EXPECT_TRUE(tcp->addr.ip.is_v6());
    EXPECT_TRUE(tcp->addr.ip.is_loopback());
    EXPECT_EQ(candidate("a=candidate:1 1 Udp 5 2001:db8::1 9 typ host")->proto, Protocol::Udp);
    // Order matters in the trailing pairs: network-id before ufrag parses, while the reverse order
    // is a refused row below.
    EXPECT_EQ(candidate("a=candidate:1 1 udp 5 1.2.3.4 9 typ host network-id 2 ufrag abc")->ufrag, "abc");
    EXPECT_EQ(candidate("a=candidate:1 1 udp 0 1.2.3.4 +80 typ relay")->addr.port, 80);
    // 4294967295 is the largest 32-bit value and must survive whole; one more is refused below.
    // The port 080 shows that leading zeros are accepted, and rport 0 that zero is a legal port.
    EXPECT_EQ(candidate("a=candidate:1 1 udp 4294967295 1.2.3.4 080 typ host raddr 1.1.1.1 rport 0")->priority,
              4294967295u);
    // Only a space ends the foundation, so a tab stays inside it.
    EXPECT_EQ(candidate("a=candidate:a\tb 1 udp 1 1.2.3.4 9 typ host")->foundation, "a\tb");
}

TEST(Candidate, FirefoxForms) {
    // Firefox writes its transports in capitals and offers RTCP-component
    // candidates; the gathered Firefox fixtures carry none (it gathers nothing
    // on a loopback-only host), so its line forms stand here.
    auto rtcp = candidate("a=candidate:0 2 UDP 2122252542 127.0.0.1 50466 typ host");
    ASSERT_TRUE(rtcp);
    EXPECT_EQ(rtcp->component, 2);
    EXPECT_EQ(rtcp->proto, Protocol::Udp);
    EXPECT_EQ(rtcp->addr, (SocketAddr{IpAddr::v4(127, 0, 0, 1), 50466}));
    auto tcp = candidate("a=candidate:1 1 TCP 2105524479 127.0.0.1 9 typ host tcptype active");
    ASSERT_TRUE(tcp);
    EXPECT_EQ(tcp->proto, Protocol::Tcp);
    EXPECT_EQ(tcp->tcp_type, ice::TcpType::Active);
    auto srflx = candidate("a=candidate:2 1 UDP 1686052863 127.0.0.2 53912 typ srflx raddr 127.0.0.1 rport 53912");
    ASSERT_TRUE(srflx);
    EXPECT_EQ(srflx->kind, CandidateKind::ServerReflexive);
    EXPECT_EQ(srflx->raddr, (SocketAddr{IpAddr::v4(127, 0, 0, 1), 53912}));
}

TEST(Candidate, RefusedLinesBecomeOther) {
    using namespace std::string_view_literals;
    // Each row departs from a readable candidate in one place, such as a doubled or trailing
    // space, a bracketed address, raddr without rport, or a priority one past 32 bits. The parse
    // still succeeds, as an unknown attribute.
    const std::string_view rows[] = {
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
    for (std::string_view line : rows) {
        SCOPED_TRACE(line);
        auto a = testing::media_attr(line);
        ASSERT_TRUE(a);
        // Other is compared with the text after the leading "a=", hence the cut of two characters.
        EXPECT_TRUE(*a == testing::other(line.substr(2)));
    }
}

// A candidate cut short before its port or type, or one holding a NUL byte,
// is no unknown line but a broken candidate: the line fails.
TEST(Candidate, CutShortOrNulFailsTheLine) {
    using namespace std::string_view_literals;
    // The sv suffix on the NUL rows is needed: built from a plain literal, the view would end at
    // the NUL. The last row would then read as raddr without rport, which becomes Other instead of
    // failing.
    const std::string_view rows[] = {
        "a=candidate:1 1 udp 1 1.2.3.4",
        "a=candidate:1 1 udp 1 1.2.3.4 9",
        "a=candidate:1 1 udp 1 1.2.3.4 9 typ",
        "a=candidate:1 1 udp 1 1.2.3.4 9 host",
        "a=candidate:1 1 udp 1 1.2.3.4\x00junk 9 typ host"sv,
        "a=candidate:1 1 udp 1 1.2.3.4 9 typ srflx raddr ::1\x00x rport 9"sv,
    };
    for (std::string_view line : rows) {
        SCOPED_TRACE(line);
        EXPECT_FALSE(testing::media_attr(line));
        EXPECT_FALSE(testing::session_attr(line));
    }
}

TEST(Candidate, SameRecordAtSessionLevel) {
    const char* line = "a=candidate:1 1 udp 9 1.2.3.4 9 typ host";
    auto s = testing::session_attr(line);
    ASSERT_TRUE(s && attr_if<Candidate>(*s) != nullptr);
    // Both levels must give equal records, so the whole Candidate is compared rather than chosen
    // fields.
    EXPECT_EQ(*attr_if<Candidate>(*s), *candidate(line));
}

}  // namespace
}  // namespace pelago::sdp
