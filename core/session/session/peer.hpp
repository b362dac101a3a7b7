#pragma once
// The session's side of its peer: the handle the peer set-up gives the
// session, the set-up's call as a value (the program passes the real one,
// `webrtc_peer_starter`; tests their own), and the mirror of the peer's
// published path into the record the orchestrator reads at the end.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/random.hpp"
#include "base/runtime/async_fwd.hpp"
#include "base/runtime/blocking_pool.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/timers.hpp"
#include "base/runtime/watch.hpp"
#include "core/orchestrator/agent/neighbours.hpp"
#include "encode/pipeline_records.hpp"
#include "transport/shaper/profile.hpp"
#include "transport/socket/peer_socket.hpp"
#include "transport/timer/timer.hpp"
#include "transport/webrtc/peer_gauges.hpp"
#include "transport/webrtc/peer_messages.hpp"
#include "transport/webrtc/peer_state.hpp"
#include "transport/webrtc/viewer_signal.hpp"

namespace halvern::core::session {

using transport::webrtc::PeerOptions;

// What a built peer hands the session.
struct PeerHandle {
    std::string answer_sdp;
    base::rt::Sender<transport::webrtc::PeerControl> control;
    base::rt::Receiver<transport::webrtc::PeerEvent> events;
    encode::FrameSender frames;
    // True tells the peer to close.
    std::shared_ptr<base::rt::Watch<bool>> close;
    // The path as the orchestrator reads it for the session's end.
    std::shared_ptr<agent::SharedPathVerdict> path;
    // The viewer's candidates and re-offers on their way to the peer; none
    // for a peer that takes none.
    std::optional<transport::webrtc::SignalQueueHandle> signals;
    std::shared_ptr<transport::webrtc::PeerGauges> gauges = std::make_shared<transport::webrtc::PeerGauges>();
    // Copies the peer's latest published path into `path`; empty when the
    // peer writes `path` itself.
    std::function<void()> refresh_path;
    // The peer reports Connected only once DTLS has checked the viewer's
    // certificate against its offer: the session opens nothing on the PC
    // until then. False for a peer that never connects (it starts at once).
    bool proves_viewer = false;
};

// Builds the peer for one offer on the bound socket: the answer written and
// the peer task running, or the error with its causes.
using PeerStarter = std::function<base::rt::Awaitable<base::Result<PeerHandle>>(
    std::string offer, PeerOptions options, std::vector<std::string> ice_urls, transport::socket::PeerSocket socket,
    std::uint16_t local_port)>;

// What the real peer takes from its surroundings; all outlive every peer.
struct PeerSurroundings {
    base::rt::Timers* timers = &base::rt::system_timers();
    base::rt::BlockingPool* pool = nullptr;
    base::RandomSource* random = &base::system_random();
    transport::timer::TimerBook* timer_book = &transport::timer::process_timer_book();
};

// The peer connection driver's set-up on the calling task's executor.
[[nodiscard]] PeerStarter webrtc_peer_starter(PeerSurroundings surroundings);

// The peer's published path in the orchestrator's form ("new" when the
// peer published none yet).
void mirror_peer_path(transport::webrtc::PeerPathSlot& from, agent::SharedPathVerdict& to);

}  // namespace halvern::core::session
