/*
 * Drives queued text through type_queued_text against a simulated device and checks the keyboard
 * reports, the Unicode text and the log lines that come out. The fixture owns the time `t`: its
 * run loops move it to the instant a pass asks for and stop when a pass asks for none, so no test
 * sleeps. What the viewer holds, the layouts and the Caps Lock memory are set before the first
 * pass, because a message copies them when it starts. Several tests stop halfway, with a key down,
 * to see what a drop, a wheel or a lost device does there.
 */
#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "input/fakerinput/tests/sim_device.hpp"
#include "input/fakerinput/typing.hpp"

namespace halvern::input {
namespace {

using namespace std::chrono_literals;
namespace in = protocol::input;
using platform::SimLayoutHost;

// The keyboard usages the texts below use.
constexpr std::uint8_t kA = 0x04, kB = 0x05, kW = 0x1A, kSemicolon = 0x33;

struct Fixture : testing::SimRoutedDevice {
    SimLayoutHost layouts;
    // Well after the clock's own time, which leaves room for instants placed before `t`, such as a
    // Caps Lock press 500 ms earlier. `t` is initialised from it, so it has to be declared first.
    base::Instant start = clock.now() + 100s;
    base::Instant t = start;

    // With a null layout host a plain character would not be typed by key but diverted to Unicode
    // and counted under no_layout.
    Fixture() { state.layouts = &layouts; }

    void queue_text(std::u32string text) {
        state.queue.push_back(QueuedInput{in::Text{"", std::nullopt}, std::nullopt, t, std::make_unique<TypingJob>(std::move(text), t)});
        // Counted by hand because the text skips the router here; log_typing_account writes its
        // "game text typed" line only when messages is above zero.
        ++state.account.messages;
    }
    // Runs the passes whenever they are due; returns when nothing is left.
    void run(base::Duration limit = 30s) {
        const base::Instant until = t + limit;
        while (auto next = type_queued_text(route, *held, t)) {
            // A failed ASSERT leaves only this helper, and the test body carries on after it.
            ASSERT_LE(*next, until) << "the typing never ends";
            // The instant asked for may already have passed; the maximum keeps time from running
            // backwards.
            t = std::max(t, *next);
        }
    }
    struct Written {
        // Counted from `start`, so the expected tables can begin at 0 ms.
        base::Duration at;
        std::uint8_t modifiers;
        std::vector<std::uint8_t> keys;
        friend bool operator==(const Written&, const Written&) = default;
    };
    // The keyboard reports with the instant each went out, since `start`.
    std::vector<Written> written;
    // Index of the first report not looked at yet. It also moves past reports of other kinds, so
    // calling note_reports after every pass records nothing twice.
    std::size_t seen = 0;
    void note_reports() {
        for (; seen < io.reports.size(); ++seen) {
            const auto k = testing::keyboard_report(io.reports[seen]);
            // Stamped with the current `t`, which is right only if the call comes after the pass
            // and before `t` moves on.
            if (k) written.push_back(Written{t - start, k->modifiers, k->keys});
        }
    }
    void run_noting(base::Duration limit = 30s) {
        const base::Instant until = t + limit;
        while (true) {
            auto next = type_queued_text(route, *held, t);
            // Stands before the test for the end, so that what the last pass wrote, such as the
            // viewer's modifiers coming back, is recorded too.
            note_reports();
            if (!next) break;
            ASSERT_LE(*next, until);
            t = std::max(t, *next);
        }
    }
    // What went by Unicode through the system injection, in order.
    std::u16string unicode() const {
        std::u16string out;
        for (const auto& record : sim.all()) {
            const auto* k = std::get_if<platform::KeyRecord>(&record);
            // A Unicode record carries one UTF-16 unit in its scan field and comes as a press and
            // a release; taking only the press gives each unit once.
            if (k && (k->flags & platform::key_flag::kUnicode) && !(k->flags & platform::key_flag::kKeyUp)) out.push_back(static_cast<char16_t>(k->scan));
        }
        return out;
    }
};

log::Record only(const std::vector<log::Record>& lines) {
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // With no line found an empty record is returned, so later field checks have something to read
    // instead of indexing an empty vector.
    EXPECT_EQ(lines.size(), 1u);
    return lines.empty() ? log::Record{} : lines[0];
}

TEST(GameTyping, TypesThroughTheDriverWithTheSpecifiedTiming) {
    log::ScopedCapture capture;
    Fixture f;
    f.queue_text(U"Ab");
    f.run_noting();
    using W = Fixture::Written;
    // The steps add up from the typing constants: a modifier change takes 10 ms, a press is held
    // 30 ms and the pause after a release is 20 ms, so b's turn begins at 10 + 30 + 20 = 60 ms. No
    // report follows at 120 ms, because the last byte written already equals what the viewer
    // holds.
    const std::vector<W> expected{
        {0ms, 0x02, {}},       // Shift for the capital
        {10ms, 0x02, {kA}},    // its press
        {40ms, 0x02, {}},      // its release
        {60ms, 0x00, {}},      // Shift off for the small letter
        {70ms, 0x00, {kB}},
        {100ms, 0x00, {}},
    };
    EXPECT_EQ(f.written, expected);
    EXPECT_TRUE(f.state.queue.empty());
    EXPECT_TRUE(f.unicode().empty());
    const auto done = only(capture->find(log::Level::Trace, "game text: message done"));
    EXPECT_EQ(done.field_text("chars"), "2");
    EXPECT_EQ(done.field_text("hid"), "2");
    EXPECT_EQ(done.field_text("unicode"), "0");
    const auto account = only(capture->find(log::Level::Debug, "game text typed"));
    EXPECT_EQ(account.field_text("messages"), "1");
    EXPECT_EQ(account.field_text("hid"), "2");
    EXPECT_EQ(account.field_text("tap_keys"), "-");
    EXPECT_EQ(account.field_text("tap_shortest_ms"), "-");
    // An idle queue logs nothing more.
    EXPECT_FALSE(type_queued_text(f.route, *f.held, f.t + 1s));
    // The first line was written from an account that was swapped for an empty one, so a later
    // idle pass finds no messages to report.
    EXPECT_EQ(capture->find(log::Level::Debug, "game text typed").size(), 1u);
}

TEST(GameTyping, KeepsTheViewersShiftWhereACharacterWantsItAndGivesItBack) {
    log::ScopedCapture capture;
    Fixture f;
    // The viewer holds left Shift on the driver. It has to be set before the first pass, where
    // start() copies it into the job.
    f.state.device.held_modifiers = 0x02;
    f.queue_text(U"Ab");
    f.run_noting();
    using W = Fixture::Written;
    // The A is pressed at 0 ms with no settling time, since the byte it needs is already down. The
    // b needs Shift lifted, which costs 10 ms before its press at 60 ms. At the end 0x00 differs
    // from the viewer's 0x02, hence one more report.
    const std::vector<W> expected{
        {0ms, 0x02, {kA}}, {30ms, 0x02, {}}, {50ms, 0x00, {}}, {60ms, 0x00, {kB}}, {90ms, 0x00, {}},
        {110ms, 0x02, {}},  // the viewer's Shift back at the end
    };
    EXPECT_EQ(f.written, expected);
}

TEST(GameTyping, WholeMessagesGoByUnicodeWhileShortcutModifiersAreHeld) {
    struct Case {
        const char* name;
        std::uint8_t driver_mods;
        std::optional<VirtualKey> system_key;
        const char* reason;
    };
    // Shift counts as an obstacle only when the system injection holds it: Shift held on the
    // driver can be left out of the next report, as the test above shows. The right Alt case uses
    // the generic key code with the extended flag, which maps to bit 0x40.
    for (const Case& c : {Case{"Ctrl on the driver", 0x01, std::nullopt, "Ctrl, Alt or Win held"},
                          Case{"right Alt through the system", 0, VirtualKey{vk::kMenu, true}, "Ctrl, Alt or Win held"},
                          Case{"Win through the system", 0, VirtualKey{vk::kLWin, false}, "Ctrl, Alt or Win held"},
                          Case{"Shift through the system", 0, VirtualKey{vk::kLShift, false}, "Shift held through SendInput"}}) {
        log::ScopedCapture capture;
        Fixture f;
        f.state.device.held_modifiers = c.driver_mods;
        if (c.system_key) f.held->keys.insert(*c.system_key);
        f.queue_text(U"hi");
        f.run();
        EXPECT_EQ(f.unicode(), u"hi") << c.name;
        // The choice falls in the message's first step, before a driver report is written.
        EXPECT_TRUE(f.io.reports.empty()) << c.name;
        const auto path = only(capture->find(log::Level::Debug, "game text path"));
        EXPECT_EQ(path.field_text("via"), "unicode") << c.name;
        EXPECT_EQ(path.field_text("reason"), c.reason) << c.name;
        const auto account = only(capture->find(log::Level::Debug, "game text typed"));
        // Counts characters, not messages: "hi" gives 2.
        EXPECT_EQ(account.field_text("whole"), "2") << c.name;
        EXPECT_EQ(account.field_text("unicode"), "2") << c.name;
    }
}

TEST(GameTyping, CharactersTheDriverCannotTypeGoByUnicodeCountedByReason) {
    struct Case {
        const char* name;
        std::u32string text;
        std::function<void(Fixture&)> setup;
        // Name of the account field that has to hold every character not typed by key.
        const char* counter;
        std::u16string by_unicode;
        // How many of the text's characters still go through the driver.
        std::size_t typed;
    };
    const std::vector<Case> cases{
        {"a tab, a C1 control and an emoji", U"a\tb\u0085\U0001F600", {}, "control", u"\t\u0085\xD83D", 2},
        {"a key the viewer holds", U"aw", [](Fixture& f) { f.state.device.held_keys.insert(kW); }, "held", u"w", 1},
        {"six keys held", U"a", [](Fixture& f) { f.state.device.held_keys = {0x1E, 0x1F, 0x20, 0x21, 0x22, 0x23}; }, "rollover", u"a", 0},
        {"no layout readable", U"ab", [](Fixture& f) { f.layouts.focused.reset(); }, "no_layout", u"ab", 0},
        {"no listed layout types it", U"aж", [](Fixture& f) { f.layouts.layouts = {SimLayoutHost::kUs}; }, "unproducible", u"ж", 1},
    };
    for (const Case& c : cases) {
        log::ScopedCapture capture;
        Fixture f;
        // Calling an empty std::function throws, and the first case has no setup.
        if (c.setup) c.setup(f);
        f.queue_text(c.text);
        f.run();
        // An astral character goes whole: its first UTF-16 unit is enough to see it went.
        EXPECT_EQ(f.unicode().substr(0, c.by_unicode.size()), c.by_unicode) << c.name;
        const auto account = only(capture->find(log::Level::Debug, "game text typed"));
        // Sizes are in code points. The first text has 5 of them, a and b are typed, so the
        // control counter must read 3: the tab, the C1 control and the emoji.
        EXPECT_EQ(account.field_text(c.counter), std::to_string(c.text.size() - c.typed)) << c.name;
        EXPECT_EQ(account.field_text("hid"), std::to_string(c.typed)) << c.name;
    }
}

TEST(GameTyping, CapsLockFollowsTheDriversPressUntilTheWindowCanHaveSeenIt) {
    struct Case {
        base::Duration since_press;
        bool window_reports;
        bool expected_caps;
        const char* source;
    };
    // One press on top of an assumed "off" makes "on" the expected state. After 100 ms a window
    // that says "off" is overruled; at 500 ms its reading is taken, since the limit itself counts
    // as long enough; and when the reading agrees with the expectation, its age does not matter.
    for (const Case& c : {Case{100ms, false, true, "expected: the window has not read the driver's Caps Lock press yet"},
                          Case{500ms, false, false, "read from the focused window"},
                          Case{100ms, true, true, "read from the focused window"}}) {
        log::ScopedCapture capture;
        Fixture f;
        // Without an assumed state there is nothing to expect from, and the window's reading would
        // be taken in each case.
        f.state.caps.assumed = false;
        note_driver_caps_lock(f.state, f.t - c.since_press);
        f.layouts.caps = c.window_reports;
        f.queue_text(U"a");
        f.run_noting();
        const auto line = only(capture->find(log::Level::Debug, "game text: Caps Lock"));
        EXPECT_EQ(line.field_text("source"), c.source) << base::to_ms(c.since_press);
        EXPECT_EQ(line.field_text("caps"), c.expected_caps ? "true" : "false");
        // With Caps Lock on, a small letter is typed with Shift.
        ASSERT_FALSE(f.written.empty());
        EXPECT_EQ(f.written.front().modifiers, c.expected_caps ? 0x02 : 0x00) << base::to_ms(c.since_press);
        EXPECT_EQ(f.state.caps.assumed, c.expected_caps);
        // The press is used up when the message starts. Left standing, it would toggle the
        // expectation of the next message once more.
        EXPECT_EQ(f.state.caps.presses, 0u);
    }
}

TEST(GameTyping, ASecondLayoutIsSwitchedToAndAFailedOneIsNotTriedAgain) {
    {
        log::ScopedCapture capture;
        Fixture f;
        f.queue_text(U"aжa");
        f.run();
        EXPECT_TRUE(f.unicode().empty());
        // To Russian for the ж and back for the a.
        EXPECT_EQ(f.layouts.focused, SimLayoutHost::kUs);
        const auto account = only(capture->find(log::Level::Debug, "game text typed"));
        EXPECT_EQ(account.field_text("switches"), "2");
        EXPECT_EQ(account.field_text("hid"), "3");
        // Most recently used first: the text ended on the US layout.
        EXPECT_EQ(f.state.layout_memory.recent,
                  (std::vector<platform::LayoutHandle>{SimLayoutHost::kUs, SimLayoutHost::kRussian}));
    }
    {
        log::ScopedCapture capture;
        Fixture f;
        f.layouts.request_refusal = "the window refuses";  // and no language hotkey is set
        f.queue_text(U"жaжж");
        f.run();
        EXPECT_EQ(f.unicode(), u"жжж");
        EXPECT_EQ(f.layouts.requests, 1);  // one attempt a message
        const auto account = only(capture->find(log::Level::Debug, "game text typed"));
        // The first ж tries the Russian layout and marks it failed for this message. The two later
        // ones find no other candidate, yet a failed layout could have typed them, so they count
        // as switch_failed too and not as unproducible. Only the a goes by key.
        EXPECT_EQ(account.field_text("switch_failed"), "3");
        EXPECT_EQ(account.field_text("hid"), "1");
    }
}

TEST(GameTyping, AWheelWaitsWhileAKeyIsDownAndGoesOutBetweenCharacters) {
    log::ScopedCapture capture;
    Fixture f;
    f.queue_text(U"ab");
    // Run until the first key is down.
    while (f.state.queue.front().job->phase.index() != 3) f.t = *type_queued_text(f.route, *f.held, f.t);
    // The a is pressed and its release still pending, which is the state in which a wheel has to
    // wait.
    ASSERT_TRUE(f.state.queue.front().job->holding);
    hold_wheel(f.state, in::Wheel{0.0, 120.0, {}, true});
    f.run_noting();
    EXPECT_TRUE(f.state.held_wheels.empty());
    EXPECT_EQ(capture->count("held wheels sent: the typing's modifiers are up"), 1u);
    // The wheel's report went out after a's release and before b's press.
    const auto& reports = f.io.reports;
    // Zero stands for "not found", which works for the wheel because the first report is the press
    // of a.
    std::size_t wheel = 0, b = 0;
    for (std::size_t i = 0; i < reports.size(); ++i) {
        // Byte 2 is the report's kind and byte 5 its first key, the same places keyboard_report()
        // reads.
        if (reports[i][2] != 1 && !wheel) wheel = i;
        if (reports[i][2] == 1 && reports[i][5] == kB) b = i;
    }
    // The a needs no Shift, so its release alone puts the keyboard back to the viewer's state, and
    // the same pass sends the wheel before the 20 ms pause has run out.
    EXPECT_GT(wheel, 0u);
    EXPECT_LT(wheel, b);
}

TEST(GameTyping, ADropCountsWhatWasNotTypedAndAPressedKeyAsTyped) {
    log::ScopedCapture capture;
    Fixture f;
    f.queue_text(U"abc");
    // An entry without a job, so the drop counts it under events and not under texts.
    f.state.queue.push_back(QueuedInput{in::Down{0}, std::nullopt, f.t});
    while (f.state.queue.front().job->phase.index() != 3) f.t = *type_queued_text(f.route, *f.held, f.t);
    abandon_queued_input(f.state, "release_all", f.t);
    const auto drop = only(capture->find(log::Level::Debug, "game text: pending typing and the input queued behind it dropped"));
    EXPECT_EQ(drop.field_text("texts"), "1");
    // Of the three characters the a is already pressed and counts as typed; b and c are left.
    EXPECT_EQ(drop.field_text("chars"), "2");
    EXPECT_EQ(drop.field_text("events"), "1");
    EXPECT_EQ(capture->find(log::Level::Debug, "game text typed").size(), 1u);
    EXPECT_EQ(f.io.reports.back()[5], 0);  // the driver back to neutral
}

TEST(GameTyping, AFailedReportStopsTheTypingAndDropsWhatWaits) {
    {
        log::ScopedCapture capture;
        Fixture f;
        f.queue_text(U"ab");
        f.io.always = platform::SimWrite{.submit_error = platform::OsError{31, "A device attached to the system is not functioning."}};
        f.run();
        // One failed report ends the whole queue; nothing falls back to Unicode here, unlike in
        // the block below.
        EXPECT_TRUE(f.state.queue.empty());
        const auto drop = only(capture->find(log::Level::Debug, "game text: pending typing and the input queued behind it dropped"));
        EXPECT_EQ(drop.field_text("reason"), "a driver write failed while typing");
    }
    {
        // The device unusable in the middle: the rest by Unicode.
        log::ScopedCapture capture;
        Fixture f;
        f.queue_text(U"abc");
        while (f.state.queue.front().job->phase.index() != 3) f.t = *type_queued_text(f.route, *f.held, f.t);
        // Set while the a is down. Its press has been written, so it counts as typed and must not
        // be sent a second time with the rest.
        f.state.unusable = true;
        f.run();
        EXPECT_EQ(f.unicode(), u"bc");
        EXPECT_EQ(capture->count("game text: the rest of the message goes by Unicode"), 1u);
        const auto account = only(capture->find(log::Level::Debug, "game text typed"));
        EXPECT_EQ(account.field_text("hid"), "1");
        // The b and the c. They are counted under unicode as well; abandoned tells how many of
        // those began as text meant for the driver.
        EXPECT_EQ(account.field_text("abandoned"), "2");
    }
}

TEST(GameTyping, ShortTapsAloneGetTheirOwnLine) {
    log::ScopedCapture capture;
    Fixture f;
    ASSERT_TRUE(route_device_event(f.route, in::Key{1, "KeyQ", {}, {}, protocol::KeyOrigin::Cell}, f.t));
    // Shorter than the minimum hold, so the release below is not written at once but queued for a
    // later pass.
    f.t += 5ms;
    ASSERT_TRUE(route_device_event(f.route, in::Key{0, "KeyQ", {}, {}, protocol::KeyOrigin::Cell}, f.t));
    f.run();
    // No text was typed, so the account takes its other branch, which logs only the tap fields.
    EXPECT_TRUE(capture->find(log::Level::Debug, "game text typed").empty());
    const auto line = only(capture->find(
        log::Level::Debug,
        "short taps held to the minimum through the driver (tap_keys: the viewer's own keys by name; its keyboard's only counted)"));
    EXPECT_EQ(line.field_text("tap_keys"), "KeyQ");
    EXPECT_EQ(line.field_text("tap_deferrals"), "1");
    EXPECT_EQ(line.field_text("tap_shortest_ms"), "5");
}

}  // namespace
}  // namespace halvern::input
