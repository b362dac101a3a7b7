#include "app/src/ground/user_agent/user_agent.hpp"

#include <fmt/format.h>

namespace halvern::app::start_failure {

std::string user_agent(const core::build_info::BuildInfo& build) {
    return fmt::format("Halvern/{} ({}{})", build.version, core::build_info::channel_text(build.channel),
                       build.test_signing_key ? "; test-key" : "");
}

}  // namespace halvern::app::start_failure
