// The acknowledged-throughput estimate and the arrival groups.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <tuple>
#include <vector>

#include "media/bwe/acked_bitrate.hpp"
#include "media/bwe/arrival_group.hpp"

namespace pelago::bwe {
namespace {

using namespace std::chrono_literals;

const Instant t0 = Instant{} + std::chrono::hours(7);

// The path's own delay.
constexpr Duration kPath = 20ms;

// Packets of `size` bytes arriving every `gap`, from `from` for `span`: sent
// at `sent` (a burst the path's queue holds back), or each at the pace it
// arrives (no queue).
void feed(AckedBitrateEstimator& e, Duration from, Duration span, Duration gap, std::uint64_t size,
          std::optional<Duration> sent = std::nullopt) {
    for (Duration t = from; t < from + span; t += gap) e.update(t0 + t, size, t0 + sent.value_or(t) - kPath);
}

TEST(AckedBitrate, TheFirstSampleIsTakenAsItIs) {
    AckedBitrateEstimator e;
    feed(e, 0ms, 500ms, 5ms, 625);  // 1 Mbit/s
    EXPECT_FALSE(e.estimate()) << "no sample before 500 ms of receive time";
    e.update(t0 + 500ms, 625, t0 + 500ms - kPath);
    ASSERT_TRUE(e.estimate());
    EXPECT_DOUBLE_EQ(*e.estimate(), 1'000'000);
}

TEST(AckedBitrate, LaterSamplesAreBlendedAndNeverBelow40000) {
    AckedBitrateEstimator e;
    feed(e, 0ms, 505ms, 5ms, 625);
    feed(e, 505ms, 2s, 5ms, 1250);  // 2 Mbit/s
    ASSERT_TRUE(e.estimate());
    EXPECT_NEAR(*e.estimate(), 2'000'000, 20'000);
    EXPECT_EQ(*e.estimate(), std::ceil(*e.estimate())) << "whole bits per second";
    feed(e, 2505ms, 10s, 50ms, 10);
    EXPECT_GE(*e.estimate(), 40'000);
}

TEST(AckedBitrate, ASmallWindowBelowTheEstimatePullsItDownLess) {
    // The share of the way from the estimate to a low sample that one window
    // of four packets moves it.
    const auto pull = [](std::uint64_t size) {
        AckedBitrateEstimator e;
        feed(e, 0ms, 501ms, 1ms, 125);  // 1 Mbit/s; the packet at 500 ms opens the next window
        const double first = *e.estimate();
        feed(e, 530ms, 120ms, 30ms, size);
        e.update(t0 + 651ms, 1, t0 + 651ms - kPath);
        const double sample = static_cast<double>(125 + 4 * size) * 8 / 0.15;
        return (first - *e.estimate()) / (first - sample);
    };
    EXPECT_LT(pull(400), 0.5 * pull(500)) << "1725 bytes is under 2000: weighed with 25, not 10";
}

// A sudden drop: the estimate lets it in by a few percent a window, the
// latest full window tells it at once; a window under 2000 bytes says too
// little to replace it. The queue holds back what the sender sent above
// the path.
TEST(AckedBitrate, TheLatestFullWindowTellsADropAtOnce) {
    AckedBitrateEstimator e;
    feed(e, 0ms, 1s, 1ms, 1250, 0ms);  // 10 Mbit/s
    ASSERT_TRUE(e.latest_window());
    EXPECT_NEAR(*e.latest_window(), 10'000'000, 100'000);
    feed(e, 1s, 301ms, 8ms, 1500, 0ms);  // 1.5 Mbit/s
    EXPECT_NEAR(*e.latest_window(), 1'500'000, 100'000);
    EXPECT_GT(*e.estimate(), 6'000'000);
    // 16 kbit/s: after the window that still holds the last big packets,
    // windows of 300 bytes.
    feed(e, 1301ms, 601ms, 50ms, 100, 0ms);
    EXPECT_GT(*e.latest_window(), 400'000);
}

// Only a window the path held back for all of it tells what the path
// carries: a pause in its arrivals tells of the sender's silence (after a
// capacity drop the stream withholds its frames while the queue drains, and
// such a window read half the capacity), and arrivals after the queue
// emptied came at the pace the sender chose (after a keyframe overflowed
// the queue, a frame dropper's few frames read a sixth of it).
TEST(AckedBitrate, OnlyAWindowThePathHeldBackIsTheLatestWindow) {
    AckedBitrateEstimator e;
    feed(e, 0ms, 1s, 8ms, 1500, 0ms);  // 1.5 Mbit/s
    feed(e, 1s, 40ms, 8ms, 1500, 0ms);  // the queue's last packets, then 100 ms of nothing
    double lowest = *e.latest_window();
    for (auto at = 1140ms; at < 1600ms; at += 8ms) {
        e.update(t0 + at, 1500, t0);
        lowest = std::min(lowest, *e.latest_window());
    }
    EXPECT_NEAR(lowest, 1'500'000, 100'000);
    // Arrivals 60 ms apart (a slow path, 200 kbit/s) are no pause.
    feed(e, 1600ms, 1s, 60ms, 1500, 1600ms);
    EXPECT_GT(*e.latest_window(), 150'000);
    EXPECT_LT(*e.latest_window(), 250'000);

    // The queue drains, then 250 kbit/s at the sender's pace: full windows
    // with no pause, and none of them the path's.
    AckedBitrateEstimator drained;
    feed(drained, 0ms, 1s, 8ms, 1500, 0ms);
    feed(drained, 1s, 1s, 20ms, 625);
    EXPECT_NEAR(*drained.latest_window(), 1'500'000, 100'000);
    EXPECT_LT(*drained.estimate(), 1'000'000) << "the estimate still follows what arrives";
    // Held back again: the same pace behind a standing queue.
    feed(drained, 2s, 1s, 20ms, 625, 1500ms);
    EXPECT_NEAR(*drained.latest_window(), 250'000, 20'000);

    // A silence of more than a window, then a keyframe into the empty
    // queue: the window the silence's end opens holds part of it, and
    // only the part after the silence is the path's.
    for (const Duration silence : {170ms, 210ms, 260ms}) {
        SCOPED_TRACE(std::chrono::duration_cast<std::chrono::milliseconds>(silence).count());
        AckedBitrateEstimator keyframe;
        feed(keyframe, 0ms, 1s, 8ms, 1500, 0ms);
        double lowest = *keyframe.latest_window();
        const Duration burst = 1s + silence;
        for (Duration at = burst; at < burst + 300ms; at += 8ms) {
            keyframe.update(t0 + at, 1500, t0 + burst - kPath);
            lowest = std::min(lowest, *keyframe.latest_window());
        }
        EXPECT_NEAR(lowest, 1'500'000, 100'000);
    }
}

TEST(AckedBitrate, AnEarlierReceiveTimeRestartsTheWindow) {
    AckedBitrateEstimator e;
    feed(e, 0ms, 400ms, 5ms, 625);
    e.update(t0 + 100ms, 625, t0 + 100ms - kPath);
    feed(e, 105ms, 450ms, 5ms, 625);
    EXPECT_FALSE(e.estimate()) << "the window counts again from 100 ms";
    feed(e, 555ms, 60ms, 5ms, 625);
    EXPECT_TRUE(e.estimate());
}

// A first window of empty packets gives an estimate of 0; the estimate
// still follows the bytes that come after it.
TEST(AckedBitrate, AFirstEstimateOfZeroIsLeftBehind) {
    AckedBitrateEstimator e;
    feed(e, 0ms, 505ms, 5ms, 0);
    ASSERT_EQ(e.estimate(), 0);
    feed(e, 505ms, 3s, 5ms, 1250);  // 2 Mbit/s
    ASSERT_TRUE(e.estimate());
    EXPECT_NEAR(*e.estimate(), 2'000'000, 100'000);
    EXPECT_TRUE(std::isfinite(e.variance()));
}

AckedPacket packet(SeqNo seq, Duration send, Duration recv) {
    return AckedPacket{seq, 1000, t0 + send, t0 + 1h + recv, t0 + 2h};
}

// How many groups close when the packets are offered in order.
int groups_of(const std::vector<AckedPacket>& packets, int* skipped = nullptr) {
    ArrivalGroup g;
    int closed = 0;
    for (const AckedPacket& p : packets) {
        const GroupOffer o = g.offer(p);
        if (o == GroupOffer::Skipped && skipped) ++*skipped;
        if (o == GroupOffer::NewGroup) {
            ++closed;
            g = ArrivalGroup{};
            (void)g.offer(p);
        }
    }
    return closed + (g.empty() ? 0 : 1);
}

TEST(ArrivalGroup, GroupingRules) {
    {
        SCOPED_TRACE("equal send times 20 ms apart on arrival");
        EXPECT_EQ(groups_of({packet(1, 0ms, 0ms), packet(2, 0ms, 20ms)}), 1);
    }
    {
        SCOPED_TRACE("sent 2 ms apart over 20 ms, arriving together after a stall");
        std::vector<AckedPacket> burst;
        for (int i = 0; i <= 10; ++i) {
            burst.push_back(packet(i, i * 2ms, 200ms + i * std::chrono::microseconds(90)));
        }
        EXPECT_EQ(groups_of(burst), 1);
        std::vector<AckedPacket> paced;
        for (int i = 0; i <= 10; ++i) paced.push_back(packet(i, i * 2ms, i * 2ms));
        EXPECT_EQ(groups_of(paced), 4) << "without the burst: 5 ms send spans";
    }
    {
        SCOPED_TRACE("a burst ends 100 ms after the group's first arrival");
        std::vector<AckedPacket> long_burst;
        for (int i = 0; i <= 30; ++i) long_burst.push_back(packet(i, i * 10ms, i * 4ms));
        EXPECT_EQ(groups_of(long_burst), 2);
    }
    {
        SCOPED_TRACE("a packet sent before the group's first is skipped");
        int skipped = 0;
        EXPECT_EQ(groups_of({packet(5, 10ms, 10ms), packet(4, 8ms, 11ms), packet(6, 11ms, 12ms)}, &skipped), 1);
        EXPECT_EQ(skipped, 1);
    }
}

TEST(ArrivalGroup, KeepsItsEdges) {
    ArrivalGroup g;
    (void)g.offer(packet(10, 0ms, 5ms));
    (void)g.offer(packet(12, 3ms, 4ms));
    (void)g.offer(packet(11, 2ms, 9ms));
    EXPECT_EQ(g.first_seq_no, 10u);
    EXPECT_EQ(g.highest_seq_no, 12u);
    EXPECT_EQ(g.first_local_send_time, t0);
    EXPECT_EQ(g.last_local_send_time, t0 + 3ms);
    EXPECT_EQ(g.last_remote_recv_time, t0 + 1h + 9ms);
    EXPECT_EQ(g.count, 3u);
}

TEST(SortAckedPackets, ByReceiveThenSendThenNumber) {
    for (std::size_t n : {5u, 40u}) {
        SCOPED_TRACE(n);
        std::vector<AckedPacket> v;
        for (std::size_t i = 0; i < n; ++i) {
            const auto k = static_cast<int>((i * 7) % n);
            v.push_back(packet(100 - i, std::chrono::milliseconds(k % 3), std::chrono::milliseconds(k / 2)));
        }
        sort_acked_packets(v);
        for (std::size_t i = 1; i < v.size(); ++i) {
            const auto key = [](const AckedPacket& p) { return std::tie(p.remote_recv_time, p.local_send_time, p.seq_no); };
            EXPECT_LE(key(v[i - 1]), key(v[i]));
        }
    }
}

}  // namespace
}  // namespace pelago::bwe
