#include <gtest/gtest.h>

#include "app/src/startup/launch.hpp"
#include "base/log/capture_sink.hpp"

namespace halvern::app::startup {
namespace {

TEST(Launch, CommandLineAndHandOverReports) {
    updater::LaunchOptions o = updater::parse_command_line({"--hidden", "--paused", "--bogus"});
    EXPECT_TRUE(o.hidden);
    log::ScopedCapture logs;
    report_command_line(o);
    auto read = logs->containing("command line read");
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].field_text("ignored"), "[\"--paused\", \"--bogus\"]");
    EXPECT_EQ(logs->containing("command line: unexpected argument --bogus; starting as usual").size(), 1u);

    updater::LaunchOptions relaunched;
    relaunched.relaunched_from = 4242;
    relaunched.relaunch_hand_over = updater::RelaunchNotEnded{"it runs /opt/a, not /opt/b", updater::TimedOut{}};
    report_hand_over(relaunched);
    auto not_ended = logs->containing("relaunched by the previous process, which may still be running and was not "
                                      "ended (it runs /opt/a, not /opt/b)");
    ASSERT_EQ(not_ended.size(), 1u);
    EXPECT_EQ(not_ended[0].level, log::Level::Error);
    EXPECT_EQ(not_ended[0].field_text("outcome"), "TimedOut");

    updater::LaunchOptions updated;
    updated.kind = updater::LaunchKind::AfterUpdate;
    updated.old_pid = 77;
    updated.update_hand_over = updater::Exited{std::chrono::milliseconds(2001)};
    report_hand_over(updated);
    auto gone = logs->containing("started by the update watchdog; the replaced version is gone");
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(gone[0].field_text("outcome"), "Exited { waited: 2001ms }");
}

TEST(Launch, ThePauseOfARelaunchWithoutAFile) {
    core::config::Config config;
    updater::LaunchOptions o;
    o.relaunched_from = 4242;
    o.paused = true;
    log::ScopedCapture logs;
    apply_relaunch_pause(config, o);
    EXPECT_TRUE(config.paused);
    auto saved = logs->containing("started paused (--paused, from the process that relaunched this one); the pause "
                                  "written to config.json");
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0].field_text("saved"), "NoFile");
}

TEST(Launch, StartRecord) {
    core::config::Config config;
    config.device_id = "3f2c1d4e-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
    config.server_url = "wss://api.halvern.app/ws/agent";
    config.name = "Desk";
    log::ScopedCapture logs;
    log_start_record(config, {"1.4.2", 99, "kcUv2CDgaD58L8lXGZ5rmXAqmhlpS/p0OzFxbueiwvk="});
    auto r = logs->find(log::Level::Info, "halvern-app starting");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].field_text("server_moved_from"), "-");
    EXPECT_EQ(r[0].fields.size(), 8u);
    EXPECT_EQ(r[0].field_text("public_key"), "kcUv2CDgaD58L8lXGZ5rmXAqmhlpS/p0OzFxbueiwvk=");
}

}  // namespace
}  // namespace halvern::app::startup
