// Our association against usrsctp, both roles, over the shared simulated
// network on its manual clock (usrsctp's timers are advanced with it).
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <optional>

#include "media/sctp/tests/sctp_pair.hpp"
#include "media/sctp/tests/usrsctp_peer.hpp"

namespace pelago::sctp {
namespace {

using namespace std::chrono_literals;
using testing::drain;
using testing::pattern;
using testing::UsrsctpPeer;

// usrsctp as a machine of the shared driver. It reports no deadline of its
// own, so the driver wakes it every few milliseconds (its tick) and its
// timers follow the network's clock.
class UsrsctpMachine final : public simnet::Machine {
public:
    // Starting last_ at the current instant means that usrsctp is told only of time that passes
    // from here on, not of the clock's absolute value.
    UsrsctpMachine(UsrsctpPeer& peer, Instant now) : peer_(peer), last_(now) {}

    void handle_datagram(Instant now, simnet::Datagram d) override {
        // The clock moves first, so that usrsctp handles the packet at its arrival time and not at
        // the time of the previous call.
        follow(now);
        peer_.input(d.bytes);
    }
    void handle_timeout(Instant now) override { follow(now); }
    std::optional<simnet::Datagram> poll_transmit(Instant) override {
        // The driver takes one datagram per call, while take_output hands over a batch. The batch
        // waits in out_ and leaves in order; usrsctp is asked again only when it has run out.
        if (out_.empty()) {
            for (auto& p : peer_.take_output()) out_.push_back(std::move(p));
        }
        if (out_.empty()) return std::nullopt;
        simnet::Datagram d{{}, {}, std::move(out_.front())};
        out_.pop_front();
        return d;
    }
    void poll_events(Instant) override { peer_.connected(); }
    std::optional<Instant> poll_timeout() override { return std::nullopt; }

private:
    // Passes on just the time since the last call: with last_ at 100 ms and now at 105 ms, usrsctp
    // advances by 5 ms. A second call at the same instant adds nothing, so a packet and a timeout
    // that fall together do not count the time twice.
    void follow(Instant now) {
        if (now > last_) UsrsctpPeer::advance(now - last_);
        last_ = std::max(last_, now);
    }
    UsrsctpPeer& peer_;
    Instant last_;
    std::deque<std::vector<std::uint8_t>> out_;
};

// Our side and usrsctp over the shared simulated network: 10 ms each way
// with up to 3 ms of jitter, optional random loss.
class InteropPair {
public:
    // In the client role our association exists when the constructor returns. In the server role
    // there is none until the peer's handshake arrives and Side::deliver stores the one the
    // endpoint creates.
    InteropPair(bool ours_is_client, double loss = 0.0, std::uint64_t seed = 1, TransportConfig config = {})
        : random_(seed),
          net_(seed),
          driver_(net_, simnet::Driving::Batched, 5ms),
          peer_(ours_is_client ? UsrsctpPeer::Role::Server : UsrsctpPeer::Role::Client) {
        // Done before the machine is built at the end, so that this hour is not passed on to
        // usrsctp's timers.
        net_.advance(1h);
        ours_node_ = net_.add_node();
        peer_node_ = net_.add_node();
        simnet::Path path;
        path.delay = 10ms;
        path.jitter = 3ms;
        path.loss = loss;
        net_.set_paths(ours_node_, peer_node_, path);
        ours_.endpoint.emplace(*Endpoint::make(config, random_));
        if (ours_is_client) {
            auto c = ours_.endpoint->connect(config, RemoteAddress{1}, now());
            ours_.association = std::move(c->association);
            ours_.handle = c->handle;
        }
        // Built here and not in the initializer list, because it needs the clock after the jump
        // above.
        usrsctp_.emplace(peer_, now());
        driver_.attach(ours_node_, ours_);
        driver_.attach(peer_node_, *usrsctp_);
    }

    // Null in the server role until the handshake has created an association, so callers wait for
    // established() first.
    Association* ours() { return ours_.association.get(); }
    Instant now() const { return net_.now(); }
    UsrsctpPeer& peer() { return peer_; }
    std::vector<Event>& events() { return ours_.events; }
    template <class E>
    std::size_t count() const {
        return ours_.count<E>();
    }

    void pump() { driver_.poll(); }
    bool run_until(const std::function<bool()>& done, Duration limit = 60s) { return driver_.run_until(done, limit); }

    bool established() {
        // The null check has to come first. Both ends are asked because one of them finishes the
        // handshake before the other.
        return run_until([&] { return ours() && ours()->is_established() && peer_.connected(); });
    }

private:
    halvern::base::SeededRandom random_;
    simnet::Network net_;
    simnet::Driver driver_;
    simnet::NodeId ours_node_ = 0;
    simnet::NodeId peer_node_ = 0;
    testing::Side ours_;
    // Declared before usrsctp_, which holds a reference to it, and so destroyed after it.
    UsrsctpPeer peer_;
    std::optional<UsrsctpMachine> usrsctp_;
};

class Interop : public ::testing::TestWithParam<bool> {};  // true: ours is the client

TEST_P(Interop, HandshakeAndMessagesBothWays) {
    InteropPair p(GetParam());
    ASSERT_TRUE(p.established());
    EXPECT_TRUE(p.ours()->forward_tsn_supported());
    EXPECT_TRUE(p.ours()->stream_reset_supported());
    // A DCEP-sized open, then text, binary and a large message each way.
    std::vector<std::uint8_t> dcep{3, 0, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 'i', 'n', 'p', 'u', 't'};
    ASSERT_TRUE(p.peer().send(1, 50, dcep));
    ASSERT_TRUE(p.ours()->write(p.now(), 1, 51, pattern(20)));
    ASSERT_TRUE(p.ours()->write(p.now(), 1, 53, pattern(60'000, 3)));
    std::vector<Message> ours_got;
    ASSERT_TRUE(p.run_until([&] {
        // drain takes the messages out of the association, so they are gathered across polls; the
        // peer's list keeps its own.
        for (auto& m : drain(*p.ours(), 1)) ours_got.push_back(std::move(m));
        return ours_got.size() == 1 && p.peer().messages().size() == 2;
    }));
    EXPECT_EQ(ours_got[0].ppid, 50u);
    EXPECT_EQ(ours_got[0].data, dcep);
    EXPECT_EQ(p.peer().messages()[0].data, pattern(20));
    EXPECT_EQ(p.peer().messages()[0].ppid, 51u);
    EXPECT_EQ(p.peer().messages()[1].data, pattern(60'000, 3));
    ASSERT_TRUE(p.peer().send(1, 53, pattern(60'000, 9)));
    ASSERT_TRUE(p.run_until([&] { return drain(*p.ours(), 1).size() == 1; }));
    ASSERT_TRUE(p.run_until([&] { return p.ours()->buffered_amount(1).value() == 0; }));
}

// The amount written is 403,470 bytes from our side and 189,690 from the peer, on one ordered
// stream each way.
TEST_P(Interop, ReliableTransferUnderLossBothWays) {
    InteropPair p(GetParam(), 0.05, 11);
    ASSERT_TRUE(p.established());
    constexpr int kMessages = 60;
    int ours_written = 0;
    int peer_written = 0;
    std::vector<Message> ours_got;
    ASSERT_TRUE(p.run_until(
        [&] {
            // Writing happens inside the condition because a write may be refused. The index then
            // stays put, and the same message is tried again at the next poll.
            while (ours_written < kMessages &&
                   p.ours()->write(p.now(), 2, 53, pattern(500 + ours_written * 211, static_cast<std::uint8_t>(ours_written)))) {
                ++ours_written;
            }
            while (peer_written < kMessages &&
                   p.peer().send(3, 53, pattern(300 + peer_written * 97, static_cast<std::uint8_t>(peer_written)))) {
                ++peer_written;
            }
            for (auto& m : drain(*p.ours(), 3)) ours_got.push_back(std::move(m));
            return ours_got.size() == kMessages && p.peer().messages().size() == kMessages;
        },
        600s));
    // Size and content both follow from the index: our message 1 has 711 bytes and seed 1. A lost,
    // repeated or swapped message therefore shows at its position.
    for (int i = 0; i < kMessages; ++i) {
        ASSERT_EQ(ours_got[i].data, pattern(300 + i * 97, static_cast<std::uint8_t>(i))) << i;
        ASSERT_EQ(p.peer().messages()[i].data, pattern(500 + i * 211, static_cast<std::uint8_t>(i))) << i;
    }
}

TEST_P(Interop, UnorderedAndPartiallyReliableStreamsUnderLoss) {
    // 5 %: at 10 % usrsctp's own retransmission timer backs off to a minute
    // while it abandons and forwards, and its reliable tail takes minutes.
    InteropPair p(GetParam(), 0.05, 5);
    ASSERT_TRUE(p.established());
    ASSERT_TRUE(p.ours()->open_stream(4));
    ASSERT_TRUE(p.ours()->set_reliability(4, false, {ReliabilityKind::MaxRetransmits, 0}));
    ASSERT_TRUE(p.ours()->open_stream(5));
    ASSERT_TRUE(p.ours()->set_reliability(5, true, {ReliabilityKind::MaxLifetime, 100}));
    // Must stay at 256 or below, since each message carries its index in its first byte.
    constexpr int kMessages = 150;
    std::vector<Message> ours_got;
    for (int i = 0; i < kMessages; ++i) {
        auto m = pattern(800, static_cast<std::uint8_t>(i));
        m[0] = static_cast<std::uint8_t>(i);
        ASSERT_TRUE(p.ours()->write(p.now(), 4, 53, m));
        ASSERT_TRUE(p.ours()->write(p.now(), 5, 53, m));
        ASSERT_TRUE(p.peer().send(6, 53, m, /*unordered=*/false, SCTP_PR_SCTP_RTX, 0));
        ASSERT_TRUE(p.peer().send(7, 53, m, /*unordered=*/true));
        // The condition never holds, so this simply runs the link for 10 ms between rounds and
        // spreads the sending over about 1.5 seconds.
        p.run_until([] { return false; }, 10ms);
        for (StreamId s : {6, 7}) {
            for (auto& x : drain(*p.ours(), s)) ours_got.push_back(std::move(x));
        }
    }
    ASSERT_TRUE(p.run_until(
        [&] {
            for (StreamId s : {6, 7}) {
                for (auto& x : drain(*p.ours(), s)) ours_got.push_back(std::move(x));
            }
            // Only stream 7 can be awaited by count; how many messages of stream 6 survive is not
            // known beforehand.
            return p.ours()->total_buffered_amount() == 0 &&
                   std::count_if(ours_got.begin(), ours_got.end(), [](const Message& m) { return m.stream == 7; }) ==
                       kMessages;
        },
        600s));
    // Leaves time for stream 6 messages that the condition above did not wait for.
    p.run_until([] { return false; }, 5s);
    for (StreamId s : {6, 7}) {
        for (auto& x : drain(*p.ours(), s)) ours_got.push_back(std::move(x));
    }
    // Ordered partially reliable streams keep their order; the unordered,
    // reliable one arrives whole.
    std::map<StreamId, int> last;
    std::map<StreamId, int> count;
    for (const auto& m : ours_got) {
        int i = m.data[0];
        if (m.stream == 6) {
            // Gaps are allowed, repeats are not: 0, 1, 3 passes, while 3 followed by 3 or 2 fails.
            // The -1 lets index 0 come first.
            ASSERT_GT(i, last.contains(6) ? last[6] : -1);
        }
        last[m.stream] = i;
        ++count[m.stream];
    }
    EXPECT_EQ(count[7], kMessages);
    // If everything arrived, nothing was abandoned and the test would have shown nothing about
    // skipping.
    EXPECT_LT(count[6], kMessages);
    int peer_ordered = 0;
    int previous = -1;
    for (const auto& m : p.peer().messages()) {
        // Stream 5 is unordered, so its messages say nothing about order.
        if (m.stream != 4) continue;
        ASSERT_GT(static_cast<int>(m.data[0]), previous);
        previous = m.data[0];
        ++peer_ordered;
    }
    EXPECT_LT(peer_ordered, kMessages);
    EXPECT_GT(p.ours()->stats().abandoned_messages, 0u);
}

TEST_P(Interop, StreamResetBothWays) {
    InteropPair p(GetParam());
    ASSERT_TRUE(p.established());
    ASSERT_TRUE(p.ours()->write(p.now(), 8, 51, pattern(100)));
    ASSERT_TRUE(p.peer().send(9, 51, pattern(10)));
    // The drain stands to the right of && so that it runs only once the peer has its message. In
    // the other order, a message drained too early would be gone at the next poll.
    ASSERT_TRUE(p.run_until([&] { return p.peer().messages().size() == 1 && drain(*p.ours(), 9).size() == 1; }));
    ASSERT_TRUE(p.ours()->reset_stream(8));
    // Waits for both ends: our side learns that its request was answered, and usrsctp reports the
    // stream that was reset.
    ASSERT_TRUE(p.run_until([&] {
        return p.count<event::StreamResetComplete>() == 1 && !p.peer().incoming_resets().empty();
    }));
    EXPECT_EQ(p.peer().incoming_resets()[0], 8);
    p.peer().reset_stream(9);
    // The roles are swapped here: a reset by the peer ends the stream we read from, which we see
    // as StreamFinished.
    ASSERT_TRUE(p.run_until([&] { return p.count<event::StreamFinished>() == 1 && !p.peer().outgoing_resets().empty(); }));
    // Both streams carry messages again from sequence number 0.
    ASSERT_TRUE(p.ours()->write(p.now(), 8, 51, pattern(7)));
    ASSERT_TRUE(p.peer().send(9, 51, pattern(8)));
    ASSERT_TRUE(p.run_until([&] { return p.peer().messages().size() == 2 && drain(*p.ours(), 9).size() == 1; }));
}

TEST_P(Interop, ShutdownFromOurSide) {
    InteropPair p(GetParam());
    ASSERT_TRUE(p.established());
    ASSERT_TRUE(p.ours()->write(p.now(), 1, 51, pattern(5000)));
    // Called while the message may still be queued; the count at the end checks that shutting down
    // does not discard it.
    ASSERT_TRUE(p.ours()->shutdown(p.now()));
    // An orderly shutdown is also reported as AssociationLost.
    ASSERT_TRUE(p.run_until([&] { return p.count<event::AssociationLost>() == 1; }));
    EXPECT_EQ(p.peer().messages().size(), 1u);
}

// Each test runs once per role, and the role becomes part of its name, as in
// Roles/Interop.StreamResetBothWays/OursClient.
INSTANTIATE_TEST_SUITE_P(Roles, Interop, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "OursClient" : "OursServer"; });

}  // namespace
}  // namespace pelago::sctp
