#include "transport/webrtc/peer_messages.hpp"

#include <array>

#include "base/log/log.hpp"
#include "base/runtime/async.hpp"
#include "transport/webrtc/log_target.hpp"

namespace halvern::transport::webrtc {

std::string_view peer_end_name(PeerEnd end) {
    switch (end) {
        case PeerEnd::Closed: return "Closed";
        case PeerEnd::ViewerClosed: return "ViewerClosed";
        case PeerEnd::RtcClosed: return "RtcClosed";
        case PeerEnd::IceTimeout: return "IceTimeout";
        case PeerEnd::RestartFailed: return "RestartFailed";
        case PeerEnd::Error: return "Error";
    }
    return "Error";
}

std::string_view peer_end_word(PeerEnd end) {
    switch (end) {
        case PeerEnd::Closed:
        case PeerEnd::ViewerClosed:
        case PeerEnd::RtcClosed: return "peer_closed";
        case PeerEnd::IceTimeout: return "ice_timeout";
        case PeerEnd::RestartFailed: return "ice_restart_failed";
        case PeerEnd::Error: return "peer_error";
    }
    return "peer_error";
}

std::string_view keyframe_by_word(KeyframeBy by) {
    switch (by) {
        case KeyframeBy::Viewer: return "viewer";
        case KeyframeBy::ChainBroken: return "chain_broken";
        case KeyframeBy::PathRestored: return "path_restored";
        case KeyframeBy::PairMoved: return "pair_moved";
        case KeyframeBy::ViewerHeardAgain: return "viewer_heard_again";
    }
    return "viewer";
}

std::string_view peer_event_name(const PeerEvent& event) {
    static constexpr std::array<std::string_view, std::variant_size_v<PeerEvent>> kNames = {
        "Connected",       "PeerEnded",         "IceLost",     "InputData",      "InputOpen", "InputClosed",
        "KeyframeRequest", "BandwidthEstimate", "EgressStats", "LocalCandidate", "Answer",
    };
    return kNames[event.index()];
}

base::rt::Awaitable<bool> send_peer_event(base::rt::Sender<PeerEvent>& events, PeerEvent event,
                                          std::string_view dropped_line) {
    const std::string_view name = peer_event_name(event);
    auto sent = co_await events.send(std::move(event));
    if (sent) co_return true;
    HLOG_DEBUG(kTarget, std::string(dropped_line), {"event", name});
    co_return false;
}

Offered offer_peer_event(base::rt::Sender<PeerEvent>& events, PeerEvent event) {
    auto sent = events.try_send(std::move(event));
    if (sent) return Offered::Sent;
    return sent.error().why == base::rt::SendFailure::full ? Offered::Full : Offered::Gone;
}

}  // namespace halvern::transport::webrtc
