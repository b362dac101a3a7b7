/*
 * Collects what a line's a=ssrc attributes say into one record per SSRC, then links repair streams
 * from its groups. The two passes are separate because a group may stand before the a=ssrc lines
 * it names.
 */
#include "media/sdp/ssrc_info.hpp"

#include "base/ascii.hpp"

#include <algorithm>
#include <cctype>
#include <unordered_map>

namespace pelago::sdp {

namespace {

// Blanks only: the attribute's fields are separated by blanks.
std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    return s;
}

// Trims before comparing, so a "-" with blanks around it also counts as unset. An empty part is
// returned as an empty string, not as unset.
std::optional<std::string> part(std::string_view s) {
    s = trim_blanks(s);
    if (s == "-") return std::nullopt;
    return std::string(s);
}

}  // namespace

std::vector<SsrcInfo> ssrc_infos(const MediaLine& line) {
    std::vector<SsrcInfo> out;
    // Holds positions rather than pointers, since growing the vector can move its records. A
    // pointer from entry() is good until the next new SSRC is added.
    std::unordered_map<Ssrc, std::size_t> at;  // linear in the line's length
    auto entry = [&](Ssrc ssrc) -> SsrcInfo* {
        auto it = at.find(ssrc);
        return it == at.end() ? nullptr : &out[it->second];
    };
    for (const auto& a : line.attrs) {
        const auto* l = std::get_if<SsrcLine>(&a);
        if (!l) continue;
        SsrcInfo* info = entry(l->ssrc);
        if (!info) {
            at.emplace(l->ssrc, out.size());
            info = &out.emplace_back(SsrcInfo{l->ssrc, {}, {}, {}, {}});
        }
        if (halvern::base::iequals_ascii(l->attr, "cname")) {
            info->cname = l->value;
        } else if (halvern::base::iequals_ascii(l->attr, "msid")) {
            std::string_view v = l->value;
            auto space = v.find(' ');
            info->stream_id = part(v.substr(0, space));
            if (space == std::string_view::npos) {
                // A later msid replaces an earlier one whole, so one without a track clears the
                // track read before.
                info->track_id.reset();
            } else {
                std::string_view rest = v.substr(space + 1);
                info->track_id = part(rest.substr(0, rest.find(' ')));
            }
        }
    }
    for (const auto& a : line.attrs) {
        const auto* g = std::get_if<SsrcGroup>(&a);
        if (!g || !halvern::base::iequals_ascii(g->semantics, "fid") || g->ssrcs.size() != 2) continue;
        // For a group "FID 1 2", record 2 gets repairs = 1. Groups create no records: if 2 has no
        // a=ssrc line, the group is ignored.
        if (SsrcInfo* repair = entry(g->ssrcs[1])) repair->repairs = g->ssrcs[0];
    }
    return out;
}

}  // namespace pelago::sdp
