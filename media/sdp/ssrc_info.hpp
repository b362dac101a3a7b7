#pragma once

#include <vector>

#include "media/sdp/model.hpp"

namespace pelago::sdp {

// The facts about each SSRC of the line's a=ssrc lines, in order of first
// appearance. Attribute names compare without regard to letter case:
// "cname" sets `cname`; "msid" sets `stream_id` and `track_id` from the
// first two space-separated parts of its value ("-" leaves a part unset). An
// a=ssrc-group whose semantics is "fid" in any case and which lists exactly
// two SSRCs makes the second repair the first. A pure reader.
[[nodiscard]] std::vector<SsrcInfo> ssrc_infos(const MediaLine& line);

}  // namespace pelago::sdp
