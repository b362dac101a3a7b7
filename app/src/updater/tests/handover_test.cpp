// The watchdog's lock file from both sides: asked without taking it, taken
// by a watchdog (a second one is refused), and given back.

#include <gtest/gtest.h>

#include "app/src/updater/handover.hpp"
#include "platform/testing/temp_dir.hpp"

namespace halvern::app::updater {
namespace {

TEST(WatchdogLock, AskedTakenOnceAndGivenBack) {
    platform::TempDir dir;
    platform::FakeEnvironment env{{"XDG_RUNTIME_DIR", dir.path().string()}};
    EXPECT_FALSE(watchdog_is_running(env));  // never made
    auto lock = take_watchdog_lock(env);
    ASSERT_TRUE(lock && *lock);
    EXPECT_TRUE(watchdog_is_running(env));
    // The lock is per open file: a second taker in this process is refused
    // as another process would be.
    auto second = take_watchdog_lock(env);
    ASSERT_TRUE(second);
    EXPECT_FALSE(*second);
    release_named_mutex(std::move(*lock));
    EXPECT_FALSE(watchdog_is_running(env));
    auto again = take_watchdog_lock(env);
    EXPECT_TRUE(again && *again);
}

}  // namespace
}  // namespace halvern::app::updater
