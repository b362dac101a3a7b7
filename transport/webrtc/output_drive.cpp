// The drive of the stack's output: every datagram it has is written to the
// socket in order, every event handled, until it names its next timeout.

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "transport/webrtc/detail/counters.hpp"
#include "transport/webrtc/detail/fields.hpp"
#include "base/runtime/async.hpp"
#include "transport/webrtc/log_target.hpp"
#include "transport/webrtc/peer_paths.hpp"
#include "transport/webrtc/peer_task.hpp"

namespace halvern::transport::webrtc {

namespace {

using detail::sat_add;

// First bytes 128 to 191 have the top bits 10, which is RTP version 2, shared by RTCP. STUN (0 to
// 3) and DTLS (20 to 63) fall outside.
bool is_rtp_or_rtcp(std::span<const std::uint8_t> bytes) { return !bytes.empty() && bytes[0] >= 128 && bytes[0] <= 191; }

// The first candidate with this address decides, even if a later one lists it with another kind.
// An address that was not signalled counts as not relayed.
bool is_viewer_relay(const PeerState& peer, const SocketAddr& to) {
    for (const auto& c : peer.candidates.signalled_candidates) {
        if (c.addr == to) return c.kind == pelago::ice::CandidateKind::Relayed;
    }
    return false;
}

// Follows the pair that RTP and RTCP use. A change of local address alone counts as a move, unlike
// in note_send_pair, which looks at the destination only.
void note_media_path(PeerState& peer, const SocketAddr& source, const SocketAddr& destination) {
    auto& path = peer.paths.media_path;
    if (!path) {
        HLOG_DEBUG(kTarget, "media path: the first RTP/RTCP datagram of the session", {"source", source.to_string()},
                   {"destination", destination.to_string()});
        note_pair_in_use(peer, source, destination, "first");
    } else if (path->first != source || path->second != destination) {
        HLOG_INFO(kTarget, "media path changed: ICE moved the media to another candidate pair",
                  {"from_local", path->first.to_string()}, {"from_remote", path->second.to_string()},
                  {"to_local", source.to_string()}, {"to_remote", destination.to_string()});
        note_pair_in_use(peer, source, destination, "changed");
        publish_path_change(peer, "selected_pair");
    }
    // Stored last because the log line for a change still needs the old pair.
    path = std::make_pair(source, destination);
}

void note_send_pair(PeerState& peer, const SocketAddr& destination, base::Instant now) {
    auto& paths = peer.paths;
    // A pending move goes on even when the destination is the same, so that the first datagram
    // after it can report the delay and a withdrawn remote still in use is noticed.
    if (paths.send_pair == destination && !paths.send_pair_moved_at) return;
    const std::optional<SocketAddr> previous = paths.send_pair;
    paths.send_pair = destination;
    std::optional<std::uint64_t> after_move_ms;
    if (paths.send_pair_moved_at) after_move_ms = base::whole_ms(now - *paths.send_pair_moved_at);
    // Cleared after one use: the delay belongs to the first datagram after the move, and leaving
    // it set would defeat the early return for each one that follows.
    paths.send_pair_moved_at.reset();
    const std::string to = destination.to_string();
    const std::string_view to_kind = describe_remote_kind(destination, peer.candidates);
    // Tested before the plain change, so a withdrawn remote gets the warning whether or not the
    // destination differs from the previous one. A first destination that was not withdrawn is
    // recorded without a log line.
    if (std::find(paths.withdrawn_remotes.begin(), paths.withdrawn_remotes.end(), destination) !=
        paths.withdrawn_remotes.end()) {
        HLOG_WARN(kTarget,
                  "pelago still sends to a remote withdrawn from it: it had no other nominated pair to move to, and "
                  "keeps the old one until the viewer nominates another",
                  {"to", to}, {"to_kind", to_kind}, {"after_move_ms", detail::or_none(after_move_ms)},
                  {"dtls_connected", peer.link.connected});
    } else if (previous) {
        HLOG_DEBUG(kTarget, "pelago's send pair changed: DTLS and media go to this remote from here",
                   {"from", previous->to_string()}, {"from_kind", describe_remote_kind(*previous, peer.candidates)},
                   {"to", to}, {"to_kind", to_kind}, {"after_move_ms", detail::or_none(after_move_ms)},
                   {"dtls_connected", peer.link.connected});
    }
}

}  // namespace

// Polls the stack until it reports a timeout, which is the only successful way out; the caller
// gets the instant at which the stack wants to be driven again. A datagram is sent before the next
// poll, which keeps the order on the socket.
base::rt::Awaitable<std::expected<base::Instant, RtcError>> drive_rtc_output(PeerState& peer, PeerChannels& channels) {
    std::optional<base::Instant> now;
    for (;;) {
        // Checked on each round, not just on entry, because the session may be gone after one of
        // the awaits below.
        if (!peer.rtc) co_return pelago::not_happening();
        auto out = peer.rtc->poll_output();
        if (!out) co_return std::unexpected(std::move(out.error()));
        if (auto* t = std::get_if<pelago::Timeout>(&*out)) co_return t->at;
        if (auto* e = std::get_if<pelago::Event>(&*out)) {
            // While the PC closes the peer nothing of it goes to the session
            // any more: the session is ending, and a send that waited for
            // its room would hold up the close.
            if (peer.link.closing) {
                HLOG_TRACE(kTarget, "an event during the PC's close: not handed on", {"event", pelago::to_string(*e)});
                // Goes on polling instead of returning, so datagrams queued behind the event are
                // still sent and the timeout is still reached.
                continue;
            }
            co_await handle_rtc_event(peer, channels, std::move(*e));
            continue;
        }
        auto& tx = std::get<pelago::Transmit>(*out);
        // Read at the first datagram and kept for the rest of the drive. A drive that sends
        // nothing does not read the clock here, and a long one stamps its later datagrams with the
        // earlier time.
        if (!now) now = peer.now();
        const std::span<const std::uint8_t> bytes(tx.contents);
        // 1. Counts.
        peer.turn.window.bytes = sat_add(peer.turn.window.bytes, bytes.size());
        peer.turn.window.packets = sat_add(peer.turn.window.packets, 1);
        // Counted before the send, so a datagram the socket refuses is included.
        // socket_bytes_total below takes only those that were written.
        peer.gauges->bytes_sent.fetch_add(bytes.size());
        // 2-5. Where it goes.
        if (is_rtp_or_rtcp(bytes)) note_media_path(peer, tx.source, tx.destination);
        const DatagramNote note = account_datagram(peer.paths.traffic, Way::Out, tx.source, tx.destination, bytes, *now);
        if (note.kind == DatagramKind::Dtls) trace_dtls_datagram(peer, Way::Out, tx.destination, bytes.size(), note, *now);
        // STUN is left out because ICE checks also go to pairs that are not in use, and each would
        // look like a change of the send pair.
        if (note.kind != DatagramKind::Stun) note_send_pair(peer, tx.destination, *now);
        if (peer.farewell) peer.farewell->note_sent(tx.destination, bytes);
        // 6. The write.
        auto written = co_await peer.socket.send_to(bytes, tx.destination);
        // The size is kept because bytes only views tx.contents, which the next line hands back to
        // the stack. Nothing after that may read bytes.
        const std::size_t size = bytes.size();
        // Runs ahead of the error check so that a failed send returns its buffer too. It must stay
        // after the await, as the send reads from that buffer.
        if (peer.rtc) peer.rtc->give_back(std::move(tx.contents));
        if (!written) {
            const std::string error = written.error().display();
            HLOG_TRACE(kTarget, fmt::format("udp send: {}", error));
            peer.turn.window.send_failures = sat_add(peer.turn.window.send_failures, 1);
            peer.turn.window.last_send_failure = fmt::format("{} (to {})", error, tx.destination.to_string());
            // A failed send costs this one datagram and the drive goes on; the window keeps the
            // count and the latest error text.
            continue;
        }
        // Remembers the relay answer for a destination, so the candidate list is searched once and
        // not for each datagram. The answer depends on signalled_candidates, so entries must be
        // dropped when those change, or bytes would be counted under the old kind.
        auto found = peer.paths.relay_destinations.find(tx.destination);
        if (found == peer.paths.relay_destinations.end()) {
            found = peer.paths.relay_destinations.emplace(tx.destination, is_viewer_relay(peer, tx.destination)).first;
            HLOG_TRACE(kTarget,
                       "socket bytes: a destination not seen since the candidates last changed; counted as relay or "
                       "not from here",
                       {"relay", found->second}, {"known", peer.paths.relay_destinations.size()});
        }
        peer.gauges->socket_bytes_total.fetch_add(size);
        if (found->second) peer.gauges->socket_bytes_relay.fetch_add(size);
    }
}

}  // namespace halvern::transport::webrtc
