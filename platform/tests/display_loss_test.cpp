// The loss of the display, as the agent learns it: from a connection whose
// call runs into the dead server, from a look at the open connections that
// makes no call (the exit's look, when a signal's end came first), and from
// a connection's own look before its next call (a call on a dead server's
// connection may fail inside Xlib itself).
// Each case runs in a fresh process (a death test run anew from the start of
// this binary): the loss is kept for the rest of a process, and a forked
// copy would inherit the connections of this binary's other tests, whose
// servers they kill too.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "platform/display_loss.hpp"
#include "platform/hotkeys.hpp"
#include "platform/linux/x11_display.hpp"
#include "platform/testing/xvfb.hpp"

namespace halvern::platform {
namespace {

TEST(DisplayLoss, AKilledServerIsNotedOnceAndNamedWhicheverWayItShows) {
    enum class Seen { by_a_call, by_the_exits_look, by_the_connections_look };
    struct Row {
        const char* name;
        Seen seen;            // how the loss shows first
        bool handler_before;  // the handler set before the loss, or after
    };
    const Row rows[] = {
        {"a call that runs into the dead server notes the loss for a handler set before", Seen::by_a_call, true},
        {"the look that makes no call sees a server that hung up", Seen::by_the_exits_look, true},
        {"a loss noted before the handler is set is handed to it when it is", Seen::by_a_call, false},
        {"a connection looked at before its next call is lost, before any call ran into it",
         Seen::by_the_connections_look, true},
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
            // Connections of the platform's own, as the hotkeys' and the
            // capture's threads hold them.
            auto queue = hotkeys::open_x11_hotkey_queue(name);
            if (!queue) return 8;
            auto capture = x11::Display::open(name);
            if (!capture) return 9;
            if (display_lost_now() || capture->lost()) return 2;  // a live server is no loss
            server->kill();
            if (row.seen == Seen::by_a_call && (*queue)->get().kind != hotkeys::QueueMessage::Kind::Failure) return 3;
            if (row.seen == Seen::by_the_connections_look) {
                if (!capture->lost()) return 10;
                if (handed != 1) return 11;  // noted as it was seen
            }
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
