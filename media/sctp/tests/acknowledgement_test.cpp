// When the receiver acknowledges, and bulk transfer under random loss driven
// the two ways an owner drives the association: polling after every packet
// it hands over, or handing over every packet that has arrived and then
// polling once. Either way the transfer must keep going without
// retransmission timeouts and at about the same speed.
#include <gtest/gtest.h>

#include <random>

#include "media/sctp/tests/sctp_pair.hpp"

namespace pelago::sctp {
namespace {

using namespace std::chrono_literals;
using testing::drain;
using testing::SimPair;

// Offsets count from the TSN of the client's first DATA chunk, so -1 in `sacked` is the TSN just
// before it: nothing received in order yet.
struct AckRow {
    const char* name;
    std::vector<int> arrivals;  // DATA packets by their offset from the first TSN, handed over before one poll
    std::vector<int> sacked;    // the cumulative TSN of each SACK that goes out then, by offset
    bool delayed;               // a lone packet is left for the delayed-SACK timer
};

class AckPolicy : public ::testing::TestWithParam<AckRow> {};

TEST_P(AckPolicy, EverySecondPacketAndEveryIrregularOneIsAcknowledgedWhateverTheBatch) {
    SimPair p;
    ASSERT_TRUE(p.established());
    p.run_for(1s);
    auto& server = p.server().a();
    std::vector<std::uint8_t> payload{1};
    ASSERT_TRUE(p.client().a().write(p.now(), 0, 51, payload));
    // The packet is taken from the client and never put on the link. It only serves as a template
    // whose header and chunk are copied with other TSNs.
    auto out = testing::transmit_all(p.client().a(), p.now());
    ASSERT_EQ(out.size(), 1u);
    auto first = Packet::decode(out[0]);
    const auto base = std::get<DataChunk>(first->chunks.at(0));
    for (int offset : GetParam().arrivals) {
        DataChunk d = base;
        d.tsn = base.tsn + static_cast<std::uint32_t>(offset);
        // The flag asks for a SACK without delay, which would hide the rule under test.
        d.immediate = false;
        std::vector<Chunk> chunks{d};
        p.inject(1, encode_packet(first->header, chunks));
    }
    std::vector<int> sacked;
    for (const auto& bytes : testing::transmit_all(server, p.now())) {
        auto packet = Packet::decode(bytes);
        for (const auto& c : packet->chunks) {
            if (const auto* s = std::get_if<SackChunk>(&c)) {
                // Unsigned subtraction wraps, so the TSN before the first becomes -1 after the
                // cast, and a TSN range that crosses zero still gives small offsets.
                sacked.push_back(static_cast<int>(s->cumulative_tsn_ack - base.tsn));
            }
        }
    }
    EXPECT_EQ(sacked, GetParam().sacked);
    auto timeout = server.poll_timeout();
    ASSERT_TRUE(timeout);
    if (GetParam().delayed) {
        // The clock has not moved since the packets were injected, so the deadline is exact.
        EXPECT_EQ(*timeout, p.now() + 200ms);
    } else {
        EXPECT_GT(*timeout, p.now() + 200ms) << "no delayed SACK waits";
    }
}

// In Three, packet 1 is the second and triggers a SACK, then packet 2 waits alone for the timer.
// In Gap, packets 2 and 3 both lie past the missing 1, so each is answered at once with 0. In
// GapFilled, packet 1 closes the hole and the cumulative TSN jumps from 0 to 2.
INSTANTIATE_TEST_SUITE_P(
    Arrivals, AckPolicy,
    ::testing::Values(AckRow{"Lone", {0}, {}, true}, AckRow{"Two", {0, 1}, {1}, false},
                      AckRow{"Three", {0, 1, 2}, {1}, true}, AckRow{"Four", {0, 1, 2, 3}, {1, 3}, false},
                      AckRow{"Gap", {0, 2, 3}, {0, 0}, false}, AckRow{"GapFilled", {0, 2, 1}, {0, 2}, false},
                      AckRow{"Duplicate", {0, 0}, {0}, false}, AckRow{"Reordered", {1, 0}, {-1, 1}, false}),
    [](const auto& info) { return std::string(info.param.name); });

enum class Lossy : std::uint8_t { Sacks, Data, Both };

struct TransferResult {
    double seconds = 0;
    std::uint64_t t3 = 0;
    std::uint64_t fast_retransmits = 0;
    bool done = false;
};

// Sends `total` bytes from client to server and measures simulated time. `total` must be a
// multiple of the 64 KiB message, since the end test is for equality and the writer would
// otherwise overshoot it.
TransferResult transfer(Lossy lossy, double loss, std::size_t total, bool poll_each_packet, std::uint64_t seed) {
    testing::LinkConfig link;
    link.driving = poll_each_packet ? simnet::Driving::EachInput : simnet::Driving::Batched;
    // Held by pointer because the lambda's call operator is const and its copies have to draw from
    // one sequence.
    auto rng = std::make_shared<std::mt19937_64>(seed);
    link.drop = [=](int from, std::span<const std::uint8_t>) {
        // Side 0 is the client, which sends the data. For Sacks, a server packet gives false ==
        // false and is eligible; a client packet gives true == false and is not.
        const bool eligible = lossy == Lossy::Both || (from == 0) == (lossy == Lossy::Data);
        return eligible && std::uniform_real_distribution<double>(0, 1)(*rng) < loss;
    };
    SimPair p({}, {}, link, seed);
    // Loss applies to the handshake too; the default result has `done` false, which the caller
    // asserts on.
    if (!p.established()) return {};
    auto& a = p.client().a();
    const std::vector<std::uint8_t> message(64 * 1024, 0x5A);
    std::size_t written = 0;
    std::size_t received = 0;
    const Instant start = p.now();
    TransferResult r;
    r.done = p.run_until(
        [&] {
            while (written < total && a.write(p.now(), 1, 53, message)) written += message.size();
            for (auto& m : drain(p.server().a(), 1)) received += m.data.size();
            return received == total;
        },
        600s);
    r.seconds = std::chrono::duration<double>(p.now() - start).count();
    r.t3 = a.stats().t3_expirations;
    r.fast_retransmits = a.stats().fast_retransmits;
    return r;
}

struct LossRow {
    const char* name;
    Lossy lossy;
    double loss;
    std::size_t mib;
};

class LossyTransfer : public ::testing::TestWithParam<LossRow> {};

TEST_P(LossyTransfer, BatchedDrivingKeepsThePaceOfPollingEachPacket) {
    const auto row = GetParam();
    const std::size_t total = row.mib * 1024 * 1024;
    const auto each = transfer(row.lossy, row.loss, total, true, 5);
    const auto batched = transfer(row.lossy, row.loss, total, false, 5);
    ASSERT_TRUE(each.done);
    ASSERT_TRUE(batched.done);
    // Above 2% only completion and pace are checked, so timeouts are allowed there.
    if (row.loss <= 0.02) {
        EXPECT_EQ(each.t3, 0u);
        EXPECT_EQ(batched.t3, 0u);
    }
    const double mib = static_cast<double>(row.mib);
    const double each_rate = mib / each.seconds;
    const double batched_rate = mib / batched.seconds;
    // A batched rate between 0.8 and 1.2 times the other passes, so being much faster fails as
    // well.
    EXPECT_NEAR(batched_rate / each_rate, 1.0, 0.2)
        << "MiB/s polling each packet " << each_rate << ", batched " << batched_rate << "; T3 " << each.t3 << " / "
        << batched.t3;
}

INSTANTIATE_TEST_SUITE_P(
    Loss, LossyTransfer,
    ::testing::Values(LossRow{"Sacks1", Lossy::Sacks, 0.01, 4}, LossRow{"Sacks2", Lossy::Sacks, 0.02, 16},
                      LossRow{"Sacks5", Lossy::Sacks, 0.05, 4}, LossRow{"Data1", Lossy::Data, 0.01, 4},
                      LossRow{"Data2", Lossy::Data, 0.02, 16}, LossRow{"Data5", Lossy::Data, 0.05, 4},
                      LossRow{"Both1", Lossy::Both, 0.01, 4}, LossRow{"Both2", Lossy::Both, 0.02, 16},
                      LossRow{"Both5", Lossy::Both, 0.05, 4}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace pelago::sctp
