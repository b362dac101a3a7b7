/*
 * Feeds viewer messages to the system injection and compares the exact records that reach a
 * simulated system. Each test starts from fresh objects, so held input, carried fractions and log
 * gates begin empty. A fake planner gives whatever decision the test put into it before the call,
 * and a manual clock stands still until the test advances it, so the warning interval and the key
 * repeat are checked without waiting. Log lines are read from a capture, which has to be open
 * before the calls whose lines are wanted.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>

#include "base/log/capture_sink.hpp"
#include "input/imp/system_injection.hpp"

namespace halvern::input {
namespace {

using namespace std::chrono_literals;
using platform::InputRecord;
using platform::KeyRecord;
using platform::MouseRecord;
namespace in = protocol::input;
namespace mf = platform::mouse_flag;
namespace kf = platform::key_flag;

// Answers `next` to relative and absolute requests alike, whatever their arguments, so a test sets
// the decision before it sends the message. It keeps what the injection reports back: the reasons
// of failed sends and the number of resets on release. It starts at Camera, which leaves relative
// moves to the fraction carry.
struct FakePlanner final : PointerPlanner {
    MoveDecision next{decision::Camera{}};
    bool space = false;
    std::vector<std::string> failures;
    int releases = 0;
    MoveDecision plan_relative_move(const in::Rel&, bool, InputPath, base::Instant) override { return next; }
    MoveDecision place_absolute(double, double, InputPath, base::Instant) override { return next; }
    void note_send_failed(std::string_view why) override { failures.emplace_back(why); }
    void add_wheel_counts(const WheelCounts&) override {}
    bool coordinate_space_set() override { return space; }
    void watch_foreground(base::Instant) override {}
    void reset_on_release(base::Instant) override { ++releases; }
};

// `inj` is declared last because it is built from the members above it and keeps references to
// `sim` and `clock` and a pointer to `planner`. Members are destroyed in reverse order, so those
// outlive it. The key repeat is null here; the test of the repeat builds its own objects.
struct Fixture {
    base::ManualClock clock;
    platform::SimInputInjection sim;
    FakePlanner planner;
    std::shared_ptr<SystemHeldInput> held = std::make_shared<SystemHeldInput>();
    std::shared_ptr<RelativeCarry> carry = std::make_shared<RelativeCarry>();
    SystemInjection inj{sim, clock, held, carry, nullptr, &planner};

    // Hands over the records sent since the last call and empties the log, so each check sees only
    // what its own messages caused. The boundaries between calls are lost; tests that care about
    // them read `sim.batches` before taking.
    std::vector<InputRecord> take() {
        auto all = sim.all();
        sim.batches.clear();
        return all;
    }
};

in::Rel rel(double dx, double dy) { return in::Rel{dx, dy, {}, {}, {}}; }

MouseRecord mouse(std::int32_t dx, std::int32_t dy, std::int32_t data, std::uint32_t flags) {
    return {dx, dy, data, flags};
}

// Without a coordinate space the planned point is ignored: the viewer's fractions are clamped to
// 0..1 and spread over 0..65535, so 0.5 gives 32767.5, sent as 32768, and 1.2 gives 65535. With a
// space set the planned pixel decides, clamped to the screen: -5 becomes pixel 0 and 5000 becomes
// pixel 1079.
TEST(SystemInjection, AbsolutePositions) {
    struct Row {
        double x, y;
        bool space;
        MoveDecision decision;
        std::vector<InputRecord> sent;
    };
    const std::uint32_t abs = mf::kMove | mf::kAbsolute;
    const double nan = std::nan("");
    // A pixel is addressed by its centre: pixel 0 of 1920 lies at 0.5/1920 of the range, 17.07,
    // and goes out as 17. Camera sends nothing when a space is set, but falls back to the plain
    // position when none is. A coordinate that is not a number counts as 0 in the plain way and
    // drops the whole move when a space is set.
    const Row rows[] = {
        {0.5, 0.5, false, decision::Point{1, 1, 1920, 1080}, {mouse(32768, 32768, 0, abs)}},
        {1.2, -3, false, decision::Point{1, 1, 1920, 1080}, {mouse(65535, 0, 0, abs)}},
        {0.5, 0.5, true, decision::Point{0, 0, 1920, 1080}, {mouse(17, 30, 0, abs)}},
        {0.5, 0.5, true, decision::Point{1919, 1079, 1920, 1080}, {mouse(65518, 65505, 0, abs)}},
        {0.5, 0.5, true, decision::Point{-5, 5000, 1920, 1080}, {mouse(17, 65505, 0, abs)}},
        {0.5, 0.5, true, decision::Camera{}, {}},
        {0.5, 0.5, false, decision::Camera{}, {mouse(32768, 32768, 0, abs)}},
        {nan, 0.5, false, decision::Point{}, {mouse(0, 32768, 0, abs)}},
        {nan, 0.5, true, decision::Point{}, {}},
    };
    for (const auto& row : rows) {
        Fixture f;
        f.planner.space = row.space;
        f.planner.next = row.decision;
        f.inj.sendinput_apply(in::Move{row.x, row.y});
        EXPECT_EQ(f.take(), row.sent) << row.x << "," << row.y;
    }
}

TEST(SystemInjection, RelativeMovesAndTheCarry) {
    log::ScopedCapture capture;
    Fixture f;
    // 0.0004 of 1920 pixels is 0.768, which rounds to one count. The carry keeps the difference,
    // 0.768 - 1 = -0.232, so it can be negative and later moves pay back what was sent too much.
    f.inj.sendinput_apply(rel(0.0004, 0));
    EXPECT_EQ(f.take(), (std::vector<InputRecord>{mouse(1, 0, 0, mf::kMove)}));
    EXPECT_NEAR(f.carry->x, -0.232, 1e-9);
    f.carry->x = 0;
    // 0.384 of a pixel rounds to nothing and stays in the carry; the same move again makes 0.768
    // and sends one count. Without the carry a slow camera movement would be lost entirely.
    f.inj.sendinput_apply(rel(0.0002, 0));
    EXPECT_TRUE(f.take().empty());
    EXPECT_NEAR(f.carry->x, 0.384, 1e-9);
    f.inj.sendinput_apply(rel(0.0002, 0));
    EXPECT_EQ(f.take(), (std::vector<InputRecord>{mouse(1, 0, 0, mf::kMove)}));
    f.carry->x = 0;
    // One message moves at most one screen per axis: 2 gives 1920 counts, not 3840.
    f.inj.sendinput_apply(rel(2, -2));
    EXPECT_EQ(f.take(), (std::vector<InputRecord>{mouse(1920, -1080, 0, mf::kMove)}));
    f.inj.sendinput_apply(rel(std::nan(""), 0));
    EXPECT_TRUE(f.take().empty());
    EXPECT_EQ(capture->count("relative move dropped: not a number"), 1u);
    // A fraction cannot be turned into pixels without a screen size, so the move is dropped and
    // logged. The size is set again before the planned moves below.
    f.sim.screen = {0, 0};
    f.inj.sendinput_apply(rel(0.1, 0));
    EXPECT_EQ(capture->count("relative move dropped: the screen size is unavailable"), 1u);

    // Planned moves, and what a refused one tells the cursor sync.
    f.sim.screen = {1920, 1080};
    // Planned counts go out as they are; the message's own 0.1, which would be 192 pixels, plays
    // no part.
    f.planner.next = decision::Exact{-3, 4};
    f.inj.sendinput_apply(rel(0.1, 0));
    EXPECT_EQ(f.take(), (std::vector<InputRecord>{mouse(-3, 4, 0, mf::kMove)}));
    f.planner.next = decision::None{};
    f.inj.sendinput_apply(rel(0.1, 0));
    EXPECT_TRUE(f.take().empty());
    // Refuses the next two calls, one for each kind of planned move. The planner must hear of
    // both, or it would reckon with a cursor movement that never happened.
    f.sim.refuse_calls = 2;
    f.planner.next = decision::Exact{1, 1};
    f.inj.sendinput_apply(rel(0.1, 0));
    f.planner.next = decision::Point{0, 0, 1920, 1080};
    f.inj.sendinput_apply(rel(0.1, 0));
    EXPECT_EQ(f.planner.failures, (std::vector<std::string>{"SendInput refused the relative move",
                                                            "SendInput refused the absolute move"}));
}

// A distance of 100 makes one notch of 120. The vertical sign is turned round, so -53 gives 63.6,
// sent as 64, while the horizontal sign is kept, so 50 gives 60.
TEST(SystemInjection, Wheel) {
    struct Row {
        in::Wheel w;
        std::vector<InputRecord> sent;
    };
    // A distance other than zero sends at least one unit: 0.2 makes 0.24, which rounding alone
    // would lose. The third field picks the scale: 3 with scale 1 gives 120, 1 with scale 2 gives
    // 600, and the unknown 7 counts as if none were given. A value beyond the range saturates
    // instead of overflowing.
    const Row rows[] = {
        {in::Wheel{0, 100, {}, {}}, {mouse(0, 0, -120, mf::kWheel)}},
        {{0, -53, {}, {}}, {mouse(0, 0, 64, mf::kWheel)}},
        {{0, 0.2, {}, {}}, {mouse(0, 0, -1, mf::kWheel)}},
        {{-0.2, 0, {}, {}}, {mouse(0, 0, -1, mf::kHWheel)}},
        {{0, 3, 1, {}}, {mouse(0, 0, -120, mf::kWheel)}},
        {{0, 1, 2, {}}, {mouse(0, 0, -600, mf::kWheel)}},
        {{0, 1, 7, {}}, {mouse(0, 0, -1, mf::kWheel)}},
        {{0, 1e300, {}, {}}, {mouse(0, 0, INT32_MIN, mf::kWheel)}},
        {{50, 100, {}, true}, {mouse(0, 0, -120, mf::kWheel), mouse(0, 0, 60, mf::kHWheel)}},
    };
    for (const auto& row : rows) {
        Fixture f;
        f.inj.sendinput_apply(row.w);
        EXPECT_EQ(f.take(), row.sent) << row.w.dx << "," << row.w.dy;
    }
    // Both axes: two calls, the vertical first.
    Fixture f;
    // `take` would join the two calls into one list, so the batches are counted directly.
    f.inj.sendinput_apply(in::Wheel{1, 1, {}, {}});
    EXPECT_EQ(f.sim.batches.size(), 2u);
}

TEST(SystemInjection, ButtonsAndTheHeldSet) {
    log::ScopedCapture capture;
    Fixture f;
    f.inj.sendinput_apply(in::Down{0});
    f.inj.sendinput_apply(in::Down{2});
    f.inj.sendinput_apply(in::Up{2});
    f.inj.sendinput_apply(in::Down{1});
    f.inj.sendinput_apply(in::Up{1});
    EXPECT_EQ(f.take(), (std::vector<InputRecord>{mouse(0, 0, 0, mf::kLeftDown), mouse(0, 0, 0, mf::kRightDown),
                                                  mouse(0, 0, 0, mf::kRightUp), mouse(0, 0, 0, mf::kMiddleDown),
                                                  mouse(0, 0, 0, mf::kMiddleUp)}));
    // Button 3 has no record to send, yet it enters the held set and gets its log line, as
    // "other".
    f.inj.sendinput_apply(in::Down{3});
    EXPECT_TRUE(f.take().empty());
    EXPECT_EQ(capture->count("unknown mouse button: not injected"), 1u);
    EXPECT_EQ(f.held->buttons, (std::set<std::uint8_t>{0, 3}));
    auto downs = capture->find("halvern_input", "mouse button down");
    ASSERT_EQ(downs.size(), 4u);
    EXPECT_EQ(downs[3].field_text("button"), "other");
    EXPECT_EQ(downs[3].field_text("source"), "viewer");
    // Button 0 has been down since the start of the test, so the held set does not change and the
    // line says so.
    f.inj.sendinput_apply(in::Down{0});
    EXPECT_EQ(capture->find("halvern_input", "mouse button down").back().field_text("changed"), "false");
}

TEST(SystemInjection, KeysByScanCodeOrVirtualKey) {
    log::ScopedCapture capture;
    Fixture f;
    auto key = [](const char* code, std::uint8_t d) { return in::Key{d, code, {}, {}, protocol::KeyOrigin::None}; };
    f.inj.sendinput_apply(key("KeyA", 1));
    f.inj.sendinput_apply(key("KeyA", 0));
    f.inj.sendinput_apply(key("ArrowUp", 1));
    // These keys are sent with scan code 0 and without the scan code flag. The press and release
    // of the media key share one notice and Pause brings the second.
    f.inj.sendinput_apply(key("MediaPlayPause", 1));
    f.inj.sendinput_apply(key("MediaPlayPause", 0));
    f.inj.sendinput_apply(key("Pause", 1));
    EXPECT_EQ(f.take(), (std::vector<InputRecord>{KeyRecord{0x41, 0x1E, kf::kScanCode},
                                                  KeyRecord{0x41, 0x1E, kf::kScanCode | kf::kKeyUp},
                                                  KeyRecord{0x26, 0x48, kf::kScanCode | kf::kExtended},
                                                  KeyRecord{0xB3, 0, 0}, KeyRecord{0xB3, 0, kf::kKeyUp},
                                                  KeyRecord{0x13, 0, 0}}));
    EXPECT_EQ(capture->count("keys are pressed by their hardware scan code (KEYEVENTF_SCANCODE): games reading "
                             "DirectInput or raw input see them"),
              1u);
    // Once per new Virtual-Key code.
    EXPECT_EQ(capture->count("key has no single-byte scan code (Pause or a media key): pressed by Virtual-Key only, "
                             "games reading the keyboard directly may not see it"),
              2u);
    // A held key is its Virtual-Key code together with the extended flag. The released keys have
    // left the set.
    EXPECT_EQ(f.held->keys, (std::set<VirtualKey>{{0x13, false}, {0x26, true}}));
}

TEST(SystemInjection, UnmappedKeysAreLoggedWithoutWhatTheViewerTypes) {
    log::ScopedCapture capture;
    Fixture f;
    auto send = [&](const char* code, protocol::KeyOrigin src) {
        f.inj.sendinput_apply(in::Key{1, code, {}, {}, src});
    };
    // The second IntlRo repeats the code just logged and adds no line, so five sends give four
    // lines. The code is shown for the origins Cell and Sheet; for None and Other a dash takes its
    // place, so that the log does not reveal typing.
    send("IntlRo", protocol::KeyOrigin::None);
    send("IntlRo", protocol::KeyOrigin::None);
    send("Lang1", protocol::KeyOrigin::Cell);
    send("IntlRo", protocol::KeyOrigin::Other);
    send("F25", protocol::KeyOrigin::Sheet);
    EXPECT_TRUE(f.take().empty());
    auto lines = capture->find("halvern_input::key_names", "unmapped key code: not injected");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0].field_text("code"), "-");
    EXPECT_EQ(lines[0].field_text("src"), "untagged");
    EXPECT_EQ(lines[1].field_text("code"), "Lang1");
    EXPECT_EQ(lines[1].field_text("src"), "cell");
    EXPECT_EQ(lines[2].field_text("code"), "-");
    EXPECT_EQ(lines[2].field_text("src"), "unknown");
    EXPECT_EQ(lines[3].field_text("code"), "F25");
    EXPECT_EQ(lines[3].field_text("src"), "sheet");
    EXPECT_TRUE(f.held->keys.empty());
    // Past the gate's burst the line goes to trace without fields.
    for (int i = 0; i < 6; ++i) send(i % 2 ? "IntlRo" : "IntlYen", protocol::KeyOrigin::None);
    // The clock has not moved, so the gate's burst is eight lines in total: the four above and
    // four of these six. The remaining two go to trace.
    EXPECT_EQ(capture->find("halvern_input::key_names", "unmapped key code: not injected").size(), 8u);
    EXPECT_EQ(capture->find("halvern_input::imp", "unmapped key code: not injected").size(), 2u);
}

// A text whose input ended while it was typed: the records left unsent are
// no refusal, and its characters typed and dropped are said.
TEST(SystemInjection, ATextStoppedByTheEndOfItsInputSaysWhatItDropped) {
    log::ScopedCapture capture;
    Fixture f;
    std::atomic<bool> ended{false};
    // Counted in records, two for each UTF-16 unit. The text has six characters but seven units,
    // since the emoji takes a surrogate pair, so a whole text is 14 records.
    f.sim.takes_before_stop = 2 * 3;  // three characters
    {
        platform::InjectionStop stop(ended);
        f.inj.sendinput_apply(in::Text{"abcdé😀", {}});
        EXPECT_EQ(f.take().size(), 2 * 7u);  // not ended: all of it
        ended.store(true);
        f.inj.sendinput_apply(in::Text{"abcdé😀", {}});
    }
    EXPECT_EQ(f.take().size(), 2 * 3u);
    auto lines = capture->containing("text typing stopped");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].field_text("typed"), "3");
    // Characters are counted here, not units: d, é and the emoji make three, although they were
    // four units.
    EXPECT_EQ(lines[0].field_text("dropped"), "3");
    EXPECT_TRUE(capture->containing("SendInput injected").empty());
    // Out of the stop's scope a text goes whole again.
    f.inj.sendinput_apply(in::Text{"abcdé😀", {}});
    EXPECT_EQ(f.take().size(), 2 * 7u);
}

TEST(SystemInjection, TextCombosAndRefusals) {
    log::ScopedCapture capture;
    Fixture f;
    // All units of a text go in one call, each as a press followed by its release. The emoji
    // U+1F600 is split into D83D and DE00.
    f.inj.sendinput_apply(in::Text{"é😀", {}});
    ASSERT_EQ(f.sim.batches.size(), 1u);
    EXPECT_EQ(f.sim.batches[0], (std::vector<InputRecord>{
                                    KeyRecord{0, 0xE9, kf::kUnicode}, KeyRecord{0, 0xE9, kf::kUnicode | kf::kKeyUp},
                                    KeyRecord{0, 0xD83D, kf::kUnicode},
                                    KeyRecord{0, 0xD83D, kf::kUnicode | kf::kKeyUp},
                                    KeyRecord{0, 0xDE00, kf::kUnicode},
                                    KeyRecord{0, 0xDE00, kf::kUnicode | kf::kKeyUp}}));
    f.take();
    f.inj.sendinput_apply(in::Text{"", {}});
    f.inj.sendinput_apply(in::Combo{"ctrl_alt_del"});
    f.inj.sendinput_apply(in::Combo{"win_l"});
    EXPECT_TRUE(f.take().empty());
    EXPECT_EQ(capture->find("halvern_input::key_names", "ctrl_alt_del requested but requires SYSTEM privileges (path A)")
                  .size(),
              1u);
    EXPECT_EQ(capture->find("halvern_input::key_names", "unhandled combo: win_l").size(), 1u);

    // Refusals: a warning, then counted quietly for 10 s.
    f.sim.refuse_calls = 5;
    f.sim.insert_on_refusal = 0;
    for (int i = 0; i < 4; ++i) {
        f.inj.sendinput_apply(in::Down{0});
        f.clock.advance(2s);
    }
    f.clock.advance(2s);
    f.inj.sendinput_apply(in::Down{0});
    auto warns = capture->find(log::Level::Warn, "SendInput injected 0/1 events: Access is denied. (5)");
    ASSERT_EQ(warns.size(), 2u);
    EXPECT_EQ(warns[0].field_text("refused_since_last_warning"), "0");
    EXPECT_EQ(warns[1].field_text("refused_since_last_warning"), "3");
}

TEST(SystemInjection, ReleaseHeldInputReleasesKeysThenButtons) {
    log::ScopedCapture capture;
    Fixture f;
    f.inj.sendinput_apply(in::Down{2});
    f.inj.sendinput_apply(in::Key{1, "ShiftLeft", {}, {}, protocol::KeyOrigin::None});
    // A fraction left from before the release would otherwise be added to the first camera move
    // after it.
    f.carry->x = 0.3;
    f.take();
    f.inj.sendinput_apply(in::ReleaseAll{});
    EXPECT_EQ(f.take(), (std::vector<InputRecord>{KeyRecord{0xA0, 0x2A, kf::kScanCode | kf::kKeyUp},
                                                  mouse(0, 0, 0, mf::kRightUp)}));
    // The system has taken all of it, and what came before, when the
    // release returns.
    EXPECT_EQ(f.sim.settles, 1u);
    EXPECT_EQ(f.carry->x, 0);
    EXPECT_EQ(f.planner.releases, 1);
    auto line = capture->find("halvern_input", "releasing held input");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].field_text("buttons"), "1");
    EXPECT_EQ(line[0].field_text("keys"), "1");
    EXPECT_EQ(capture->find("halvern_input", "mouse button up").back().field_text("source"), "release_all");
    // Nothing held: nothing sent, no line; a move sent before it is still
    // the system's by the time it returns.
    f.inj.sendinput_apply(in::ReleaseAll{});
    EXPECT_TRUE(f.take().empty());
    EXPECT_EQ(capture->count("releasing held input"), 1u);
    EXPECT_EQ(f.sim.settles, 2u);
}

TEST(SystemInjection, HeldKeysArmTheEmulatedRepeatUnlessTheSystemRepeats) {
    for (bool system_repeats : {false, true}) {
        base::ManualClock clock;
        platform::SimInputInjection sim;
        sim.repeats = system_repeats;
        auto held = std::make_shared<SystemHeldInput>();
        // The repeat's callback needs the injection and the injection's constructor needs the
        // repeat, so the callback goes through this pointer, which is filled in once both exist.
        // The callback must not run before that.
        SystemInjection* self = nullptr;
        // The last argument reports success without running the function it is given, so no worker
        // thread starts and the test drives the repeat itself through `run_due`.
        auto repeat = std::make_shared<KeyRepeat>(
            [&](std::uint16_t vk, bool ext) { return self->press_if_held(vk, ext); },
            [] { return repeat_settings_from({1, 31, {}, {}}); }, clock,
            [](std::string, std::function<void()>) -> base::Result<void> { return {}; });
        SystemInjection inj(sim, clock, held, std::make_shared<RelativeCarry>(), repeat, nullptr);
        self = &inj;
        inj.sendinput_apply(in::Key{1, "KeyW", {}, {}, protocol::KeyOrigin::None});
        EXPECT_EQ(repeat->armed(), !system_repeats);
        (void)repeat->run_due(clock.now() + 500ms);
        // Two records are the viewer's press and one repeated press; when the system repeats by
        // itself, only the viewer's press is there.
        EXPECT_EQ(sim.all().size(), system_repeats ? 1u : 2u);
        inj.sendinput_apply(in::Key{0, "KeyW", {}, {}, protocol::KeyOrigin::None});
        EXPECT_FALSE(repeat->armed());
        // A key released in between is not pressed again.
        EXPECT_FALSE(inj.press_if_held(0x57, false));
    }
}

}  // namespace
}  // namespace halvern::input
