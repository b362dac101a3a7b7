#pragma once
// The stall watch's note for the automatic reports. Until the automatic
// diagnostics take notes, a stall is only traced.

#include <string_view>

namespace halvern::app::stall_watch {

// Never blocks; `side` is "main_thread", "async_runtime", "orchestrator" or
// "async_worker".
void note_stall_for_reports(std::string_view side);

}  // namespace halvern::app::stall_watch
