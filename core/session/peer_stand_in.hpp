#pragma once
// The peer set-up as the session driver calls it, until the peer connection
// driver's own lands: its options, the handle it returns and the call's
// shape. The driver takes the call as a value, so the program passes the
// real one and tests their own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.hpp"
#include "base/runtime/async_fwd.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/watch.hpp"
#include "capture/capturer/pipeline_records.hpp"
#include "core/agent/neighbours.hpp"
#include "media/ice/addr.hpp"
#include "transport/shaper/profile.hpp"
#include "transport/socket/peer_socket.hpp"
#include "transport/webrtc/peer_messages.hpp"

namespace halvern::core::session {

struct PeerOptions {
    std::optional<std::vector<pelago::ice::IpAddr>> host_ips;
    base::Duration visible_grace = std::chrono::seconds(20);
    base::Duration hidden_grace = std::chrono::seconds(660);
    base::Duration srflx_budget = std::chrono::milliseconds(4500);
    // The media stack's own schedule when absent.
    std::optional<std::vector<base::Duration>> ice_schedule;
    std::shared_ptr<transport::shaper::LinkShaper> link_shaper;
    std::function<void(std::span<const std::uint8_t>)> host_hooks;
    bool send_pair_watch = true;
};

// What a built peer hands the session.
struct PeerHandle {
    std::string answer_sdp;
    base::rt::Sender<transport::webrtc::PeerControl> control;
    base::rt::Receiver<transport::webrtc::PeerEvent> events;
    capture::FrameSender frames;
    // The peer task waits on it; true tells it to close.
    std::shared_ptr<base::rt::Watch<bool>> close;
    std::shared_ptr<agent::SharedPathVerdict> path;
};

// Builds the peer for one offer on the bound socket: the answer written and
// the peer task running, or the error with its causes.
using PeerStarter = std::function<base::rt::Awaitable<base::Result<PeerHandle>>(
    std::string offer, PeerOptions options, std::vector<std::string> ice_urls, transport::socket::PeerSocket socket,
    std::uint16_t local_port)>;

}  // namespace halvern::core::session
