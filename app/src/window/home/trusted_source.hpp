#pragma once
// Where the window reads the trusted-devices view the trusted state last
// published. The orchestrator's handle carries only the view's revision so
// far; the view itself reaches the window through a `TrustedViewFeed` that
// start-up manages beside `AgentControl` (a receiver of the publisher's
// watch). Without one the window sees the view of a list not read yet.

#include <memory>

#include "base/runtime/watch.hpp"
#include "core/admission/trusted/view.hpp"
#include "platform/shell/shell.hpp"

namespace halvern::app::home {

struct TrustedViewFeed {
    base::rt::WatchReceiver<std::shared_ptr<const core::trusted::TrustedView>> view;
};

// One more reference to the current view, taken under the watch's lock.
[[nodiscard]] std::shared_ptr<const core::trusted::TrustedView> current_trusted_view(platform::shell::AppHandle& app);

}  // namespace halvern::app::home
