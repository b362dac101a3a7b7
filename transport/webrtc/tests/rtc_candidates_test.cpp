// The peer's own candidates given to the real session object: what the
// set-up builds must be what the ICE agent keeps.
#include <gtest/gtest.h>

#include "media/rtc/rtc.hpp"
#include "transport/webrtc/host_candidates.hpp"
#include "transport/webrtc/sdp_reading.hpp"

namespace halvern::transport::webrtc {
namespace {

struct Session {
    base::ManualClock clock;
    base::SeededRandom random{11};
    pelago::Rtc rtc = *pelago::Rtc::make(pelago::RtcConfig{}, clock, random);
    OfferLocalCandidate offer = [this](pelago::ice::Candidate c) { return rtc.add_local_candidate(std::move(c)); };
};

TEST(RtcCandidates, HostSrflxAndRelayCandidatesAreKeptByTheSession) {
    Session s;
    auto settled = settle_host_addresses(std::vector{IpAddr::v4(10, 0, 0, 5), IpAddr::v4(192, 0, 0, 8)},
                                         std::nullopt, 50000);
    auto public_host = offer_local_candidates(settled, 50000, s.offer);
    ASSERT_TRUE(public_host);
    EXPECT_TRUE(*public_host);  // 192.0.0.0/24 counts as public
    EXPECT_EQ(s.rtc.ice_agent().local_candidates().size(), 2u);

    // The server-reflexive candidate built from a mapping, based on the
    // srflx base and the socket's port.
    auto srflx = srflx_candidate(*SocketAddr::parse("203.0.113.5:61000"), settled.base_ip, 50000);
    ASSERT_TRUE(srflx);
    auto kept = s.offer(*srflx);
    ASSERT_TRUE(kept);
    EXPECT_EQ(kept->to_sdp(), "candidate:2 1 udp 1694498815 203.0.113.5 61000 typ srflx raddr 10.0.0.5 rport 50000");
    EXPECT_FALSE(s.offer(*srflx));  // the same one again is redundant

    // A host socket's relay: the only candidate, and a second session
    // refusing it fails the set-up.
    Session relay;
    auto relayed = settle_host_addresses(std::vector{IpAddr::v4(10, 0, 0, 5)}, *SocketAddr::parse("198.51.100.20:3479"), 50000);
    ASSERT_TRUE(offer_local_candidates(relayed, 50000, relay.offer));
    EXPECT_EQ(relay.rtc.ice_agent().local_candidates().size(), 1u);
    EXPECT_EQ(offer_local_candidates(relayed, 50000, relay.offer).error().display(), "host relay candidate refused");
}

}  // namespace
}  // namespace halvern::transport::webrtc
