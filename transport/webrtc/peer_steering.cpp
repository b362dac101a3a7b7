#include "transport/webrtc/peer_steering.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/runtime/async.hpp"
#include "media/sdp/parse.hpp"
#include "media/sdp/write.hpp"
#include "transport/stun/binding_io.hpp"
#include "transport/webrtc/peer_bwe.hpp"
#include "transport/webrtc/peer_lanes.hpp"
#include "transport/webrtc/peer_paths.hpp"
#include "transport/webrtc/sdp_reading.hpp"

namespace halvern::transport::webrtc {

namespace {

constexpr std::string_view kTarget = "halvern_transport::webrtc";

// The viewer-candidate handling's view of the peer.
class PeerCandidates final : public CandidateHost {
public:
    explicit PeerCandidates(PeerState& peer) : peer_(peer) {}
    void add_remote_candidate(pelago::ice::Candidate c) override { peer_.rtc->add_remote_ice_candidate(std::move(c)); }
    void forget_relay_destinations() override { peer_.paths.relay_destinations.clear(); }
    bool accept_mdns_candidate(const IceCandidate& signal, std::string_view name) override {
        return !peer_.hooks || peer_.hooks->accept_mdns_candidate(signal, name);
    }
    void start_mdns_lookup(std::vector<pelago::ice::IpAddr> interfaces, std::string name, std::string) override {
        // Names are not looked up here: the candidate waits in the book.
        HLOG_DEBUG(kTarget, "mDNS candidate waits for its name", {"name", name}, {"interfaces", interfaces.size()});
    }
    std::vector<pelago::ice::IpAddr> local_interfaces() override { return peer_.addresses.own_addresses; }

private:
    PeerState& peer_;
};

}  // namespace

void add_offer_mdns_candidate(PeerState& peer, const MdnsCandidate& candidate) {
    PeerCandidates host(peer);
    add_viewer_candidate(peer.candidates, *peer.mdns_book, host, candidate.signal, candidate.name, "offer");
}

base::rt::Awaitable<std::optional<SignalEnd>> handle_viewer_signal(PeerState& peer, PeerChannels& channels,
                                                                   ViewerSignal signal) {
    if (auto* c = std::get_if<ViewerSignal::Candidate>(&signal.v)) {
        if (peer.hooks) {
            if (auto reason = peer.hooks->on_viewer_candidate(*c, peer.addresses.local_addr)) {
                co_return SignalEnd{std::move(reason), false};
            }
        }
        PeerCandidates host(peer);
        take_remote_candidate(peer.candidates, *peer.mdns_book, host, std::move(*c));
        co_return std::nullopt;
    }
    auto& offer = std::get<ViewerSignal::Offer>(signal.v);
    if (peer.hooks) {
        if (auto reason = peer.hooks->on_viewer_offer(offer.sdp)) co_return SignalEnd{std::move(reason), false};
    }
    auto parsed = pelago::sdp::parse_sdp(offer.sdp);
    if (!parsed) {
        HLOG_WARN(kTarget, fmt::format("re-offer rejected: not a parsable SDP offer ({}); ending the peer",
                                       parsed.error().display()));
        peer.rtc->clear_alive();
        co_return SignalEnd{std::nullopt, true};
    }
    auto accepted = peer.rtc->accept_offer(std::move(*parsed));
    if (!accepted) {
        HLOG_WARN(kTarget, "re-offer rejected by pelago; ending the peer", {"error", accepted.error().text()});
        peer.rtc->clear_alive();
        co_return SignalEnd{std::nullopt, true};
    }
    if (auto ufrag = sdp_ice_ufrag(offer.sdp); ufrag && ufrag != peer.candidates.current_ufrag) {
        peer.candidates.current_ufrag = ufrag;
        peer.grace.restart_applied_at = peer.now();
    }
    PeerEvent answer = event::Answer{pelago::sdp::write_sdp(accepted->description)};
    (void)co_await send_peer_event(channels.events, std::move(answer),
                                   "the orchestrator is gone; the re-offer's answer has nowhere to go");
    co_return std::nullopt;
}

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

base::rt::Awaitable<void> drive_running_discovery(PeerState& peer) {
    auto& kept = peer.stun.discovery;
    if (!kept) co_return;
    const auto now = peer.now();
    co_await stun::drive_discovery(kept->discovery, kept->lookups, peer.socket, now);
    if (!stun::is_running(kept->discovery, now)) {
        HLOG_DEBUG(kTarget, "STUN discovery over without a mapping", {"attempts", stun::total_attempts(kept->discovery)},
                   {"cause", stun::discovery_outcome(kept->discovery)});
        kept.reset();
    }
}

base::rt::Awaitable<bool> offer_to_discovery(PeerState& peer, PeerChannels& channels, const SocketAddr& from,
                                             std::span<const std::uint8_t> bytes) {
    auto& kept = peer.stun.discovery;
    if (!kept) co_return false;
    auto reply = stun::handle_stun_reply(kept->discovery, from, bytes);
    if (std::holds_alternative<stun::NotOurs>(reply)) co_return false;
    if (auto* mapped = std::get_if<stun::Mapped>(&reply)) {
        auto first_mid = kept->first_mid;
        kept.reset();
        auto candidate = srflx_candidate(mapped->address, peer.addresses.base_ip, peer.addresses.port);
        if (candidate) {
            if (auto kept_candidate = peer.rtc->offer_local_candidate(std::move(*candidate))) {
                peer.stun.local_srflx = mapped->address;
                HLOG_INFO(kTarget, fmt::format("late srflx candidate {}; trickled to the viewer", mapped->address.to_string()));
                PeerEvent trickled = event::LocalCandidate{kept_candidate->to_sdp(), first_mid, std::nullopt, std::nullopt};
                (void)co_await send_peer_event(channels.events, std::move(trickled),
                                               "the orchestrator is gone; the late candidate has nowhere to go");
            }
        }
    }
    co_return true;
}

std::optional<base::Duration> discovery_wait(const PeerState& peer, base::Instant turn_time) {
    if (!peer.stun.discovery) return std::nullopt;
    const base::Instant wake = stun::next_stun_wake(peer.stun.discovery->discovery);
    base::Duration wait = wake > turn_time ? wake - turn_time : base::Duration::zero();
    for (const auto& server : peer.stun.discovery->discovery.servers) {
        if (server.total_sends == 0) {
            wait = std::min<base::Duration>(wait, std::chrono::milliseconds(50));
            break;
        }
    }
    return wait;
}

}  // namespace halvern::transport::webrtc
