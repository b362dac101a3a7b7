// What a started program begins with, whatever its starter ignores or
// blocks: every signal at its default and none blocked.

#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/process.hpp"
#include "platform/testing/signal_probe.hpp"
#include "platform/testing/temp_dir.hpp"

namespace halvern::platform {
namespace {

TEST(StartProcess, TheProgramStartsWithEverySignalAtItsDefaultWhateverItsStarterIgnores) {
    TempDir dir;
    SignalProbe probe(dir.path(), "probe");
    {
        IgnoredAndBlocked caller;
        auto started = start_process(probe.program(), {}, dir.path());
        ASSERT_TRUE(started) << started.error();
        reap_when_it_ends(std::move(*started));
    }
    EXPECT_EQ(probe.signals(), StartSignals{});

    // The probe tells a start that hands the starter's ignored SIGPIPE on
    // (the C library's shell does).
    SignalProbe inherited(dir.path(), "inherited");
    {
        IgnoredAndBlocked caller;
        ASSERT_EQ(std::system(inherited.program().c_str()), 0);
    }
    auto seen = inherited.signals();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->ignored & signal_bit(SIGPIPE), signal_bit(SIGPIPE));
}

}  // namespace
}  // namespace halvern::platform
