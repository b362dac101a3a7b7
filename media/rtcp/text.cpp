// One-line text forms of packets for logs.

#include <fmt/format.h>

#include <string>

#include "media/rtcp/rtcp.hpp"

namespace pelago::rtcp {
namespace {

// Splits the nanosecond count into whole seconds and a nine-digit fraction. The zero padding
// matters: one second plus 5 ns prints as 1.000000005, where an unpadded remainder would read as
// 1.5.
std::string wall(WallTime t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    return fmt::format("{}.{:09}", ns / 1'000'000'000, ns % 1'000'000'000);
}

// Joins whatever `f` makes of each element, so `f` must return text that can be appended to a
// string. The separator goes in front of each element but the first, and an empty range gives
// "[]". Calls may nest, as the extended report and source description forms do.
template <class Range, class F>
std::string list(const Range& r, F f) {
    std::string s = "[";
    bool first = true;
    for (const auto& e : r) {
        if (!first) s += ", ";
        first = false;
        s += f(e);
    }
    return s + "]";
}

// The lambda is needed because `to_string` is overloaded, and an overload set cannot be deduced as
// `F`.
std::string reports(const ReportList<ReceptionReport>& r) {
    return list(r, [](const ReceptionReport& x) { return to_string(x); });
}

// A run repeats one symbol, so symbol 0 and the count describe it in full: twenty statuses of
// symbol value 1 print as Run(1x20). For the vectors the mask drops the two top bits, and padding
// to 14 digits keeps each symbol at its place: one digit per symbol in the single form, two in the
// double.
std::string chunk_text(const PacketChunk& c) {
    switch (c.kind()) {
        case ChunkKind::Run: return fmt::format("Run({}x{})", static_cast<int>(c.symbol(0)), c.status_count());
        case ChunkKind::VectorSingle: return fmt::format("VectorSingle({:014b})", c.bits & 0x3FFF);
        case ChunkKind::VectorDouble: return fmt::format("VectorDouble({:014b})", c.bits & 0x3FFF);
    }
    // Reached only when the kind matches none of the cases above.
    return "?";
}

// Visitor for `std::visit`, which compiles only if each alternative of `Rtcp` is accepted by one
// of these overloads, so a new packet type needs its own here. Doubled braces in the formats print
// as single ones.
struct Describe {
    std::string operator()(const SenderReport& p) const {
        const auto& s = p.sender_info;
        return fmt::format(
            "SenderReport {{ ssrc: {}, ntp_time: {}, rtp_time: {}, sender_packet_count: {}, sender_octet_count: {}, "
            "reports: {} }}",
            s.ssrc, wall(s.ntp_time), s.rtp_time.ticks(), s.sender_packet_count, s.sender_octet_count,
            reports(p.reports));
    }
    std::string operator()(const ReceiverReport& p) const {
        return fmt::format("ReceiverReport {{ sender_ssrc: {}, reports: {} }}", p.sender_ssrc, reports(p.reports));
    }
    std::string operator()(const ExtendedReport& p) const {
        return fmt::format("ExtendedReport {{ ssrc: {}, blocks: {} }}", p.ssrc, list(p.blocks, [](const ReportBlock& b) {
                               // A block that is not an `Rrtr` is taken to be a `Dlrr`. `std::get`
                               // throws on any other alternative, so a further block type must be
                               // tested for before this fallback.
                               if (const auto* r = std::get_if<Rrtr>(&b)) return "Rrtr(" + wall(r->ntp_time) + ")";
                               return "Dlrr" + list(std::get<Dlrr>(b).items, [](const DlrrItem& i) {
                                          return fmt::format("(ssrc {} last_rr_time {} last_rr_delay {})", i.ssrc,
                                                             i.last_rr_time, i.last_rr_delay);
                                      });
                           }));
    }
    std::string operator()(const Descriptions& p) const {
        // `reports` is dereferenced here, so it must hold a list. Each chunk nests a second list
        // of its items, printed as the type's number, a colon and the value.
        return fmt::format("SourceDescription {{ reports: {} }}", list(*p.reports, [](const Sdes& c) {
                               return fmt::format("(ssrc {} values {})", c.ssrc, list(c.values, [](const SdesItem& i) {
                                                      return fmt::format("{}:{}", static_cast<int>(i.type), i.value);
                                                  }));
                           }));
    }
    std::string operator()(const Goodbye& p) const {
        return fmt::format("Goodbye {{ reports: {} }}", list(p.reports, [](Ssrc s) { return std::to_string(s); }));
    }
    std::string operator()(const Nack& p) const {
        // The mask prints as 16 binary digits with the lowest bit rightmost, and that bit stands
        // for `pid` + 1. So 100/0000000000000101 asks for packet 100 and also for 101 and 103.
        return fmt::format("Nack {{ sender_ssrc: {}, ssrc: {}, reports: {} }}", p.sender_ssrc, p.ssrc,
                           list(p.reports, [](const NackEntry& e) { return fmt::format("{}/{:016b}", e.pid, e.blp); }));
    }
    std::string operator()(const Pli& p) const {
        return fmt::format("Pli {{ sender_ssrc: {}, ssrc: {} }}", p.sender_ssrc, p.ssrc);
    }
    std::string operator()(const Fir& p) const {
        return fmt::format("Fir {{ sender_ssrc: {}, reports: {} }}", p.sender_ssrc,
                           list(p.reports, [](const FirEntry& e) { return fmt::format("{}#{}", e.ssrc, e.seq_no); }));
    }
    std::string operator()(const Twcc& p) const {
        return fmt::format(
            "Twcc {{ sender_ssrc: {}, ssrc: {}, base_seq: {}, status_count: {}, reference_time: {}, feedback_count: {}, "
            "chunks: {}, delta: {} }}",
            p.sender_ssrc, p.ssrc, p.base_seq, p.status_count, p.reference_time, p.feedback_count,
            list(p.chunks, chunk_text), list(p.delta, [](const TwccDelta& d) {
                // Ticks are units of 250 us and may be negative: S4 is an arrival 1 ms after the
                // previous time, L-8 one 2 ms before it.
                return fmt::format("{}{}", d.size == DeltaSize::Small ? "S" : "L", d.ticks);
            }));
    }
    std::string operator()(const Remb& p) const {
        return fmt::format("Remb {{ sender_ssrc: {}, ssrc: {}, bitrate: {}, ssrcs: {} }}", p.sender_ssrc, p.ssrc,
                           p.bitrate, list(p.ssrcs, [](Ssrc s) { return std::to_string(s); }));
    }
    std::string operator()(const AppSpecificFeedback& p) const {
        // Only the payload's length is printed, which keeps the line short whatever the payload
        // holds.
        return fmt::format("AppSpecificFeedback {{ sender_ssrc: {}, media_ssrc: {}, payload: {} bytes }}",
                           p.sender_ssrc, p.media_ssrc, p.payload->size());
    }
};

}  // namespace

// Has no type name or braces of its own, because the sender and receiver report forms place it
// inside their bracketed lists.
std::string to_string(const ReceptionReport& r) {
    return fmt::format("ssrc {} fraction_lost {} packets_lost {} max_seq {} jitter {} last_sr_time {} last_sr_delay {}",
                       r.ssrc, r.fraction_lost, r.packets_lost, r.max_seq, r.jitter, r.last_sr_time,
                       r.last_sr_delay);
}

// A single packet type has to become an `Rtcp` first, as `build_twcc_report` does for its trace
// line.
std::string to_string(const Rtcp& packet) { return std::visit(Describe{}, packet); }

}  // namespace pelago::rtcp
