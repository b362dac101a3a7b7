#pragma once
// The end of the agent when the display it shares is lost: one line that
// names the loss, and an exit status that is not 0, whatever asked for the
// end first (a session bus that closes with the display sends the process
// a SIGTERM, an ordinary end, at the same moment).

#include <string>
#include <string_view>

#include "platform/shell/shell.hpp"

namespace halvern::app::exit {

// The status of an agent that ended because its display was lost.
inline constexpr int kDisplayLostExitCode = 6;
// What its live sessions end with: their capture is lost for good, a
// failure on this side as the viewer, the backend, the connection journal
// and the automatic reports know one (not the `agent_ended` of a quit).
inline constexpr std::string_view kDisplayLostSessionEnd = "capture_lost";

// Ends the agent for the loss (once; a second call does nothing).
void end_for_lost_display(platform::shell::AppHandle& app, const std::string& reason);

// From now on a loss of the display ends the agent.
void end_on_display_loss(platform::shell::AppHandle& app);

// An ordinary exit request: when the display is already gone (its loss
// noted, or its server hung up on a connection no call has tried yet), the
// exit is the loss's.
void check_display_at_exit(platform::shell::AppHandle& app);

}  // namespace halvern::app::exit
