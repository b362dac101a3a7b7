#pragma once
// The loss of the display the agent shares: its X server ended or closed
// the connections to it. Nothing of the desktop works after that (capture,
// input, hotkeys, the clipboard), and no connection comes back, so the
// program ends with the reason instead of running blind.
//
// Every connection the platform opens to the display reports its loss
// here; the first loss is kept for the rest of the process and handed to
// the one handler, once, on the thread that noticed it.

#include <functional>
#include <optional>
#include <string>

namespace halvern::platform {

using DisplayLossHandler = std::function<void(const std::string& reason)>;

// Sets the handler. A loss noted before the handler is set is handed to
// it at once, on the caller's thread.
void on_display_lost(DisplayLossHandler handler);

// The loss noted so far, after a look at every open connection that does
// not wait on the server: a server that ended has hung up its end, which
// shows at once even when no call has run into it yet.
[[nodiscard]] std::optional<std::string> display_lost_now();

// A loss, as a connection's failure reports it (the first one is kept).
void note_display_lost(const std::string& reason);

}  // namespace halvern::platform
