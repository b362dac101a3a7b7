#pragma once
// The diagnostics upload's wire words that the agent and the backend must
// share byte for byte: the first line of the text the device key signs and
// the endpoint's path.

#include <string_view>

namespace halvern::protocol {

// 24 ASCII bytes. It never begins like the login challenge, so no signature
// over one passes for the other.
inline constexpr std::string_view kReportSignedScheme = "halvern-agent/diag-up-v1";
static_assert(kReportSignedScheme.size() == 24);
inline constexpr std::string_view kReportPath = "/api/diagnostics/agent";

}  // namespace halvern::protocol
