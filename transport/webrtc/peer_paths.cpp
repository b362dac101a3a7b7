#include "transport/webrtc/peer_paths.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "transport/webrtc/detail/fields.hpp"

namespace halvern::transport::webrtc {

namespace {

constexpr std::string_view kTarget = "halvern_transport::webrtc";

std::string_view kind_of_remote(const void* context, const SocketAddr& remote) {
    return describe_remote_kind(remote, static_cast<const PeerState*>(context)->candidates);
}
RemoteNamer namer(const PeerState& peer) { return RemoteNamer{&peer, &kind_of_remote}; }

std::uint8_t path_kind_of(std::string_view kind) {
    if (kind == "relay") return 1;
    if (kind == "srflx" || kind == "prflx") return 2;
    if (kind == "host") return 3;
    return 0;
}

}  // namespace

void trace_dtls_datagram(const PeerState& peer, Way way, const SocketAddr& remote, std::size_t bytes,
                         const DatagramNote& note, base::Instant now) {
    if (!note.first_of_path) return;
    const std::string content = note.dtls ? dtls_content_text(*note.dtls) : std::string("-");
    std::optional<std::uint64_t> since_ice;
    if (peer.link.ice_connected_at) since_ice = detail::ms_between(*peer.link.ice_connected_at, now);
    std::optional<bool> nominated;
    if (peer.paths.nominated_remote) nominated = *peer.paths.nominated_remote == remote;
    const std::string_view kind = describe_remote_kind(remote, peer.candidates);
    if (note.first_ever) {
        HLOG_DEBUG(kTarget, way == Way::Out ? "DTLS first datagram out" : "DTLS first datagram in",
                   {way == Way::Out ? "to" : "from", remote.to_string()}, {"remote_kind", kind}, {"bytes", bytes},
                   {"content", content}, {"dtls_role", peer.link.dtls_role},
                   {"since_ice_ms", detail::or_none(since_ice)}, {"nominated", detail::or_none(nominated)});
        return;
    }
    HLOG_DEBUG(kTarget, "DTLS on another path: the first datagram this way to or from this address",
               {"dir", way == Way::Out ? "out" : "in"}, {"addr", remote.to_string()}, {"remote_kind", kind},
               {"bytes", bytes}, {"content", content}, {"since_ice_ms", detail::or_none(since_ice)},
               {"nominated", detail::or_none(nominated)});
}

std::string_view describe_remote_kind(const SocketAddr& remote, const ViewerCandidates& candidates) {
    for (const auto& c : candidates.signalled_candidates) {
        if (c.addr == remote) return pelago::ice::to_sdp_word(c.kind);
    }
    return "unknown";
}

std::string describe_pair(const PeerState& peer) {
    if (!peer.paths.media_path) return "-";
    const auto& [local, remote] = *peer.paths.media_path;
    return fmt::format("{} -> {} ({})", local.to_string(), remote.to_string(),
                       describe_remote_kind(remote, peer.candidates));
}

std::string describe_send_to(const PeerState& peer) {
    if (!peer.paths.send_pair) return "-";
    return fmt::format("{} ({})", peer.paths.send_pair->to_string(),
                       describe_remote_kind(*peer.paths.send_pair, peer.candidates));
}

std::string dtls_summary(const PeerState& peer, Way way) {
    return webrtc::dtls_summary(peer.paths.traffic, way, peer.link.started_at);
}

std::string describe_paths(const PeerState& peer) {
    std::optional<SocketAddr> marked = peer.paths.send_pair ? peer.paths.send_pair : peer.paths.nominated_remote;
    return webrtc::describe_paths(peer.paths.traffic, marked, namer(peer), peer.link.started_at);
}

std::string describe_path(const PeerState& peer, const SocketAddr& remote, base::Instant now) {
    return webrtc::describe_path(peer.paths.traffic, remote, namer(peer), now);
}

void start_path_generation(PeerState& peer, const std::string& local_ufrag) {
    auto& p = peer.paths;
    restart_stun_evidence(p.traffic, local_ufrag);
    const std::size_t withdrawn = p.withdrawn_remotes.size();
    const bool was_moving = p.send_pair_moved_at.has_value();
    p.withdrawn_remotes.clear();
    p.send_pair_moved_at.reset();
    HLOG_DEBUG(kTarget,
               "send-pair watch: evidence starts over for the restart's ICE generation (pelago flushed its remote "
               "candidates, so nothing withdrawn stays withdrawn)",
               {"withdrawn", withdrawn}, {"hold_was", "-"}, {"was_moving", was_moving});
}

void note_pair_in_use(PeerState& peer, const SocketAddr&, const SocketAddr& remote, std::string_view why) {
    const std::uint8_t kind = path_kind_of(describe_remote_kind(remote, peer.candidates));
    peer.gauges->path_kind.store(kind);
    HLOG_DEBUG(kTarget, "media pair in use", {"remote", remote.to_string()}, {"why", why}, {"path_kind", kind});
}

void publish_path_change(PeerState& peer, std::string_view why) {
    peer.gauges->path_changes.fetch_add(1);
    // The old path's round trip says nothing of the new one's.
    peer.media.playout.forget_round_trip(why);
    HLOG_DEBUG(kTarget, "media path change published", {"why", why});
}

void note_nominated_pair(PeerState& peer, const pelago::PeerStats& stats) {
    if (stats.selected_candidate_pair) peer.paths.nominated_remote = stats.selected_candidate_pair->remote.addr;
}

std::optional<base::Duration> note_dtls_connected(PeerState& peer, base::Instant now) {
    peer.link.dtls_connected_at = now;
    if (!peer.link.ice_connected_at) return std::nullopt;
    return now - *peer.link.ice_connected_at;
}

void update_grace_window(PeerState& peer, bool hidden, base::Instant now) {
    auto& g = peer.grace;
    std::optional<std::uint64_t> outage_ms;
    if (g.outage_since) outage_ms = detail::ms_between(*g.outage_since, now);
    if (hidden == g.grace_page_hidden) {
        HLOG_DEBUG(kTarget, "grace window: the viewer's page was already so; nothing to change", {"hidden", hidden});
        return;
    }
    g.grace_page_hidden = hidden;
    if (!g.grace_ends_at) {
        HLOG_DEBUG(kTarget, "grace window: none open; the next lost path or restart gets grace_s", {"hidden", hidden},
                   {"grace_s", std::chrono::duration<double>(hidden ? g.grace_hidden : g.grace_visible).count()});
        return;
    }
    const base::Instant old_end = *g.grace_ends_at;
    const base::Instant end = hidden ? std::max(old_end, g.grace_opened_at.value_or(now) + g.grace_hidden)
                                     : std::min(old_end, now + g.grace_visible);
    if (end != old_end) {
        g.grace_ends_at = end;
        std::optional<double> window_s;
        if (g.grace_opened_at) window_s = std::chrono::duration<double>(end - *g.grace_opened_at).count();
        HLOG_DEBUG(kTarget,
                   "grace window moved: hidden=true extends it to the hidden page's length from when it opened; "
                   "hidden=false shrinks it to the visible grace from now",
                   {"hidden", hidden}, {"old_left_ms", detail::ms_between(now, old_end)}, {"new_left_ms", detail::ms_between(now, end)},
                   {"outage_ms", detail::or_none(outage_ms)}, {"window_s", detail::or_none(window_s)});
        return;
    }
    HLOG_DEBUG(kTarget,
               "grace window kept: hidden=true and it already ends past the hidden length from its opening (a restart "
               "late in it pushed it out), or hidden=false and it ends sooner than the visible grace from now",
               {"hidden", hidden}, {"left_ms", detail::ms_between(now, old_end)}, {"outage_ms", detail::or_none(outage_ms)});
}

PeerPath build_peer_path(const PeerState& peer, base::Instant) {
    PeerPath p;
    if (peer.link.connected) {
        p.stage = "connected";
    } else if (peer.link.ice_connected_at) {
        p.stage = "dtls";
    } else if (stun_sources(peer.paths.traffic) > 0) {
        p.stage = "ice";
    }
    if (peer.link.ice_connected_at && peer.link.dtls_connected_at) {
        p.dtls_after_ice_ms = static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(*peer.link.dtls_connected_at - *peer.link.ice_connected_at)
                .count());
    }
    if (peer.paths.media_path) {
        p.pair_local_kind = "host";
        p.pair_remote_kind = std::string(describe_remote_kind(peer.paths.media_path->second, peer.candidates));
    }
    return p;
}

void store_peer_path(PeerPathSlot& slot, PeerPath path) {
    std::lock_guard lock(slot.mutex);
    slot.path = std::move(path);
}

void publish_peer_path(PeerState& peer, base::Instant now, std::string_view) {
    store_peer_path(*peer.peer_path, build_peer_path(peer, now));
}

std::optional<PeerPath> peer_path_snapshot(PeerPathSlot& slot) {
    std::lock_guard lock(slot.mutex);
    return slot.path;
}

DtlsStallVerdict dtls_stall_verdict(const PeerState& peer, const std::optional<SocketAddr>& remote) {
    std::uint64_t in = 0;
    for (const auto& e : peer.paths.traffic.entries) {
        if (!remote || e.remote == *remote) in += e.counters[1][static_cast<std::size_t>(DatagramKind::Dtls)].count;
    }
    if (in == 0) return {"no_dtls_from_viewer", "the viewer sent no DTLS to the pair in use"};
    return {"handshake_stalled", "DTLS records came from the viewer but the handshake did not complete"};
}

}  // namespace halvern::transport::webrtc
