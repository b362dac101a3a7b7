#pragma once
// The retransmission trace of a peer whose debug logging was on at set-up:
// every sequence number the viewer NACKs is remembered with the instant of
// the NACK, every RTX packet is matched with the oldest pending NACK for
// the packet it repeats (the repair delay), and one-second windows count
// repeated, unanswered and spurious NACKs. Bounded: a viewer NACKing the
// same numbers without end must not grow the table, so a number keeps at
// most 16 pending instants and the table at most 4,096 numbers; past a cap
// NACKs are counted without being stored.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/time.hpp"

namespace halvern::transport::webrtc {

inline constexpr std::size_t kNackTimesPerNumber = 16;
inline constexpr std::size_t kNackNumbers = 4096;
inline constexpr std::size_t kRtxRtpKept = 64;

struct NackPending {
    std::vector<base::Instant> times;  // oldest first
    std::optional<base::Instant> last_nack_at;
};

struct RtxWindow {
    std::optional<std::int64_t> rtp_anchor_ms;
    std::vector<std::uint64_t> rtx_delays_us;
    std::vector<std::uint32_t> rtx_rtp;
    std::vector<std::uint32_t> keyframes_rtp;
    std::uint32_t nacked = 0;
    std::uint32_t renacked = 0;
    std::uint32_t rtx = 0;
    std::uint32_t spurious = 0;
    std::uint32_t unanswered = 0;
    std::uint32_t frames = 0;
};

struct RtxTrace {
    RtxWindow window;
    std::map<std::uint16_t, NackPending> nack_table;
};

// One NACK's feedback entries: (packet id, bitmask of the following lost).
void trace_nack(RtxTrace& trace, std::span<const std::pair<std::uint16_t, std::uint16_t>> entries, base::Instant now);
// One RTX packet sent: its payload (the repeated sequence number first) and
// RTP timestamp. False when it was blank padding.
bool trace_rtx_packet(RtxTrace& trace, std::span<const std::uint8_t> payload, bool padding, std::uint32_t rtp_ts,
                      base::Instant now);
void trace_frame(RtxTrace& trace, std::uint32_t rtp_ts, bool keyframe, std::int64_t anchor_ms);
// Expires NACKs two whole seconds after their last repetition and takes
// the window out; none when the window has nothing to report.
[[nodiscard]] std::optional<RtxWindow> harvest_rtx(RtxTrace& trace, base::Instant now);
// "-" or the median and the largest repair delay in ms, "1.5/3.0".
[[nodiscard]] std::string rtx_ms_text(std::vector<std::uint64_t> delays_us);

}  // namespace halvern::transport::webrtc
