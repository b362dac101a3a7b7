#pragma once
// The session's cursor-report task: a 33 ms interval whose first tick is
// immediate and which skips ticks missed during a stall (no burst after
// it), driving a `CursorReporter` until the session ends, the peer is gone,
// or the injector reads no cursor.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/runtime/async_fwd.hpp"
#include "base/runtime/timers.hpp"
#include "core/session/cursor_report/cursor_report.hpp"

namespace halvern::core::cursor_report {

// `game` may be null (the monitor's space). The task holds its handles until
// it ends and reports nothing to its spawner.
[[nodiscard]] base::rt::Awaitable<void> run_cursor_reports(std::string session,
                                                           std::shared_ptr<CursorReadout> readout,
                                                           std::shared_ptr<ReportQueue> queue,
                                                           std::shared_ptr<const std::atomic<bool>> stop,
                                                           std::shared_ptr<const std::atomic<std::uint64_t>> move_mark,
                                                           std::shared_ptr<const capture::GameStatus> game,
                                                           base::rt::Timers& timers);

}  // namespace halvern::core::cursor_report
