#pragma once
// The log target of the media session's lines: what the send path, RTCP in
// and out and the receive path say about the session's streams. The session
// object's own lines (what goes in and out, DTLS) have "pelago" instead.

#include <string_view>

namespace pelago::rtc {

inline constexpr std::string_view kSessionTarget = "pelago::session";

}  // namespace pelago::rtc
