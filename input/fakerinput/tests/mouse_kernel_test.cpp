/*
 * Checks how wheel messages become whole HID notches and which route, device or SendInput, they
 * take. Distances are turned into notches with the sign reversed; whole ones go out as reports and
 * the remainder waits in wheel_carry on the device. route_wheel picks the route from the game
 * mark, the device's state, the desktop and the foreground window, and logs the reason when the
 * path changes. Reversals, pauses and route changes drop the waiting fraction.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "base/log/capture_sink.hpp"
#include "input/fakerinput/tests/sim_device.hpp"
#include "input/fakerinput/mouse_kernel.hpp"

namespace halvern::input::mouse_kernel_tests {
namespace {

using namespace std::chrono_literals;

// The base class is built before t, so its clock can be read here. Tests move t by hand to make
// pauses.
struct Fixture : testing::SimRoutedDevice {
    base::Instant t = clock.now();

    std::vector<std::pair<int, int>> wheels() const {
        std::vector<std::pair<int, int>> out;
        // Bytes 8 and 9 hold the vertical and horizontal notches. The signed cast is needed to
        // read 0xFF as -1.
        for (const auto& r : io.reports) out.emplace_back(static_cast<std::int8_t>(r[8]), static_cast<std::int8_t>(r[9]));
        return out;
    }
    // dy comes first here because few calls need dx, while the Wheel message takes dx first.
    base::Result<void> wheel(double dy, bool game = true, std::optional<std::uint8_t> mode = {}, double dx = 0) {
        return route_wheel(state, protocol::input::Wheel{dx, dy, mode, game}, system, sync, t);
    }
};

TEST(WheelNotches, CarriedFractionsReversalsAndClamps) {
    log::ScopedCapture capture;
    Fixture f;
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(f.wheel(30));
    EXPECT_TRUE(f.io.reports.empty());
    // A notch is 100 pixels, so 30 adds -0.3. Three messages reach -0.9 and send nothing; the
    // fourth reaches -1.2, which sends -1 and leaves -0.2.
    EXPECT_NEAR(f.state.device.wheel_carry, -0.9, 1e-12);
    ASSERT_TRUE(f.wheel(30));
    EXPECT_EQ(f.wheels(), (std::vector<std::pair<int, int>>{{-1, 0}}));
    EXPECT_NEAR(f.state.device.wheel_carry, -0.2, 1e-12);

    Fixture lines;
    // Mode 1 counts lines, three to a notch, so one message of 3 and three messages of 1 send one
    // notch each.
    ASSERT_TRUE(lines.wheel(3, true, 1));
    EXPECT_EQ(lines.wheels(), (std::vector<std::pair<int, int>>{{-1, 0}}));
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(lines.wheel(1, true, 1));
    EXPECT_EQ(lines.wheels().size(), 2u);

    HidDevice d(f.io);
    // This is 0.9999999995 of a notch. It is close enough to be taken as whole, and the carry
    // becomes exactly 0 rather than a tiny negative rest.
    auto almost = send_wheel_notches(d, 0, -99.99999995, WheelUnit::Pixel, f.limits, f.t);
    ASSERT_TRUE(almost);
    EXPECT_EQ(almost->notches, 1u);
    EXPECT_EQ(d.wheel_carry, 0);

    HidDevice r(f.io);
    (void)send_wheel_notches(r, 0, 30, WheelUnit::Pixel, f.limits, f.t);
    // The carry was -0.3. Turning round discards it before adding 0.3; otherwise the two would
    // cancel out to 0.
    auto reversed = send_wheel_notches(r, 0, -30, WheelUnit::Pixel, f.limits, f.t);
    EXPECT_TRUE(reversed->reversed);
    EXPECT_NEAR(r.wheel_carry, 0.3, 1e-12);

    Fixture big;
    // 60000 pixels ask for 600 notches. One report holds at most 127, and the message is cut to
    // four reports, 508 notches.
    ASSERT_TRUE(big.wheel(-60000));
    EXPECT_EQ(big.wheels(), (std::vector<std::pair<int, int>>(4, {127, 0})));
    ASSERT_TRUE(big.wheel(-60000));
    EXPECT_EQ(capture->count("HID wheel: a message asked for more notches than any gesture makes; clamped (further "
                             "ones at trace)"),
              1u);
    EXPECT_EQ(capture->count("HID wheel: message clamped"), 1u);

    auto nan = f.wheel(std::nan(""));
    ASSERT_FALSE(nan);
    EXPECT_EQ(nan.error().display(), "non-finite wheel delta");
}

TEST(RouteWheel, RoutesAndTheirReasons) {
    log::ScopedCapture capture;
    // The capture is shared by the blocks below, so this reads the newest route line. Each block
    // expects a different reason, so a line left by an earlier block can't satisfy it.
    auto reason = [&] {
        auto lines = capture->containing("wheel path changed");
        return lines.empty() ? std::string() : lines.back().field_text("reason");
    };
    {
        Fixture f;
        f.state.unusable = true;
        ASSERT_TRUE(f.wheel(100));
        EXPECT_EQ(reason(), "game-mode wheel, but the device is unusable");
        EXPECT_EQ(f.sim.all().size(), 1u);  // smooth through the system
    }
    {
        Fixture f;
        f.desktop.desktops = {{std::nullopt, std::string("Winlogon"), std::nullopt}};
        ASSERT_TRUE(f.wheel(100));
        EXPECT_EQ(reason(), "game-mode wheel, HID target blocked");
    }
    {
        // Unmarked: the foreground window decides.
        Fixture f;
        f.processes.windows = {{5, 50}};
        // The flag after the path marks the process as elevated; window 5 belongs to process 50,
        // and 5 is the foreground window.
        f.processes.processes[50] = {std::string("C:\\admin.exe"), true, std::nullopt};
        f.cursor.foreground = 5;
        ASSERT_TRUE(f.wheel(100, false));
        EXPECT_EQ(reason(),
                  "wheel not marked game, the foreground window runs elevated and the agent does not: SendInput cannot "
                  "reach it (UIPI), so whole HID notches, fractions carried");
        EXPECT_EQ(f.io.reports.size(), 1u);
    }
    {
        Fixture f;
        f.processes.windows = {{5, 50}};
        f.processes.processes[50] = {std::string("C:\\notepad.exe"), false, std::nullopt};
        f.cursor.foreground = 5;
        ASSERT_TRUE(f.wheel(100, false));
        EXPECT_EQ(reason(), "wheel not marked game, an ordinary window: smooth SendInput");
        EXPECT_TRUE(f.io.reports.empty());
    }
    {
        // Game-only mode: stepped notches; a pause of 300 ms drops the fraction, 299 does not.
        Fixture f;
        // With this binding even unmarked wheels are stepped. The carry goes from -0.5 to -0.7
        // after 299 ms, but after 300 ms it restarts and holds just the new -0.2.
        f.state.game_binding = HidBackendState::GameBinding::Window;
        ASSERT_TRUE(f.wheel(50, false));
        f.t += 299ms;
        ASSERT_TRUE(f.wheel(20, false));
        EXPECT_NEAR(f.state.device.wheel_carry, -0.7, 1e-12);
        f.t += 300ms;
        ASSERT_TRUE(f.wheel(20, false));
        EXPECT_NEAR(f.state.device.wheel_carry, -0.2, 1e-12);
        EXPECT_EQ(capture->find("halvern_input::fakerinput::mouse_kernel", "HID wheel: unfinished notch dropped")
                      .back()
                      .field_text("why"),
                  "a pause in the stepped wheel");
        // A marked wheel in between changes the reason and drops the fraction.
        ASSERT_TRUE(f.wheel(20, true));
        // The clock has not moved since the last message, so this drop can't come from a pause.
        EXPECT_EQ(capture->find("halvern_input::fakerinput::mouse_kernel", "HID wheel: unfinished notch dropped")
                      .back()
                      .field_text("why"),
                  "the wheel's route changed");
    }
}

}  // namespace
}  // namespace halvern::input::mouse_kernel_tests
