/*
 * Runs two start-up steps under a log capture, then checks the config they changed or the fields
 * of the record they logged.
 */
#include <gtest/gtest.h>

#include "app/src/start/startup/launch.hpp"
#include "base/log/capture_sink.hpp"

namespace halvern::app::startup {
namespace {

TEST(Launch, ThePauseOfARelaunchWithoutAFile) {
    core::config::Config config;
    updater::LaunchRecord o;
    o.relaunched_from = 4242;
    o.paused = true;
    // Must be in place before the call whose records it is to hold.
    log::ScopedCapture logs;
    apply_relaunch_pause(config, o);
    EXPECT_TRUE(config.paused);
    auto saved = logs->containing("started paused (--paused, from the process that relaunched this one); the pause "
                                  "written to config.json");
    ASSERT_EQ(saved.size(), 1u);
    // With no file behind the config, the pause still holds in memory.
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
    // The exact count makes an added or dropped field fail here, even one not checked by name.
    EXPECT_EQ(r[0].fields.size(), 8u);
    EXPECT_EQ(r[0].field_text("public_key"), "kcUv2CDgaD58L8lXGZ5rmXAqmhlpS/p0OzFxbueiwvk=");
}

}  // namespace
}  // namespace halvern::app::startup
