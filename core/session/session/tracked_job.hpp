#pragma once
// A blocking job whose end the orchestrator's list of running teardowns
// can see: its entry's flag is set when the body returns or throws.

#include <functional>
#include <string>
#include <string_view>

#include "core/orchestrator/agent/neighbours.hpp"
#include "core/orchestrator/offload/job.hpp"

namespace halvern::core::session {

[[nodiscard]] agent::TeardownEntry run_tracked_job(const offload::Offload& offload, std::string session,
                                                   std::string_view what, std::string_view why,
                                                   std::function<void()> body);

}  // namespace halvern::core::session
