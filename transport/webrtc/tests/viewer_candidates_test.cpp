#include "transport/webrtc/viewer_candidates.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"

namespace halvern::transport::webrtc {
namespace {

using pelago::ice::Candidate;
using pelago::ice::CandidateKind;
using pelago::ice::IpAddr;
using pelago::ice::SocketAddr;

struct FakeHost final : CandidateHost {
    std::vector<Candidate> added;
    int forgets = 0;
    bool accept = true;
    std::vector<std::pair<std::string, std::string>> lookups;  // name, key
    void add_remote_candidate(Candidate c) override { added.push_back(std::move(c)); }
    void forget_relay_destinations() override { ++forgets; }
    bool accept_mdns_candidate(const IceCandidate&, std::string_view) override { return accept; }
    void start_mdns_lookup(std::vector<IpAddr>, std::string name, std::string key) override {
        lookups.emplace_back(std::move(name), std::move(key));
    }
    std::vector<IpAddr> local_interfaces() override { return {IpAddr::v4(192, 168, 1, 20)}; }
};

struct Peer {
    ViewerCandidates v;
    MdnsBook book;
    FakeHost host;
    void take(std::string line, std::optional<std::string> ufrag = std::nullopt) {
        take_remote_candidate(v, book, host, IceCandidate{std::move(line), "0", 0, std::move(ufrag)});
    }
};

std::string host_line(std::string_view ip, int port, std::string_view typ = "host") {
    return fmt::format("candidate:1 1 udp 2122260223 {} {} typ {}", ip, port, typ);
}

TEST(ParseOfferCandidates, SortsLinesIntoParsedMdnsAndRejected) {
    std::string sdp =
        "v=0\r\n"
        "a=ice-ufrag:sess\r\n"
        "m=audio 9 x\r\n"
        "a=mid:a\r\n"
        "a=candidate:1 1 udp 2122260223 192.168.1.5 5000 typ host\r\n"
        "a=candidate:2 1 udp 1 abc.local 5001 typ host\r\n"
        "m=video 9 x\r\n"
        "a=mid:v\r\n"
        "a=ice-ufrag:own\r\n"
        "a=ice-ufrag:own2\r\n"
        "a=candidate:3 1 sctp 1 10.0.0.1 5002 typ host\r\n"
        "a=candidate:4 1 sctp 1 Viewer-PC.LOCAL 5003 typ host generation 0 ufrag kept\r\n"
        "a=candidate:5 1 udp 1 198.51.100.1 5004 typ relay raddr 0.0.0.0 rport 0\r\n";
    auto c = parse_offer_candidates(sdp);
    ASSERT_EQ(c.parsed.size(), 2u);
    EXPECT_EQ(c.parsed[0].addr, *SocketAddr::parse("192.168.1.5:5000"));
    EXPECT_EQ(c.parsed[1].kind, CandidateKind::Relayed);
    ASSERT_EQ(c.mdns.size(), 2u);
    EXPECT_EQ(c.mdns[0].name, "abc.local");
    EXPECT_EQ(c.mdns[0].signal,
              (IceCandidate{"candidate:2 1 udp 1 abc.local 5001 typ host ufrag sess", "a", 0, "sess"}));
    EXPECT_EQ(c.mdns[1].name, "Viewer-PC.LOCAL");
    EXPECT_EQ(c.mdns[1].signal, (IceCandidate{"candidate:4 1 sctp 1 Viewer-PC.LOCAL 5003 typ host generation 0 ufrag kept",
                                              "v", 1, "own2"}));
    ASSERT_EQ(c.rejected.size(), 1u);
    EXPECT_NE(c.rejected[0].find("sctp"), std::string::npos);

    log::ScopedCapture logs;
    log_offer_candidates(c, "offer");
    auto line = logs->containing("the viewer's SDP carries candidates");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].field_text("lines"), "5");
    EXPECT_EQ(line[0].field_text("mdns_names"), "[abc.local, Viewer-PC.LOCAL]");
    logs->clear();
    log_offer_candidates(parse_offer_candidates("v=0\r\nm=video 9 x\r\n"), "offer");
    EXPECT_TRUE(logs->records().empty());
}

TEST(ParseOfferCandidates, TheMixCountsEachAddressOnceAndMdnsNotAtAll) {
    struct Row {
        std::vector<std::string> lines;
        std::uint32_t relays, other;
    } rows[] = {
        {{host_line("198.51.100.1", 3478, "relay"), host_line("198.51.100.1", 3478, "relay")}, 1, 0},
        {{host_line("198.51.100.1", 3478, "relay"), host_line("abc.local", 5000)}, 1, 0},
        {{host_line("198.51.100.1", 3478, "relay"), host_line("203.0.113.3", 7, "srflx"), host_line("10.0.0.2", 9)},
         1, 2},
        {{}, 0, 0},
    };
    for (const Row& row : rows) {
        std::string sdp = "m=video 9 x\n";
        for (const auto& l : row.lines) sdp += "a=" + l + "\n";
        ViewerCandidates v;
        start_mix_from_offer(v, parse_offer_candidates(sdp));
        EXPECT_EQ(v.viewer_relays, row.relays) << sdp;
        EXPECT_EQ(v.viewer_other, row.other) << sdp;
        EXPECT_EQ(v.mix_addresses.size(), row.relays + row.other);
    }
}

TEST(TakeRemoteCandidate, CountsTheCurrentGenerationOnceAndHandsEveryReadableOneOn) {
    log::ScopedCapture logs;
    Peer p;
    p.v.current_ufrag = "cur";
    p.take("", "cur");
    EXPECT_EQ(logs->count("viewer: end of candidates"), 1u);
    p.take(host_line("10.0.0.2", 9), "cur");
    p.take(host_line("10.0.0.2", 9), "cur");                  // again: counted once, handed twice
    p.take(host_line("198.51.100.1", 3478, "relay"), "old");  // a replaced generation: not counted
    p.take(host_line("198.51.100.2", 3478, "relay"));         // no ufrag at all: counted
    p.take(host_line("198.51.100.3", 3478, "relay") + " ufrag cur");
    p.take(host_line("198.51.100.4", 3478, "relay") + " ufrag old");
    p.take(host_line("203.0.113.3", 7, "prflx"), "cur");
    p.take("candidate:1 1 sctp 1 10.0.0.3 9 typ host", "cur");  // rejected
    EXPECT_EQ(p.v.viewer_relays, 2u);
    EXPECT_EQ(p.v.viewer_other, 2u);
    EXPECT_EQ(p.host.added.size(), 7u);
    EXPECT_EQ(p.host.forgets, 7);
    EXPECT_EQ(p.v.signalled_candidates.size(), 6u);
    EXPECT_EQ(logs->count("remote candidate of a replaced ICE generation: not counted as the viewer's current kind of "
                          "candidate"),
              2u);
    EXPECT_EQ(logs->containing("remote candidate rejected: ").size(), 1u);
}

TEST(AddViewerCandidate, OneLookupPerNameAndCandidatesWaitOrGoInOnceResolved) {
    log::ScopedCapture logs;
    Peer p;
    IceCandidate first{"candidate:1 1 udp 2122260223 ABC.LOCAL 5000 typ host", "0", 0, "u"};
    IceCandidate other_port{"candidate:1 1 UDP 2122260223 abc.local 5001 typ host", "0", 0, "u"};
    p.take(first.candidate, "u");
    p.take(first.candidate, "u");
    p.take(other_port.candidate, "u");
    ASSERT_EQ(p.host.lookups.size(), 1u);
    EXPECT_EQ(p.host.lookups[0], (std::pair<std::string, std::string>{"ABC.LOCAL", "abc.local"}));
    auto waits = logs->containing("mdns name already being resolved");
    ASSERT_EQ(waits.size(), 2u);
    EXPECT_EQ(waits[0].field_text("duplicate"), "true");
    EXPECT_EQ(waits[1].field_text("duplicate"), "false");
    EXPECT_EQ(waits[1].field_text("waiting"), "2");
    EXPECT_TRUE(p.host.added.empty());

    // Resolved: the next candidate of that name goes straight in, its name
    // replaced by the address.
    p.book.entries["abc.local"] = MdnsBook::Resolved{IpAddr::v4(192, 168, 1, 77)};
    p.take("candidate:9 1 udp 2122260223 ABC.LOCAL 5002 typ host", "u");
    ASSERT_EQ(p.host.added.size(), 1u);
    EXPECT_EQ(p.host.added[0].addr, *SocketAddr::parse("192.168.1.77:5002"));
    EXPECT_EQ(p.v.viewer_other, 1u);
    EXPECT_EQ(p.host.lookups.size(), 1u);

    p.host.accept = false;
    p.take("candidate:1 1 udp 1 other.local 1 typ host");
    EXPECT_EQ(p.host.lookups.size(), 1u);
    EXPECT_EQ(logs->count("mDNS candidate dropped by the host's hooks"), 1u);

    EXPECT_EQ(with_resolved_address(IceCandidate{"candidate:1 1 udp 1 10.0.0.1 1 typ host", std::nullopt, std::nullopt, std::nullopt}, IpAddr::v4(1, 2, 3, 4)),
              std::nullopt);
}

TEST(ViewerCandidateBounds, AddressesNamesAndWaitingSignalsAreCapped) {
    log::ScopedCapture logs;
    Peer p;
    for (int i = 0; i < 70; ++i) p.take(host_line(fmt::format("10.0.1.{}", i), 9));
    EXPECT_EQ(p.host.added.size(), 70u);  // every one still reaches the session
    EXPECT_EQ(p.v.signalled_candidates.size(), kMaxSignalledAddresses);
    EXPECT_EQ(p.v.mix_addresses.size(), kMaxSignalledAddresses);
    EXPECT_EQ(p.v.viewer_other, kMaxSignalledAddresses);
    EXPECT_GT(p.v.past_cap, 0u);
    // A known address is still replaced in place when the list is full.
    p.take(host_line("10.0.1.0", 9, "srflx"));
    EXPECT_EQ(p.v.signalled_candidates[0].kind, CandidateKind::ServerReflexive);

    for (int i = 0; i < 20; ++i) p.take(fmt::format("candidate:1 1 udp 1 n{}.local 1 typ host", i));
    EXPECT_EQ(p.host.lookups.size(), kMaxMdnsNames);
    for (int port = 0; port < 12; ++port) p.take(fmt::format("candidate:1 1 udp 1 n0.local {} typ host", port + 2));
    auto& waiting = std::get<MdnsBook::Waiting>(p.book.entries["n0.local"]).signals;
    EXPECT_EQ(waiting.size(), kMaxWaitingPerName);
}

}  // namespace
}  // namespace halvern::transport::webrtc
