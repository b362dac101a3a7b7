#include "app/src/start/desktop/managed_state.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "app/src/ground/shell_config/shell_config.hpp"
#include "base/log/log.hpp"
#include "base/runtime/runtime.hpp"
#include "base/thread.hpp"
#include "core/state/records/journal/sessions.hpp"
#include "core/state/records/journal/writer.hpp"
#include "core/state/records/run_state/start_events.hpp"

namespace halvern::app::desktop {

platform::shell::Context build_generated_context() { return shell_config::build_generated_context(); }

}  // namespace halvern::app::desktop
