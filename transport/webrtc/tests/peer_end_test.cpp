#include "transport/webrtc/peer_end.hpp"

#include <gtest/gtest.h>

namespace halvern::transport::webrtc {
namespace {

using namespace std::chrono_literals;

TEST(PeerEnd, TheLoopsErrorBecomesAnErrorEndWithItsText) {
    auto ok = end_record(PeerEnd::IceTimeout);
    EXPECT_EQ(ok.end, PeerEnd::IceTimeout);
    EXPECT_FALSE(ok.failure);
    auto failed = end_record(std::unexpected(std::string("ICE bad candidate: x")));
    EXPECT_EQ(failed.end, PeerEnd::Error);
    EXPECT_EQ(failed.failure, "ICE bad candidate: x");
    EXPECT_EQ(peer_end_word(failed.end), "peer_error");
}

TEST(PeerEnd, ANeverConnectedLineWarnsOnceIceHasBeenUpThreeSeconds) {
    base::ManualClock clock;
    const base::Instant now = clock.now();
    struct Row {
        std::optional<base::Duration> ice_up;
        std::string_view stage;
        std::optional<std::uint64_t> ice_up_ms;
        log::Level level;
    } rows[] = {
        {std::nullopt, "ice_never_connected", std::nullopt, log::Level::Info},
        {2900ms, "dtls_never_completed", 2900, log::Level::Info},
        {2999ms, "dtls_never_completed", 2999, log::Level::Info},
        {3000ms, "dtls_never_completed", 3000, log::Level::Warn},
        {-5ms, "dtls_never_completed", 0, log::Level::Info},  // a clock that reads earlier
    };
    for (const Row& row : rows) {
        auto at = row.ice_up ? std::optional<base::Instant>(now - *row.ice_up) : std::nullopt;
        auto n = never_connected(at, now);
        EXPECT_EQ(n.stage, row.stage);
        EXPECT_EQ(n.ice_up_ms, row.ice_up_ms);
        EXPECT_EQ(n.level, row.level);
    }
}

}  // namespace
}  // namespace halvern::transport::webrtc
