#pragma once
// `get_trusted`: the trusted-devices list as the orchestrator last published
// it, in the page's terms (`TrustedWindowView`): enumerations as texts, a
// short form of each key, the window token as decimal text, the sessions
// live at this moment marked, each person's attempts newest first. It only
// reads: it never waits for the orchestrator and never refuses.

#include <string>
#include <string_view>

#include "app/src/ground/commands/dispatcher.hpp"
#include "core/admission/trusted/view.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "core/orchestrator/agent/status.hpp"

namespace halvern::app::home {

// The view with the live keys marked, as one compact JSON object.
[[nodiscard]] std::string trusted_window_view(const core::trusted::TrustedView& view,
                                              const core::agent::LiveRegisterView& live);

void register_trusted_view_command(commands::Dispatcher& dispatcher);

}  // namespace halvern::app::home
