/*
 * Walks the datagram with a shrinking view and copies no bytes. Each packet goes to `read_rtcp`
 * with its header still in front, whose length field goes on counting any padding cut off here.
 */
#include "media/rtcp/compound.hpp"

#include <fmt/format.h>

#include <string>

#include "base/log/log.hpp"
#include "media/rtcp/rtcp.hpp"

namespace pelago::rtcp {

void read_rtcp_compound(std::span<const std::uint8_t> compound, std::deque<Rtcp>& out) {
    constexpr const char* kTarget = "pelago::rtp_::rtcp";
    std::span<const std::uint8_t> rest = compound;
    while (!rest.empty()) {
        const auto header = parse_rtcp_header(rest);
        if (!header) {
            HLOG_DEBUG(kTarget, std::string(rtcp_error_text(header.error())));
            return;
        }
        // At least 4, even for a length field of 0, so the loop always advances and `packet[0]`
        // exists.
        const std::size_t len = header->length_bytes();
        if (len > rest.size()) return;
        std::span<const std::uint8_t> packet = rest.first(len);
        if ((packet[0] & 0x20) != 0) {
            const std::size_t padding = packet[len - 1];
            if (padding > len) {
                HLOG_DEBUG(kTarget, halvern::log::format("buf.len() is less than padding: {} < {}", len, padding));
                return;
            }
            packet = packet.first(len - padding);
        }
        if (auto p = read_rtcp(packet)) {
            out.push_back(std::move(*p));
        } else {
            HLOG_DEBUG(kTarget, std::string(rtcp_error_text(p.error())));
        }
        // Steps by the declared length, not the trimmed one; otherwise padding would be read as
        // the next header.
        rest = rest.subspan(len);
    }
}

}  // namespace pelago::rtcp
