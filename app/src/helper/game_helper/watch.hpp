#pragma once
// The watch of the installed helper, on its own thread for the whole run:
// at the start it reads the installation and starts the helper's task;
// then, every 500 ms, it re-reads the record, checks the helper's state and
// starts its task again with a growing back-off while that state is stale,
// mirrors the helper's log, learns the game's launcher and lets the rest of
// the integration re-judge the helper.
//
// The cycle is a plain object over the handle's clock, so that tests run it
// on a manual clock; `watch_game_helper` adds the 500 ms sleep and never
// returns.

#include <memory>

#include "app/src/helper/game_helper/handle.hpp"
#include "app/src/helper/game_helper/launcher.hpp"

namespace halvern::app::game_helper {

inline constexpr base::Duration kCycle = std::chrono::milliseconds(500);
inline constexpr base::Duration kRecordEvery = std::chrono::seconds(5);
inline constexpr base::Duration kStateEveryOn = std::chrono::milliseconds(500);
inline constexpr base::Duration kStateEveryOff = std::chrono::seconds(2);
inline constexpr base::Duration kLogEvery = std::chrono::seconds(1);

// The least time between two looks at the task while the state stays stale:
// 60 s × 2^min(restarts, 8), at most 960 s.
[[nodiscard]] base::Duration restart_backoff(std::uint32_t restarts);

class GameHelperWatch {
public:
    explicit GameHelperWatch(std::shared_ptr<GameHelperHandle> handle) : handle_(std::move(handle)) {}

    // Once, before the first cycle; the step clocks start when it ends.
    void start();
    // One cycle at the clock's current time.
    void cycle();

private:
    void reread_record();
    void check_state(base::Instant now);

    std::shared_ptr<GameHelperHandle> handle_;
    base::Instant record_at_{};
    base::Instant state_at_{};
    base::Instant log_at_{};
    LauncherWatch launcher_;
};

// The thread's whole body.
[[noreturn]] void watch_game_helper(std::shared_ptr<GameHelperHandle> handle);

}  // namespace halvern::app::game_helper
