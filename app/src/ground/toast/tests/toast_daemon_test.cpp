// Toasts against a real notification daemon: python3-dbusmock's
// notification_daemon on a private session bus, asked afterwards what it
// was given (summary, body with its markup escaped, the identity and the
// hints). A stopped daemon, or none, never holds up `show_toast`. The
// daemon's record of the calls is kept beside the screenshots.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <thread>

#include "app/src/ground/testing/bus_peers.hpp"
#include "app/src/ground/toast/toast.hpp"
#include "base/log/capture_sink.hpp"
#include "base/runtime/blocking_pool.hpp"
#include "base/testing/eventually.hpp"
#include "platform/shell/notifications.hpp"
#include "platform/testing/temp_dir.hpp"

namespace halvern::app::toast {
namespace {

using namespace std::chrono_literals;

// The messages logged, for a failure's report.
std::string messages(log::CaptureSink& sink) {
    std::string out;
    for (const auto& r : sink.records()) out += std::string(r.message) + "\n";
    return out;
}

// A session bus of the suite's own (the process keeps its connection to the
// bus), with a mock daemon on it for each test.
class MockDaemon : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        bus_ = testing::SessionBus::start().release();
        // The address is read when the process first connects: set before any toast.
        if (bus_) ::setenv("DBUS_SESSION_BUS_ADDRESS", bus_->address().c_str(), 1);
    }
    static void TearDownTestSuite() {
        delete bus_;
        bus_ = nullptr;
    }

    void SetUp() override {
        if (!bus_) GTEST_SKIP() << "dbus-daemon or gdbus is not installed";
        int status = 0;
        (void)testing::run_command("/usr/bin/python3 -c 'import dbusmock' 2>/dev/null", &status);
        if (status != 0) GTEST_SKIP() << "python3-dbusmock is not installed";
        start_daemon();
        outlet_->pool = &pool_;
        outlet_->notifier = &platform::shell::desktop_notifier();
        outlet_->exe_path = [] { return base::Result<std::filesystem::path>("/opt/halvern/halvern"); };
    }
    void TearDown() override {
        testing::end_program(daemon_);
        pool_.stop();
    }
    void start_daemon() {
        daemon_ = testing::spawn_program({"/usr/bin/python3", "-m", "dbusmock", "--template", "notification_daemon"});
        ASSERT_TRUE(bus_->wait_for_name("org.freedesktop.Notifications", 20s));
    }
    std::string calls() {
        return bus_->gdbus("call --session --dest org.freedesktop.Notifications --object-path "
                           "/org/freedesktop/Notifications --method org.freedesktop.DBus.Mock.GetCalls");
    }

    static inline testing::SessionBus* bus_ = nullptr;
    pid_t daemon_ = -1;
    base::rt::BlockingPool pool_;
    std::shared_ptr<Toasts> outlet_ = std::make_shared<Toasts>();
};

TEST_F(MockDaemon, TheDaemonGetsTheToastWithItsIdentityAndEscapedBody) {
    log::ScopedCapture logs;
    ASSERT_TRUE(show_toast_through(outlet_, "com.halvern.agent", "Anna is controlling this PC", "Tom & <b>Jerry</b>"));
    ASSERT_TRUE(base::testing::eventually([&] { return logs->count("toast shown by Windows") == 1; }, 30s))
        << messages(logs.sink());
    std::string got = calls();
    {
        std::filesystem::create_directories(HALVERN_SCREENSHOT_DIR);
        std::ofstream(std::filesystem::path(HALVERN_SCREENSHOT_DIR) / "toast_notify_call.txt") << got;
    }
    std::cout << "the mock daemon's calls: " << got;
    EXPECT_NE(got.find("'Notify'"), std::string::npos) << got;
    EXPECT_NE(got.find("'com.halvern.agent'"), std::string::npos) << got;
    EXPECT_NE(got.find("'Anna is controlling this PC'"), std::string::npos) << got;
    EXPECT_NE(got.find("'Tom &amp; &lt;b&gt;Jerry&lt;/b&gt;'"), std::string::npos) << got;
    EXPECT_NE(got.find("'desktop-entry': <'com.halvern.agent'>"), std::string::npos) << got;
    EXPECT_NE(got.find("'suppress-sound': <true>"), std::string::npos) << got;
}

TEST_F(MockDaemon, AStoppedOrAbsentDaemonNeverHoldsUpTheCallerAndARestartedOneIsReachedAgain) {
    log::ScopedCapture logs;
    ::kill(daemon_, SIGSTOP);
    auto began = std::chrono::steady_clock::now();
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(show_toast_through(outlet_, "com.halvern.agent", "t", std::nullopt));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 200ms);
    EXPECT_EQ(outlet_->waiting.load(), 3u);
    // Let go: the three go through.
    ::kill(daemon_, SIGCONT);
    ASSERT_TRUE(base::testing::eventually([&] { return logs->count("toast shown by Windows") == 3; }, 30s))
        << messages(logs.sink());
    // Gone: the caller still returns at once, the task logs the daemon's absence.
    testing::end_program(daemon_);
    daemon_ = -1;
    began = std::chrono::steady_clock::now();
    ASSERT_TRUE(show_toast_through(outlet_, "com.halvern.agent", "t", std::nullopt));
    EXPECT_LT(std::chrono::steady_clock::now() - began, 200ms);
    ASSERT_TRUE(base::testing::eventually([&] { return logs->containing("toast not shown by Windows: ").size() == 1; },
                                          30s))
        << messages(logs.sink());
    // The daemon back (the desktop restarted it): the next toast reaches it.
    start_daemon();
    ASSERT_TRUE(show_toast_through(outlet_, "com.halvern.agent", "back", std::nullopt));
    ASSERT_TRUE(base::testing::eventually([&] { return logs->count("toast shown by Windows") == 4; }, 30s))
        << messages(logs.sink());
    EXPECT_NE(calls().find("'back'"), std::string::npos);
}

}  // namespace
}  // namespace halvern::app::toast
