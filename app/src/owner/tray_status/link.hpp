#pragma once
// The server link's outage record that the tray and the main window share:
// a drop is shown as offline («Нет связи») once it has lasted 3 s, or at
// once when the backend refuses this agent; before the first connection
// the outage counts from the launch. Whoever sees a change first logs it.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/time.hpp"

namespace halvern::app::tray_status {

inline constexpr std::chrono::milliseconds kOfflineThreshold{3000};

struct LinkState {
    std::optional<base::Instant> down_since;  // the launch at start; none while up
    bool ever_up = false;
    bool offline_said = false;
    bool refused = false;
};

// Managed state of the shell (key "link").
struct SharedLink {
    explicit SharedLink(base::Instant launched) { state.down_since = launched; }
    std::mutex mutex;
    LinkState state;
};

struct LinkView {
    std::optional<base::Duration> down_for;  // none while up
    bool up = false;
    bool refused = false;  // never while up
    bool offline = false;
};

// What the record says of the link when it is seen up or down at `now`,
// without recording it: a drop not recorded yet counts from `now`.
[[nodiscard]] LinkView link_view(const LinkState& state, bool up, bool refused, base::Instant now);

// Records one observation of the link (`by`: "tray" or "window"), holding
// the lock through its logging; `refused` counts only while down.
LinkView record_link_state(SharedLink& link, bool up, bool refused, base::Instant now, std::string_view by);

}  // namespace halvern::app::tray_status
