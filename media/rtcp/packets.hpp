#pragma once
// `Rtcp`: one RTCP packet as read from or written to the wire, in its eleven
// kinds, and the entries and blocks they hold.
//
// | kind                | wire                                  | RFC        |
// |---------------------|---------------------------------------|------------|
// | SenderReport        | type 200                              | 3550 6.4.1 |
// | ReceiverReport      | type 201                              | 3550 6.4.2 |
// | ExtendedReport      | type 207, RRTR (4) and DLRR (5) blocks| 3611 4.4-5 |
// | Descriptions        | type 202 (SDES)                       | 3550 6.5   |
// | Goodbye             | type 203 (BYE)                        | 3550 6.6   |
// | Nack                | type 205 format 1                     | 4585 6.2.1 |
// | Pli                 | type 206 format 1                     | 4585 6.3.1 |
// | Fir                 | type 206 format 4                     | 5104 4.3.1 |
// | Twcc                | type 205 format 15 (transport-wide)   |            |
// | Remb                | type 206 format 15, "REMB"            |            |
// | AppSpecificFeedback | type 206 format 15, anything else     | 4585 6.4   |

#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "media/common/ids.hpp"
#include "media/common/media_time.hpp"
#include "media/rtcp/box.hpp"
#include "media/rtcp/ntp.hpp"
#include "media/rtcp/report_list.hpp"
#include "media/rtcp/twcc_format.hpp"

namespace pelago::rtcp {

struct SenderInfo {
    Ssrc ssrc = 0;
    WallTime ntp_time{};
    // The 32-bit RTP timestamp as ticks; a reader does not know the clock
    // rate, so it leaves the frequency at 1 for the stream to re-label.
    MediaTime rtp_time{};
    std::uint32_t sender_packet_count = 0;
    std::uint32_t sender_octet_count = 0;
    friend bool operator==(const SenderInfo&, const SenderInfo&) = default;
};

struct ReceptionReport {
    Ssrc ssrc = 0;
    std::uint8_t fraction_lost = 0;
    std::uint32_t packets_lost = 0;  // 24 bits on the wire, not sign-extended
    std::uint32_t max_seq = 0;       // extended highest sequence number
    std::uint32_t jitter = 0;
    std::uint32_t last_sr_time = 0;   // middle 32 bits of an NTP time
    std::uint32_t last_sr_delay = 0;  // units of 1/65536 s
    friend bool operator==(const ReceptionReport&, const ReceptionReport&) = default;
};

struct SenderReport {
    SenderInfo sender_info;
    ReportList<ReceptionReport> reports;
    friend bool operator==(const SenderReport&, const SenderReport&) = default;
};

struct ReceiverReport {
    Ssrc sender_ssrc = 0;
    ReportList<ReceptionReport> reports;
    friend bool operator==(const ReceiverReport&, const ReceiverReport&) = default;
};

struct Rrtr {
    WallTime ntp_time{};
    friend bool operator==(const Rrtr&, const Rrtr&) = default;
};
struct DlrrItem {
    Ssrc ssrc = 0;
    std::uint32_t last_rr_time = 0;   // middle 32 bits of an NTP time
    std::uint32_t last_rr_delay = 0;  // units of 1/65536 s
    friend bool operator==(const DlrrItem&, const DlrrItem&) = default;
};
struct Dlrr {
    std::vector<DlrrItem> items;
    friend bool operator==(const Dlrr&, const Dlrr&) = default;
};
using ReportBlock = std::variant<Rrtr, Dlrr>;

struct ExtendedReport {
    Ssrc ssrc = 0;
    std::vector<ReportBlock> blocks;
    friend bool operator==(const ExtendedReport&, const ExtendedReport&) = default;
};

enum class SdesType : std::uint8_t {
    END = 0,
    CNAME = 1,
    NAME = 2,
    EMAIL = 3,
    PHONE = 4,
    LOC = 5,
    TOOL = 6,
    NOTE = 7,
    PRIV = 8,
    RtpStreamId = 12,
    RepairedRtpStreamId = 13,
    Unknown = 14,  // any other code; written back as 14
};

struct SdesItem {
    SdesType type = SdesType::END;
    std::string value;  // UTF-8, at most 255 bytes on the wire
    friend bool operator==(const SdesItem&, const SdesItem&) = default;
};

// One SDES chunk.
struct Sdes {
    Ssrc ssrc = 0;
    ReportList<SdesItem> values;
    friend bool operator==(const Sdes&, const Sdes&) = default;
};

// The body of a SourceDescription packet; its chunk list is large, so it
// lives behind one heap allocation.
struct Descriptions {
    Box<ReportList<Sdes>> reports;
    friend bool operator==(const Descriptions&, const Descriptions&) = default;
};

struct Goodbye {
    ReportList<Ssrc> reports;
    friend bool operator==(const Goodbye&, const Goodbye&) = default;
};

struct NackEntry {
    std::uint16_t pid = 0;  // a lost sequence number
    std::uint16_t blp = 0;  // bit k set: pid + k + 1 lost too
    friend bool operator==(const NackEntry&, const NackEntry&) = default;
};

struct Nack {
    Ssrc sender_ssrc = 0;
    Ssrc ssrc = 0;  // media source
    ReportList<NackEntry> reports;
    friend bool operator==(const Nack&, const Nack&) = default;
};

struct Pli {
    Ssrc sender_ssrc = 0;
    Ssrc ssrc = 0;  // media source
    friend bool operator==(const Pli&, const Pli&) = default;
};

struct FirEntry {
    Ssrc ssrc = 0;
    std::uint8_t seq_no = 0;
    friend bool operator==(const FirEntry&, const FirEntry&) = default;
};

struct Fir {
    Ssrc sender_ssrc = 0;
    ReportList<FirEntry> reports;
    friend bool operator==(const Fir&, const Fir&) = default;
};

struct Twcc {
    Ssrc sender_ssrc = 0;
    Ssrc ssrc = 0;
    std::uint16_t base_seq = 0;        // low 16 bits of the first transport-wide number covered
    std::uint16_t status_count = 0;    // statuses covered
    std::uint32_t reference_time = 0;  // 24 bits, units of 64 ms
    std::uint8_t feedback_count = 0;
    std::vector<PacketChunk> chunks;
    std::vector<TwccDelta> delta;  // one per received status, in status order
    friend bool operator==(const Twcc&, const Twcc&) = default;
};

struct Remb {
    Ssrc sender_ssrc = 0;
    Ssrc ssrc = 0;       // always 0
    float bitrate = 0;   // bits per second
    std::vector<Ssrc> ssrcs;
    friend bool operator==(const Remb&, const Remb&) = default;
};

struct AppSpecificFeedback {
    Ssrc sender_ssrc = 0;
    Ssrc media_ssrc = 0;
    std::shared_ptr<const std::vector<std::uint8_t>> payload = std::make_shared<const std::vector<std::uint8_t>>();
    friend bool operator==(const AppSpecificFeedback& a, const AppSpecificFeedback& b) {
        return a.sender_ssrc == b.sender_ssrc && a.media_ssrc == b.media_ssrc && *a.payload == *b.payload;
    }
};

// The kinds in this order; a `SourceDescription` packet holds `Descriptions`.
using Rtcp = std::variant<SenderReport, ReceiverReport, ExtendedReport, Descriptions, Goodbye, Nack, Pli, Fir, Twcc,
                          Remb, AppSpecificFeedback>;

}  // namespace pelago::rtcp
