#pragma once

#include <expected>
#include <optional>
#include <string>

#include "media/sdp/error.hpp"
#include "media/sdp/model.hpp"

namespace pelago::sdp {

// Whether one media line is usable: nothing, or the text of the first rule it
// breaks (exactly one a=mid; at most one a=setup; exactly one direction on a
// non-SCTP line; at least one payload type on a non-SCTP line; exactly one
// a=rtpmap per payload type, the static types 0, 8, 9 and 13 excepted).
// Changes nothing, logs nothing.
[[nodiscard]] std::optional<std::string> check_media_lines(const MediaLine& line);

// Whether a remote description can be walked: it must have an a=group (the
// first, whatever its semantics). Then, for each index up to the shorter of
// the group's mids and the media lines, a line that passes
// `check_media_lines` ends the check successfully; a line that fails it must
// carry the group's mid at that index, else "Mid order not matching a=group
// {} != {}" (the line's mid, the group's). Fails with `Inconsistent`.
[[nodiscard]] std::expected<void, SdpError> check_session(const SessionDescription& d);

}  // namespace pelago::sdp
