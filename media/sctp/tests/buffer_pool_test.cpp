// The association's buffer pool: bounded while a long lossy transfer runs,
// reused, and emptied once the path idles.
#include "media/sctp/buffer_pool.hpp"

#include <gtest/gtest.h>

#include <random>

#include "media/sctp/tests/sctp_pair.hpp"

namespace pelago::sctp {
namespace {

using namespace std::chrono_literals;
using testing::SimPair;

TEST(BufferPool, KeepsSparesWithinItsBoundAndFreesTheRest) {
    BufferPool pool(3000, 1000);
    std::vector<std::vector<std::uint8_t>> taken;
    for (int i = 0; i < 4; ++i) taken.push_back(pool.take());
    for (auto& b : taken) {
        EXPECT_GE(b.capacity(), 1000u);
        b.assign(700, 1);
    }
    for (auto& b : taken) pool.give(std::move(b));
    EXPECT_EQ(pool.spare_count(), 3u) << "the fourth buffer passes the bound";
    EXPECT_LE(pool.spare_bytes(), 3000u);
    auto again = pool.take();
    EXPECT_TRUE(again.empty());
    EXPECT_GE(again.capacity(), 1000u);
    pool.release();
    EXPECT_EQ(pool.spare_count(), 0u);
    EXPECT_EQ(pool.spare_bytes(), 0u);
}

class PoolUnderLoss : public ::testing::TestWithParam<simnet::Driving> {};

TEST_P(PoolUnderLoss, StaysBoundedThroughALongTransferAndEmptiesWhenIdle) {
    testing::LinkConfig link;
    link.driving = GetParam();
    auto rng = std::make_shared<std::mt19937_64>(9);
    link.drop = [=](int, std::span<const std::uint8_t>) {
        return std::uniform_real_distribution<double>(0, 1)(*rng) < 0.02;
    };
    TransportConfig config;
    SimPair p(config, config, link, 9);
    ASSERT_TRUE(p.established());
    auto& a = p.client().a();
    auto& b = p.server().a();
    const std::size_t bound = config.receive_window + 64 * config.mtu;
    const std::vector<std::uint8_t> message(64 * 1024, 0x5A);
    const std::size_t total = 32 * 1024 * 1024;
    std::size_t written = 0, received = 0, most = 0;
    ASSERT_TRUE(p.run_until(
        [&] {
            while (written < total && a.write(p.now(), 1, 53, message)) written += message.size();
            for (auto& m : testing::drain(b, 1)) received += m.data.size();
            for (auto* side : {&a, &b}) {
                most = std::max(most, side->stats().spare_buffer_bytes);
            }
            return received == total;
        },
        600s));
    EXPECT_LE(most, bound);
    // Idle past a heartbeat interval: both pools are freed, and keep only
    // the buffers of the heartbeat exchange itself.
    const std::size_t heartbeat_buffers = 2 * config.mtu;
    EXPECT_GT(most, heartbeat_buffers) << "buffers came back to the pool";
    p.run_for(config.heartbeat_interval + 10s);
    EXPECT_LE(a.stats().spare_buffer_bytes, heartbeat_buffers);
    EXPECT_LE(b.stats().spare_buffer_bytes, heartbeat_buffers);
}

TEST(BufferPool, SmallMessagesDoNotKeepAPacketsBuffer) {
    // Fragments sit in packet-sized pool buffers; a delivered message must
    // not carry one out, or unread small messages would hold many times the
    // bytes the receive window counts.
    TransportConfig config;
    SimPair p(config, config);
    ASSERT_TRUE(p.established());
    const std::vector<std::uint8_t> small(20, 7);
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(p.client().a().write(p.now(), 1, 53, small).has_value());
    std::vector<Message> got;
    ASSERT_TRUE(p.run_until([&] {
        for (auto& m : testing::drain(p.server().a(), 1)) got.push_back(std::move(m));
        return got.size() == 50;
    }));
    for (const Message& m : got) EXPECT_LT(m.data.capacity(), config.mtu / 2);
}

INSTANTIATE_TEST_SUITE_P(Drivings, PoolUnderLoss,
                         ::testing::Values(simnet::Driving::Batched, simnet::Driving::EachInput),
                         [](const auto& info) {
                             return info.param == simnet::Driving::Batched ? "Batched" : "EachInput";
                         });

}  // namespace
}  // namespace pelago::sctp
