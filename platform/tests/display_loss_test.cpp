// The loss of the display, as the agent learns it: from a connection whose
// call runs into the dead server, and from a look at the open connections
// that makes no call (the exit's look, when a signal's end came first).
// Each case runs in a fresh process (a death test run anew from the start of
// this binary): the loss is kept for the rest of a process, and a forked
// copy would inherit the connections of this binary's other tests, whose
// servers they kill too.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/display_loss.hpp"
#include "platform/hotkeys.hpp"
#include "platform/testing/xvfb.hpp"

namespace halvern::platform {
namespace {

TEST(DisplayLoss, AKilledServerIsNotedOnceAndNamedWhicheverWayItShows) {
    struct Row {
        const char* name;
        bool call_after_the_kill;  // a call runs into the dead server, or only the exit's look sees it
        bool handler_before;       // the handler set before the loss, or after
    };
    const Row rows[] = {
        {"a call that runs into the dead server notes the loss for a handler set before", true, true},
        {"the look that makes no call sees a server that hung up", false, true},
        {"a loss noted before the handler is set is handed to it when it is", true, false},
    };
    if (!Xvfb::start("320x200x24")) GTEST_SKIP() << "Xvfb is not available";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // 0 when every check held, else the number of the first that did not.
        auto verdict = [&row]() -> int {
            // The server is the case's own, so that its kill is waited for.
            auto server = Xvfb::start("320x200x24");
            if (!server) return 1;
            const std::string name = server->display();
            int handed = 0;
            std::string reason;
            auto handler = [&](const std::string& why) {
                ++handed;
                reason = why;
            };
            if (row.handler_before) on_display_lost(handler);
            // A connection of the platform's own, as the hotkeys' thread holds one.
            auto queue = hotkeys::open_x11_hotkey_queue(name);
            if (!queue) return 8;
            if (display_lost_now()) return 2;  // a live server is no loss
            server->kill();
            if (row.call_after_the_kill && (*queue)->get().kind != hotkeys::QueueMessage::Kind::Failure) return 3;
            auto lost = display_lost_now();
            if (!lost) return 4;
            if (lost->find("the X server " + name + " closed the connection") == std::string::npos) return 5;
            if (!row.handler_before) on_display_lost(handler);
            note_display_lost("a second loss");
            (void)display_lost_now();
            if (handed != 1) return 6;
            if (reason != *lost) return 7;
            return 0;
        };
        EXPECT_EXIT(std::_Exit(verdict()), ::testing::ExitedWithCode(0), "");
    }
}

}  // namespace
}  // namespace halvern::platform
