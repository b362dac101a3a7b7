#pragma once
// The test command socket's hooks into the process itself, for the tests of
// a development build: {"test": "end_orchestrator"} closes the agent's
// command channel, so that the orchestrator stops as if it had ended by
// itself; {"test": "hang_main", "ms": N} holds the main thread's loop in
// one closure for N ms. Each is answered {"ok": true} once it is under way.

#include <cstdint>
#include <string>

#include "platform/shell/shell.hpp"

namespace halvern::app::startup {

[[nodiscard]] std::string answer_test_hook(platform::shell::AppHandle& app, const std::string& hook, std::uint64_t ms);

}  // namespace halvern::app::startup
