#pragma once

#include <optional>
#include <string>

#include "media/sdp/model.hpp"

namespace pelago::sdp {

// Whether one media line is usable: nothing, or the text of the first rule it
// breaks (exactly one a=mid; at most one a=setup; exactly one direction on a
// non-SCTP line; at least one payload type on a non-SCTP line; exactly one
// a=rtpmap per payload type, the static types 0, 8, 9 and 13 excepted).
// Changes nothing, logs nothing.
[[nodiscard]] std::optional<std::string> check_media_lines(const MediaLine& line);

}  // namespace pelago::sdp
