/*
 * Checks three things about host candidates: which IPv4 addresses count as public, which
 * candidates are offered from settled addresses, and which addresses the machine's own routes
 * yield. The offer tests settle the addresses first, then pass the result to
 * offer_local_candidates with a recording callback. The probe test runs in a fresh network
 * namespace, where the row's commands set up the routes. Captured log lines are part of what is
 * checked.
 */
#include "transport/webrtc/host_candidates.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "transport/webrtc/tests/fresh_netns.hpp"

namespace halvern::transport::webrtc {
namespace {

using pelago::ice::Candidate;
using pelago::ice::CandidateKind;

IpAddr ip(std::string_view text) { return *IpAddr::parse(text); }

std::string joined(const std::vector<IpAddr>& ips) {
    std::string out;
    for (const IpAddr& a : ips) out += (out.empty() ? "" : " ") + a.to_string();
    return out;
}

TEST(PublicIpv4, RangeEdges) {
    struct Row {
        const char* ip;
        bool is_public;
    } rows[] = {
        {"0.255.255.255", false},   {"1.0.0.0", true},         {"9.255.255.255", true},  {"10.0.0.0", false},
        {"10.255.255.255", false},  {"11.0.0.0", true},        {"100.63.255.255", true}, {"100.64.0.0", false},
        {"100.127.255.255", false}, {"100.128.0.0", true},     {"127.0.0.1", false},     {"169.253.255.255", true},
        {"169.254.0.1", false},     {"169.255.0.0", true},     {"172.15.255.255", true}, {"172.16.0.0", false},
        {"172.31.255.255", false},  {"172.32.0.0", true},      {"192.0.0.1", true},      {"192.0.1.255", true},
        {"192.0.2.0", false},       {"192.0.2.255", false},    {"192.0.3.0", true},      {"192.167.255.255", true},
        {"192.168.0.0", false},     {"192.169.0.0", true},     {"198.17.255.255", true}, {"198.18.0.0", false},
        {"198.19.255.255", false},  {"198.20.0.0", true},      {"198.51.99.255", true},  {"198.51.100.7", false},
        {"198.51.101.0", true},     {"203.0.112.255", true},   {"203.0.113.9", false},   {"203.0.114.0", true},
        {"223.255.255.255", true},  {"224.0.0.0", false},      {"240.0.0.1", false},     {"255.255.255.255", false},
    };
    for (const Row& row : rows) EXPECT_EQ(is_public_ipv4(ip(row.ip)), row.is_public) << row.ip;
}

struct Offered {
    std::vector<Candidate> candidates;
    bool keep = true;
    // The callback holds `this`, so the Offered must outlive it. `keep` is read when the callback
    // runs.
    OfferLocalCandidate fn() {
        return [this](Candidate c) -> std::optional<Candidate> {
            // Recorded before `keep` is looked at, so refused offers are listed too.
            candidates.push_back(c);
            if (!keep) return std::nullopt;
            return c;
        };
    }
};

TEST(HostCandidates, NamedAddressesAreOfferedInOrderSkippingWhatTheBuilderRefuses) {
    log::ScopedCapture logs;
    struct Row {
        std::vector<IpAddr> named;
        std::string offered;
        bool public_host;
    } rows[] = {
        {{ip("10.0.0.5"), ip("203.0.113.9")}, "10.0.0.5 203.0.113.9", false},
        {{ip("10.0.0.5"), ip("169.254.1.1"), ip("192.0.0.8")}, "10.0.0.5 192.0.0.8", true},
        {{ip("169.254.1.1"), ip("224.0.0.251")}, "", false},
    };
    for (const Row& row : rows) {
        // One capture serves all rows, so the count below needs it emptied first.
        logs->clear();
        auto settled = settle_host_addresses(row.named, std::nullopt, 50000);
        EXPECT_EQ(settled.base_ip, row.named.front());
        EXPECT_EQ(settled.local_addr, (SocketAddr{row.named.front(), 50000}));
        Offered offered;
        offered.keep = false;  // what the session keeps does not matter
        auto public_host = offer_local_candidates(settled, 50000, offered.fn());
        // Offering nothing is still a success, reported as false plus the relay-only line.
        ASSERT_TRUE(public_host);
        EXPECT_EQ(*public_host, row.public_host);
        std::vector<IpAddr> got;
        for (const Candidate& c : offered.candidates) {
            EXPECT_EQ(c.kind, CandidateKind::Host);
            EXPECT_EQ(c.addr.port, 50000);
            got.push_back(c.addr.ip);
        }
        EXPECT_EQ(joined(got), row.offered);
        EXPECT_EQ(logs->count("no local host candidates; relay only"), row.offered.empty() ? 1u : 0u);
    }
    // What is left in the capture comes from the third row; the second row's skip of the same
    // address was cleared.
    auto skipped = logs->find("halvern_transport::webrtc", "skipping host candidate: ICE bad candidate: invalid ip 169.254.1.1");
    ASSERT_EQ(skipped.size(), 1u);
    EXPECT_EQ(skipped[0].field_text("addr"), "169.254.1.1:50000");
}

TEST(HostCandidates, ARelayedAddressIsTheOnlyCandidate) {
    auto relayed = *SocketAddr::parse("198.51.100.20:3479");
    auto settled = settle_host_addresses(std::vector{ip("10.0.0.5")}, relayed, 50000);
    EXPECT_EQ(settled.local_addr, relayed);
    Offered offered;
    auto public_host = offer_local_candidates(settled, 50000, offered.fn());
    ASSERT_TRUE(public_host);
    EXPECT_TRUE(*public_host);
    ASSERT_EQ(offered.candidates.size(), 1u);
    EXPECT_EQ(offered.candidates[0].kind, CandidateKind::Relayed);
    EXPECT_EQ(offered.candidates[0].base, (SocketAddr{ip("10.0.0.5"), 50000}));

    // For a relayed address a refusal by the session is an error, where a refused host candidate
    // changed nothing.
    offered.keep = false;
    EXPECT_EQ(offer_local_candidates(settled, 50000, offered.fn()).error().display(), "host relay candidate refused");
    // An address the builder rejects also fails the call here, where a host address would be
    // skipped with a log line.
    settled.relayed = *SocketAddr::parse("169.254.0.9:1");
    EXPECT_EQ(offer_local_candidates(settled, 50000, offered.fn()).error().display(),
              "host relay candidate: ICE bad candidate: invalid ip 169.254.0.9");
}

// What the machine's own probe and set-up find in a namespace set up by
// `commands`: "{base} | {probe result} | {no-route lines} | {fallback lines}".
std::optional<std::string> probe_in_netns(const std::vector<std::string>& commands) {
    return testing::in_fresh_netns(commands, [] {
        log::ScopedCapture logs;
        auto settled = settle_host_addresses(std::vector<IpAddr>{}, std::nullopt, 1);
        std::size_t no_route = 0;
        for (const auto& r : logs->records()) no_route += r.message.starts_with("local address probe: no route: ");
        return fmt::format("{} | {} | {} | {}", settled.base_ip.to_string(), joined(settled.host_ips), no_route,
                           logs->count("no routable local IPv4; the srflx base falls back to loopback"));
    });
}

TEST(LocalAddressProbe, FindsTheRoutedSourcesWithoutRepeatsOrLinkLocal) {
    struct Row {
        const char* name;
        // Order matters: an address has to exist before a route can name it as `src`.
        std::vector<std::string> commands;
        std::string result;
    } rows[] = {
        {"no route at all", {"link set lo up"}, "127.0.0.1 |  | 5 | 1"},
        {"one LAN address for every destination",
         {"link set lo up", "addr add 192.168.1.20/32 dev lo", "route add default dev lo src 192.168.1.20"},
         "192.168.1.20 | 192.168.1.20 | 0 | 0"},
        {"a tunnel for the public destinations, the LAN for the private ones",
         {"link set lo up", "addr add 192.168.1.20/32 dev lo", "addr add 100.70.0.2/32 dev lo",
          "route add default dev lo src 100.70.0.2", "route add 192.168.0.0/16 dev lo src 192.168.1.20",
          "route add 10.0.0.0/8 dev lo src 192.168.1.20"},
         "100.70.0.2 | 100.70.0.2 192.168.1.20 | 0 | 0"},
        {"a link-local source contributes nothing",
         {"link set lo up", "addr add 192.168.1.20/32 dev lo", "addr add 169.254.3.3/32 dev lo",
          "route add default dev lo src 192.168.1.20", "route add 10.0.0.0/8 dev lo src 169.254.3.3"},
         "192.168.1.20 | 192.168.1.20 | 0 | 0"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto got = probe_in_netns(row.commands);
        if (!got) GTEST_SKIP() << "no network namespaces here";
        EXPECT_EQ(*got, row.result);
    }
}

}  // namespace
}  // namespace halvern::transport::webrtc
