#include "transport/webrtc/peer_lanes.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "transport/webrtc/detail/fields.hpp"
#include "transport/webrtc/log_target.hpp"

namespace halvern::transport::webrtc {

namespace {

using detail::whole_ms;

std::uint64_t less(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::string_view kind_word(LaneKind k) { return k == LaneKind::Heartbeat ? "heartbeat" : "cursor_report"; }

void empty_reliable(PeerState& peer) {
    peer.reliable.entries.clear();
    peer.reliable.queued_bytes = 0;
}

}  // namespace

// ---- the reliable queue on "input" ----

bool queue_reliable(PeerState& peer, std::vector<std::string> messages, bool revocable) {
    std::uint64_t bytes = 0;
    for (const auto& m : messages) bytes += m.size();
    auto& q = peer.reliable;
    if (!peer.link.input_channel) {
        HLOG_DEBUG(kTarget, "reliable messages for the viewer dropped: the input channel is not open",
                   {"messages", messages.size()}, {"bytes", bytes}, {"revocable", revocable});
        return false;
    }
    if (q.queued_bytes + bytes > kReliableQueueMaxBytes) {
        HLOG_WARN(kTarget,
                  "reliable messages for the viewer dropped: what is queued for the input channel is not draining "
                  "(the viewer is not reading)",
                  {"messages", messages.size()}, {"bytes", bytes}, {"revocable", revocable},
                  {"queued", q.entries.size()}, {"queued_bytes", q.queued_bytes},
                  {"max_bytes", kReliableQueueMaxBytes});
        return false;
    }
    HLOG_DEBUG(kTarget, "reliable messages for the viewer queued on the input channel", {"messages", messages.size()},
               {"bytes", bytes}, {"revocable", revocable}, {"queued_before", q.queued_bytes});
    q.queued_bytes += bytes;
    for (auto& m : messages) q.entries.push_back(ReliableEntry{std::move(m), revocable});
    flush_reliable(peer);
    return peer.link.input_channel.has_value();
}

void flush_reliable(PeerState& peer) {
    // While the cursor lane is stalled the association keeps its room for
    // the lane's next message.
    if (peer.cursor.stall) return;
    auto& q = peer.reliable;
    if (!peer.link.input_channel) {
        const std::size_t dropped = q.entries.size();
        empty_reliable(peer);
        HLOG_DEBUG(kTarget, "queued reliable messages dropped: the input channel closed", {"dropped", dropped});
        return;
    }
    const auto channel = peer.rtc->get_channel(*peer.link.input_channel);
    if (!channel) {
        HLOG_TRACE(kTarget, "reliable messages wait: the input channel is not writable yet");
        return;
    }
    std::uint64_t written = 0;
    std::uint64_t written_bytes = 0;
    while (!q.entries.empty()) {
        if (peer.rtc->buffered_amount(channel->stream) > kReliableBufferedMax) break;
        const std::size_t len = q.entries.front().text.size();
        auto wrote = peer.rtc->write_channel(channel->stream, q.entries.front().text);
        if (wrote && *wrote) {
            ++written;
            written_bytes += len;
            q.entries.pop_front();
            q.queued_bytes = less(q.queued_bytes, len);
            continue;
        }
        if (wrote) break;  // no room: the entry stays at the front
        HLOG_DEBUG(kTarget, fmt::format("a reliable message for the viewer not written, dropped: {}", wrote.error().text()),
                   {"bytes", len});
        if (peer.hooks) {
            peer.hooks->on_input_channel_failed();
            HLOG_DEBUG(kTarget, "the host's input channel closed after a failed write", {"dropped", q.entries.size()});
            const ChannelId id = *peer.link.input_channel;
            peer.link.input_channel.reset();
            empty_reliable(peer);
            peer.rtc->close_channel(id);
            break;
        }
        q.entries.pop_front();
        q.queued_bytes = less(q.queued_bytes, len);
    }
    if (written > 0) {
        HLOG_TRACE(kTarget, "reliable messages written on the input channel", {"written", written},
                   {"written_bytes", written_bytes}, {"left", q.entries.size()}, {"left_bytes", q.queued_bytes});
    }
}

void revoke_reliable(PeerState& peer) {
    auto& q = peer.reliable;
    std::uint64_t dropped = 0;
    std::uint64_t dropped_bytes = 0;
    std::erase_if(q.entries, [&](const ReliableEntry& e) {
        if (!e.revocable) return false;
        ++dropped;
        dropped_bytes += e.text.size();
        return true;
    });
    q.queued_bytes = less(q.queued_bytes, dropped_bytes);
    if (dropped > 0) {
        HLOG_DEBUG(kTarget, "revocable reliable messages taken back unsent; what pelago already took goes on",
                   {"dropped", dropped}, {"dropped_bytes", dropped_bytes}, {"left", q.entries.size()},
                   {"left_bytes", q.queued_bytes});
    } else {
        HLOG_DEBUG(kTarget, "revocable reliable messages: none queued to take back (all already written)",
                   {"left", q.entries.size()});
    }
}

// ---- the cursor lane on "cursor" ----

std::string_view gate_text(bool path_lost, bool page_hidden) {
    if (path_lost && page_hidden) return "path_lost+page_hidden";
    if (path_lost) return "path_lost";
    if (page_hidden) return "page_hidden";
    return "reachable";
}

base::Duration kick_gap(std::uint32_t kicks) {
    if (kicks <= 1) return std::chrono::seconds(1);
    if (kicks == 2) return std::chrono::seconds(2);
    if (kicks == 3) return std::chrono::seconds(4);
    return std::chrono::seconds(8);
}

void send_cursor_message(PeerState& peer, std::optional<LaneMessage> message) {
    auto& lane = peer.cursor;
    if (!peer.link.cursor_channel) {
        if (message) HLOG_TRACE(kTarget, "dropped: the cursor channel is not open", {"kind", kind_word(message->kind)});
        return;
    }
    const auto channel = peer.rtc->get_channel(*peer.link.cursor_channel);
    if (!channel) {
        if (message) {
            HLOG_TRACE(kTarget, "dropped: the cursor channel is not writable yet", {"kind", kind_word(message->kind)});
        }
        return;
    }
    const base::Instant now = peer.now();
    const std::uint64_t unacked = peer.rtc->buffered_amount(channel->stream);
    if (unacked == 0 || unacked < lane.seen_unacked) lane.progress_at = now;
    lane.seen_unacked = unacked;
    const base::Duration silent = now > lane.progress_at ? now - lane.progress_at : base::Duration::zero();
    const bool is_silent = unacked > 0 && silent >= kStallAfter;
    const bool out_of_reach = lane.viewer_path_lost || lane.viewer_page_hidden;
    const std::string_view gate = gate_text(lane.viewer_path_lost, lane.viewer_page_hidden);
    const std::size_t reliable_waiting = peer.reliable.entries.size();

    std::vector<LaneMessage> writes;
    if (is_silent && out_of_reach) {
        if (!lane.stall) {
            if (lane.silence_since) {
                const base::Instant since = *lane.silence_since;
                lane.silence_since.reset();
                HLOG_DEBUG(kTarget,
                           "cursor channel: the acknowledgement silence written straight through is over — the viewer "
                           "is out of reach now, and the lane stalls",
                           {"silent_ms", base::whole_ms(now - since)}, {"unacked", unacked}, {"into_stall", true},
                           {"path_lost", lane.viewer_path_lost}, {"page_hidden", lane.viewer_page_hidden});
            }
            lane.stalls = lane.stalls < UINT32_MAX ? lane.stalls + 1 : lane.stalls;
            lane.stall = CursorStall{};
            lane.stall->started_at = now;
            lane.stall->unacked_at_start = unacked;
            HLOG_DEBUG(kTarget,
                       "cursor channel stalled: the viewer's SCTP has freed none of the unacked bytes for silent_ms "
                       "and the viewer is out of reach (why). Heartbeats and cursor reports are held here, the newest "
                       "of each, and reliable messages wait in our queue, so the association's window keeps room for "
                       "one message the moment the viewer is back (pelago's SCTP would otherwise send nothing new "
                       "until its backed-off retransmission timer fires, up to 60 s on)",
                       {"why", gate}, {"unacked", unacked}, {"silent_ms", whole_ms(silent)}, {"stall_after_ms", 800},
                       {"stalls", lane.stalls}, {"reliable_waiting", reliable_waiting});
        }
    } else if (lane.stall) {
        CursorStall ended = std::move(*lane.stall);
        lane.stall.reset();
        const std::string_view how = is_silent ? "viewer_reachable" : unacked == 0 ? "nothing_outstanding" : "acknowledged";
        const bool held_heartbeat = ended.held_heartbeat.has_value();
        const bool held_cursor = ended.held_cursor_report.has_value();
        auto heartbeat = [&] {
            if (ended.held_heartbeat) writes.push_back({LaneKind::Heartbeat, std::move(*ended.held_heartbeat)});
        };
        auto cursor = [&] {
            if (ended.held_cursor_report) writes.push_back({LaneKind::CursorReport, std::move(*ended.held_cursor_report)});
        };
        if (how == "viewer_reachable") {
            cursor();
            heartbeat();
        } else {
            heartbeat();
            cursor();
        }
        if (is_silent) lane.silence_since = lane.progress_at;
        HLOG_DEBUG(kTarget,
                   fmt::format("cursor channel stall over: {}; the newest held heartbeat and cursor report are "
                               "written now, and the reliable messages that waited follow",
                               how == "viewer_reachable"
                                   ? "the viewer is no longer known to be out of reach, though its SCTP has not "
                                     "acknowledged yet — written straight through from here"
                                   : "the viewer's SCTP acknowledges again"),
                   {"how", how}, {"stalled_ms", base::whole_ms(now - ended.started_at)},
                   {"unacked_at_start", ended.unacked_at_start}, {"unacked", unacked},
                   {"held_heartbeat", held_heartbeat}, {"held_cursor", held_cursor},
                   {"superseded_heartbeats", ended.superseded_heartbeats},
                   {"superseded_cursor", ended.superseded_cursor_reports}, {"kicks", ended.kicks},
                   {"reliable_waiting", reliable_waiting});
    } else if (is_silent) {
        if (!lane.silence_since) {
            lane.silence_since = lane.progress_at;
            HLOG_DEBUG(kTarget,
                       "cursor channel: the viewer's SCTP has freed none of the unacked bytes for silent_ms, but the "
                       "viewer is not known to be out of reach (ICE has its path, the page is visible) — a slow path, "
                       "not a sleeping viewer: nothing is held, heartbeats and cursor reports are written straight "
                       "through",
                       {"unacked", unacked}, {"silent_ms", whole_ms(silent)}, {"stall_after_ms", 800},
                       {"path_lost", lane.viewer_path_lost}, {"page_hidden", lane.viewer_page_hidden});
        }
    } else if (lane.silence_since) {
        const base::Instant since = *lane.silence_since;
        lane.silence_since.reset();
        HLOG_DEBUG(kTarget,
                   "cursor channel: the acknowledgement silence written straight through is over: the viewer's SCTP "
                   "acknowledges again",
                   {"silent_ms", base::whole_ms(now - since)}, {"unacked", unacked}, {"into_stall", false},
                   {"path_lost", lane.viewer_path_lost}, {"page_hidden", lane.viewer_page_hidden});
    }

    // The new message: held while stalled, else written after what a
    // stall that just ended held, in place of a held one of its kind.
    std::optional<bool> held_superseded;
    if (message) {
        if (lane.stall) {
            auto& slot = message->kind == LaneKind::Heartbeat ? lane.stall->held_heartbeat : lane.stall->held_cursor_report;
            held_superseded = slot.has_value();
            if (slot) {
                auto& count = message->kind == LaneKind::Heartbeat ? lane.stall->superseded_heartbeats
                                                                   : lane.stall->superseded_cursor_reports;
                count = count < UINT32_MAX ? count + 1 : count;
            }
            slot = std::move(message->text);
        } else {
            std::erase_if(writes, [&](const LaneMessage& m) { return m.kind == message->kind; });
            writes.push_back(std::move(*message));
        }
    }

    if (lane.stall && lane.stall->kick_reason) {
        auto& s = *lane.stall;
        const bool gap_passed =
            !s.last_kick_at ||
            (now > *s.last_kick_at &&
             std::chrono::duration_cast<std::chrono::seconds>(now - *s.last_kick_at) >= kick_gap(s.kicks));
        if (gap_passed && (s.held_cursor_report || s.held_heartbeat)) {
            LaneMessage kicked = s.held_cursor_report ? LaneMessage{LaneKind::CursorReport, std::move(*s.held_cursor_report)}
                                                      : LaneMessage{LaneKind::Heartbeat, std::move(*s.held_heartbeat)};
            if (kicked.kind == LaneKind::CursorReport) {
                s.held_cursor_report.reset();
            } else {
                s.held_heartbeat.reset();
            }
            const std::string why = std::move(*s.kick_reason);
            s.kick_reason.reset();
            s.kicks = s.kicks < UINT32_MAX ? s.kicks + 1 : s.kicks;
            s.last_kick_at = now;
            HLOG_DEBUG(kTarget,
                       "cursor channel kicked: the viewer is back while the lane is stalled — one held message is "
                       "written at once; it fits the window pelago's SCTP left and draws the SACK that makes it "
                       "forward past what the viewer missed",
                       {"why", why}, {"kind", kind_word(kicked.kind)}, {"bytes", kicked.text.size()},
                       {"unacked", unacked}, {"stalled_ms", base::whole_ms(now - s.started_at)}, {"kicks", s.kicks},
                       {"next_gap_ms", whole_ms(kick_gap(s.kicks))});
            writes.push_back(std::move(kicked));
        }
    }
    if (held_superseded) {
        HLOG_TRACE(kTarget, "held: the cursor channel is stalled", {"superseded", *held_superseded},
                   {"unacked", unacked});
    }

    for (const auto& m : writes) {
        auto wrote = peer.rtc->write_channel(channel->stream, m.text);
        if (wrote && *wrote) {
            lane.seen_unacked += m.text.size();
            HLOG_TRACE(kTarget, "sent", {"kind", kind_word(m.kind)}, {"bytes", m.text.size()});
        } else if (wrote) {
            if (m.kind == LaneKind::Heartbeat) {
                HLOG_DEBUG(kTarget, "heartbeat dropped: the SCTP send buffer is full", {"bytes", m.text.size()});
            } else {
                HLOG_TRACE(kTarget, "cursor report dropped: the SCTP send buffer is full", {"bytes", m.text.size()});
            }
        } else if (m.kind == LaneKind::Heartbeat) {
            HLOG_DEBUG(kTarget, fmt::format("heartbeat write failed: {}", wrote.error().text()));
        } else {
            HLOG_TRACE(kTarget, fmt::format("cursor report write failed: {}", wrote.error().text()));
        }
    }
}

void send_host_cursor_report(PeerState& peer, std::string text) {
    if (!peer.hooks) {
        send_cursor_message(peer, LaneMessage{LaneKind::CursorReport, std::move(text)});
        return;
    }
    if (peer.link.cursor_channel) {
        if (const auto channel = peer.rtc->get_channel(*peer.link.cursor_channel)) {
            if (peer.hooks->accept_cursor_report(text.size(), peer.rtc->buffered_amount(channel->stream))) {
                auto wrote = peer.rtc->write_channel(channel->stream, text);
                if (wrote && *wrote) return;
                if (!wrote) {
                    HLOG_DEBUG(kTarget, "cursor report write failed; the host's cursor channel closes",
                               {"error", wrote.error().text()});
                    peer.hooks->on_cursor_channel_failed();
                    const ChannelId id = *peer.link.cursor_channel;
                    peer.link.cursor_channel.reset();
                    peer.rtc->close_channel(id);
                }
            }
        }
    }
    HLOG_TRACE(kTarget, "cursor report dropped: the host's cursor channel did not take it");
}

void set_viewer_reach(PeerState& peer, std::optional<bool> path_lost, std::optional<bool> page_hidden,
                      std::string_view from) {
    auto& lane = peer.cursor;
    const std::string_view was = gate_text(lane.viewer_path_lost, lane.viewer_page_hidden);
    const bool changed = (path_lost && *path_lost != lane.viewer_path_lost) ||
                         (page_hidden && *page_hidden != lane.viewer_page_hidden);
    if (path_lost) lane.viewer_path_lost = *path_lost;
    if (page_hidden) lane.viewer_page_hidden = *page_hidden;
    const std::string_view gate = gate_text(lane.viewer_path_lost, lane.viewer_page_hidden);
    if (!changed) {
        HLOG_TRACE(kTarget, "cursor channel gate: told again what it already had", {"from", from}, {"gate", gate});
        return;
    }
    const bool out = lane.viewer_path_lost || lane.viewer_page_hidden;
    HLOG_DEBUG(kTarget,
               fmt::format("cursor channel gate changed: {}",
                           out ? "the viewer is out of reach, so the lane may hold once its SCTP stops acknowledging"
                               : "the viewer is not known to be out of reach, so nothing is held: a stall ends and "
                                 "writes what it held"),
               {"from", from}, {"was", was}, {"now", gate}, {"open", out}, {"stalled", lane.stall.has_value()},
               {"channel_open", peer.link.cursor_channel.has_value()});
    send_cursor_message(peer, std::nullopt);
}

void arm_cursor_kick(PeerState& peer, std::string_view why) {
    auto& stall = peer.cursor.stall;
    if (!stall || stall->kick_reason) return;
    stall->kick_reason = std::string(why);
    HLOG_DEBUG(kTarget, "cursor channel stalled and the viewer is back: a kick goes at the next turn", {"why", why},
               {"stalled_ms", base::whole_ms(peer.now() - stall->started_at)});
}

void drop_cursor_stall(PeerState& peer, std::string_view why) {
    auto& lane = peer.cursor;
    const base::Instant now = peer.now();
    lane.seen_unacked = 0;
    lane.progress_at = now;
    lane.silence_since.reset();
    if (lane.stall) {
        HLOG_DEBUG(kTarget, "cursor channel stall dropped with the channel: what it held is not sent", {"why", why},
                   {"stalled_ms", base::whole_ms(now - lane.stall->started_at)},
                   {"held_heartbeat", lane.stall->held_heartbeat.has_value()},
                   {"held_cursor", lane.stall->held_cursor_report.has_value()});
    }
    lane.stall.reset();
}

}  // namespace halvern::transport::webrtc
