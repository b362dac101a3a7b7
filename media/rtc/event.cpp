#include "media/rtc/event.hpp"

#include <chrono>

#include <fmt/format.h>

#include "base/overload.hpp"
#include "media/rtcp/rtcp.hpp"

namespace pelago {

namespace {

template <class T, class F>
std::string opt(const std::optional<T>& v, F&& show) {
    return v ? fmt::format("Some({})", show(*v)) : std::string("None");
}

std::string dur(Duration d) {
    return fmt::format("{}ms", std::chrono::duration<double, std::milli>(d).count());
}

std::string rid_opt(const std::optional<Rid>& r) {
    return opt(r, [](const Rid& x) { return std::string(x.text()); });
}

std::string media_time(const MediaTime& t) { return fmt::format("MediaTime({}, {})", t.ticks(), t.frequency()); }

std::string since(Instant t) {
    return fmt::format("{}ns", std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

std::string pair_stats(const CandidatePairStats& p) {
    return fmt::format(
        "CandidatePairStats {{ protocol: {}, local: CandidateStats {{ addr: {} }}, remote: CandidateStats {{ addr: "
        "{} }}, current_round_trip_time: {}, total_round_trip_time: {}, responses_received: {} }}",
        ice::to_debug(p.protocol), p.local.addr.to_string(), p.remote.addr.to_string(),
        opt(p.current_round_trip_time, dur), dur(p.total_round_trip_time), p.responses_received);
}

std::string header_text(const RtpHeader& h) {
    return fmt::format(
        "RtpHeader {{ version: {}, has_padding: {}, has_extension: {}, csrc_count: {}, marker: {}, payload_type: {}, "
        "sequence_number: {}, timestamp: {}, ssrc: {}, ext_vals: {}, header_len: {} }}",
        h.version, h.has_padding, h.has_extension, h.csrc_count, h.marker, h.payload_type, h.sequence_number,
        h.timestamp, h.ssrc, to_string(h.ext_vals), h.header_len);
}

// Payloads are the screen's video: their text shows only the length.
std::string bytes_text(const std::vector<std::uint8_t>& b) { return fmt::format("len {}", b.size()); }

std::string sender_info(const rtcp::SenderInfo& s) {
    return fmt::format(
        "SenderInfo {{ ssrc: {}, ntp_time: {}, rtp_time: {}, sender_packet_count: {}, sender_octet_count: {} }}",
        s.ssrc, std::chrono::duration_cast<std::chrono::nanoseconds>(s.ntp_time.time_since_epoch()).count(),
        media_time(s.rtp_time), s.sender_packet_count, s.sender_octet_count);
}

}  // namespace

std::string to_string(const RawPacket& packet) {
    return std::visit(halvern::base::Overload{
                          [](const RawPacket::RtcpTx& p) { return fmt::format("RtcpTx({})", rtcp::to_string(p.packet)); },
                          [](const RawPacket::RtcpRx& p) { return fmt::format("RtcpRx({})", rtcp::to_string(p.packet)); },
                          [](const RawPacket::RtpTx& p) {
                              return fmt::format("RtpTx({}, {})", header_text(p.header), bytes_text(p.payload));
                          },
                          [](const RawPacket::RtpRx& p) {
                              return fmt::format("RtpRx({}, {})", header_text(p.header), bytes_text(p.payload));
                          },
                      },
                      packet.value);
}

std::string to_string(const Event& event) {
    using namespace event;
    return std::visit(
        halvern::base::Overload{
            [](const Connected&) { return std::string("Connected"); },
            [](const IceConnectionStateChange& e) {
                return fmt::format("IceConnectionStateChange({})", ice::to_debug(e.state));
            },
            [](const MediaAdded& e) {
                auto sim = opt(e.simulcast, [](const Simulcast& s) {
                    auto layers = [](const std::vector<SimulcastLayer>& ls) {
                        std::string out = "[";
                        for (std::size_t i = 0; i < ls.size(); ++i) {
                            out += fmt::format("{}SimulcastLayer {{ rid: {} }}", i ? ", " : "", ls[i].rid.text());
                        }
                        return out + "]";
                    };
                    return fmt::format("Simulcast {{ send: {}, recv: {} }}", layers(s.send), layers(s.recv));
                });
                return fmt::format("MediaAdded(MediaAdded {{ mid: {}, kind: {}, direction: {}, simulcast: {} }})",
                                   e.mid.text(), to_debug(e.kind), to_debug(e.direction), sim);
            },
            [](const MediaData& e) {
                return fmt::format("MediaData(MediaData {{ mid: {}, pt: {}, rid: {}, time: {}, len: {} }})",
                                   e.mid.text(), e.pt, rid_opt(e.rid), media_time(e.time), e.data.size());
            },
            [](const MediaChanged& e) {
                return fmt::format("MediaChanged(MediaChanged {{ mid: {}, direction: {} }})", e.mid.text(),
                                   to_debug(e.direction));
            },
            [](const ChannelOpen& e) { return fmt::format("ChannelOpen({}, \"{}\")", e.id, e.label); },
            [](const ChannelData& e) {
                return fmt::format("ChannelData(ChannelData {{ id: {}, binary: {}, data: len {} }})", e.id, e.binary,
                                   e.data.size());
            },
            [](const ChannelClose& e) { return fmt::format("ChannelClose({})", e.id); },
            [](const ChannelBufferedAmountLow& e) { return fmt::format("ChannelBufferedAmountLow({})", e.id); },
            [](const PeerStats& s) {
                return fmt::format(
                    "PeerStats(PeerStats {{ peer_bytes_rx: {}, peer_bytes_tx: {}, bytes_rx: {}, bytes_tx: {}, "
                    "timestamp: {}, bwe_tx: {}, egress_loss_fraction: {}, ingress_loss_fraction: {}, rtt: {}, "
                    "selected_candidate_pair: {} }})",
                    s.peer_bytes_rx, s.peer_bytes_tx, s.bytes_rx, s.bytes_tx, since(s.timestamp),
                    opt(s.bwe_tx, [](double v) { return fmt::format("{}", v); }),
                    opt(s.egress_loss_fraction, [](float v) { return fmt::format("{}", v); }),
                    opt(s.ingress_loss_fraction, [](float v) { return fmt::format("{}", v); }), opt(s.rtt, dur),
                    opt(s.selected_candidate_pair, pair_stats));
            },
            [](const MediaIngressStats& s) {
                return fmt::format(
                    "MediaIngressStats(MediaIngressStats {{ mid: {}, rid: {}, bytes: {}, packets: {}, firs: {}, "
                    "plis: {}, nacks: {}, jitter: {}, rtt: {}, loss: {}, timestamp: {}, remote: {} }})",
                    s.mid.text(), rid_opt(s.rid), s.bytes, s.packets, s.firs, s.plis, s.nacks, s.jitter,
                    opt(s.rtt, dur), opt(s.loss, [](float v) { return fmt::format("{}", v); }), since(s.timestamp),
                    opt(s.remote, [](const RemoteEgressStats& r) {
                        return fmt::format("RemoteEgressStats {{ bytes: {}, packets: {} }}", r.bytes, r.packets);
                    }));
            },
            [](const MediaEgressStats& s) {
                return fmt::format(
                    "MediaEgressStats(MediaEgressStats {{ mid: {}, rid: {}, bytes: {}, packets: {}, firs: {}, plis: "
                    "{}, nacks: {}, rtt: {}, loss: {}, timestamp: {}, remote: {} }})",
                    s.mid.text(), rid_opt(s.rid), s.bytes, s.packets, s.firs, s.plis, s.nacks, opt(s.rtt, dur),
                    opt(s.loss, [](float v) { return fmt::format("{}", v); }), since(s.timestamp),
                    opt(s.remote, [](const RemoteIngressStats& r) {
                        return fmt::format(
                            "RemoteIngressStats {{ jitter: {}, maximum_sequence_number: {}, packets_lost: {} }}",
                            r.jitter, r.maximum_sequence_number, r.packets_lost);
                    }));
            },
            [](const EgressBitrateEstimate& e) {
                return std::visit(halvern::base::Overload{
                                      [](const EgressBitrateEstimate::Twcc& t) {
                                          return fmt::format("EgressBitrateEstimate(Twcc {{ estimate: {}, "
                                                             "can_probe: {} }})",
                                                             t.estimate, t.can_probe);
                                      },
                                      [](const EgressBitrateEstimate::Remb& r) {
                                          return fmt::format("EgressBitrateEstimate(Remb {{ estimate: {}, mid: {} }})",
                                                             r.estimate, r.mid.text());
                                      },
                                  },
                                  e.value);
            },
            [](const KeyframeRequest& e) {
                return fmt::format("KeyframeRequest(KeyframeRequest {{ mid: {}, rid: {}, kind: {} }})", e.mid.text(),
                                   rid_opt(e.rid), to_debug(e.kind));
            },
            [](const StreamPaused& e) {
                return fmt::format("StreamPaused(StreamPaused {{ ssrc: {}, mid: {}, rid: {}, paused: {} }})", e.ssrc,
                                   e.mid.text(), rid_opt(e.rid), e.paused);
            },
            [](const SenderFeedback& e) {
                return fmt::format("SenderFeedback(SenderFeedback {{ mid: {}, rid: {}, received_at: {}, "
                                   "sender_info: {} }})",
                                   e.mid.text(), rid_opt(e.rid), since(e.received_at), sender_info(e.sender_info));
            },
            [](const RtpPacket& e) {
                const auto& p = e.packet;
                return fmt::format(
                    "RtpPacket(RtpPacket {{ seq_no: {}, time: {}, header: {}, payload: len {}, nackable: {}, "
                    "timestamp: {} }})",
                    p.seq_no, media_time(p.time), header_text(p.header), p.payload_len(), p.nackable,
                    since(p.timestamp));
            },
            [](const AppSpecificFeedback& e) {
                return fmt::format("AppSpecificFeedback {{ sender_ssrc: {}, media_ssrc: {}, payload: len {} }}",
                                   e.feedback.sender_ssrc, e.feedback.media_ssrc,
                                   e.feedback.payload ? e.feedback.payload->size() : 0);
            },
            [](const Closed&) { return std::string("Closed"); },
            [](const Raw& e) {
                return fmt::format("RawPacket({})", e.packet ? to_string(*e.packet) : std::string("None"));
            },
        },
        event);
}

bool logs_at_trace(const Event& event) {
    using namespace event;
    return std::holds_alternative<MediaData>(event) || std::holds_alternative<ChannelData>(event) ||
           std::holds_alternative<ChannelBufferedAmountLow>(event) || std::holds_alternative<PeerStats>(event) ||
           std::holds_alternative<MediaIngressStats>(event) || std::holds_alternative<MediaEgressStats>(event) ||
           std::holds_alternative<EgressBitrateEstimate>(event) || std::holds_alternative<KeyframeRequest>(event) ||
           std::holds_alternative<SenderFeedback>(event) || std::holds_alternative<RtpPacket>(event) ||
           std::holds_alternative<Raw>(event);
}

}  // namespace pelago
