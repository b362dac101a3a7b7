// logind's signals on a private bus: python3-dbusmock's logind template
// stands in for logind, and the real sd-bus source hands its signals to the
// procedure. The inhibitor is held while listening, let go once the
// procedure returned for a sleep, and taken again after the resume; a
// signal from any other sender changes nothing.

#include <stdlib.h>

#include <thread>

#include <gtest/gtest.h>

#include "app/src/ground/system_events/listener.hpp"
#include "app/src/ground/system_events/tests/outlets_rig.hpp"
#include "app/src/ground/testing/bus_peers.hpp"
#include "base/log/capture_sink.hpp"

namespace halvern::app::system_events {
namespace {

namespace pse = platform::system_events;
using testing::OutletsRig;
using Calls = std::vector<std::string>;

// Ends in "--method " so that a method's full name can be appended directly.
constexpr const char* kLogindCall =
    "call --session --dest org.freedesktop.login1 --object-path /org/freedesktop/login1 --method ";

// Starts the private bus and the mock on it. `mock` stays -1 when a needed program is absent,
// which `up` reports and the test turns into a skip. The destructor's body ends the mock while
// `bus`, a member, still exists.
struct MockLogind {
    std::unique_ptr<app::testing::SessionBus> bus = app::testing::SessionBus::start();
    pid_t mock = -1;
    MockLogind() {
        if (!bus || ::access("/usr/bin/python3", X_OK) != 0) return;
        // With `--system` the mock joins the system bus, and the environment makes the private
        // bus's address that bus.
        mock = app::testing::spawn_program({"/usr/bin/python3", "-m", "dbusmock", "--system", "--template", "logind"},
                                           {{"DBUS_SYSTEM_BUS_ADDRESS", bus->address()}});
        if (!bus->wait_for_name("org.freedesktop.login1", std::chrono::seconds(20))) mock = -1;
    }
    ~MockLogind() { app::testing::end_program(mock); }
    [[nodiscard]] bool up() const { return mock > 0; }
    // Has the mock itself send the signal, so it comes from the owner of logind's name. For a
    // sleep the arguments end in `PrepareForSleep b "[<true>]"`: one boolean.
    void emit(const char* signal, bool start) const {
        (void)bus->gdbus(std::string(kLogindCall) + "org.freedesktop.DBus.Mock.EmitSignal org.freedesktop.login1.Manager " +
                         signal + " b \"[<" + (start ? "true" : "false") + ">]\"");
    }
    [[nodiscard]] std::string inhibitors() const {
        return bus->gdbus(std::string(kLogindCall) + "org.freedesktop.login1.Manager.ListInhibitors");
    }
    // Asks until the list holds (or lacks) our inhibitor; a bounded number of asks.
    [[nodiscard]] bool inhibitor_held_becomes(bool held) const {
        // Each ask is a whole gdbus call, so the loop needs no pause of its own. With `held`
        // false, a list without the text is the success.
        for (int i = 0; i < 500; ++i) {
            if ((inhibitors().find("shutdown:sleep") != std::string::npos) == held) return true;
        }
        return false;
    }
};

// Follows one sleep, one shutdown and its cancel through the real source. The bus address goes
// into the environment before the source is opened, because sd-bus reads it from there.
TEST(LogindEvents, SleepShutdownAndASpoofedSender) {
    MockLogind logind;
    if (!logind.up()) GTEST_SKIP() << "no dbus-daemon, gdbus or python3-dbusmock here";
    ::setenv("DBUS_SYSTEM_BUS_ADDRESS", logind.bus->address().c_str(), 1);
    log::ScopedCapture logs;
    OutletsRig rig;
    auto source = pse::open_logind_source();
    // The thread uses `source` and `rig` by reference, so it has to be joined before either goes
    // away.
    std::thread listener([&] { system_events_thread(*source, rig.out); });
    // D-Bus does not keep signals for late subscribers. The held inhibitor is the sign that the
    // source is set up, so nothing is sent before it.
    ASSERT_TRUE(logind.inhibitor_held_becomes(true)) << logind.inhibitors();

    // Another connection says the PC goes to sleep: ignored.
    (void)logind.bus->gdbus(
        "emit --session --object-path /org/freedesktop/login1 --signal "
        "org.freedesktop.login1.Manager.PrepareForSleep true");
    logind.emit("PrepareForSleep", true);
    // This check alone could pass on the foreign signal. The next list settles it: had that signal
    // been heard, a second "goodbye sleep" would stand where the lift is expected.
    EXPECT_EQ(rig.wait_for(1), (Calls{"goodbye sleep"}));
    // Polled, because the goodbye is noted inside the procedure and the inhibitor is let go only
    // after it returns.
    EXPECT_TRUE(logind.inhibitor_held_becomes(false));
    logind.emit("PrepareForSleep", false);
    EXPECT_EQ(rig.wait_for(2), (Calls{"goodbye sleep", "lift the system resumed from sleep"}));
    // Can be read at once: the procedure sends the notice before the lift that was just waited
    // for.
    EXPECT_EQ(rig.resumes_told(), 1u);
    EXPECT_TRUE(logind.inhibitor_held_becomes(true));

    logind.emit("PrepareForShutdown", true);
    // One shutdown signal reaches the procedure as a query and then an end, each making two calls:
    // 2 + 4 = 6.
    EXPECT_EQ(rig.wait_for(6), (Calls{"goodbye sleep", "lift the system resumed from sleep", "record_exit WM_QUERYENDSESSION",
                                      "goodbye shutdown", "record_exit WM_ENDSESSION", "end_sessions_for_exit"}));
    EXPECT_TRUE(windows_session_ending());
    logind.emit("PrepareForShutdown", false);
    // The cancel adds three calls to the six.
    auto calls = rig.wait_for(9);
    // An assert, since after a timeout the list may be shorter than the indexes read below.
    ASSERT_EQ(calls.size(), 9u);
    EXPECT_EQ(calls[6], "resume_watch WM_ENDSESSION FALSE: the end was cancelled");
    EXPECT_EQ(calls[7], "take_back WM_ENDSESSION FALSE: the end was cancelled");
    EXPECT_EQ(calls[8], "lift Windows cancelled the end of the session");
    EXPECT_FALSE(windows_session_ending());
    EXPECT_TRUE(logind.inhibitor_held_becomes(true));

    // Makes `run` return so that the join can finish; a std::thread destroyed while still joinable
    // would end the program.
    source->quit();
    listener.join();
    EXPECT_EQ(logs->count("system events: listening for the end of the Windows session, sleep and resume (the goodbye to "
                          "the backend)"),
              1u);
    ::unsetenv("DBUS_SYSTEM_BUS_ADDRESS");
}

}  // namespace
}  // namespace halvern::app::system_events
