#pragma once
// An event for the page of one window, from any thread: the shell's own
// emission reaches every window from the main thread and cannot fail, while
// a worker reporting progress to the window that asked needs to know when
// that window is gone.

#include <chrono>
#include <string>

#include "base/error.hpp"
#include "platform/shell/shell.hpp"

namespace halvern::platform::shell {

// Posted to the main thread and waited for there (done at once on the
// main thread). Fails when no window has that label, when the loop has
// ended, or when the loop does not take it within `limit`.
[[nodiscard]] base::Result<void> emit_to(AppHandle& app, const std::string& label, const std::string& event,
                                         const std::string& payload_json,
                                         std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace halvern::platform::shell
