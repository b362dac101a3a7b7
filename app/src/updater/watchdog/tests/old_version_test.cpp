// The watchdog letting the old version go, over scripted processes: it goes,
// it is ended, its end is refused or without effect, the wait fails.

#include <gtest/gtest.h>

#include "app/src/updater/watchdog/watchdog.hpp"
#include "base/log/capture_sink.hpp"

namespace halvern::app::updater {
namespace {

using namespace std::chrono_literals;

// Each row scripts process 9 and checks the exact list of messages and the time used. The clock is
// a manual one moved by the simulated waits, so the 30 s and 40 s rows take no real time.
TEST(OldVersionLetGo, WaitsThenEndsAndSaysWhyWhenItStays) {
    struct Row {
        const char* name;
        platform::ScriptedProcess process;
        std::vector<std::string> messages;
        base::Duration elapsed;
    };
    platform::ScriptedProcess going;
    // Well inside the 30 s limit, so no end is tried and only the 4 s count.
    going.exits_after = 4s;
    platform::ScriptedProcess refused;
    // A refused end is still followed by the 10 s wait, which makes 30 + 10 = 40 s.
    refused.kill_refused = "Access is denied.";
    platform::ScriptedProcess staying;
    staying.outlives_its_end = true;
    platform::ScriptedProcess unwaited;
    // The wait fails at once: no time passes and the process is not ended.
    unwaited.wait_error = "The handle is invalid.";
    const Row rows[] = {
        {"it goes by itself", going, {"watchdog: the old version exited"}, 4s},
        {"it is stuck and ended",
         platform::ScriptedProcess{},
         {"watchdog: the old version still running after 30 s; ending it"},
         30s},
        {"its end is refused",
         refused,
         {"watchdog: the old version still running after 30 s; ending it", "TerminateProcess: Access is denied.",
          "watchdog: the old version not ended: process 9 still running 10 s after it was ended"},
         40s},
        {"it is still there 10 s after its end",
         staying,
         {"watchdog: the old version still running after 30 s; ending it",
          "watchdog: the old version not ended: process 9 still running 10 s after it was ended"},
         40s},
        {"the wait fails",
         unwaited,
         {"watchdog: wait for the old version failed: wait for process 9: The handle is invalid."},
         0s},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A new clock and new processes for each row, so no time or state carries over.
        base::ManualClock clock;
        platform::SimProcessControl processes(clock);
        processes.script(9, row.process);
        auto opened = processes.open(9);
        ASSERT_TRUE(opened && *opened);
        const base::Instant began = clock.now();
        // Capturing starts after the open, so only lines from the call under test are compared.
        log::ScopedCapture logs;
        wait_for_old_version(**opened, processes, clock);
        std::vector<std::string> messages;
        for (const auto& r : logs->records()) messages.push_back(r.message);
        // Compares the whole list in order, so an extra line fails the row just as a missing one
        // does.
        EXPECT_EQ(messages, row.messages);
        EXPECT_EQ(clock.now() - began, row.elapsed);
    }
}

}  // namespace
}  // namespace halvern::app::updater
