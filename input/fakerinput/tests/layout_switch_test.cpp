/*
 * Drives LayoutSwitch step by step against a simulated window until it reports Switched or Failed.
 * A switch first asks the window for the layout by message and, if that is ignored, presses the
 * language hotkey through the report writer. LayoutMemory outlives a single switch and carries
 * what was learned about the window into the next one. Time is simulated, so the waits between
 * steps cost nothing.
 */
#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "input/fakerinput/layout_switch.hpp"

namespace halvern::input {
namespace {

using namespace std::chrono_literals;
using platform::SimLayoutHost;

// The report writer captures this, so a Fixture must stay where it was built. host comes before
// switch_host because the latter is built from it.
struct Fixture {
    SimLayoutHost host;
    LayoutMemory memory;
    std::vector<std::uint8_t> written;
    // What a press of the hotkey does in the window: the next layout in the
    // list (cycling), or nothing.
    bool hotkey_works = true;
    std::vector<platform::LayoutHandle> cycle{SimLayoutHost::kUs, SimLayoutHost::kGerman, SimLayoutHost::kRussian};
    SwitchHost switch_host{host, [this](std::uint8_t m) {
                               written.push_back(m);
                               // The layout moves only on the report that lifts the last modifier,
                               // so one full press is one move through cycle. The last entry wraps
                               // to the first, and a layout outside the list also goes to the
                               // first.
                               if (m == 0 && hotkey_works && host.focused) {
                                   auto it = std::find(cycle.begin(), cycle.end(), *host.focused);
                                   host.focused = it == cycle.end() || it + 1 == cycle.end() ? cycle.front() : *(it + 1);
                               }
                               return ReportStatus::Written;
                           },
                           false, 3};
    base::Instant t = base::Instant{} + 10s;

    // Plays the caller's part: a Wait moves the clock to its deadline and the switch is stepped
    // again, until another result comes back. std::max keeps the clock from going backwards. The
    // limit of 1000 steps turns an endless switch into a failed test instead of a hang.
    LayoutSwitch::Step run(LayoutSwitch& s) {
        for (int i = 0; i < 1000; ++i) {
            auto step = s.step(switch_host, memory, t);
            if (auto* w = std::get_if<LayoutSwitch::Wait>(&step)) {
                t = std::max(t, w->until);
                continue;
            }
            return step;
        }
        return LayoutSwitch::Failed{"did not end"};
    }
};

TEST(LayoutSwitch, TheWindowTakesTheRequest) {
    log::ScopedCapture capture;
    Fixture f;
    LayoutSwitch s(SimLayoutHost::kUs, SimLayoutHost::kRussian, f.t);
    auto done = f.run(s);
    ASSERT_TRUE(std::holds_alternative<LayoutSwitch::Switched>(done));
    EXPECT_EQ(std::get<LayoutSwitch::Switched>(done).method, "message");
    EXPECT_EQ(f.memory.recent.front(), SimLayoutHost::kRussian);
    auto line = capture->find(log::Level::Debug, "keyboard layout switched for game text");
    ASSERT_EQ(line.size(), 1u);
    // The language is the low word of the layout handle: 0x04190419 gives 0x0419.
    EXPECT_EQ(line[0].field_text("to"), "0x0419");
    EXPECT_EQ(line[0].field_text("layout"), "0x04190419");
}

TEST(LayoutSwitch, AnIgnoredRequestGoesToTheHotkeyAndIsRemembered) {
    log::ScopedCapture capture;
    Fixture f;
    // The window that ignores requests is number 1, the one the memory must name afterwards.
    f.host.takes_requests[1] = false;
    LayoutSwitch s(SimLayoutHost::kUs, SimLayoutHost::kGerman, f.t);
    const auto t0 = f.t;
    auto done = f.run(s);
    ASSERT_TRUE(std::holds_alternative<LayoutSwitch::Switched>(done));
    EXPECT_EQ(std::get<LayoutSwitch::Switched>(done).method, "hotkey");
    EXPECT_EQ(std::get<LayoutSwitch::Switched>(done).presses, 1u);
    // The elapsed time includes the wait in which the window could still have obeyed the message.
    EXPECT_GE(f.t - t0, 300ms);
    EXPECT_EQ(f.written, (std::vector<std::uint8_t>{0x04, 0x06, 0x04, 0x00}));  // Alt+Shift, the default
    EXPECT_EQ(f.memory.request_ignoring_window, 1u);
    // The next switch in this window presses the hotkey at once: Russian is one more press away.
    f.written.clear();
    // Resetting both records makes the later checks cover the second switch alone; the memory is
    // kept on purpose, as it is what lets the switch skip the request.
    f.host.requests = 0;
    LayoutSwitch again(SimLayoutHost::kGerman, SimLayoutHost::kRussian, f.t);
    ASSERT_TRUE(std::holds_alternative<LayoutSwitch::Switched>(f.run(again)));
    EXPECT_EQ(f.host.requests, 0);
    EXPECT_EQ(capture->count("keyboard layout switch: this window ignored the request before; the language hotkey "
                             "instead"),
              1u);
}

TEST(LayoutSwitch, FailuresAndTheirWhys) {
    log::ScopedCapture capture;
    struct Row {
        std::optional<std::string> hotkey;
        bool works;
        bool holds;
        platform::LayoutHandle target;
        const char* why;
    };
    // Each row starts from the US layout and spoils one thing: the setting, held keys, the target
    // or the hotkey's effect. 0x08090409 shares its low word 0x0409 with 0x04090409-style US
    // handles, so a key that changes languages can't select it. 0x12340411 is not in the fixture's
    // cycle and is never reached.
    const Row rows[] = {
        {"4", true, false, SimLayoutHost::kGerman,
         "the language hotkey is the grave accent, which opens the console of many games: never pressed"},
        {"3", true, false, SimLayoutHost::kGerman, "no language hotkey is set"},
        {"1", true, true, SimLayoutHost::kGerman, "keys are held: the language hotkey would not be pressed alone"},
        {"1", true, false, 0x08090409, "the layout is another layout of the same language: the language hotkey switches "
                                       "languages, not layouts"},
        {"1", false, false, SimLayoutHost::kGerman,
         "the language hotkey did not change the layout: it is not pressed in this window again this session"},
        {"1", true, false, 0x12340411, "the language hotkey went round without reaching the layout"},
    };
    for (const auto& row : rows) {
        // A new Fixture gives each row an empty memory, so a window given up on in one row is not
        // refused in the next. The log capture is shared by the rows.
        Fixture f;
        f.host.takes_requests[1] = false;
        f.host.hotkey.language_hotkey = row.hotkey;
        f.hotkey_works = row.works;
        f.switch_host.viewer_holds_keys = row.holds;
        LayoutSwitch s(SimLayoutHost::kUs, row.target, f.t);
        auto done = f.run(s);
        ASSERT_TRUE(std::holds_alternative<LayoutSwitch::Failed>(done)) << row.why;
        EXPECT_EQ(std::get<LayoutSwitch::Failed>(done).why, row.why);
        if (!row.works) {
            // Never tried again in that window while the device stays open.
            LayoutSwitch next(SimLayoutHost::kUs, SimLayoutHost::kRussian, f.t);
            auto refused = f.run(next);
            ASSERT_TRUE(std::holds_alternative<LayoutSwitch::Failed>(refused));
            // As the capture spans the rows, a count of one also shows that the rows before this
            // did not log the line.
            EXPECT_EQ(capture->count("keyboard layout switch not tried"), 1u);
        }
        if (row.target == 0x12340411) {
            // Three listed layouts: at most three presses.
            std::size_t presses = std::count(f.written.begin(), f.written.end(), std::uint8_t{0});
            EXPECT_EQ(presses, 3u);
        }
    }
}

}  // namespace
}  // namespace halvern::input
