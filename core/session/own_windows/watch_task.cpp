#include <functional>

#include "base/runtime/async.hpp"
#include "base/runtime/blocking_pool.hpp"
#include "base/runtime/interval.hpp"
#include "core/session/own_windows/guard.hpp"

namespace halvern::core::own_windows {

base::rt::Awaitable<void> watch_own_windows(std::shared_ptr<OwnWindowGuard> guard, std::shared_ptr<InputSession> input,
                                            std::shared_ptr<WindowReader> reader,
                                            std::shared_ptr<std::atomic<bool>> ending, base::rt::Timers& timers,
                                            base::rt::BlockingPool& pool) {
    auto watch = std::make_shared<OwnWindowsWatch>(guard, *input, *reader, std::move(ending));
    base::rt::Interval every(timers, std::chrono::milliseconds(100));
    for (;;) {
        co_await every.tick();
        // The readings may wait on the window system: off the runtime's workers.
        // Named before the await: a lambda made inside a co_await expression
        // does not live long enough under g++ 12.
        std::function<bool()> job = [watch, guard] { return watch->tick(guard->clock.now()); };
        auto more = co_await base::rt::spawn_blocking(pool, "own-windows", job);
        if (!more || !*more) co_return;
    }
}

}  // namespace halvern::core::own_windows
