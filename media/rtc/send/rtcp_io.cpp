#include "media/rtc/send/rtcp_io.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <type_traits>

#include "base/overload.hpp"
#include "media/common/fault.hpp"
#include "media/common/log.hpp"
#include "media/rtc/send/send_path.hpp"
#include "media/rtc/send/session_log.hpp"
#include "media/rtcp/compound.hpp"
#include "media/rtcp/rtcp.hpp"
#include "media/srtp/profile.hpp"

namespace pelago::rtc {
namespace {

constexpr const char* kRtcpLog = "pelago::rtp_::rtcp";
constexpr Fault fault{kSessionTarget};

// --- receiving ------------------------------------------------------------

streams::StreamTx* stream_by_main(SendSession& s, Ssrc ssrc) {
    auto it = s.streams_tx.find(ssrc);
    return it == s.streams_tx.end() ? nullptr : &it->second;
}

// A report reaches a stream by its own SSRC or by its repair SSRC.
streams::StreamTx* stream_by_any(SendSession& s, Ssrc ssrc) {
    if (auto* st = stream_by_main(s, ssrc)) return st;
    for (auto& [main, stream] : s.streams_tx) {
        if (stream.rtx == ssrc) return &stream;
    }
    return nullptr;
}

std::uint32_t ntp_middle_now(const BeginningOfTime& base, Instant now) {
    const SystemTime wall = to_system_time(base, now);
    return rtcp::ntp_middle32(system_time_to_ntp(wall));
}

void apply_reception_report(SendSession& s, Instant now, const rtcp::ReceptionReport& r) {
    streams::StreamTx* st = stream_by_any(s, r.ssrc);
    if (!st) return;
    // Which of the stream's sources the viewer reported on: the repair SSRC
    // when the stream has one; its own SSRC only when it has none.
    if (st->rtx && *st->rtx == r.ssrc) {
        st->reported_rtx = true;
    } else if (!st->rtx) {
        st->reported_main = true;
    }
    st->rtt = rtt_from_report(s.time_base, now, r.last_sr_time, r.last_sr_delay);
    // What the viewer received of the media, and a loss sample (a position
    // in the media's own numbering and the share lost up to it), come from
    // its reports on the media's own SSRC. Those on the repair SSRC are in
    // the resends' and padding's numbering and count their loss: extended
    // against the media's numbering they gave the stream's statistics a
    // made-up highest number, and sorted in among the media's samples they
    // weighed one report's share by the gap between the two numberings, so
    // an interval read 2 % or 86 % for one steady drop.
    if (r.ssrc != st->ssrc) return;
    st->remote_report = r;
    const SeqNo reported_before = st->remote_max_seq;
    st->remote_max_seq = extend_counter<32>(st->last_media_seq_no, r.max_seq);
    // A report whose interval holds packets sent before the keyframe that
    // ended a withholding, or one that comes while the frames are withheld,
    // tells of the overflow the keyframe answers: it counts as loss only
    // beside the reports that first told of that overflow (see `take_loss`).
    const bool answered =
        streams::withholding(*st, now) || (st->withheld_until && reported_before < *st->withheld_until);
    if (st->collects_loss_samples) {
        st->loss_samples.push_back({st->remote_max_seq, static_cast<float>(r.fraction_lost) / 255.0f, answered});
    }
}

void apply_rrtr(SendSession& s, Instant now, Ssrc ssrc, const rtcp::Rrtr& rrtr) {
    const bool before_epoch = rrtr.ntp_time.time_since_epoch().count() < 0;
    const std::uint32_t middle = before_epoch ? 0 : rtcp::ntp_middle32(rtcp::system_time_to_ntp(rrtr.ntp_time));
    for (auto& e : s.rrtr_register) {
        if (e.ssrc == ssrc) {
            e.arrived = now;
            e.ntp_middle = middle;
            return;
        }
    }
    if (s.rrtr_register.size() >= kMaxRrtrEntries) s.rrtr_register.pop_front();
    s.rrtr_register.push_back({ssrc, now, middle});
}

void apply_sdes(SendSession& s, const rtcp::Sdes& chunk) {
    for (const auto& item : chunk.values) {
        if (item.type != rtcp::SdesType::CNAME) continue;
        if (!item.value.empty()) s.streams_rx.cname(chunk.ssrc, item.value);
        return;
    }
}

// Applies the items of one packet; gives whether it was transport-wide
// feedback.
bool apply_packet(SendSession& s, Instant now, const rtcp::Rtcp& packet) {
    return std::visit(
        halvern::base::Overload{
            [&](const rtcp::SenderReport& sr) {
                s.streams_rx.sender_info(sr.sender_info.ssrc, sr.sender_info, now);
                for (const auto& r : sr.reports) apply_reception_report(s, now, r);
                return false;
            },
            [&](const rtcp::ReceiverReport& rr) {
                for (const auto& r : rr.reports) apply_reception_report(s, now, r);
                return false;
            },
            [&](const rtcp::ExtendedReport& xr) {
                for (const auto& block : xr.blocks) {
                    if (const auto* dlrr = std::get_if<rtcp::Dlrr>(&block)) {
                        for (const auto& item : dlrr->items) {
                            s.streams_rx.round_trip(
                                item.ssrc, rtt_from_report(s.time_base, now, item.last_rr_time, item.last_rr_delay));
                        }
                    } else {
                        apply_rrtr(s, now, xr.ssrc, std::get<rtcp::Rrtr>(block));
                    }
                }
                return false;
            },
            [&](const rtcp::Descriptions& d) {
                for (const auto& chunk : *d.reports) apply_sdes(s, chunk);
                return false;
            },
            // No stream is closed or removed by a BYE.
            [&](const rtcp::Goodbye&) { return false; },
            [&](const rtcp::Nack& nack) {
                if (auto* st = stream_by_main(s, nack.ssrc)) streams::handle_nack(*st, nack, now);
                return false;
            },
            [&](const rtcp::Pli& pli) {
                if (auto* st = stream_by_main(s, pli.ssrc)) {
                    st->plis_received += 1;
                    st->pending_keyframe = streams::KeyframeRequestKind::Pli;
                    st->keyframe_for_loss.reset();
                }
                return false;
            },
            [&](const rtcp::Fir& fir) {
                // Every entry counts; its sequence number is not compared.
                for (const auto& e : fir.reports) {
                    if (auto* st = stream_by_main(s, e.ssrc)) {
                        st->firs_received += 1;
                        st->pending_keyframe = streams::KeyframeRequestKind::Fir;
                        st->keyframe_for_loss.reset();
                    }
                }
                return false;
            },
            [&](const rtcp::Twcc& twcc) {
                PELAGO_TRACE(kSessionTarget, s.settings.log_session, "Handle TWCC: " + rtcp::to_string(rtcp::Rtcp(twcc)));
                if (auto range = rtcp::apply_twcc_report(s.twcc_tx, twcc, now); range && s.bwe) {
                    s.bwe->bwe_update(s.twcc_tx, *range, now);
                }
                return true;
            },
            [&](const rtcp::Remb& remb) {
                const Ssrc target = remb.ssrcs.empty() ? remb.ssrc : remb.ssrcs.front();
                if (auto* st = stream_by_main(s, target)) st->remb_estimate = static_cast<double>(remb.bitrate);
                return false;
            },
            [&](const rtcp::AppSpecificFeedback& app) {
                s.app_feedback = app;
                return false;
            },
        },
        packet);
}

// --- building -------------------------------------------------------------

int compound_order(const rtcp::Rtcp& p) {
    return std::visit(halvern::base::Overload{
                          [](const rtcp::SenderReport&) { return 0; },
                          [](const rtcp::ReceiverReport&) { return 1; },
                          [](const rtcp::Descriptions&) { return 2; },
                          [](const rtcp::Nack&) { return 3; },
                          [](const rtcp::Pli&) { return 4; },
                          [](const rtcp::Fir&) { return 5; },
                          [](const rtcp::Twcc&) { return 6; },
                          [](const rtcp::Remb&) { return 7; },
                          [](const rtcp::AppSpecificFeedback&) { return 8; },
                          [](const rtcp::ExtendedReport&) { return 10; },
                          [](const rtcp::Goodbye&) { return 11; },
                      },
                      p);
}

// The list of a kind that merges, and whether it has room.
bool merge_target_ready(const rtcp::Rtcp& p) {
    if (rtcp::rtcp_is_empty(p)) return false;
    return std::visit(halvern::base::Overload{
                          [](const rtcp::SenderReport& x) { return !x.reports.is_full(); },
                          [](const rtcp::ReceiverReport& x) { return !x.reports.is_full(); },
                          [](const rtcp::Descriptions& x) { return !x.reports->is_full(); },
                          [](const rtcp::Goodbye& x) { return !x.reports.is_full(); },
                          [](const rtcp::Nack& x) { return !x.reports.is_full(); },
                          [](const rtcp::Fir& x) { return !x.reports.is_full(); },
                          [](const auto&) { return false; },
                      },
                      p);
}

// Moves what `target` may take of `source` within `room` words.
std::size_t merge_into(rtcp::Rtcp& target, rtcp::Rtcp& source, std::size_t room) {
    using rtcp::append_within_budget;
    if (auto* sr = std::get_if<rtcp::SenderReport>(&target)) {
        if (auto* rr = std::get_if<rtcp::ReceiverReport>(&source)) return append_within_budget(sr->reports, rr->reports, room);
        return 0;
    }
    if (auto* rr = std::get_if<rtcp::ReceiverReport>(&target)) {
        if (auto* o = std::get_if<rtcp::ReceiverReport>(&source)) return append_within_budget(rr->reports, o->reports, room);
        return 0;
    }
    if (auto* d = std::get_if<rtcp::Descriptions>(&target)) {
        if (auto* o = std::get_if<rtcp::Descriptions>(&source)) return append_within_budget(*d->reports, *o->reports, room);
        return 0;
    }
    if (auto* b = std::get_if<rtcp::Goodbye>(&target)) {
        if (auto* o = std::get_if<rtcp::Goodbye>(&source)) return append_within_budget(b->reports, o->reports, room);
        return 0;
    }
    if (auto* n = std::get_if<rtcp::Nack>(&target)) {
        if (auto* o = std::get_if<rtcp::Nack>(&source); o && o->ssrc == n->ssrc) {
            return append_within_budget(n->reports, o->reports, room);
        }
        return 0;
    }
    if (auto* f = std::get_if<rtcp::Fir>(&target)) {
        if (auto* o = std::get_if<rtcp::Fir>(&source)) return append_within_budget(f->reports, o->reports, room);
        return 0;
    }
    return 0;
}

void sort_and_merge(std::deque<rtcp::Rtcp>& q, std::size_t words) {
    std::stable_sort(q.begin(), q.end(),
                     [](const rtcp::Rtcp& a, const rtcp::Rtcp& b) { return compound_order(a) < compound_order(b); });
    std::size_t w = words;
    for (std::size_t i = 0; i + 1 < q.size(); ++i) {
        if (w < rtcp::rtcp_length_words(q[i])) break;
        bool stop = false;
        for (;;) {
            bool moved = false;
            for (std::size_t j = i + 1; j < q.size(); ++j) {
                if (!merge_target_ready(q[i])) break;
                const std::size_t len = rtcp::rtcp_length_words(q[i]);
                if (w < len) {
                    stop = true;
                    break;
                }
                moved = merge_into(q[i], q[j], w - len) > 0 || moved;
            }
            if (stop || !moved) break;
        }
        if (stop) break;
        w -= rtcp::rtcp_length_words(q[i]);
    }
    std::erase_if(q, [](const rtcp::Rtcp& p) { return rtcp::rtcp_is_empty(p); });
}

}  // namespace

std::optional<Duration> rtt_from_report(const BeginningOfTime& base, Instant now, std::uint32_t reference,
                                        std::uint32_t delay) {
    if (reference == 0) return std::nullopt;
    const std::uint32_t at = ntp_middle_now(base, now);
    if (at < reference) return std::nullopt;
    const std::uint32_t since = at - reference;
    if (since < delay) return std::nullopt;
    const std::uint32_t v = since - delay;
    return std::chrono::duration_cast<Duration>(std::chrono::seconds(v >> 16)) +
           std::chrono::duration_cast<Duration>(std::chrono::duration<double>((v & 0xFFFF) / 65536.0));
}

void handle_rtcp(SendSession& s, Instant now, std::span<const std::uint8_t> datagram) {
    if (!s.srtp_rx) return;
    std::vector<std::uint8_t> plain(datagram.begin(), datagram.end());
    // Short datagrams, failed checks and replays are dropped by the context,
    // which keeps its own rate-limited lines for them.
    const auto len = s.srtp_rx->unprotect_rtcp_in_place(now, plain);
    if (!len) return;
    rtcp::read_rtcp_compound(std::span(plain.data(), *len), s.incoming_rtcp);
    handle_rtcp_packets(s, now);
}

void handle_rtcp_packets(SendSession& s, Instant now) {
    if (s.raw_packets) {
        for (const auto& p : s.incoming_rtcp) s.raw_packets->push_back(RtcpRx{p});
    }
    bool had_twcc = false;
    while (!s.incoming_rtcp.empty()) {
        const rtcp::Rtcp packet = std::move(s.incoming_rtcp.front());
        s.incoming_rtcp.pop_front();
        had_twcc = apply_packet(s, now, packet) || had_twcc;
    }
    if (had_twcc) update_pacer_rates(s);
}

std::optional<std::vector<std::uint8_t>> build_rtcp(SendSession& s) {
    auto& q = s.outgoing_rtcp;
    if (q.empty()) return std::nullopt;
    const std::size_t budget = rtcp_compound_budget(s.settings.mtu);
    if (q.size() >= 2) sort_and_merge(q, budget / 4);

    std::vector<std::uint8_t> buf(budget + srtp::kMaxSrtpRtcpOverhead);
    std::size_t offset = 0;
    while (!q.empty()) {
        const std::size_t len = 4 * rtcp::rtcp_length_words(q.front());
        if (len > budget) {
            // It can never fit a compound; kept, it would hold back
            // everything queued behind it.
            PELAGO_DEBUG(kRtcpLog, s.settings.log_session,
                         fmt::format("Drop RTCP packet of {} bytes, larger than the compound budget {}: {}", len,
                                     budget, rtcp::to_string(q.front())));
            q.pop_front();
            continue;
        }
        if (budget - offset < len) break;
        const std::size_t written = rtcp::write_to(q.front(), std::span(buf).subspan(offset, len));
        if (written != len) fault("RTCP packet written at another length than its header says");
        offset += len;
        if (s.raw_packets) s.raw_packets->push_back(RtcpTx{std::move(q.front())});
        q.pop_front();
    }
    if (offset == 0) return std::nullopt;
    if (!s.srtp_tx) return std::nullopt;
    const std::size_t out = s.srtp_tx->protect_rtcp_in_place(buf, offset);
    // (MTU & ~3) - 20 bytes and the largest trailer come to at most the MTU.
    if (out > s.settings.mtu) fault("Encrypted SRTCP should not be longer than MTU");
    buf.resize(out);
    return buf;
}

}  // namespace pelago::rtc
