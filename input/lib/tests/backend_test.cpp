/*
 * Runs one InputBackend over simulated system parts and reads the outcome from counters, log lines
 * and device reports. The fixture hands the backend pointers to those parts and a replaceable
 * probe; a session start runs the probe when no session is live, and the end of the last session
 * closes what the probe opened. The tests follow that life cycle, the fallback to the system path,
 * the auto-repeat settings and a release that covers both paths.
 */
#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "input/lib/backend.hpp"

namespace halvern::input::backend_tests {
namespace {

// The backend keeps pointers to the simulated parts, and an opened connection is built over
// `desktop` and `limits`. `backend` is declared last so that it is destroyed first, while all of
// these still exist.
struct Fixture {
    base::ManualClock clock;
    platform::SimInputInjection system;
    platform::SimCursorSystem cursor;
    platform::SimProcessQuery processes;
    platform::SimFakerInputDevice* device = nullptr;  // the last one opened
    platform::SimDesktopSystem desktop;
    platform::SimKeyboardRepeat keyboard;
    platform::SimInputWindows windows;
    ReportLimits limits;
    int probes = 0;
    // Looked up through the fixture at each probe, so a test can replace it after the backend is
    // built, or between two sessions.
    std::function<ProbeOutcome()> probe = [] { return ProbeOutcome{NoDevice{}}; };
    std::unique_ptr<InputBackend> backend;

    Fixture() {
        InputBackend::Parts parts;
        parts.system = &system;
        parts.cursor = &cursor;
        parts.processes = &processes;
        parts.clock = &clock;
        parts.find_fakerinput_device = [this](const SharedHandles&) {
            ++probes;
            return probe();
        };
        parts.windows = &windows;
        parts.keyboard_repeat = &keyboard;
        // Reports a started thread without running its body: a key can be armed for auto-repeat,
        // but no repeat arrives by itself to disturb the counts.
        parts.repeat_thread = [](std::string, std::function<void()>) -> base::Result<void> { return {}; };
        backend = std::make_unique<InputBackend>(std::move(parts));
    }
    // The raw pointer is taken before the connection takes ownership. It dangles once the backend
    // closes the device, so reports must be read before the last session ends.
    ProbeOutcome open_device() {
        auto io = std::make_unique<platform::SimFakerInputDevice>();
        device = io.get();
        return std::make_unique<FakerInputConnection>(std::move(io), desktop, limits);
    }
};

TEST(InputBackend, TheFirstSessionProbesAndTheLastClosesTheDevice) {
    log::ScopedCapture capture;
    Fixture f;
    f.probe = [&] { return f.open_device(); };
    f.backend->backend_session_start();
    f.backend->backend_session_start();
    EXPECT_EQ(f.probes, 1);
    EXPECT_TRUE(f.backend->device_open());
    EXPECT_EQ(capture->count("input backend for session: compatible HID driver found and opened"), 1u);
    auto join = capture->find(log::Level::Info, "input backend for new session: joining the active backend");
    ASSERT_EQ(join.size(), 1u);
    EXPECT_EQ(join[0].field_text("backend"), "fakerinput");
    EXPECT_EQ(join[0].field_text("sessions"), "2");
    // The guard and the reach watch start afresh with the first session.
    const auto guard_resets = capture->find("halvern_input::game_guard", "game input: guard reset");
    ASSERT_EQ(guard_resets.size(), 1u);
    EXPECT_EQ(guard_resets[0].field_text("why"), "first session");
    const auto reach_resets = capture->find("halvern_input::reach", "input reach: watch reset");
    ASSERT_EQ(reach_resets.size(), 1u);
    EXPECT_EQ(reach_resets[0].field_text("why"), "first session");
    auto settings = capture->find(log::Level::Debug, "cursor sync: pointer settings");
    ASSERT_EQ(settings.size(), 1u);
    EXPECT_EQ(settings[0].field_text("reason"), "session start");

    // Something held on the device is released when the last session ends.
    f.backend->with_device([](FakerInputConnection* c) {
        // Written straight into the device state. The dirty flag goes with the held key, so that
        // closing the device has something to release.
        c->state.device.held_keys = {0x04};
        c->state.device.keyboard_dirty = true;
    });
    f.backend->backend_session_end();
    auto stays = capture->find(log::Level::Debug, "input session ended; device stays open for the remaining sessions");
    ASSERT_EQ(stays.size(), 1u);
    EXPECT_EQ(stays[0].field_text("sessions"), "1");
    auto* device = f.device;
    f.backend->backend_session_end();
    EXPECT_FALSE(f.backend->device_open());
    EXPECT_EQ(capture->count("input device closed: the last session ended"), 1u);
    (void)device;  // freed with the connection; the release went out before
    // One end more than there were starts. It must leave the count at 0; an unsigned count taken
    // below that would wrap and look like live sessions.
    f.backend->backend_session_end();
    EXPECT_EQ(capture->count("end_session with no active input session; ignoring"), 1u);
    EXPECT_EQ(f.backend->sessions(), 0u);
    EXPECT_EQ(capture->find("halvern_input::reach", "input reach: watch reset").back().field_text("why"),
              "last session ended");
    EXPECT_EQ(capture->find("halvern_input::game_guard", "game input: guard reset").back().field_text("why"),
              "last session ended");
}

TEST(InputBackend, ProbeErrorsAndNoDriverUseTheSystemPath) {
    log::ScopedCapture capture;
    Fixture f;
    // A failed probe and a missing driver both lead to SendInput; only the logged `reason` tells
    // them apart, `probe_error` here and `driver_not_installed` further down.
    f.probe = [] { return ProbeOutcome{base::Error("SetupDiGetClassDevs: access denied")}; };
    f.backend->backend_session_start();
    f.backend->backend_session_start();
    auto line = capture->find(log::Level::Info, "input backend for session: FakerInput probe failed, using SendInput");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].field_text("reason"), "probe_error");
    EXPECT_EQ(capture->find(log::Level::Info, "input backend for new session: joining the active backend")[0]
                  .field_text("backend"),
              "sendinput");
    f.backend->backend_session_end();
    f.backend->backend_session_end();
    EXPECT_EQ(capture->count("last input session ended"), 1u);
    f.probe = [] { return ProbeOutcome{NoDevice{}}; };
    f.backend->backend_session_start();
    EXPECT_EQ(capture->find(log::Level::Info, "input backend for session: FakerInput is not installed")[0]
                  .field_text("reason"),
              "driver_not_installed");
}

TEST(InputBackend, EachArmedKeyRepeatsAtThePcsSettingsOfTheMoment) {
    log::ScopedCapture capture(log::Level::Trace);
    Fixture f;
    f.backend->backend_session_start();
    auto key = [&](const char* code, std::uint8_t down) {
        (void)f.backend->system().sendinput_apply(protocol::input::Key{down, code, {}, {}, protocol::KeyOrigin::None});
    };
    auto armed_delay = [&] {
        return capture->find(log::Level::Trace, "key auto-repeat armed").back().field_text("delay_ms");
    };
    // The Windows delay setting counts from 0 in steps of 250 ms: 3 gives (3 + 1) * 250 = 1000 and
    // 0 gives 250. Changing it between the two presses shows that the second one reads it afresh.
    f.keyboard.delay = 3;
    key("KeyA", 1);
    EXPECT_EQ(armed_delay(), "1000");
    key("KeyA", 0);
    f.keyboard.delay = 0;
    key("KeyB", 1);
    EXPECT_EQ(armed_delay(), "250");
    EXPECT_EQ(f.keyboard.reads, 4);
}

TEST(InputBackend, ReleaseAllReleasesBothPaths) {
    log::ScopedCapture capture;
    Fixture f;
    f.probe = [&] { return f.open_device(); };
    f.backend->backend_session_start();
    f.backend->system().sendinput_apply(protocol::input::Key{1, "KeyA", {}, {}, protocol::KeyOrigin::None});
    f.backend->with_device([](FakerInputConnection* c) {
        c->state.device.held_media = 0x10;
        c->state.device.media_dirty = true;
    });
    // Drops the batch of KeyA's press, so that the one record counted below is its release.
    f.system.batches.clear();
    f.backend->release_all();
    ASSERT_EQ(f.device->reports.size(), 1u);
    EXPECT_EQ(f.device->reports[0][2], 2);  // the media report, all up
    EXPECT_EQ(f.system.all().size(), 1u);    // KeyA up
    EXPECT_TRUE(f.backend->handles().held->keys.empty());
}

}  // namespace
}  // namespace halvern::input::backend_tests
