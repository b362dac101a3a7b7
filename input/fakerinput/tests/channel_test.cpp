/*
 * Tests the path of a report to the FakerInput device, from its bytes to what happens when a write
 * fails. A failed write_report raises cleanup_required; neutral_cleanup then sends empty reports
 * for the dirty kinds, and recover_after_write_failure gives the device up if that fails too.
 * Beside this runs the check of the input desktop, which decides whether HID may be used and
 * releases held input when the answer turns to blocked. The last test joins both for queued input.
 * Simulated writes are scripted through io.script or io.always, and time is passed in, so nothing
 * sleeps.
 */
#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "input/fakerinput/tests/sim_device.hpp"
#include "input/fakerinput/channel.hpp"

namespace halvern::input::channel_tests {
namespace {

using namespace std::chrono_literals;
using platform::OsError;
using platform::SimWrite;
namespace ose = platform::os_error;

// The callbacks record what the backend asks of the system side: how often held input was released
// and which button masks were mirrored.
struct Fixture : testing::SimDevice {
    int releases = 0;
    std::vector<std::uint8_t> mirrored;
    base::Instant t0{};
    Fixture() {
        // Both lambdas keep `this`, so the fixture has to stay where it was built; a copy would
        // still count into the old one.
        state.release_held_input = [this] { ++releases; };
        state.mirror_buttons = [this](std::uint8_t b) { mirrored.push_back(b); };
    }
};

TEST(Reports, Layouts) {
    // The keys are given as 0x16, 0x04 and come out in ascending order. Byte 1 is the length of
    // what follows it: id, modifiers, one more byte and six keys make 9.
    auto k = build_keyboard_report(0x02, {0x16, 0x04});
    EXPECT_EQ(k[0], 0x40);
    EXPECT_EQ(k[1], 9);
    EXPECT_EQ(k[2], 1);
    EXPECT_EQ(k[3], 0x02);
    EXPECT_EQ(k[5], 0x04);
    EXPECT_EQ(k[6], 0x16);
    for (int i = 7; i < 65; ++i) EXPECT_EQ(k[i], 0) << i;
    // There are six key places, bytes 5 to 10. The seventh key is dropped and does not spill into
    // byte 11.
    auto seven = build_keyboard_report(0, {1, 2, 3, 4, 5, 6, 7});
    EXPECT_EQ(seven[10], 6);
    EXPECT_EQ(seven[11], 0);
    auto m = build_media_report(0x08);
    EXPECT_EQ((std::array<int, 4>{m[1], m[2], m[3], m[4]}), (std::array<int, 4>{4, 2, 8, 0}));
    // Moves are 16-bit, low byte first: -2 is FE FF and 300 (0x012C) is 2C 01. The last two values
    // take one byte each: -1 is FF, 127 is 7F.
    auto r = build_relative_report(0x05, -2, 300, -1, 127);
    EXPECT_EQ((std::vector<int>(r.begin(), r.begin() + 10)),
              (std::vector<int>{0x40, 8, 3, 0x05, 0xFE, 0xFF, 0x2C, 0x01, 0xFF, 0x7F}));
    // 16384 is 0x4000, sent as 00 40; 32767 is 0x7FFF, sent as FF 7F.
    auto a = build_absolute_report(16384, 32767);
    EXPECT_EQ((std::vector<int>(a.begin(), a.begin() + 9)),
              (std::vector<int>{0x40, 7, 4, 0, 0x00, 0x40, 0xFF, 0x7F, 0}));
    EXPECT_EQ(button_bit_of(0), 0x01);
    // The viewer's numbers and the HID bits differ in order: button 1 is the middle one with bit
    // 0x04, button 2 the right one with bit 0x02. An unknown button has no bit.
    EXPECT_EQ(button_bit_of(1), 0x04);
    EXPECT_EQ(button_bit_of(2), 0x02);
    EXPECT_EQ(button_bit_of(3), 0);
}

// A write counts as good only if it reports 65 or 63 bytes; even 64, which lies between them, is a
// failure.
TEST(WriteReport, OutcomesOfOneWrite) {
    struct Row {
        const char* name;
        SimWrite write;
        std::string error;  // empty: success
        const char* warn;   // a platform line expected, or null
    };
    const OsError gen{ose::kGenFailure, "A device attached to the system is not functioning."};
    // A failed cancel or drain gets a platform line of its own but does not replace the error of
    // the write. "Element not found" from the cancel is the exception: the write had already
    // finished, so there was nothing to cancel and nothing to warn about.
    const Row rows[] = {
        {"65 bytes", SimWrite{}, "", nullptr},
        {"63 bytes", SimWrite{.bytes = 63}, "", nullptr},
        {"64 bytes", SimWrite{.bytes = 64}, "FakerInput wrote an unexpected report length 64", nullptr},
        {"reset fails", SimWrite{.reset_error = gen}, gen.display(), nullptr},
        {"refused", SimWrite{.submit_error = gen}, "submitting FakerInput HID report: " + gen.display(), nullptr},
        {"never completes, finished meanwhile",
         SimWrite{.never_completes = true, .cancel_error = OsError{ose::kNotFound, "Element not found."}},
         "completing FakerInput HID report (250ms deadline): The wait operation timed out. (os error 258)", nullptr},
        {"never completes, cancel fails", SimWrite{.never_completes = true, .cancel_error = gen},
         "completing FakerInput HID report (250ms deadline): The wait operation timed out. (os error 258)",
         "cancelling FakerInput write failed"},
        {"completion error, drain fails", SimWrite{.completion_error = gen, .drain_error = gen},
         "completing FakerInput HID report (250ms deadline): " + gen.display(),
         "draining cancelled FakerInput write failed"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        log::ScopedCapture capture;
        platform::SimFakerInputDevice io;
        io.script.push_back(row.write);
        // Fresh limits for each row; shared ones would hold back the warning of the later
        // failures.
        ReportLimits limits;
        bool cleanup = false;
        auto r = write_report(io, cleanup, build_media_report(1), limits, base::Instant{});
        EXPECT_EQ(r.has_value(), row.error.empty());
        // Any failure, whatever its cause, leaves the device in need of a neutral cleanup.
        EXPECT_EQ(cleanup, !row.error.empty());
        if (!r) {
            EXPECT_EQ(r.error().display(), row.error);
            auto line = capture->find(log::Level::Warn,
                                      "FakerInput report failed; neutral cleanup required before more input");
            ASSERT_EQ(line.size(), 1u);
            // 2 is the id of the media report, the kind written here.
            EXPECT_EQ(line[0].field_text("report_id"), "2");
            EXPECT_EQ(line[0].field_text("suppressed"), "0");
        }
        auto platform_lines = capture->containing("FakerInput write failed");
        if (row.warn) {
            ASSERT_EQ(platform_lines.size(), 1u);
            EXPECT_EQ(platform_lines[0].message, row.warn);
            EXPECT_EQ(platform_lines[0].target, "halvern_input::fakerinput::platform");
        } else {
            EXPECT_TRUE(platform_lines.empty());
        }
    }
}

TEST(WriteReport, FailureLinesAtMostOnceInTenSeconds) {
    log::ScopedCapture capture;
    platform::SimFakerInputDevice io;
    io.always = SimWrite{.bytes = 64};
    ReportLimits limits;
    bool cleanup = false;
    base::Instant t0{};
    // These fall at 0 to 8.1 s. The first is logged and the other nine are held back; the write at
    // exactly 10 s is logged again and reports the 9.
    for (int i = 0; i < 10; ++i) (void)write_report(io, cleanup, build_media_report(0), limits, t0 + i * 900ms);
    (void)write_report(io, cleanup, build_media_report(0), limits, t0 + 10s);
    auto lines = capture->find(log::Level::Warn, "FakerInput report failed; neutral cleanup required before more input");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].field_text("suppressed"), "9");
    // The rejected-input line has its own limiter.
    log_rejected_input(limits, base::Error("key has no supported physical mapping"), t0 + 10s);
    log_rejected_input(limits, base::Error("x"), t0 + 11s);
    auto rejected = capture->find(log::Level::Warn, "FakerInput rejected or failed input");
    ASSERT_EQ(rejected.size(), 1u);
    EXPECT_EQ(rejected[0].field_text("error"), "key has no supported physical mapping");
}

TEST(NeutralCleanup, DirtyKindsOnlyAndTheLastErrorWins) {
    log::ScopedCapture capture;
    Fixture f;
    // Nothing dirty: no report, no line; a pending cleanup is recovered.
    f.state.device.cleanup_required = true;
    ASSERT_TRUE(neutral_cleanup(f.state.device, f.limits, f.t0).has_value());
    EXPECT_TRUE(f.io.reports.empty());
    EXPECT_EQ(capture->count("releasing held FakerInput state"), 0u);
    EXPECT_EQ(capture->count("FakerInput neutral cleanup recovered; accepting new input"), 1u);
    EXPECT_FALSE(f.state.device.cleanup_required);

    auto& d = f.state.device;
    d.held_keys = {0x04};
    d.held_modifiers = 0x02;
    d.held_media = 0x08;
    d.held_buttons = 0x01;
    d.keyboard_dirty = d.media_dirty = d.mouse_dirty = true;
    // One answer per kind in the order keyboard, media, mouse: the first works, the second has a
    // bad length, the third is refused.
    f.io.script = {SimWrite{}, SimWrite{.bytes = 64}, SimWrite{.submit_error = OsError{31, "gone"}}};
    // A failure does not stop the cleanup: the mouse is still tried after the media report failed,
    // and its error, the last, is returned.
    auto r = neutral_cleanup(d, f.limits, f.t0);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "submitting FakerInput HID report: gone (os error 31)");
    EXPECT_EQ(f.io.reports.size(), 2u);  // the refused one never went out
    // Held state is forgotten only for the kind whose neutral report went out. Media and mouse
    // stay held and dirty, so a later cleanup can try them again.
    EXPECT_TRUE(d.held_keys.empty());
    EXPECT_FALSE(d.keyboard_dirty);
    EXPECT_EQ(d.held_media, 0x08);
    EXPECT_TRUE(d.media_dirty);
    EXPECT_EQ(d.held_buttons, 0x01);
    EXPECT_TRUE(d.mouse_dirty);
    EXPECT_TRUE(d.cleanup_required);
    auto line = capture->find(log::Level::Debug, "releasing held FakerInput state");
    ASSERT_EQ(line.size(), 1u);
    // The line describes the state before the cleanup, which is why it still counts the one key
    // that is now released.
    EXPECT_EQ(line[0].field_text("keys"), "1");
    EXPECT_EQ(line[0].field_text("media"), "8");
}

TEST(HidTarget, VerdictsOfTheInputDesktop) {
    struct Row {
        base::Result<std::uint32_t> session;
        std::uint32_t console;
        platform::InputDesktopAnswer desktop;
        HidTarget expected;
    };
    // The desktop's name is compared without regard to case and only up to a NUL; the explicit
    // length of 12 keeps the NUL and the text after it in the string. An unreadable name blocks,
    // while an unreadable session id of our own gives Unknown.
    const Row rows[] = {
        {1u, 1, {}, {HidVerdict::Allowed, "default desktop of the active console session"}},
        {1u, 1, {std::nullopt, std::string("DEFAULT"), std::nullopt},
         {HidVerdict::Allowed, "default desktop of the active console session"}},
        {1u, 1, {std::nullopt, std::string("Default\0junk", 12), std::nullopt},
         {HidVerdict::Allowed, "default desktop of the active console session"}},
        {1u, 1, {std::nullopt, std::string("Winlogon"), std::nullopt},
         {HidVerdict::Blocked, "input on a non-default desktop"}},
        {1u, 1, {5u, std::string("Default"), std::nullopt},
         {HidVerdict::Blocked, "input desktop inaccessible (secure desktop?)"}},
        {1u, 1, {std::nullopt, base::fail("denied"), std::nullopt},
         {HidVerdict::Blocked, "input desktop name unavailable"}},
        {2u, 1, {}, {HidVerdict::Blocked, "not the active console session"}},
        {base::fail("no"), 1, {}, {HidVerdict::Unknown, "own session id unavailable"}},
    };
    for (const auto& row : rows) {
        platform::SimDesktopSystem desktop;
        desktop.session = row.session;
        desktop.console_session = row.console;
        desktop.desktops = {row.desktop};
        EXPECT_EQ(check_input_desktop(desktop), row.expected) << row.expected.reason;
    }
}

TEST(HidTarget, CachedFor100MsAndTheChangeToBlockedReleasesOnce) {
    log::ScopedCapture capture;
    Fixture f;
    f.desktop.desktops = {{}};
    EXPECT_EQ(refresh_hid_target(f.state, f.t0).verdict, HidVerdict::Allowed);
    // The desktop changes behind the cache: at 50 ms the old verdict still stands, and at exactly
    // 100 ms it is asked for again.
    f.desktop.desktops = {{std::nullopt, std::string("Winlogon"), std::nullopt}};
    EXPECT_EQ(refresh_hid_target(f.state, f.t0 + 50ms).verdict, HidVerdict::Allowed);  // cached
    EXPECT_EQ(capture->count("HID target allowed"), 1u);

    f.state.device.held_buttons = 0x02;
    f.state.device.mouse_dirty = true;
    f.state.press_times[0x0200 | 0xFF] = f.t0;
    EXPECT_EQ(refresh_hid_target(f.state, f.t0 + 100ms).verdict, HidVerdict::Blocked);
    // Still blocked after a fresh check, but only the change to blocked releases: one log line,
    // one callback, one report.
    EXPECT_EQ(refresh_hid_target(f.state, f.t0 + 300ms).verdict, HidVerdict::Blocked);
    EXPECT_EQ(capture->count("HID target blocked: releasing held input; new presses/moves go through SendInput"), 1u);
    EXPECT_EQ(f.releases, 1);
    EXPECT_EQ(f.io.reports.size(), 1u);
    EXPECT_TRUE(f.state.press_times.empty());
    // The system side is told once that no button is held any more.
    EXPECT_EQ(f.mirrored, (std::vector<std::uint8_t>{0}));

    f.desktop.session = base::fail("no");
    // Failing to read the session is no permission: new input goes the same way as when blocked,
    // under a log line of its own.
    EXPECT_EQ(refresh_hid_target(f.state, f.t0 + 400ms).verdict, HidVerdict::Unknown);
    EXPECT_EQ(capture->count("HID target unknown: new presses/moves go through SendInput"), 1u);
}

TEST(Recovery, AFailedCleanupMakesTheDeviceUnusable) {
    log::ScopedCapture capture;
    Fixture f;
    // Healthy: nothing happens.
    recover_after_write_failure(f.state, f.t0);
    EXPECT_TRUE(f.io.reports.empty());

    // The device works here, so the neutral report goes out and the device stays in use.
    f.state.device.cleanup_required = true;
    f.state.device.keyboard_dirty = true;
    recover_after_write_failure(f.state, f.t0);
    EXPECT_FALSE(f.state.unusable);
    EXPECT_FALSE(f.state.device.cleanup_required);

    f.state.device.cleanup_required = true;
    f.state.device.keyboard_dirty = true;
    f.state.pending_button = f.t0;
    // Now the cleanup's own write fails as well. That ends the use of the device, releases the
    // system's held input and drops the button waiting for the cursor.
    f.io.always = SimWrite{.bytes = 64};
    recover_after_write_failure(f.state, f.t0);
    EXPECT_TRUE(f.state.unusable);
    EXPECT_EQ(f.releases, 1);
    EXPECT_FALSE(f.state.pending_button);
    EXPECT_EQ(capture->count("FakerInput device unusable (write and neutral cleanup both failed); using SendInput for "
                             "the rest of the session"),
              1u);
    // Unusable: a release sends nothing but still releases the system side.
    const auto sent = f.io.reports.size();
    release_device_input(f.state, f.t0);
    EXPECT_EQ(f.io.reports.size(), sent);
    EXPECT_EQ(f.releases, 2);
}

// The tries follow within one call. The system side is released once, not per try, and media stays
// dirty so that a later release can send it.
TEST(Release, ThreeTriesThenTheReleasesStayPending) {
    log::ScopedCapture capture;
    Fixture f;
    f.state.device.media_dirty = true;
    f.state.device.held_media = 0x10;
    f.io.always = SimWrite{.bytes = 64};
    release_device_input(f.state, f.t0);
    auto lines = capture->find(log::Level::Warn, "FakerInput release_all failed; retaining pending releases");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2].field_text("attempt"), "3");
    EXPECT_TRUE(f.state.device.media_dirty);
    EXPECT_EQ(f.releases, 1);
    EXPECT_EQ(capture->count("FakerInput release requested"), 1u);
}

}  // namespace
}  // namespace halvern::input::channel_tests

namespace halvern::input::channel_tests {
namespace {

TEST(QueuedInput, ProceedsOnlyWhileTheGameHasTheFrontAndHidMayDrive) {
    log::ScopedCapture capture;
    Fixture f;
    f.state.queue.push_back(QueuedInput{protocol::input::Up{0}, std::nullopt, f.t0});
    // No game window is bound, so an unknown front window does not matter.
    EXPECT_TRUE(queued_input_may_proceed(f.state, std::nullopt, f.t0));
    f.state.game_binding = HidBackendState::GameBinding::Window;
    f.state.game_window = 9;
    EXPECT_TRUE(queued_input_may_proceed(f.state, 9, f.t0));
    // Window 3 has the front instead of 9. The refusal also empties the queue and releases held
    // input, so typing meant for the game does not reach another window later.
    EXPECT_FALSE(queued_input_may_proceed(f.state, 3, f.t0));
    EXPECT_TRUE(f.state.queue.empty());
    auto dropped = capture->find(log::Level::Debug, "game text: pending typing and the input queued behind it dropped");
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].field_text("reason"), "game-only mode: the game's window lost the front");
    EXPECT_EQ(f.releases, 1);
    // A blocked target, checked afresh, drops it too; an unusable device lets it go.
    f.state.game_binding = HidBackendState::GameBinding::Off;
    f.state.queue.push_back(QueuedInput{protocol::input::Up{0}, std::nullopt, f.t0});
    f.desktop.desktops = {{std::nullopt, std::string("Winlogon"), std::nullopt}};
    // The clock has not moved from t0, so a verdict up to 100 ms old would not show the change of
    // desktop.
    EXPECT_FALSE(queued_input_may_proceed(f.state, std::nullopt, f.t0));
    EXPECT_TRUE(f.state.queue.empty());
    EXPECT_EQ(capture->find(log::Level::Debug, "game text: pending typing and the input queued behind it dropped").back().field_text("reason"), "HID target blocked");
    // The desktop is still blocked, but that verdict concerns HID only, and an unusable device
    // sends no HID input.
    f.state.unusable = true;
    EXPECT_TRUE(queued_input_may_proceed(f.state, std::nullopt, f.t0));
}

}  // namespace
}  // namespace halvern::input::channel_tests
