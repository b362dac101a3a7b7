#pragma once
// RTCP in and out of the session: `handle_rtcp` unprotects one received
// SRTCP datagram and applies each packet's feedback to the streams, the
// transport-wide register and the estimator; `build_rtcp` turns the queue
// of outgoing RTCP into at most one protected compound datagram.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "media/common/time.hpp"
#include "media/rtc/send/send_state.hpp"

namespace pelago::rtc {

void handle_rtcp(SendSession& s, Instant now, std::span<const std::uint8_t> datagram);

// The items of already unprotected compound packets, applied in order.
void handle_rtcp_packets(SendSession& s, Instant now);

[[nodiscard]] std::optional<std::vector<std::uint8_t>> build_rtcp(SendSession& s);

// Bytes a compound may take under `mtu`: (mtu & ~3) - 20, room for the
// largest SRTCP trailer.
[[nodiscard]] constexpr std::size_t rtcp_compound_budget(std::size_t mtu) {
    const std::size_t aligned = mtu & ~std::size_t{3};
    return aligned > 20 ? aligned - 20 : 0;
}

// The round trip from a report's reference time (LSR or last RR) and delay
// at `now`; nothing when the reference is 0 or the result would be negative.
[[nodiscard]] std::optional<Duration> rtt_from_report(const BeginningOfTime& base, Instant now,
                                                      std::uint32_t reference, std::uint32_t delay);

}  // namespace pelago::rtc
