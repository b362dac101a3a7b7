#include "media/sdp/check.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>

namespace pelago::sdp {

std::optional<std::string> check_media_lines(const MediaLine& line) {
    std::size_t mids = 0, setups = 0, dirs = 0;
    std::array<std::uint32_t, 256> rtpmaps{};
    for (const auto& a : line.attrs) {
        mids += std::holds_alternative<Mid>(a);
        setups += std::holds_alternative<Setup>(a);
        dirs += std::holds_alternative<SendRecv>(a) || std::holds_alternative<SendOnly>(a) ||
                std::holds_alternative<RecvOnly>(a) || std::holds_alternative<Inactive>(a);
        if (const auto* m = std::get_if<RtpMap>(&a)) ++rtpmaps[m->pt];
    }
    if (mids == 0) return fmt::format("Media is missing a=mid: {} {}", line.typ.text(), proto_text(line.proto));
    if (mids > 1) return fmt::format("Media has more than one a=mid: {} {}", line.typ.text(), proto_text(line.proto));
    Mid mid_id = line.mid();
    auto mid = mid_id.text();
    if (setups > 1) return fmt::format("Expected 0 or 1 a=setup: line for mid: {}", mid);
    if (line.proto != MediaProto::Sctp) {
        if (dirs != 1)
            return fmt::format("Expected exactly one of a=sendrecv, a=sendonly, a=recvonly, a=inactive for mid: {}",
                               mid);
    }
    if (line.pts.empty()) {
        if (line.proto == MediaProto::Sctp) return std::nullopt;
        return fmt::format("Expected at least one PT for mid: {}", mid);
    }
    for (Pt pt : line.pts) {
        auto maps = rtpmaps[pt];
        if (maps == 0 && pt != 0 && pt != 8 && pt != 9 && pt != 13)
            return fmt::format("Missing a=rtp_map:{} for mid: {}", pt, mid);
        if (maps > 1) return fmt::format("More than one a=rtp_map:{} for mid: {}", pt, mid);
    }
    return std::nullopt;
}

std::expected<void, SdpError> check_session(const SessionDescription& d) {
    const Group* group = nullptr;
    for (const auto& a : d.session.attrs) {
        if ((group = std::get_if<Group>(&a))) break;
    }
    if (!group) return std::unexpected(SdpError::inconsistent("Session attribute a=group missing"));
    const std::size_t n = std::min(group->mids.size(), d.media_lines.size());
    for (std::size_t i = 0; i < n; ++i) {
        const MediaLine& line = d.media_lines[i];
        if (!check_media_lines(line)) return {};
        // A line that fails the line check may still lack its mid.
        std::optional<Mid> mid;
        for (const auto& a : line.attrs) {
            if (const auto* m = std::get_if<Mid>(&a)) {
                mid = *m;
                break;
            }
        }
        if (!mid || *mid != group->mids[i])
            return std::unexpected(SdpError::inconsistent(
                fmt::format("Mid order not matching a=group {} != {}", mid ? mid->text() : "", group->mids[i].text())));
    }
    return {};
}

}  // namespace pelago::sdp
