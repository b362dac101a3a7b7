/*
 * Puts a PeerState around a ScriptedRtc and wires every channel by hand, so a test can call the
 * peer's handlers on `state` and `channels` without a set-up. The peer's ends go into `channels`
 * and the socket; the opposite ends stay here as members, for the test to feed or read. The
 * default session keeps a reference to the harness's timers, so the harness must outlive this
 * object.
 */
#pragma once
// A peer's state and channel ends around a scripted session, for the loop,
// the task's end and the steering run directly.

#include <memory>
#include <optional>

#include "transport/webrtc/tests/peer_harness.hpp"
#include "transport/webrtc/tests/scripted_rtc.hpp"

namespace halvern::transport::webrtc::test {

struct ScriptedPeer {
    explicit ScriptedPeer(PeerHarness& h, std::unique_ptr<ScriptedRtc> session = nullptr) {
        auto [tx, rx] = base::rt::channel<socket::HostIncoming>(64);
        incoming.emplace(std::move(tx));
        if (!session) session = std::make_unique<ScriptedRtc>(h.sim.timers(), PeerHarness::kLocal, PeerHarness::kViewer);
        // The raw pointer is taken before the session moves into the state. It stays usable for
        // scripting only as long as `state` owns that session.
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
        // The counters and a copy of the handle go to the state first, because `queue.handle` and
        // `queue.peer` are moved from just below.
        state->signal_counters = queue.peer.counters;
        state->signal_sender = queue.handle;
        frames.emplace(std::move(frames_tx));
        signals.emplace(std::move(queue.handle));
        control.emplace(std::move(control_tx));
        events.emplace(std::move(events_rx));
        // `close_flag` can be subscribed to here although it is declared further down: default
        // member initializers run before the constructor's body.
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

}  // namespace halvern::transport::webrtc::test
