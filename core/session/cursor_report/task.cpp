/*
 * Runs a CursorReporter as a coroutine: one start, then a tick per interval until the reporter
 * says it has ended.
 */
#include "core/session/cursor_report/task.hpp"

#include "base/runtime/async.hpp"
#include "base/runtime/interval.hpp"

namespace halvern::core::cursor_report {

base::rt::Awaitable<void> run_cursor_reports(std::string session, std::shared_ptr<CursorReadout> readout,
                                             std::shared_ptr<ReportQueue> queue,
                                             std::shared_ptr<const std::atomic<bool>> stop,
                                             std::shared_ptr<const std::atomic<std::uint64_t>> move_mark,
                                             std::shared_ptr<const capture::GameStatus> game,
                                             base::rt::Timers& timers) {
    // The reporter keeps references and a raw pointer into these handles. They are by-value
    // parameters, so they live in the coroutine frame and outlast it; timers is only a reference
    // and has to be kept alive by the caller.
    CursorReporter reporter(std::move(session), *readout, *queue, *move_mark, game.get());
    if (!reporter.start(timers.now())) co_return;
    base::rt::Interval every(timers, kEvery, timers.now());
    for (;;) {
        // The stop flag is looked at only after a tick, so a stop takes effect at the next one.
        co_await every.tick();
        // The tick's own time, not its schedule: a late tick measures waits
        // and resends from when it ran.
        if (reporter.tick(timers.now(), stop->load(std::memory_order_relaxed)) == CursorReporter::Step::Ended) {
            co_return;
        }
    }
}

}  // namespace halvern::core::cursor_report
