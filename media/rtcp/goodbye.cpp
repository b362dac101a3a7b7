// BYE (RFC 3550 section 6.6): the SSRCs that leave; a reason after them is
// not read, and none is written.

#include <algorithm>

#include "media/rtcp/detail/kinds.hpp"
#include "media/rtcp/rtcp.hpp"

namespace pelago::rtcp {

std::expected<Goodbye, RtcpParseError> read_goodbye(const RtcpHeader& header, std::span<const std::uint8_t> body) {
    const std::size_t count = header.feedback_message_type.value;
    if (body.size() < 4) return std::unexpected(RtcpParseError::GoodbyeTooShort);
    if (body.size() < 4 * count) return std::unexpected(RtcpParseError::GoodbyeCountTooShort);
    Goodbye bye;
    for (std::size_t i = 0; i < std::min<std::size_t>(count, 31); ++i) bye.reports.push(detail::u32_at(body, 4 * i));
    return bye;
}

namespace detail {

std::size_t words(const Goodbye& p) { return 1 + p.reports.size(); }

void write(const Goodbye& p, Writer& w) {
    w.header(static_cast<std::uint8_t>(p.reports.size()), 203, words(p));
    for (Ssrc s : p.reports) w.u32(s);
}

}  // namespace detail
}  // namespace pelago::rtcp
