#pragma once
// Splitting a plain compound RTCP packet (after SRTCP) into its packets.

#include <cstdint>
#include <deque>
#include <span>

#include "media/rtcp/packets.hpp"

namespace pelago::rtcp {

// Appends every packet of `compound` that reads to `out`, in order. Per
// packet: the header is read (a failure logs the error's text at debug level
// and ends the compound); a declared length beyond the bytes left ends it
// silently; with the padding bit set, the last byte is the padding count (more
// than the packet's length logs "buf.len() is less than padding: {} < {}" and
// ends the compound) and is cut off; then the body is read by type, and a
// failure there logs its text and skips to the next packet.
void read_rtcp_compound(std::span<const std::uint8_t> compound, std::deque<Rtcp>& out);

}  // namespace pelago::rtcp
