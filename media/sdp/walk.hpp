#pragma once
// Bringing the session's media in line with a remote offer that passed the
// checks: known m-lines are applied, new ones returned for the session to
// add, and payload records read per line (payload.hpp).

#include <expected>
#include <vector>

#include "media/sdp/error.hpp"
#include "media/sdp/session_state.hpp"

namespace pelago::sdp {

struct NewMediaLine {
    std::size_t index = 0;
    MediaLine line;
    friend bool operator==(const NewMediaLine&, const NewMediaLine&) = default;
};

// Walks the remote m-lines against the session. The order rule:
// - an audio or video line whose mid the session knows must stand at that
//   media's m-line index;
// - one with an unknown mid must not take the index of a media that is
//   enabled and has payload types (a disabled or empty media there is
//   removed, and the line is new);
// - with a negotiated data channel, an application line must stand at its
//   index.
// A line that breaks it fails with "Changed order for m-line with mid: {}".
// The whole offer is checked before anything is applied, so a failing walk
// leaves the session as it was; the session must match the answer it last
// sent. Lines of other media types are skipped.
[[nodiscard]] std::expected<std::vector<NewMediaLine>, SdpError> check_mline_order(SessionState& session,
                                                                                   const SessionDescription& remote);

}  // namespace pelago::sdp
