/*
 * Decides from per-address traffic counters whether pelago has to be pushed off the remote it
 * sends to, and reports a DTLS handshake that does not finish once ICE is connected. judge turns
 * the peer's state into a reason to stay or, when it returns nothing, a move. watch_send_pair
 * carries the move out by withdrawing remote candidates and then feeding pelago a timeout. Both
 * jobs keep their timestamps in PeerState and return early until they are due, so the loop may
 * call them more often than they act; the two next_ functions give it those times.
 */
#include "transport/webrtc/pair_watch.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "media/ice/candidate_line.hpp"
#include "transport/webrtc/detail/fields.hpp"
#include "transport/webrtc/log_target.hpp"
#include "transport/webrtc/peer_paths.hpp"

namespace halvern::transport::webrtc {

namespace {


// A value outside the enum falls through the switch and gives an empty text. There is no default
// case, so a compiler that warns about unhandled enumerators can point at a new reason added
// without its sentence.
std::string_view hold_sentence(SendPairHold h) {
    switch (h) {
        case SendPairHold::SendPathAnswers:
            return "the pair pelago sends on answers our checks (or has not gone unanswered long enough to call it "
                   "dead)";
        case SendPairHold::Moving:
            return "pelago was just taken off this pair; its next DTLS or media datagram shows where it went";
        case SendPairHold::SendPathUncounted: return "the send pair is past the path book's limit; nothing known";
        case SendPairHold::NoViewerData:
            return "the send pair does not answer, but no DTLS or media has come from the viewer on any pair to say "
                   "where it is; pelago's own timeouts decide";
        case SendPairHold::ViewerOnSendPath:
            return "the send pair does not answer our checks, but the viewer's latest datagram came from it: the path "
                   "works one way at least, and there is nowhere better to go";
        case SendPairHold::ViewerOnWithdrawnPath:
            return "the viewer talks on a pair pelago was taken off earlier in this ICE generation; only a restart "
                   "brings it back";
        case SendPairHold::ViewerPathUncounted: return "the viewer's pair is past the path book's limit";
        case SendPairHold::ViewerPathNotNominated:
            return "the send pair does not answer and the viewer talks on another, which it has not nominated: pelago "
                   "would have no pair to move to";
        case SendPairHold::ViewerPathNotAnswering:
            return "the send pair does not answer and the viewer talks on another, which has not answered our checks "
                   "lately either";
    }
    return "";
}

// Read-only lookup that returns null for an address without an entry, unlike find_path_entry,
// which would add one. The pointer goes into the entries vector, so it holds only until that
// vector changes.
const PathTrafficEntry* entry_of(const PathTraffic& t, const SocketAddr& a) {
    for (const auto& e : t.entries) {
        if (e.remote == a) return &e;
    }
    return nullptr;
}

bool contains(const std::vector<SocketAddr>& list, const SocketAddr& a) {
    return std::find(list.begin(), list.end(), a) != list.end();
}

// The verdict when the stack stays; none for a move.
std::optional<SendPairHold> judge(const PeerState& peer, const SocketAddr& send, base::Instant now,
                                  base::Duration dead_after) {
    const auto& p = peer.paths;
    const auto& t = p.traffic;
    // Tested first because a withdrawn remote still has the counters of a dead one. Without this
    // line the next run could withdraw it a second time while send_pair still names it.
    if (contains(p.withdrawn_remotes, send)) return SendPairHold::Moving;
    const auto* sent_on = entry_of(t, send);
    if (!sent_on) return SendPairHold::SendPathUncounted;
    // Liveness comes before any question about the viewer: a send path that still answers is kept
    // even when the viewer's data arrives from another address.
    if (!path_is_dead(*sent_on, now, dead_after)) return SendPairHold::SendPathAnswers;
    if (!t.latest_media_source) return SendPairHold::NoViewerData;
    // The viewer's place is the source of its latest DTLS or media datagram. STUN does not move
    // it, since checks also arrive on pairs that carry no data.
    const SocketAddr viewer = t.latest_media_source->remote;
    if (viewer == send) return SendPairHold::ViewerOnSendPath;
    if (contains(p.withdrawn_remotes, viewer)) return SendPairHold::ViewerOnWithdrawnPath;
    const auto* viewer_on = entry_of(t, viewer);
    if (!viewer_on) return SendPairHold::ViewerPathUncounted;
    // This is the running total for the address; restart_stun_evidence clears the time of the last
    // nomination but not this count.
    if (viewer_on->nominations == 0) return SendPairHold::ViewerPathNotNominated;
    // A reply stamped later than now counts as recent. Recency alone is not enough: with DTLS
    // connected, a reply 4 s old passes the 5 s limit, but three checks unanswered over the last
    // 3.5 s still make the path dead and the verdict a hold.
    const bool recent = viewer_on->last_reply_at &&
                        (now <= *viewer_on->last_reply_at || now - *viewer_on->last_reply_at <= kViewerReplyFresh);
    if (!recent || path_is_dead(*viewer_on, now, dead_after)) return SendPairHold::ViewerPathNotAnswering;
    // Getting here proves that latest_media_source is set, and watch_send_pair relies on that when
    // it dereferences it without a test of its own.
    return std::nullopt;
}

std::string viewer_on_text(const PeerState& peer, base::Instant now) {
    const auto& src = peer.paths.traffic.latest_media_source;
    if (!src) return "-";
    return fmt::format("{} {} ({} ms ago)", src->remote.to_string(), describe_remote_kind(src->remote, peer.candidates),
                       base::whole_ms(now - src->at));
}

}  // namespace

// Short fixed words for the log's hold and was fields. The dash is reached only for a number that
// matches no enumerator, which is possible because watch_send_pair casts a stored code back to the
// enum.
std::string_view hold_word(SendPairHold h) {
    switch (h) {
        case SendPairHold::SendPathAnswers: return "send_path_answers";
        case SendPairHold::Moving: return "moving";
        case SendPairHold::SendPathUncounted: return "send_path_uncounted";
        case SendPairHold::NoViewerData: return "no_viewer_data";
        case SendPairHold::ViewerOnSendPath: return "viewer_on_send_path";
        case SendPairHold::ViewerOnWithdrawnPath: return "viewer_on_withdrawn_path";
        case SendPairHold::ViewerPathUncounted: return "viewer_path_uncounted";
        case SendPairHold::ViewerPathNotNominated: return "viewer_path_not_nominated";
        case SendPairHold::ViewerPathNotAnswering: return "viewer_path_not_answering";
    }
    return "-";
}

// Needs both enough unanswered checks and enough time since the first of them, so neither a quick
// burst nor one lost check is sufficient. With dead_after at 3 s and three checks unanswered since
// 10.0 s, the path is alive at 12.9 s and dead at 13.0 s. The count starts only after STUN has
// come in from the address, so a path the viewer never reached us on is not called dead.
bool path_is_dead(const PathTrafficEntry& e, base::Instant now, base::Duration dead_after) {
    return e.unanswered >= kDeadAfterChecks && e.unanswered_since && now >= *e.unanswered_since &&
           now - *e.unanswered_since >= dead_after;
}

std::vector<SocketAddr> also_dead_remotes(const std::vector<PathTrafficEntry>& entries, const SocketAddr& send,
                                          const std::optional<SocketAddr>& viewer,
                                          const std::vector<SocketAddr>& withdrawn, base::Instant now,
                                          base::Duration dead_after) {
    std::vector<SocketAddr> out;
    for (const auto& e : entries) {
        // An empty viewer compares unequal to every address, so it excludes nothing.
        if (e.remote == send || e.remote == viewer || contains(withdrawn, e.remote)) continue;
        // Only nominated remotes matter here, as those are the ones pelago could settle on next; a
        // dead address that was never nominated is left alone.
        if (e.nominations != 0 && path_is_dead(e, now, dead_after)) out.push_back(e.remote);
    }
    return out;
}

base::rt::Awaitable<std::expected<void, RtcError>> watch_send_pair(PeerState& peer, PeerChannels& channels,
                                                                  base::Instant now) {
    auto& p = peer.paths;
    if (!peer.send_pair_watch || !p.send_pair) co_return std::expected<void, RtcError>{};
    if (p.pair_watch_next && *p.pair_watch_next > now) co_return std::expected<void, RtcError>{};
    // Set before the verdict, so a hold and a move alike wait 250 ms for the next run.
    p.pair_watch_next = now + kPairWatchEvery;
    // The handshake gets the shorter limit, 1.5 s against 3 s once DTLS is up.
    const base::Duration dead_after = peer.link.connected ? kDeadAfterConnected : kDeadAfterHandshake;
    const SocketAddr send = *p.send_pair;
    if (auto hold = judge(peer, send, now, dead_after)) {
        const auto code = static_cast<std::uint8_t>(*hold);
        // The watch runs about four times a second, so a reason is logged only when it differs
        // from the last one stored.
        if (p.pair_watch_hold != code) {
            HLOG_DEBUG(kTarget, "send-pair watch: pelago's send pair stands", {"hold", hold_word(*hold)},
                       {"why", hold_sentence(*hold)},
                       {"was", p.pair_watch_hold ? hold_word(static_cast<SendPairHold>(*p.pair_watch_hold))
                                                 : std::string_view("-")},
                       {"send", describe_path(peer, send, now)}, {"viewer_on", viewer_on_text(peer, now)},
                       {"dtls_connected", peer.link.connected});
            p.pair_watch_hold = code;
        }
        co_return std::expected<void, RtcError>{};
    }
    // A move: the dead send remote first, then the others the viewer once
    // nominated that are dead too, never the viewer's own.
    const MediaSource viewer = *p.traffic.latest_media_source;
    // The lists cannot overlap: also_dead_remotes leaves out the send remote, the viewer's address
    // and whatever was withdrawn before.
    std::vector<SocketAddr> targets{send};
    const auto others = also_dead_remotes(p.traffic.entries, send, viewer.remote, p.withdrawn_remotes, now, dead_after);
    targets.insert(targets.end(), others.begin(), others.end());
    std::string also;
    for (const auto& o : others) {
        if (!also.empty()) also += " | ";
        also += describe_path(peer, o, now);
    }
    // The texts are built before pelago is touched, so the log shows the evidence the verdict
    // rested on.
    const std::string dead = describe_path(peer, send, now);
    const std::string to = describe_path(peer, viewer.remote, now);
    std::optional<std::uint64_t> since_ice;
    if (peer.link.ice_connected_at) since_ice = base::whole_ms(now - *peer.link.ice_connected_at);
    std::size_t withdrawn = 0;
    std::vector<SocketAddr> not_found;
    for (const auto& target : targets) {
        std::optional<pelago::ice::Candidate> candidate;
        // There is no break, so if several signalled candidates share the address, the last one is
        // used.
        for (const auto& c : peer.candidates.signalled_candidates) {
            if (c.addr == target) candidate = c;
        }
        if (!candidate) {
            // An address absent from the signalled list may be one pelago learned from an incoming
            // check. Such a remote has no line of its own, so a minimal one is composed with the
            // type prflx and placeholder foundation and priority.
            auto read = pelago::ice::read_candidate_line(
                fmt::format("candidate:0 1 udp 1 {} {} typ prflx", target.ip.to_string(), target.port));
            if (read) {
                candidate = std::move(*read);
            } else {
                HLOG_DEBUG(kTarget, fmt::format("no peer-reflexive candidate for {}: {}", target.to_string(),
                                                read.error().text()),
                           {"addr", target.to_string()});
            }
        }
        if (candidate && peer.rtc->invalidate_remote_candidate(*candidate)) {
            ++withdrawn;
        } else {
            not_found.push_back(target);
        }
        // Recorded even when pelago did not find the candidate. Otherwise judge would reach the
        // same verdict and repeat the attempt every 250 ms.
        p.withdrawn_remotes.push_back(target);
    }
    // Feeding the current time lets pelago act on the withdrawals now instead of at its next
    // input. If this fails, the remotes are already recorded as withdrawn but the move is not
    // stamped.
    auto fed = peer.rtc->handle_input(pelago::Timeout{now});
    if (!fed) co_return std::unexpected(std::move(fed.error()));
    p.send_pair_moved_at = now;
    // Cleared so that the first hold after the move is logged even if its reason equals the last
    // one before it.
    p.pair_watch_hold.reset();
    HLOG_INFO(kTarget,
              "ICE send pair left: pelago was sending to a pair our checks go unanswered on, while the viewer talks, "
              "nominates and answers on another; the dead remote is withdrawn from pelago, which sends on a pair the "
              "viewer nominated from here",
              {"phase", peer.link.connected ? "connected" : "handshake"}, {"dead", dead},
              {"also_dead", also.empty() ? std::string("-") : also}, {"to", to},
              {"viewer_data_ago_ms", base::whole_ms(now - viewer.at)}, {"withdrawn", withdrawn},
              {"not_found", not_found.size()}, {"dtls_connected", peer.link.connected},
              {"since_ice_connected_ms", detail::or_none(since_ice)});
    if (!not_found.empty()) {
        std::string list;
        for (const auto& a : not_found) {
            if (!list.empty()) list += ",";
            list += a.to_string();
        }
        HLOG_WARN(kTarget,
                  "send-pair watch: pelago holds no remote candidate at these addresses as signalled or "
                  "peer-reflexive; they could not be withdrawn, and pelago may keep sending there",
                  {"not_found", list});
    }
    // Before DTLS is up no media can be decoded by the viewer, so there is no picture to refresh.
    // The send result is dropped on purpose: the move stands whether or not anyone receives the
    // request.
    if (peer.link.connected) {
        PeerEvent ask = event::KeyframeRequest{KeyframeBy::PairMoved};
        (void)co_await send_peer_event(channels.events, std::move(ask),
                                       "the orchestrator is gone; keyframe after the move not asked");
    }
    co_return std::expected<void, RtcError>{};
}

// Logs once per due time until DTLS connects. With ICE up at 10 s, calls at or after 13 s give the
// warning, and if that was logged at 13 s, the next debug line is due at 18 s.
void report_dtls_stall(PeerState& peer, base::Instant now) {
    const auto& l = peer.link;
    if (!l.ice_connected_at || l.dtls_connected_at) return;
    // Must be read before the stamp below is written, because l refers to the same link object and
    // would then already show a logged stall.
    const bool first = !l.dtls_stall_logged_at;
    const base::Instant due = first ? *l.ice_connected_at + kDtlsStallFirst : *l.dtls_stall_logged_at + kDtlsStallRepeat;
    if (now < due) return;
    peer.link.dtls_stall_logged_at = now;
    // The pair pelago really sends on is preferred; the nominated remote stands in until one is
    // known, and both may be empty.
    const std::optional<SocketAddr> remote = peer.paths.send_pair ? peer.paths.send_pair : peer.paths.nominated_remote;
    const DtlsStallVerdict v = dtls_stall_verdict(peer, remote);
    const std::uint64_t waited = base::whole_ms(now - *l.ice_connected_at);
    if (first) {
        HLOG_WARN(kTarget, "DTLS handshake stalled: ICE is connected and DTLS is not up", {"waited_ms", waited},
                  {"dtls_role", l.dtls_role}, {"verdict", v.word}, {"hint", v.hint}, {"pair", describe_pair(peer)},
                  {"dtls_out", dtls_summary(peer, Way::Out)}, {"dtls_in", dtls_summary(peer, Way::In)},
                  {"paths", describe_paths(peer)});
        return;
    }
    HLOG_DEBUG(kTarget, "DTLS handshake still stalled", {"waited_ms", waited}, {"dtls_role", l.dtls_role},
               {"verdict", v.word}, {"pair", describe_pair(peer)}, {"dtls_out", dtls_summary(peer, Way::Out)},
               {"dtls_in", dtls_summary(peer, Way::In)}, {"paths", describe_paths(peer)});
}

// Mirrors the due time in report_dtls_stall; if the two differ, the loop wakes too early or too
// late for the report.
std::optional<base::Instant> next_dtls_stall_check(const PeerState& peer) {
    const auto& l = peer.link;
    if (!l.ice_connected_at || l.dtls_connected_at) return std::nullopt;
    return l.dtls_stall_logged_at ? *l.dtls_stall_logged_at + kDtlsStallRepeat : *l.ice_connected_at + kDtlsStallFirst;
}

// Empty while the watch is off or no send pair is known, and also before the first run, which
// waits for no time.
std::optional<base::Instant> next_pair_watch(const PeerState& peer) {
    if (!peer.send_pair_watch || !peer.paths.send_pair) return std::nullopt;
    return peer.paths.pair_watch_next;
}

}  // namespace halvern::transport::webrtc
