#include "media/sdp/check.hpp"

#include <algorithm>
#include <array>
#include <fmt/format.h>

namespace pelago::sdp {

namespace {
template <class T>
std::size_t count_of(const MediaLine& line) {
    return static_cast<std::size_t>(std::count_if(line.attrs.begin(), line.attrs.end(),
                                                  [](const MediaAttribute& a) { return std::holds_alternative<T>(a); }));
}
}  // namespace

std::optional<std::string> check_media_lines(const MediaLine& line) {
    std::size_t mids = count_of<Mid>(line);
    if (mids == 0) return fmt::format("Media is missing a=mid: {} {}", line.typ.text(), proto_text(line.proto));
    if (mids > 1) return fmt::format("Media has more than one a=mid: {} {}", line.typ.text(), proto_text(line.proto));
    Mid mid_id = line.mid();
    auto mid = mid_id.text();
    if (count_of<Setup>(line) > 1) return fmt::format("Expected 0 or 1 a=setup: line for mid: {}", mid);
    if (line.proto != MediaProto::Sctp) {
        std::size_t dirs =
            count_of<SendRecv>(line) + count_of<SendOnly>(line) + count_of<RecvOnly>(line) + count_of<Inactive>(line);
        if (dirs != 1)
            return fmt::format("Expected exactly one of a=sendrecv, a=sendonly, a=recvonly, a=inactive for mid: {}",
                               mid);
    }
    if (line.pts.empty()) {
        if (line.proto == MediaProto::Sctp) return std::nullopt;
        return fmt::format("Expected at least one PT for mid: {}", mid);
    }
    std::array<std::uint32_t, 256> rtpmaps{};
    for (const auto& a : line.attrs) {
        if (const auto* m = std::get_if<RtpMap>(&a)) ++rtpmaps[m->pt];
    }
    for (Pt pt : line.pts) {
        auto maps = rtpmaps[pt];
        if (maps == 0 && pt != 0 && pt != 8 && pt != 9 && pt != 13)
            return fmt::format("Missing a=rtp_map:{} for mid: {}", pt, mid);
        if (maps > 1) return fmt::format("More than one a=rtp_map:{} for mid: {}", pt, mid);
    }
    return std::nullopt;
}

}  // namespace pelago::sdp
