// The program started again begins with every signal at its default, not
// with the SIGPIPE the agent ignores.

#include <gtest/gtest.h>

#include "app/src/supervision/supervise/relaunch.hpp"
#include "platform/testing/signal_probe.hpp"
#include "platform/testing/temp_dir.hpp"

namespace halvern::app::supervise {
namespace {

TEST(Relaunch, TheNewProcessStartsWithEverySignalAtItsDefault) {
    platform::TempDir dir;
    platform::SignalProbe probe(dir.path(), "agent");
    {
        platform::IgnoredAndBlocked agent;
        auto started = relaunch_program(probe.program(), false, false);
        ASSERT_TRUE(started) << started.error();
    }
    EXPECT_EQ(probe.signals(), platform::StartSignals{});
}

}  // namespace
}  // namespace halvern::app::supervise
