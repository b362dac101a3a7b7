#include "transport/webrtc/peer_steering.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/runtime/async.hpp"
#include "media/sdp/parse.hpp"
#include "media/sdp/write.hpp"
#include "transport/stun/binding_io.hpp"
#include "transport/webrtc/log_target.hpp"
#include "transport/webrtc/peer_bwe.hpp"
#include "transport/webrtc/peer_lanes.hpp"
#include "transport/webrtc/peer_paths.hpp"
#include "transport/webrtc/sdp_reading.hpp"

namespace halvern::transport::webrtc {

base::rt::Awaitable<std::expected<void, RtcError>> handle_peer_control(PeerState& peer, PeerChannels&,
                                                                       PeerControl control) {
    const base::Instant now = peer.now();
    struct Visit {
        PeerState& peer;
        base::Instant now;
        std::expected<void, RtcError> operator()(control::SetBitrate& m) const {
            set_bwe_ceiling(peer, m.kbps, now);
            return {};
        }
        std::expected<void, RtcError> operator()(control::Reanchor& m) const {
            return reanchor_bwe(peer, m.kbps, std::nullopt, "on-arrival", std::nullopt, now);
        }
        std::expected<void, RtcError> operator()(control::ReanchorCapped& m) const {
            return reanchor_bwe(peer, m.kbps, m.cap_kbps, "on-arrival", std::nullopt, now);
        }
        std::expected<void, RtcError> operator()(control::ReanchorBeforeFrame& m) const {
            return arm_reanchor(peer, m.kbps, now);
        }
        std::expected<void, RtcError> operator()(control::CursorMessage& m) const {
            send_cursor_message(peer, LaneMessage{LaneKind::Heartbeat, std::move(m.message)});
            return {};
        }
        std::expected<void, RtcError> operator()(control::HostCursorReport& m) const {
            send_host_cursor_report(peer, std::move(m.report));
            return {};
        }
        std::expected<void, RtcError> operator()(control::ViewerVisibility& m) const {
            // The gate first, so a window a lost path opens later already
            // knows the page.
            set_viewer_reach(peer, std::nullopt, m.hidden, "viewer_vis");
            update_grace_window(peer, m.hidden, now);
            return {};
        }
        std::expected<void, RtcError> operator()(control::Reliable& m) const {
            (void)queue_reliable(peer, std::move(m.messages), false);
            return {};
        }
        std::expected<void, RtcError> operator()(control::ReliableWithReceipt& m) const {
            bool accepted = false;
            if (peer.reliable.queued_bytes + m.message.size() <= kReliableQueueMaxBytes) {
                std::vector<std::string> one;
                one.push_back(std::move(m.message));
                accepted = queue_reliable(peer, std::move(one), false);
            }
            if (!m.receipt.send(accepted)) {
                HLOG_TRACE(kTarget, "reliable message receipt: its waiter is gone", {"accepted", accepted});
            }
            return {};
        }
        std::expected<void, RtcError> operator()(control::RevocableReliable& m) const {
            (void)queue_reliable(peer, std::move(m.messages), true);
            return {};
        }
        std::expected<void, RtcError> operator()(control::RevokeReliable&) const {
            revoke_reliable(peer);
            return {};
        }
        // The viewer's own report settles its engine and feeds the playout
        // pair's jitter-buffer target and freeze evidence.
        std::expected<void, RtcError> operator()(control::ViewerReport& m) const {
            peer.media.playout.note_viewer_engine(now, m.engine, m.jbuf_target_ms);
            peer.media.playout.note_viewer_freezes(now, m.freeze_count, m.freeze_ms);
            return {};
        }
    };
    co_return std::visit(Visit{peer, now}, control);
}

}  // namespace halvern::transport::webrtc
