// Game text through the injector in the layouts of a private X server: each
// character is typed on the simulated device as the key and Shift of the
// group in use (a US, German or French keyboard), a character another listed
// group has is typed after switching to it, and one that no group has
// arrives in the focused window by Unicode through XTest.

#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "input/fakerinput/tests/sim_device.hpp"
#include "input/lib/backend.hpp"
#include "input/lib/tests/typing_passes.hpp"
#include "input/lib/tests/x11_desk.hpp"
#include "platform/testing/x11_event_log.hpp"
#include "platform/testing/xvfb.hpp"

namespace halvern::input {
namespace {

namespace in = protocol::input;

TEST(X11GameText, EachCharacterIsTypedOnTheKeyOfTheLayoutInUse) {
    struct Case {
        std::vector<std::string> layout;  // setxkbmap's arguments
        std::string text;
        // The key presses on the device: modifiers and the key's usage.
        std::vector<testing::KeyboardReport> presses;
        // What reached the focused window by Unicode, as keysyms.
        std::vector<std::uint64_t> at_window;
        std::string switches;
    };
    const std::vector<Case> cases = {
        {{"-layout", "us"}, "zyA", {{0x00, {0x1D}}, {0x00, {0x1C}}, {0x02, {0x04}}}, {}, "0"},
        // The German keyboard swaps Y and Z.
        {{"-layout", "de"}, "zy", {{0x00, {0x1C}}, {0x00, {0x1D}}}, {}, "0"},
        // The French one swaps A and Q; its digits are shifted.
        {{"-layout", "fr"}, "aQ1", {{0x00, {0x14}}, {0x02, {0x04}}, {0x02, {0x1E}}}, {}, "0"},
        // Cyrillic zhe is on no key of the German keyboard: XTest types it.
        {{"-layout", "de"}, "z\u0436", {{0x00, {0x1C}}}, {0x1000436}, "0"},
        // Sharp s is on the second group only: a switch, then its key.
        {{"-layout", "us,de"}, "a\u00df", {{0x00, {0x04}}, {0x00, {0x2D}}}, {}, "1"},
    };
    auto server = platform::Xvfb::start();
    if (!server) GTEST_SKIP() << "Xvfb is not available";
    const std::string& display = server->display();
    platform::XEventLog window(display, 0, 0, 400, 300);
    ASSERT_TRUE(window.ok());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        log::ScopedCapture log;
        ASSERT_TRUE(testing::setxkbmap(display, c.layout));
        auto system = platform::open_xtest_injection(display);
        ASSERT_TRUE(system) << system.error().display();
        auto layouts = platform::open_x11_layouts(display);
        ASSERT_TRUE(layouts) << layouts.error().display();
        base::ManualClock clock;
        platform::SimCursorSystem cursor;
        platform::SimProcessQuery processes;
        platform::SimInputWindows windows;
        platform::SimDesktopSystem desktop;
        ReportLimits limits;
        platform::SimFakerInputDevice* device = nullptr;
        InputBackend::Parts parts;
        parts.system = system->get();
        parts.cursor = &cursor;
        parts.processes = &processes;
        parts.windows = &windows;
        parts.clock = &clock;
        parts.layouts = layouts->get();
        parts.repeat_thread = [](std::string, std::function<void()>) -> base::Result<void> { return {}; };
        parts.typing_thread = [](std::string, std::function<void()>) { return std::thread([] {}); };
        parts.find_fakerinput_device = [&](const SharedHandles&) -> ProbeOutcome {
            auto io = std::make_unique<platform::SimFakerInputDevice>();
            device = io.get();
            return std::make_unique<FakerInputConnection>(std::move(io), desktop, limits);
        };
        InputBackend backend(std::move(parts));
        backend.backend_session_start();
        ASSERT_TRUE(device);
        window.settle();
        window.clear();
        // Marked for the game, as the guard marks a game-only session's text.
        ASSERT_TRUE(backend.apply_input(in::Text{c.text, true}, std::nullopt));
        while (auto next = testing::typing_pass(backend, cursor, clock)) {
            if (*next > clock.now()) clock.advance(*next - clock.now());
        }
        std::vector<testing::KeyboardReport> presses;
        for (const auto& r : device->reports) {
            if (auto k = testing::keyboard_report(r); k && !k->keys.empty()) presses.push_back(*k);
        }
        EXPECT_EQ(presses, c.presses);
        if (!c.at_window.empty()) window.wait_for(2 * c.at_window.size());
        window.settle();
        EXPECT_EQ(window.typed(), c.at_window);
        const auto typed = log->find("halvern_input::key_names", "game text typed");
        ASSERT_EQ(typed.size(), 1U);
        EXPECT_EQ(typed[0].field_text("switches"), c.switches);
        EXPECT_EQ(typed[0].field_text("unicode"), std::to_string(c.at_window.size()));
        backend.backend_session_end();
    }
}

}  // namespace
}  // namespace halvern::input
