#pragma once
// The housekeeping thread `halvern-log-housekeeping`: once a second it
// closes the files of ended sessions whose time is up, writes a lost-lines
// notice into each file that lost lines and the summary of the requests not
// admitted once its interval is over, and asks for a retention sweep once
// an hour. It holds the router only weakly and ends once the router is
// gone or torn down.

#include <memory>
#include <utility>
#include <vector>

#include "app/src/logs/log_route/router.hpp"

namespace halvern::app::log_route {

inline constexpr base::Duration kSweepEvery = std::chrono::seconds(3600);

// Takes the due records out of the list (the rest keep their order), each
// with its close reason.
[[nodiscard]] std::vector<std::pair<SessionLogEntry, std::string_view>> take_due_session_records(
    std::vector<SessionLogEntry>& sessions, base::Instant now, base::Duration teardown, base::Duration tail_max);

// One turn at `now`; true when it found the writer gone (the caller warns,
// with no lock held).
bool housekeeping_turn(RouterShared& router, base::Instant now);

// The thread's body.
void run_log_housekeeping(std::weak_ptr<RouterShared> router);

}  // namespace halvern::app::log_route
