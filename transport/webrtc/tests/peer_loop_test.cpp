// The loop's own rules on a scripted session, for what the real stack
// cannot be made to do on demand: a stack that always has one more datagram
// with its timeout already due, and a stack that fails.

#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "transport/webrtc/tests/peer_harness.hpp"

namespace halvern::transport::webrtc::test {
namespace {

// A session that sends one datagram per drive, its timeout always due,
// until it has been fed `busy_for` timeouts; then it idles. It fails the
// first received datagram when asked to.
class ScriptedRtc final : public PeerRtc {
public:
    explicit ScriptedRtc(base::rt::Timers& timers) : timers_(timers) {}

    std::size_t busy_for = 40;
    std::size_t timeouts = 0;
    bool fail_datagrams = false;
    bool alive_ = true;

    std::optional<pelago::ice::Candidate> offer_local_candidate(pelago::ice::Candidate c) override { return c; }
    void add_remote_ice_candidate(pelago::ice::Candidate) override {}
    bool invalidate_remote_candidate(const pelago::ice::Candidate&) override { return false; }
    std::expected<pelago::sdp::SdpAnswer, RtcError> accept_offer(pelago::sdp::SdpOffer offer) override {
        return pelago::sdp::SdpAnswer{std::move(offer.description)};
    }
    std::optional<pelago::ice::IceCreds> remote_ice_credentials() const override { return std::nullopt; }
    std::expected<void, RtcError> handle_input(const pelago::Input& input) override {
        if (std::holds_alternative<pelago::Timeout>(input)) {
            ++timeouts;
            transmit_ = timeouts < busy_for;
            return {};
        }
        if (fail_datagrams) return std::unexpected(RtcError::plain(RtcError::Kind::WriteWithoutPoll));
        return {};
    }
    std::expected<pelago::Output, RtcError> poll_output() override {
        if (!alive_) return pelago::Output{pelago::Timeout{pelago::not_happening()}};
        if (transmit_) {
            transmit_ = false;
            return pelago::Output{pelago::Transmit{pelago::Protocol::Udp, PeerHarness::kLocal, PeerHarness::kViewer,
                                                   std::vector<std::uint8_t>{0, 1}}};
        }
        const base::Instant now = timers_.now();
        return pelago::Output{pelago::Timeout{timeouts < busy_for ? now : now + std::chrono::hours(1)}};
    }
    bool alive() const override { return alive_; }
    void clear_alive() override { alive_ = false; }
    bool has_media_writer(const Mid&) override { return false; }
    std::expected<void, RtcError> write_media(const Mid&, Pt, base::Instant, pelago::MediaTime,
                                              std::optional<PlayoutDelay>, std::span<const std::uint8_t>) override {
        return {};
    }
    void payload_params(const Mid&, std::vector<pelago::PayloadParams>& out) override { out.clear(); }
    std::optional<std::uint32_t> media_rtx_ssrc(const Mid&) const override { return std::nullopt; }
    std::optional<std::uint8_t> extension_id(const Mid&, pelago::ExtensionKind) const override { return std::nullopt; }
    std::optional<ChannelSettings> get_channel(ChannelId) override { return std::nullopt; }
    std::size_t buffered_amount(std::uint16_t) const override { return 0; }
    std::expected<bool, RtcError> write_channel(std::uint16_t, std::string_view) override { return false; }
    void close_channel(ChannelId) override {}
    bool has_bandwidth_estimator() const override { return false; }
    void set_desired_bitrate(double) override {}
    void new_bandwidth_estimator(double) override {}
    std::optional<StreamQueue> stream_queue(const Mid&) const override { return std::nullopt; }

private:
    base::rt::Timers& timers_;
    bool transmit_ = true;
};

// A peer's state and channel ends around a scripted session, for the loop
// and the task's end run directly.
struct ScriptedPeer {
    explicit ScriptedPeer(PeerHarness& h) {
        auto [tx, rx] = base::rt::channel<socket::HostIncoming>(64);
        incoming.emplace(std::move(tx));
        auto session = std::make_unique<ScriptedRtc>(h.sim.timers());
        rtc = session.get();
        state = std::make_unique<PeerState>(h.env(), std::move(session),
                                            socket::PeerSocket(std::make_unique<WireSocket>(h.wire, std::move(rx))));
        state->timer_hold = transport::timer::raise_timer_resolution("webrtc peer", h.book);
        state->gauges = std::make_shared<PeerGauges>();
        state->peer_path = std::make_shared<PeerPathSlot>();
        state->mdns_book = std::make_shared<MdnsBook>();
        state->addresses.local_addr = PeerHarness::kLocal;
        state->link.started_at = h.now();
        state->turn.window.window_start = h.now();
        auto [frames_tx, frames_rx] = base::rt::channel<EncodedFrame>(kFrameCapacity);
        auto queue = make_signal_queue(kSignalCapacity);
        auto [control_tx, control_rx] = base::rt::channel<PeerControl>(kPeerControlCapacity);
        auto [events_tx, events_rx] = base::rt::channel<PeerEvent>(kPeerEventCapacity);
        state->signal_counters = queue.peer.counters;
        frames.emplace(std::move(frames_tx));
        signals.emplace(std::move(queue.handle));
        control.emplace(std::move(control_tx));
        events.emplace(std::move(events_rx));
        channels.emplace(PeerChannels{std::move(frames_rx), std::move(queue.peer), std::move(control_rx),
                                      close_flag->subscribe(), std::move(events_tx)});
    }

    ScriptedRtc* rtc = nullptr;
    std::unique_ptr<PeerState> state;
    std::shared_ptr<base::rt::Watch<bool>> close_flag = std::make_shared<base::rt::Watch<bool>>(false);
    std::optional<base::rt::Sender<socket::HostIncoming>> incoming;
    std::optional<base::rt::Sender<EncodedFrame>> frames;
    std::optional<SignalQueueHandle> signals;
    std::optional<base::rt::Sender<PeerControl>> control;
    std::optional<base::rt::Receiver<PeerEvent>> events;
    std::optional<PeerChannels> channels;
};

TEST(PeerLoop, AtMostThirtyTwoDueTimeoutsFollowOneAnotherBeforeTheSelect) {
    PeerHarness h;
    ScriptedPeer p(h);
    std::optional<LoopEnd> end;
    auto task = h.sim.spawn("loop", [&]() -> base::rt::Awaitable<void> {
        end = co_await peer_loop(*p.state, *p.channels);
    }());
    h.sim.run_until_idle();
    ASSERT_FALSE(end);
    // 32 at once, the 33rd through the select's timer; then seven at once
    // until the session stops sending, and one more through the select.
    EXPECT_EQ(p.rtc->timeouts, 41u);
    EXPECT_EQ(p.state->turn.window.woke_timer, 2u);
    EXPECT_EQ(h.wire->sends, 40u);
    p.close_flag->send(true);
    h.sim.run_until_idle();
    ASSERT_TRUE(end && *end);
    EXPECT_EQ(**end, PeerEnd::Closed);
}

// The stack's error ends the loop; the task reports it as the peer's error,
// and a datagram longer than the loop's buffer never reaches the stack.
TEST(PeerLoop, TheStacksErrorEndsThePeerAsItsError) {
    log::ScopedCapture logs(log::Level::Debug);
    PeerHarness h;
    ScriptedPeer p(h);
    p.rtc->busy_for = 0;
    p.rtc->fail_datagrams = true;
    auto events = std::move(*p.events);
    auto task = h.sim.spawn("peer", run_peer(std::move(p.state), std::move(*p.channels)));
    h.sim.run_until_idle();
    (void)p.incoming->try_send(socket::HostDatagram{std::vector<std::uint8_t>(2049, 0x80), PeerHarness::kViewer});
    h.sim.run_until_idle();
    EXPECT_TRUE(events.try_recv().error() == base::rt::RecvError::empty);
    EXPECT_EQ(logs->count("datagram longer than the receive buffer dropped"), 1u);

    (void)p.incoming->try_send(socket::HostDatagram{std::vector<std::uint8_t>(2048, 0x80), PeerHarness::kViewer});
    h.sim.run_until_idle();
    auto ended = events.try_recv();
    ASSERT_TRUE(ended);
    ASSERT_TRUE(std::holds_alternative<event::PeerEnded>(*ended));
    EXPECT_EQ(std::get<event::PeerEnded>(*ended).end, PeerEnd::Error);
    EXPECT_EQ(logs->containing("webrtc peer loop failed: ").size(), 1u);
    auto line = logs->find("halvern_transport::webrtc", "peer ended before the connection came up");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(log::field_text(*line[0].field("reason")), "peer_error");
    EXPECT_EQ(log::field_text(*line[0].field("stage")), "ice_never_connected");
    EXPECT_EQ(line[0].level, log::Level::Info);
    EXPECT_EQ(h.book.holders(), 0u);
}

}  // namespace
}  // namespace halvern::transport::webrtc::test
