/*
 * Sends protocol messages through route_device_event and checks whether each ends as a device
 * report, as a system event or as an error. The choice depends on the kind of message, on whether
 * the device is usable, on the target desktop and on what is already held. Device output shows up
 * in io.reports and system output in sim, so most checks compare the two. A key stays with the
 * route it was pressed on until it is released.
 */
#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "input/fakerinput/tests/sim_device.hpp"
#include "input/fakerinput/keyboard.hpp"
#include "input/fakerinput/router.hpp"

namespace halvern::input::router_tests {
namespace {

using namespace std::chrono_literals;
namespace in = protocol::input;

struct Fixture : testing::SimRoutedDevice {
    base::Instant t = clock.now();

    // Time moves on 40 ms before each message, so no two of them share an instant.
    base::Result<void> send(const protocol::InputMessage& m) {
        t += 40ms;
        return route_device_event(route, m, t);
    }
    // d is 1 for a press and 0 for a release.
    static in::Key key(const char* code, std::uint8_t d) { return in::Key{d, code, {}, {}, protocol::KeyOrigin::None}; }
};

TEST(RouteDeviceEvent, KindsAndPaths) {
    log::ScopedCapture capture;
    Fixture f;
    EXPECT_TRUE(f.send(in::Quality{"high"}));
    EXPECT_TRUE(f.send(in::ReleaseAll{}));
    EXPECT_TRUE(f.io.reports.empty());
    EXPECT_TRUE(f.sim.all().empty());
    auto combo = f.send(in::Combo{"win_l"});
    ASSERT_FALSE(combo);
    EXPECT_EQ(combo.error().display(), "system key combinations are not supported by FakerInput");
    ASSERT_TRUE(f.send(in::Down{0}));
    // Byte 3 of the mouse report is the button mask; button 0 is bit 0x01.
    EXPECT_EQ(f.io.reports.back()[3], 0x01);
    ASSERT_TRUE(f.send(in::Up{0}));
    EXPECT_EQ(f.io.reports.back()[3], 0x00);
    ASSERT_TRUE(f.send(in::Text{"hi", {}}));
    // Text takes the system route even with a working device: two characters, each with a press
    // and a release, make four events.
    EXPECT_EQ(f.sim.all().size(), 4u);
    // Unusable: everything through the system, the Combo too.
    f.state.unusable = true;
    // The four text events must go, or the count below would include them.
    f.sim.batches.clear();
    ASSERT_TRUE(f.send(in::Down{0}));
    ASSERT_TRUE(f.send(in::Combo{"win_l"}));
    EXPECT_EQ(f.sim.all().size(), 1u);
}

TEST(RouteDeviceEvent, MovesWhenTheTargetIsBlocked) {
    log::ScopedCapture capture;
    Fixture f;
    f.cursor.state = platform::CursorState{960, 540, true, false, 1};
    ASSERT_TRUE(f.send(in::Move{0.5, 0.5}));
    ASSERT_TRUE(f.state.last_absolute);
    f.desktop.desktops = {{std::nullopt, std::string("Winlogon"), std::nullopt}};
    f.t += 100ms;  // past the target's cache
    ASSERT_TRUE(f.send(in::Move{0.5, 0.5}));
    // The last absolute position belongs to the device route, so it is forgotten once a move goes
    // through the system.
    EXPECT_FALSE(f.state.last_absolute);
    const auto lines = capture->containing("position (m) path changed").size();
    ASSERT_TRUE(f.send(in::Move{0.5, 0.5}));
    // A second move on the same route adds no line, since only a change of path is logged.
    EXPECT_EQ(capture->containing("position (m) path changed").size(), lines);
    // The first move went to the device; only the two blocked ones are system events.
    EXPECT_EQ(f.sim.all().size(), 2u);
}

TEST(RouteDeviceEvent, KeysOnTheDeviceAndTheSystem) {
    log::ScopedCapture capture;
    Fixture f;
    // These fill the six key places of the device, which is what pushes the next key to SendInput.
    for (const char* k : {"KeyA", "KeyB", "KeyC", "KeyD", "KeyE", "KeyF"}) ASSERT_TRUE(f.send(Fixture::key(k, 1)));
    EXPECT_EQ(f.state.device.held_keys.size(), 6u);
    ASSERT_TRUE(f.send(Fixture::key("KeyG", 1)));  // the seventh
    EXPECT_EQ(capture->count("seventh simultaneous key routed via SendInput"), 1u);
    ASSERT_EQ(f.sim.all().size(), 1u);
    ASSERT_TRUE(f.send(Fixture::key("KeyG", 0)));  // released where it was pressed
    EXPECT_EQ(f.sim.all().size(), 2u);
    ASSERT_TRUE(f.send(Fixture::key("KeyA", 0)));
    EXPECT_EQ(f.state.device.held_keys.size(), 5u);
    ASSERT_TRUE(f.send(Fixture::key("F13", 1)));
    EXPECT_EQ(capture->count("key outside FakerInput descriptor; using SendInput"), 1u);
    // F13 above has no device usage but can still be sent by the system. IntlRo has neither, so it
    // is an error.
    auto unknown = f.send(Fixture::key("IntlRo", 1));
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().display(), "key has no supported physical mapping");
    // Ctrl+Alt+Delete is refused on the device.
    ASSERT_TRUE(f.send(Fixture::key("ControlLeft", 1)));
    ASSERT_TRUE(f.send(Fixture::key("AltLeft", 1)));
    // KeyB to KeyF are still held, so Delete would be the sixth key and would fit. The refusal
    // comes from the chord, not from the limit.
    auto cad = f.send(Fixture::key("Delete", 1));
    ASSERT_FALSE(cad);
    EXPECT_EQ(cad.error().display(), "Ctrl+Alt+Delete is not supported by remote input");
    // A key held through the system goes there again even with the device free.
    Fixture g;
    // Making the device unusable for the first press puts KeyQ on the system route. The second
    // press must follow it there, or the key would be down in two places and one release could not
    // lift both.
    g.state.unusable = true;
    ASSERT_TRUE(g.send(Fixture::key("KeyQ", 1)));
    g.state.unusable = false;
    ASSERT_TRUE(g.send(Fixture::key("KeyQ", 1)));
    EXPECT_EQ(g.sim.all().size(), 2u);
    EXPECT_TRUE(g.io.reports.empty());
}

}  // namespace
}  // namespace halvern::input::router_tests
