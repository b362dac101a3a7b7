#pragma once
// The mark the system-events window sets while Windows ends the session;
// the exit and the supervisor only read it.

#include <atomic>

namespace halvern::app::exit {

[[nodiscard]] inline std::atomic<bool>& windows_session_ending_flag() {
    static std::atomic<bool> flag{false};
    return flag;
}

}  // namespace halvern::app::exit
