#pragma once
// The agent's User-Agent as the signalling upgrade, the reports and the
// start-failure report send it.

#include <string>

#include "core/state/config/build_info.hpp"

namespace halvern::app::start_failure {

// "Halvern/{version} ({channel})", "; test-key" before ")" for a build with
// the test signing key.
[[nodiscard]] std::string user_agent(const core::build_info::BuildInfo& build);

}  // namespace halvern::app::start_failure
