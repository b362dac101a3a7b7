#include "transport/webrtc/peer_paths.hpp"

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/log/log.hpp"
#include "transport/webrtc/detail/fields.hpp"
#include "transport/webrtc/log_target.hpp"
#include "transport/webrtc/pair_watch.hpp"

namespace halvern::transport::webrtc {

namespace {

std::string_view kind_of_remote(const void* context, const SocketAddr& remote) {
    return describe_remote_kind(remote, static_cast<const PeerState*>(context)->candidates);
}
RemoteNamer namer(const PeerState& peer) { return RemoteNamer{&peer, &kind_of_remote}; }


}  // namespace

void trace_dtls_datagram(const PeerState& peer, Way way, const SocketAddr& remote, std::size_t bytes,
                         const DatagramNote& note, base::Instant now) {
    if (!note.first_of_path) return;
    const std::string content = note.dtls ? dtls_content_text(*note.dtls) : std::string("-");
    std::optional<std::uint64_t> since_ice;
    if (peer.link.ice_connected_at) since_ice = base::whole_ms(now - *peer.link.ice_connected_at);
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
        if (c.addr != remote) continue;
        if (c.kind != pelago::ice::CandidateKind::Relayed) return pelago::ice::to_sdp_word(c.kind);
        switch (c.priority >> 24) {
            case 0: return "relay/tls";
            case 1: return "relay/tcp";
            case 2: return "relay/udp";
            default: return "relay/unknown";
        }
    }
    return "unsignalled";
}

std::string describe_pair(const PeerState& peer) {
    if (!peer.paths.nominated_pair) return "-";
    const auto& [local, remote] = *peer.paths.nominated_pair;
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
    const std::optional<std::uint8_t> hold_was = p.pair_watch_hold;
    p.withdrawn_remotes.clear();
    p.send_pair_moved_at.reset();
    p.pair_watch_hold = static_cast<std::uint8_t>(SendPairHold::SendPathAnswers);
    HLOG_DEBUG(kTarget,
               "send-pair watch: evidence starts over for the restart's ICE generation (pelago flushed its remote "
               "candidates, so nothing withdrawn stays withdrawn)",
               {"withdrawn", withdrawn},
               {"hold_was", hold_was ? hold_word(static_cast<SendPairHold>(*hold_was)) : std::string_view("-")},
               {"was_moving", was_moving});
}

namespace {

const pelago::ice::Candidate* signalled(const ViewerCandidates& v, const SocketAddr& remote) {
    for (const auto& c : v.signalled_candidates) {
        if (c.addr == remote) return &c;
    }
    return nullptr;
}

// A relay's transport, from its priority's type preference.
std::string_view relay_transport_of(std::uint32_t priority) {
    switch (priority >> 24) {
        case 0: return "tls";
        case 1: return "tcp";
        case 2: return "udp";
        default: return "unknown";
    }
}

struct RemoteNote {
    std::string remote_kind;
    std::string_view remote_proto = "udp";
    std::string_view relay_transport = "-";
    std::optional<std::uint32_t> remote_prio;
};

RemoteNote describe_remote_candidate(const ViewerCandidates& v, const SocketAddr& remote) {
    const auto* c = signalled(v, remote);
    RemoteNote n;
    if (!c) {
        n.remote_kind = "prflx (not signalled)";
        return n;
    }
    n.remote_kind = std::string(pelago::ice::to_sdp_word(c->kind));
    n.remote_proto = pelago::ice::to_sdp_word(c->proto);
    if (c->kind == pelago::ice::CandidateKind::Relayed) n.relay_transport = relay_transport_of(c->priority);
    n.remote_prio = c->priority;
    return n;
}

std::string_view local_kind(const PeerState& peer, const SocketAddr& local) {
    const auto& own = peer.addresses.own_addresses;
    return local.ip.is_v4() && std::find(own.begin(), own.end(), local.ip) != own.end() ? "host" : "unknown";
}

std::string srflx_or_dash(const PeerState& peer) {
    return peer.stun.local_srflx ? peer.stun.local_srflx->to_string() : std::string("-");
}

}  // namespace

void note_pair_in_use(PeerState& peer, const SocketAddr& local, const SocketAddr& remote, std::string_view why) {
    const auto* c = signalled(peer.candidates, remote);
    std::uint8_t kind = 2;  // a reflexive address, signalled or learnt from the checks
    if (c && c->kind == pelago::ice::CandidateKind::Relayed) kind = 1;
    if (c && c->kind == pelago::ice::CandidateKind::Host) kind = 3;
    const std::uint8_t from = peer.gauges->path_kind.exchange(kind);
    HLOG_DEBUG(kTarget, "path kind published for the quality controller (0 unknown, 1 relay, 2 reflexive, 3 host)",
               {"why", why}, {"from", from}, {"to", kind});
    const RemoteNote n = describe_remote_candidate(peer.candidates, remote);
    HLOG_INFO(kTarget, "ICE candidate pair in use", {"why", why}, {"local", local.to_string()},
              {"local_kind", local_kind(peer, local)}, {"local_srflx", srflx_or_dash(peer)},
              {"remote", remote.to_string()}, {"remote_kind", n.remote_kind}, {"remote_proto", n.remote_proto},
              {"relay_transport", n.relay_transport}, {"remote_prio", detail::or_none(n.remote_prio)},
              {"candidates_known", peer.candidates.signalled_candidates.size()});
    publish_peer_path(peer, peer.now(), "media_pair");
}

void publish_path_change(PeerState& peer, std::string_view why) {
    const std::uint32_t changes = peer.gauges->path_changes.fetch_add(1) + 1;
    HLOG_DEBUG(kTarget,
               "media path change published: the controller resets its round-trip baseline, and the playout hold "
               "forgets the old path's round trip",
               {"why", why}, {"path_changes", changes},
               {"rtt_envelope_ms", detail::or_none(peer.media.playout.rtt_envelope_rounded_ms())});
    // The old path's round trip says nothing of the new one's.
    peer.media.playout.forget_round_trip(why);
}

void note_nominated_pair(PeerState& peer, const pelago::PeerStats& stats) {
    const auto& sel = stats.selected_candidate_pair;
    HLOG_TRACE(kTarget, "peer stats", {"peer_bytes_tx", stats.peer_bytes_tx}, {"peer_bytes_rx", stats.peer_bytes_rx},
               {"pair", sel ? fmt::format("{} -> {}", sel->local.addr.to_string(), sel->remote.addr.to_string())
                            : std::string("none")});
    if (!sel) return;
    auto& known = peer.paths.nominated_pair;
    if (known && known->first == sel->local.addr && known->second == sel->remote.addr) return;
    const std::string_view why = known ? "changed" : "first";
    const std::string previous =
        known ? fmt::format("{} -> {}", known->first.to_string(), known->second.to_string()) : std::string("-");
    known = std::make_pair(sel->local.addr, sel->remote.addr);
    peer.paths.nominated_remote = sel->remote.addr;
    const base::Instant now = peer.now();
    const RemoteNote n = describe_remote_candidate(peer.candidates, sel->remote.addr);
    std::optional<std::uint64_t> rtt_ms;
    if (sel->current_round_trip_time) rtt_ms = detail::whole_ms(*sel->current_round_trip_time);
    std::optional<std::uint64_t> since_ice;
    if (peer.link.ice_connected_at) since_ice = base::whole_ms(now - *peer.link.ice_connected_at);
    const std::string protocol = base::ascii_lower(pelago::ice::to_debug(sel->protocol));
    HLOG_INFO(kTarget, "ICE nominated pair (from pelago's stats): DTLS, RTP and RTCP go to this remote", {"why", why},
              {"local", sel->local.addr.to_string()}, {"local_kind", local_kind(peer, sel->local.addr)},
              {"local_srflx", srflx_or_dash(peer)}, {"remote", sel->remote.addr.to_string()},
              {"remote_kind", n.remote_kind}, {"remote_proto", n.remote_proto}, {"relay_transport", n.relay_transport},
              {"remote_prio", detail::or_none(n.remote_prio)}, {"protocol", protocol},
              {"rtt_ms", detail::or_none(rtt_ms)}, {"stun_responses", sel->responses_received},
              {"previous", previous}, {"dtls_connected", peer.link.connected},
              {"since_ice_connected_ms", detail::or_none(since_ice)});
    publish_peer_path(peer, now, "nominated_pair");
}

std::optional<base::Duration> note_dtls_connected(PeerState& peer, base::Instant now) {
    if (!peer.link.dtls_connected_at) peer.link.dtls_connected_at = now;
    if (!peer.link.ice_connected_at) return std::nullopt;
    return now > *peer.link.ice_connected_at ? now - *peer.link.ice_connected_at : base::Duration::zero();
}

void update_grace_window(PeerState& peer, bool hidden, base::Instant now) {
    auto& g = peer.grace;
    std::optional<std::uint64_t> outage_ms;
    if (g.outage_since) outage_ms = base::whole_ms(now - *g.outage_since);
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
                   {"hidden", hidden}, {"old_left_ms", base::whole_ms(old_end - now)}, {"new_left_ms", base::whole_ms(end - now)},
                   {"outage_ms", detail::or_none(outage_ms)}, {"window_s", detail::or_none(window_s)});
        return;
    }
    HLOG_DEBUG(kTarget,
               "grace window kept: hidden=true and it already ends past the hidden length from its opening (a restart "
               "late in it pushed it out), or hidden=false and it ends sooner than the visible grace from now",
               {"hidden", hidden}, {"left_ms", base::whole_ms(old_end - now)}, {"outage_ms", detail::or_none(outage_ms)});
}

PeerPath build_peer_path(const PeerState& peer, base::Instant now) {
    PeerPath p;
    const auto& t = peer.paths.traffic;
    constexpr std::size_t stun = static_cast<std::size_t>(DatagramKind::Stun);
    std::uint64_t stun_seen = t.overflow[0][stun].count + t.overflow[1][stun].count;
    for (const auto& e : t.entries) stun_seen += e.counters[0][stun].count + e.counters[1][stun].count;
    const std::optional<SocketAddr> chosen = peer.paths.send_pair ? peer.paths.send_pair : peer.paths.nominated_remote;
    if (peer.link.connected) {
        p.stage = "connected";
    } else if (peer.link.ice_connected_at) {
        p.stage = "dtls";
        p.verdict = std::string(dtls_stall_verdict(peer, chosen).word);
    } else if (stun_seen > 0) {
        p.stage = "ice";
    }
    std::optional<SocketAddr> remote = chosen;
    if (!remote && peer.paths.media_path) remote = peer.paths.media_path->second;
    if (remote) {
        p.pair_local_kind = "host";
        const auto* c = signalled(peer.candidates, *remote);
        p.pair_remote_kind = c ? std::string(pelago::ice::to_sdp_word(c->kind)) : std::string("prflx");
        if (c && c->kind == pelago::ice::CandidateKind::Relayed) {
            const std::string_view transport = relay_transport_of(c->priority);
            if (transport != "unknown") p.relay_transport = std::string(transport);
        }
    }
    if (peer.link.ice_connected_at && peer.link.dtls_connected_at) {
        p.dtls_after_ice_ms = base::whole_ms(*peer.link.dtls_connected_at - *peer.link.ice_connected_at);
    }
    (void)now;
    return p;
}

bool store_peer_path(PeerPathSlot& slot, PeerPath path) {
    std::lock_guard lock(slot.mutex);
    const bool changed = !slot.path || !(*slot.path == path);
    slot.path = std::move(path);
    return changed;
}

void publish_peer_path(PeerState& peer, base::Instant now, std::string_view why) {
    PeerPath p = build_peer_path(peer, now);
    const PeerPath logged = p;
    if (!store_peer_path(*peer.peer_path, std::move(p))) return;
    HLOG_DEBUG(kTarget, "peer path published (session_end.detail)", {"why", why}, {"stage", logged.stage},
               {"verdict", logged.verdict.value_or("-")}, {"pair_local_kind", logged.pair_local_kind.value_or("-")},
               {"pair_remote_kind", logged.pair_remote_kind.value_or("-")},
               {"relay_transport", logged.relay_transport.value_or("-")},
               {"dtls_after_ice_ms", detail::or_none(logged.dtls_after_ice_ms)});
}

std::optional<PeerPath> peer_path_snapshot(PeerPathSlot& slot) {
    std::lock_guard lock(slot.mutex);
    return slot.path;
}

DtlsStallVerdict dtls_stall_verdict(const PeerState& peer, const std::optional<SocketAddr>& remote) {
    return webrtc::dtls_stall_verdict(peer.link.dtls_role, peer.paths.traffic, remote, peer.now());
}

}  // namespace halvern::transport::webrtc
