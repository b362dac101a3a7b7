#include "platform/wake_event.hpp"

#include <gtest/gtest.h>

#include <poll.h>

#include <functional>
#include <vector>

namespace halvern::platform {
namespace {

bool readable(const WakeEvent& e) {
    pollfd p{e.descriptor(), POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

TEST(WakeEvent, ReadableFromTheFirstWakeUntilItIsDrained) {
    struct Row {
        const char* name;
        std::function<void(const WakeEvent&)> steps;
        bool readable;
    };
    const std::vector<Row> rows = {
        {"a new one sleeps", [](const WakeEvent&) {}, false},
        {"a wake before the wait is kept", [](const WakeEvent& e) { e.wake(); }, true},
        {"many wakes go with one drain", [](const WakeEvent& e) { e.wake(); e.wake(); e.wake(); e.drain(); }, false},
        {"a drain with nothing to drain does not block", [](const WakeEvent& e) { e.drain(); }, false},
        {"a wake after a drain wakes again", [](const WakeEvent& e) { e.wake(); e.drain(); e.wake(); }, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        WakeEvent e;
        ASSERT_FALSE(e.failure()) << e.failure()->display();
        ASSERT_GE(e.descriptor(), 0);
        row.steps(e);
        EXPECT_EQ(readable(e), row.readable);
    }
}

}  // namespace
}  // namespace halvern::platform
