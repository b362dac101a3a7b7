// The stack's events: the peer's state follows them, and what the session
// must know goes out as `PeerEvent`s, each send waiting for room.

#include <cmath>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "transport/webrtc/detail/fields.hpp"
#include "base/runtime/async.hpp"
#include "transport/webrtc/log_target.hpp"
#include "transport/webrtc/peer_lanes.hpp"
#include "transport/webrtc/peer_paths.hpp"
#include "transport/webrtc/peer_task.hpp"
#include "transport/webrtc/video_route.hpp"

namespace halvern::transport::webrtc {

namespace {

using detail::whole_ms;

// The estimate in whole kbit/s: rounded up in bit/s first, the remainder of
// the division dropped.
std::uint32_t estimate_kbps(double bps) {
    if (!(bps > 0)) return 0;
    const double up = std::ceil(bps);
    const std::uint64_t bits = up >= 18446744073709551615.0 ? UINT64_MAX : static_cast<std::uint64_t>(up);
    return static_cast<std::uint32_t>(bits / 1000);
}

ChannelDelivery delivery_of(const std::optional<ChannelSettings>& s) {
    if (!s) return ChannelDelivery::Other;
    if (s->ordered && s->reliability == 0) return ChannelDelivery::ReliableOrdered;
    if (!s->ordered && s->reliability == 2 && s->value == 0) return ChannelDelivery::UnorderedLatest;
    return ChannelDelivery::Other;
}

std::string_view delivery_word(ChannelDelivery d) {
    switch (d) {
        case ChannelDelivery::ReliableOrdered: return "ReliableOrdered";
        case ChannelDelivery::UnorderedLatest: return "UnorderedLatest";
        case ChannelDelivery::Other: return "Other";
    }
    return "Other";
}

std::string_view role_word(ChannelRole r) {
    switch (r) {
        case ChannelRole::Input: return "Input";
        case ChannelRole::Cursor: return "Cursor";
        case ChannelRole::Refuse: return "Refuse";
    }
    return "Refuse";
}

base::rt::Awaitable<void> send(PeerChannels& channels, PeerEvent event, std::string_view dropped_line) {
    (void)co_await send_peer_event(channels.events, std::move(event), dropped_line);
}

base::rt::Awaitable<void> on_connected(PeerState& peer, PeerChannels& channels, base::Instant now) {
    peer.link.connected = true;
    const auto dtls_after_ice = note_dtls_connected(peer, now);
    std::optional<std::uint64_t> dtls_after_ice_ms;
    if (dtls_after_ice) dtls_after_ice_ms = whole_ms(*dtls_after_ice);
    HLOG_INFO(kTarget, "webrtc connected: ICE and DTLS are up; media flows from here",
              {"elapsed_ms", whole_ms(now - peer.link.started_at)},
              {"frames_before", peer.frame_hold.before_connect_frames}, {"dtls_role", peer.link.dtls_role},
              {"dtls_after_ice_ms", detail::or_none(dtls_after_ice_ms)}, {"pair", describe_pair(peer)},
              {"send_to", describe_send_to(peer)}, {"send_pairs_left", peer.paths.withdrawn_remotes.size()},
              {"dtls_out", dtls_summary(peer, Way::Out)},
              {"dtls_in", dtls_summary(peer, Way::In)});
    publish_peer_path(peer, now, "dtls_up");
    if (peer.stun.discovery) {
        HLOG_INFO(kTarget, "connected before a srflx candidate arrived; STUN retries stopped",
                  {"attempts", stun::total_attempts(peer.stun.discovery->discovery)},
                  {"elapsed_ms", base::whole_ms(now - peer.stun.discovery->discovery.created)});
        peer.stun.discovery.reset();
    }
    co_await send(channels, event::Connected{}, "the orchestrator is gone; connection not reported");
    FrameHoldLinks links{channels.events, peer.gauges->frames_withheld};
    ask_at_connection_up(peer.frame_hold, links, now);
}

base::rt::Awaitable<void> on_ice_state(PeerState& peer, PeerChannels& channels, pelago::IceConnectionState state,
                                       base::Instant now) {
    using S = pelago::IceConnectionState;
    const std::string_view name = pelago::ice::to_debug(state);
    const bool up = state == S::Connected || state == S::Completed;
    if (up && !peer.link.ice_connected_at) {
        peer.link.ice_connected_at = now;
        const SignalCounters& c = *peer.signal_counters;
        HLOG_INFO(kTarget,
                  "ICE connected for the first time; the DTLS handshake is next (pelago names the pair it nominated "
                  "in its stats within a second)",
                  {"elapsed_ms", whole_ms(now - peer.link.started_at)}, {"state", name},
                  {"dtls_role", peer.link.dtls_role}, {"dtls_connected", peer.link.connected},
                  {"pair", describe_pair(peer)}, {"stun_from", stun_sources(peer.paths.traffic)},
                  {"remote_candidates", peer.candidates.signalled_candidates.size()},
                  {"signals_queued", c.queued.load()}, {"signals_taken", c.taken.load()},
                  {"signals_dropped", c.dropped_total.load()}, {"signals_max_depth", c.max_depth.load()},
                  {"dtls_in", dtls_summary(peer, Way::In)});
        publish_peer_path(peer, now, "ice_connected");
    }
    auto& g = peer.grace;
    if (state == S::Disconnected) {
        if (!g.grace_ends_at) {
            const base::Duration grace = g.grace_page_hidden ? g.grace_hidden : g.grace_visible;
            g.grace_opened_at = now;
            g.grace_ends_at = now + grace;
            if (!g.outage_since) g.outage_since = now;
            HLOG_WARN(kTarget,
                      "ICE lost the path: the session stays up for grace_s for the viewer to restart ICE (the hidden "
                      "page's window when page_hidden=true); media keeps going to the last path meanwhile; "
                      "releasing held input",
                      {"grace_s", std::chrono::duration<float>(grace).count()}, {"page_hidden", g.grace_page_hidden},
                      {"grace_visible_s", std::chrono::duration<float>(g.grace_visible).count()},
                      {"grace_hidden_s", std::chrono::duration<float>(g.grace_hidden).count()},
                      {"dtls_connected", peer.link.connected});
            set_viewer_reach(peer, true, std::nullopt, "ice_lost");
            if (peer.hooks) peer.hooks->on_path_lost();
            co_await send(channels, event::IceLost{}, "the orchestrator is gone; link loss not reported");
        } else {
            HLOG_DEBUG(kTarget, "ICE reported the path lost again; the grace window already running is not extended",
                       {"left_ms", detail::or_none(ms_left(g.grace_ends_at, now))});
        }
        co_return;
    }
    if (up && g.outage_since) {
        const std::uint64_t outage_ms = whole_ms(now - *g.outage_since);
        const bool restarted = g.restart_applied_at.has_value();
        g.outage_since.reset();
        g.grace_ends_at.reset();
        g.grace_opened_at.reset();
        g.restart_applied_at.reset();
        HLOG_INFO(kTarget, "ICE path restored; asking the encoder for a keyframe so the picture resyncs on it",
                  {"outage_ms", outage_ms}, {"restarted", restarted}, {"state", name});
        if (peer.stun.discovery) {
            HLOG_INFO(kTarget, "path restored before a srflx mapping arrived; STUN retries stopped",
                      {"after", peer.stun.discovery->purpose},
                      {"attempts", stun::total_attempts(peer.stun.discovery->discovery)},
                      {"elapsed_ms", base::whole_ms(now - peer.stun.discovery->discovery.created)});
            peer.stun.discovery.reset();
        }
        publish_path_change(peer, restarted ? "ice_restart_restored" : "ice_restored");
        arm_cursor_kick(peer, "path_restored");
        set_viewer_reach(peer, false, std::nullopt, "ice_restored");
        co_await send(channels, event::KeyframeRequest{KeyframeBy::PathRestored},
                      "the orchestrator is gone; keyframe after restore not asked");
        co_return;
    }
    HLOG_DEBUG(kTarget, "ICE state", {"state", name}, {"window_left_ms", detail::or_none(ms_left(g.grace_ends_at, now))});
}

void on_media_added(PeerState& peer, const pelago::event::MediaAdded& m) {
    if (m.kind != pelago::MediaKind::Video) {
        HLOG_DEBUG(kTarget, "non-video m-line: not used", {"mid", m.mid.text()}, {"kind", pelago::to_debug(m.kind)});
        return;
    }
    HLOG_INFO(kTarget, fmt::format("video m-line added: mid={}", m.mid.text()));
    peer.media.video_mid = m.mid;
    log_video_route(*peer.rtc, m.mid);
    log_playout_delay_negotiation(peer.rtc->media_lines(), m.mid);
    peer.media.rtx_ssrc = peer.rtc->media_rtx_ssrc(m.mid);
    if (peer.media.trace_rtx && !peer.media.rtx_ssrc) {
        HLOG_DEBUG(kTarget,
                   "retransmission trace: no RTX SSRC on the video stream; retransmissions cannot be matched to NACKs",
                   {"mid", m.mid.text()});
    }
}

base::rt::Awaitable<void> on_channel_open(PeerState& peer, PeerChannels& channels,
                                          const pelago::event::ChannelOpen& open) {
    if (peer.hooks) {
        ChannelOffer offer{open.label, delivery_of(peer.rtc->get_channel(open.id)), peer.link.input_channel.has_value(),
                           peer.link.cursor_channel.has_value()};
        const ChannelRole role = peer.hooks->on_channel_open(offer);
        HLOG_DEBUG(kTarget, "data channel open; the host's role for it", {"label", open.label},
                   {"delivery", delivery_word(offer.delivery)}, {"role", role_word(role)});
        if (role == ChannelRole::Input) peer.link.input_channel = open.id;
        if (role == ChannelRole::Cursor) {
            peer.link.cursor_channel = open.id;
            drop_cursor_stall(peer, "cursor channel opened");
        }
        if (role == ChannelRole::Refuse) peer.rtc->clear_alive();
        co_return;
    }
    HLOG_INFO(kTarget, fmt::format("data channel open: {}", open.label));
    if (open.label == "cursor") {
        peer.link.cursor_channel = open.id;
        drop_cursor_stall(peer, "cursor channel opened");
    } else if (open.label == "input") {
        peer.link.input_channel = open.id;
        co_await send(channels, event::InputOpen{}, "the orchestrator is gone; input channel open not reported");
    } else {
        HLOG_DEBUG(kTarget, fmt::format("ignoring unknown data channel: {}", open.label));
    }
}

base::rt::Awaitable<void> on_channel_data(PeerState& peer, PeerChannels& channels, pelago::event::ChannelData& data,
                                          base::Instant now) {
    if (peer.hooks) {
        std::optional<ChannelRole> role;
        if (peer.link.input_channel == data.id) {
            role = ChannelRole::Input;
        } else if (peer.link.cursor_channel == data.id) {
            role = ChannelRole::Cursor;
        }
        if (!role) {
            HLOG_TRACE(kTarget, "data on an unknown channel ignored", {"id", data.id}, {"bytes", data.data.size()});
            co_return;
        }
        arm_cursor_kick(peer, "viewer_data");
        if (peer.hooks->on_channel_data(*role, std::move(data.data), data.binary, now)) {
            HLOG_DEBUG(kTarget, "the host's hooks ended the peer on a data-channel message", {"role", role_word(*role)});
            peer.rtc->clear_alive();
        }
        co_return;
    }
    if (peer.link.input_channel == data.id || peer.link.cursor_channel == data.id) {
        arm_cursor_kick(peer, "viewer_data");
        PeerEvent input = event::InputData{std::move(data.data), data.binary};
        (void)co_await send_peer_event(channels.events, std::move(input), "input dropped: the orchestrator is gone");
        co_return;
    }
    HLOG_TRACE(kTarget, "data on an unknown channel ignored", {"id", data.id}, {"bytes", data.data.size()});
}

base::rt::Awaitable<void> on_channel_close(PeerState& peer, PeerChannels& channels, ChannelId id) {
    if (peer.hooks) {
        std::optional<ChannelRole> role;
        if (peer.link.input_channel == id) {
            peer.link.input_channel.reset();
            role = ChannelRole::Input;
        } else if (peer.link.cursor_channel == id) {
            peer.link.cursor_channel.reset();
            drop_cursor_stall(peer, "cursor channel closed");
            role = ChannelRole::Cursor;
        } else {
            HLOG_DEBUG(kTarget, "unknown data channel closed", {"id", id});
            co_return;
        }
        HLOG_DEBUG(kTarget, "the host's data channel closed", {"role", role_word(*role)});
        peer.hooks->on_channel_close(*role);
        co_return;
    }
    if (peer.link.input_channel == id) {
        peer.link.input_channel.reset();
        HLOG_INFO(kTarget, "input channel closed");
        co_await send(channels, event::InputClosed{}, "the orchestrator is gone; input channel close not reported");
    } else if (peer.link.cursor_channel == id) {
        peer.link.cursor_channel.reset();
        drop_cursor_stall(peer, "cursor channel closed");
        HLOG_INFO(kTarget, "cursor channel closed; heartbeats stop");
    } else {
        HLOG_DEBUG(kTarget, "unknown data channel closed", {"id", id});
    }
}

base::rt::Awaitable<void> on_egress_stats(PeerState& peer, PeerChannels& channels,
                                          const pelago::MediaEgressStats& s) {
    const std::uint64_t new_nacks = s.nacks > peer.media.last_nacks ? s.nacks - peer.media.last_nacks : 0;
    std::optional<std::uint64_t> rtt_ms;
    if (s.rtt) rtt_ms = whole_ms(*s.rtt);
    HLOG_TRACE(kTarget, "egress stats", {"rtt_ms", detail::or_none(rtt_ms)}, {"loss", detail::or_none(s.loss)}, {"plis", s.plis}, {"nacks", s.nacks},
               {"new_nacks", new_nacks}, {"firs", s.firs});
    peer.media.last_nacks = s.nacks;
    peer.media.playout.playout_on_stats(peer.now(), s.rtt, s.loss, new_nacks);
    event::EgressStats out;
    if (rtt_ms) out.rtt_ms = static_cast<std::uint32_t>(std::min<std::uint64_t>(*rtt_ms, UINT32_MAX));
    out.loss = s.loss;
    out.plis = s.plis;
    out.nacks = s.nacks;
    out.firs = s.firs;
    out.loss_packets = s.loss_packets;
    PeerEvent e = out;
    (void)co_await send_peer_event(channels.events, std::move(e), "egress stats dropped: the orchestrator is gone");
}

base::rt::Awaitable<void> on_estimate(PeerState& peer, PeerChannels& channels,
                                      const pelago::event::EgressBitrateEstimate& e) {
    std::optional<bool> flag;
    double bps = 0;
    if (const auto* twcc = std::get_if<pelago::event::EgressBitrateEstimate::Twcc>(&e.value)) {
        bps = twcc->estimate;
        flag = twcc->can_probe;
    } else {
        bps = std::get<pelago::event::EgressBitrateEstimate::Remb>(e.value).estimate;
    }
    const std::uint32_t kbps = estimate_kbps(bps);
    if (flag) {
        const std::optional<bool> was = peer.media.can_probe;
        peer.media.can_probe = *flag;
        if (*flag && was != true) {
            HLOG_DEBUG(kTarget, "bandwidth estimator can probe: pelago's TWCC estimate is live from here",
                       {"kbps", kbps}, {"was", detail::or_none(was)});
        } else if (!*flag && was != false) {
            HLOG_WARN(kTarget,
                      "bandwidth estimator cannot probe (no SRTP keys, or no sending m-line with TWCC feedback): "
                      "pelago holds its estimate here and sends no updates until it can again",
                      {"kbps", kbps}, {"was", detail::or_none(was)});
        }
    }
    peer.frame_hold.estimate_kbps = kbps;
    HLOG_TRACE(kTarget, "bandwidth estimate", {"kbps", kbps}, {"can_probe", detail::or_none(flag)});
    PeerEvent out = event::BandwidthEstimate{kbps};
    (void)co_await send_peer_event(channels.events, std::move(out), "estimate dropped: the orchestrator is gone");
}

// Every NACK message counts for the session; with the trace on, its numbers
// and the RTX packets that repair them go to the trace.
void trace_raw_packet(PeerState& peer, const pelago::event::Raw& raw) {
    if (!raw.packet) return;
    auto& trace = peer.media.rtx_trace;
    if (const auto* rx = std::get_if<pelago::rtc::RtcpRx>(&raw.packet->value)) {
        const auto* nack = std::get_if<pelago::rtcp::Nack>(&rx->packet);
        if (!nack) return;
        peer.gauges->viewer_nacks.fetch_add(1);
        if (!trace) return;
        std::array<std::pair<std::uint16_t, std::uint16_t>, 31> entries{};
        std::size_t n = 0;
        for (std::size_t i = 0; i < nack->reports.size() && n < entries.size(); ++i) {
            entries[n++] = {nack->reports[i].pid, nack->reports[i].blp};
        }
        trace_nack(*trace, std::span(entries.data(), n), peer.now());
        return;
    }
    const auto* tx = std::get_if<pelago::rtc::RtpTx>(&raw.packet->value);
    if (!tx || !trace || !peer.media.rtx_ssrc || tx->header.ssrc != *peer.media.rtx_ssrc) return;
    if (!trace_rtx_packet(*trace, tx->payload, tx->header.has_padding, tx->header.timestamp, peer.now())) {
        HLOG_TRACE(kTarget, "retransmission trace: blank padding on the RTX SSRC",
                   {"bytes", tx->header.header_len + tx->payload.size()});
    }
}

}  // namespace

base::rt::Awaitable<void> handle_rtc_event(PeerState& peer, PeerChannels& channels, pelago::Event event) {
    const base::Instant now = peer.now();
    if (std::holds_alternative<pelago::event::Connected>(event)) {
        co_await on_connected(peer, channels, now);
    } else if (auto* ice = std::get_if<pelago::event::IceConnectionStateChange>(&event)) {
        co_await on_ice_state(peer, channels, ice->state, now);
    } else if (auto* added = std::get_if<pelago::event::MediaAdded>(&event)) {
        on_media_added(peer, *added);
    } else if (auto* changed = std::get_if<pelago::event::MediaChanged>(&event)) {
        HLOG_DEBUG(kTarget, "media direction changed", {"mid", changed->mid.text()},
                   {"direction", pelago::to_debug(changed->direction)});
    } else if (auto* open = std::get_if<pelago::event::ChannelOpen>(&event)) {
        co_await on_channel_open(peer, channels, *open);
    } else if (auto* data = std::get_if<pelago::event::ChannelData>(&event)) {
        co_await on_channel_data(peer, channels, *data, now);
    } else if (auto* close = std::get_if<pelago::event::ChannelClose>(&event)) {
        co_await on_channel_close(peer, channels, close->id);
    } else if (auto* stats = std::get_if<pelago::PeerStats>(&event)) {
        note_nominated_pair(peer, *stats);
    } else if (auto* egress = std::get_if<pelago::MediaEgressStats>(&event)) {
        co_await on_egress_stats(peer, channels, *egress);
    } else if (auto* estimate = std::get_if<pelago::event::EgressBitrateEstimate>(&event)) {
        co_await on_estimate(peer, channels, *estimate);
    } else if (auto* kf = std::get_if<pelago::event::KeyframeRequest>(&event)) {
        note_viewer_keyframe_request(peer.frame_hold, kf->kind == pelago::KeyframeRequestKind::Fir ? "Fir" : "Pli", now);
        peer.media.playout.note_keyframe_request(now);
        PeerEvent request = event::KeyframeRequest{KeyframeBy::Viewer};
        (void)co_await send_peer_event(channels.events, std::move(request),
                                       "keyframe request dropped: the orchestrator is gone");
    } else if (auto* paused = std::get_if<pelago::event::StreamPaused>(&event)) {
        HLOG_DEBUG(kTarget, "incoming stream pause state changed", {"mid", paused->mid.text()},
                   {"paused", paused->paused});
    } else if (std::holds_alternative<pelago::event::Closed>(event)) {
        peer.link.viewer_goodbye = true;
        HLOG_INFO(kTarget, "the viewer closed DTLS/SCTP; the peer is shutting down (the viewer's own end)");
    } else if (auto* raw = std::get_if<pelago::event::Raw>(&event)) {
        trace_raw_packet(peer, *raw);
    } else {
        HLOG_TRACE(kTarget, fmt::format("unhandled pelago event: {}", pelago::to_string(event)));
    }
}

}  // namespace halvern::transport::webrtc
