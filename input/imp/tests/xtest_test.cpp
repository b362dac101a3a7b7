// The system injection against a private X server: every key of the table
// lands on its keycode, moves, buttons and the wheel arrive as planned,
// presses the server would act on never arrive, and text comes out as the
// characters sent, in every group of a three-layout keymap and beyond the
// spare keycodes the server has.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

#include "base/log/capture_sink.hpp"
#include "base/utf8.hpp"
#include "input/imp/system_injection.hpp"
#include "input/imp/tests/x11_probe.hpp"
#include "platform/testing/x11_event_log.hpp"
#include "platform/testing/xvfb.hpp"

namespace halvern::input {
namespace {

namespace in = protocol::input;
using platform::XLoggedEvent;

class XTestInjection : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = platform::Xvfb::start().release(); }
    static void TearDownTestSuite() {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override {
        if (!server_) GTEST_SKIP() << "Xvfb is not available";
        auto opened = platform::open_xtest_injection(server_->display());
        ASSERT_TRUE(opened.has_value()) << opened.error().display();
        system_ = std::move(*opened);
        inj_ = std::make_unique<SystemInjection>(*system_, clock_, held_, carry_, nullptr, nullptr);
        log_ = std::make_unique<platform::XEventLog>(server_->display(), 0, 0, 1920, 1080);
        ASSERT_TRUE(log_->ok());
        probe_ = std::make_unique<testing::XProbe>(server_->display());
        ASSERT_TRUE(probe_->ok());
    }
    void TearDown() override {
        if (inj_) inj_->release_held_input();
    }

    void key(const std::string& code, bool down) { inj_->sendinput_apply(in::Key{down ? std::uint8_t{1} : std::uint8_t{0}, code, {}, {}, protocol::KeyOrigin::None}); }
    void tap(const std::string& code) {
        key(code, true);
        key(code, false);
    }
    void setxkbmap(const std::vector<std::string>& args) {
        pid_t pid = fork();
        if (pid == 0) {
            std::vector<const char*> argv{"setxkbmap", "-display", server_->display().c_str()};
            for (const auto& a : args) argv.push_back(a.c_str());
            argv.push_back(nullptr);
            execvp("setxkbmap", const_cast<char* const*>(argv.data()));
            _exit(127);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "setxkbmap failed";
    }

    static inline platform::Xvfb* server_ = nullptr;
    base::ManualClock clock_;
    std::shared_ptr<SystemHeldInput> held_ = std::make_shared<SystemHeldInput>();
    std::shared_ptr<RelativeCarry> carry_ = std::make_shared<RelativeCarry>();
    std::unique_ptr<platform::InputInjection> system_;
    std::unique_ptr<SystemInjection> inj_;
    std::unique_ptr<platform::XEventLog> log_;
    std::unique_ptr<testing::XProbe> probe_;
};

TEST_F(XTestInjection, EveryKeyOfTheTableLandsOnItsKeycode) {
    // evdev codes of the physical keys, written out independently of the
    // tables under test (X keycodes are these + 8).
    std::map<std::string, unsigned> evdev = {
        {"Tab", 15}, {"End", 107}, {"Home", 102}, {"Enter", 28}, {"NumpadEnter", 96}, {"Space", 57},
        {"Backspace", 14}, {"Escape", 1}, {"Pause", 119}, {"CapsLock", 58}, {"NumLock", 69}, {"ScrollLock", 70},
        {"ShiftLeft", 42}, {"ShiftRight", 54}, {"ControlLeft", 29}, {"ControlRight", 97}, {"AltLeft", 56},
        {"AltRight", 100}, {"Minus", 12}, {"Equal", 13}, {"Comma", 51}, {"Period", 52}, {"Slash", 53},
        {"Semicolon", 39}, {"Quote", 40}, {"Backquote", 41}, {"BracketLeft", 26}, {"BracketRight", 27},
        {"ArrowLeft", 105}, {"ArrowUp", 103}, {"ArrowRight", 106}, {"ArrowDown", 108}, {"PageUp", 104},
        {"PageDown", 109}, {"Insert", 110}, {"Delete", 111}, {"PrintScreen", 99}, {"ContextMenu", 127},
        {"OSLeft", 125}, {"MetaLeft", 125}, {"OSRight", 126}, {"MetaRight", 126}, {"NumpadAdd", 78},
        {"NumpadSubtract", 74}, {"NumpadMultiply", 55}, {"NumpadDivide", 98}, {"NumpadDecimal", 83},
        {"AudioVolumeMute", 113}, {"AudioVolumeDown", 114}, {"AudioVolumeUp", 115}, {"MediaTrackNext", 163},
        {"MediaTrackPrevious", 165}, {"MediaStop", 166}, {"MediaPlayPause", 164}, {"Backslash", 43},
        {"IntlBackslash", 86}, {"F11", 87}, {"F12", 88},
    };
    const char* letters = "QWERTYUIOPASDFGHJKLZXCVBNM";
    const unsigned letter_codes[] = {16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 30, 31, 32,
                                     33, 34, 35, 36, 37, 38, 44, 45, 46, 47, 48, 49, 50};
    for (int i = 0; i < 26; ++i) evdev[std::string("Key") + letters[i]] = letter_codes[i];
    for (int d = 1; d <= 9; ++d) evdev["Digit" + std::to_string(d)] = 1 + d;
    evdev["Digit0"] = 11;
    for (int f = 1; f <= 10; ++f) evdev["F" + std::to_string(f)] = 58 + f;
    for (int f = 13; f <= 24; ++f) evdev["F" + std::to_string(f)] = 170 + f;
    const unsigned pad[] = {82, 79, 80, 81, 75, 76, 77, 71, 72, 73};
    for (int d = 0; d <= 9; ++d) evdev["Numpad" + std::to_string(d)] = pad[d];

    std::size_t expected = 0;
    for (const auto& [name, code] : evdev) {
        tap(name);
        // Lock keys go back to where they were.
        if (name == "CapsLock" || name == "NumLock" || name == "ScrollLock") tap(name);
        expected += (name == "CapsLock" || name == "NumLock" || name == "ScrollLock") ? 4 : 2;
    }
    const auto& events = log_->wait_for(expected);
    ASSERT_EQ(events.size(), expected);
    std::size_t i = 0;
    for (const auto& [name, code] : evdev) {
        SCOPED_TRACE(name);
        const int taps = (name == "CapsLock" || name == "NumLock" || name == "ScrollLock") ? 2 : 1;
        for (int t = 0; t < taps; ++t) {
            EXPECT_EQ(events[i].kind, XLoggedEvent::KeyDown);
            EXPECT_EQ(events[i].keycode, code + 8);
            EXPECT_EQ(events[i + 1].kind, XLoggedEvent::KeyUp);
            EXPECT_EQ(events[i + 1].keycode, code + 8);
            i += 2;
        }
    }
}

TEST_F(XTestInjection, MovesButtonsAndTheWheel) {
    probe_->pointer_without_acceleration();  // counts are pixels
    inj_->sendinput_apply(in::Move{0.5, 0.5});
    auto ev = log_->wait_for(1);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].kind, XLoggedEvent::Motion);
    EXPECT_EQ(ev[0].x, 960);
    EXPECT_EQ(ev[0].y, 540);
    log_->clear();
    inj_->sendinput_apply(in::Rel{0.01, -0.01, {}, {}, {}});  // 19.2 and 10.8 px
    ev = log_->wait_for(1);
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0].x, 979);
    EXPECT_EQ(ev[0].y, 529);
    log_->clear();

    inj_->sendinput_apply(in::Down{0});
    inj_->sendinput_apply(in::Up{0});
    inj_->sendinput_apply(in::Down{1});
    inj_->sendinput_apply(in::Up{1});
    inj_->sendinput_apply(in::Down{2});
    inj_->sendinput_apply(in::Up{2});
    ev = log_->wait_for(6);
    ASSERT_EQ(ev.size(), 6u);
    for (unsigned b = 0; b < 3; ++b) {
        EXPECT_EQ(ev[2 * b].kind, XLoggedEvent::ButtonDown);
        EXPECT_EQ(ev[2 * b].button, b + 1);
        EXPECT_EQ(ev[2 * b + 1].kind, XLoggedEvent::ButtonUp);
    }
    log_->clear();

    // A click per 120 units, the rest carried: 300 up is two clicks and 60
    // carried, 60 more is the third; right and left on 7 and 6.
    inj_->sendinput_apply(in::Wheel{0, 100, {}, {}});
    inj_->sendinput_apply(in::Wheel{0, -250, {}, {}});
    inj_->sendinput_apply(in::Wheel{0, -50, {}, {}});
    inj_->sendinput_apply(in::Wheel{100, 0, {}, {}});
    inj_->sendinput_apply(in::Wheel{-100, 0, {}, {}});
    ev = log_->wait_for(12);
    ASSERT_EQ(ev.size(), 12u);
    const unsigned buttons[] = {5, 4, 4, 4, 7, 6};
    for (int c = 0; c < 6; ++c) {
        EXPECT_EQ(ev[2 * c].kind, XLoggedEvent::ButtonDown);
        EXPECT_EQ(ev[2 * c].button, buttons[c]) << c;
    }
    log_->clear();

    // Saturated wheel data is at most 508 clicks per axis and message.
    log::ScopedCapture capture;
    inj_->sendinput_apply(in::Wheel{0, 1e300, {}, {}});
    log_->wait_for(2 * 508, std::chrono::milliseconds(3000));
    EXPECT_EQ(log_->settle().size(), 2u * 508);
    EXPECT_EQ(capture->count("wheel clicks over the cap of one message dropped"), 1u);
}

TEST_F(XTestInjection, PressesTheServerOrTheSystemWouldActOnNeverArrive) {
    log::ScopedCapture capture;
    struct Chord {
        std::vector<std::string> held;
        std::string key;
        bool arrives;
    };
    const Chord chords[] = {
        {{"ControlLeft", "AltLeft"}, "F1", false},      {{"ControlRight", "AltLeft"}, "F12", false},
        {{"ControlLeft", "AltRight"}, "Delete", false}, {{"ControlLeft", "AltLeft"}, "NumpadDecimal", false},
        {{"MetaLeft"}, "KeyL", false},                  {{"ControlLeft"}, "F1", true},
        {{"AltLeft"}, "F2", true},                      {{"MetaLeft"}, "KeyK", true},
    };
    for (const auto& chord : chords) {
        SCOPED_TRACE(chord.key);
        for (const auto& h : chord.held) key(h, true);
        tap(chord.key);
        for (const auto& h : chord.held) key(h, false);
        const std::size_t n = 2 * chord.held.size() + (chord.arrives ? 2 : 0);
        const auto& ev = log_->wait_for(n);
        EXPECT_EQ(log_->settle().size(), n);
        const unsigned f1 = 59 + 8;
        bool saw = false;
        for (const auto& e : ev) {
            if (e.kind == XLoggedEvent::KeyDown && e.keycode != 37 && e.keycode != 105 && e.keycode != 64 &&
                e.keycode != 108 && e.keycode != 133) {
                saw = true;
            }
        }
        EXPECT_EQ(saw, chord.arrives);
        (void)f1;
        log_->clear();
    }
    EXPECT_EQ(capture->count("key press refused on the X server: not sent"), 5u);
}

TEST_F(XTestInjection, APressIsJudgedByTheKeymapAsItIsAfterAChange) {
    // Ctrl+Alt+Backspace types Backspace until a keymap makes it end the
    // server, and again once that keymap is gone: what was read of the
    // keymap before must not decide.
    struct Row {
        const char* options;
        bool arrives;
    };
    const Row rows[] = {{"", true}, {"terminate:ctrl_alt_bksp", false}, {"", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.options);
        setxkbmap({"-layout", "us", "-option", "", "-option", row.options});
        log_->clear();
        key("ControlLeft", true);
        key("AltLeft", true);
        tap("Backspace");
        key("AltLeft", false);
        key("ControlLeft", false);
        const std::size_t n = 4 + (row.arrives ? 2 : 0);
        log_->wait_for(n);
        const auto& ev = log_->settle();
        EXPECT_EQ(ev.size(), n);
        const bool saw = std::any_of(ev.begin(), ev.end(), [](const XLoggedEvent& e) { return e.keycode == 14 + 8; });
        EXPECT_EQ(saw, row.arrives);
    }
    setxkbmap({"-layout", "us", "-option", ""});
}

TEST_F(XTestInjection, AHeldKeyRepeatsAtTheServersRate) {
    EXPECT_TRUE(system_->repeats_held_keys());
    probe_->auto_repeat(100, 20);
    key("KeyA", true);
    // Presses keep coming while the key is held (the server repeats it).
    const auto& ev = log_->wait_for(8, std::chrono::milliseconds(3000));
    key("KeyA", false);
    std::size_t downs = 0;
    for (const auto& e : ev) downs += e.kind == XLoggedEvent::KeyDown ? 1 : 0;
    EXPECT_GE(downs, 4u);
}

std::u32string utf32(const std::string& s) {
    std::u32string out;
    std::size_t pos = 0;
    while (pos < s.size()) out.push_back(base::next_code_point(s, pos));
    return out;
}

std::u32string arrived(const platform::XEventLog& log) {
    std::u32string out;
    for (auto sym : log.typed()) {
        if (char32_t c = testing::keysym_to_utf32(sym); c != 0) out.push_back(c);
    }
    return out;
}

TEST_F(XTestInjection, TextArrivesAsItsCharactersInEveryGroup) {
    setxkbmap({"-layout", "us,de,ru"});
    for (unsigned group = 0; group < 3; ++group) {
        SCOPED_TRACE(group);
        probe_->lock_group(group);
        const std::string text = probe_->printable_of_group(group);
        ASSERT_GT(utf32(text).size(), 40u);
        for (bool shift_held : {false, true}) {
            SCOPED_TRACE(shift_held);
            if (shift_held) key("ShiftLeft", true);
            log_->clear();
            inj_->sendinput_apply(in::Text{text, {}});
            // Each character's press and release, plus any modifiers pressed
            // for it: read until the server answered a round trip after all
            // (and before the next call puts spare keycodes back).
            log_->wait_for(2 * utf32(text).size(), std::chrono::milliseconds(5000));
            log_->settle();
            if (shift_held) key("ShiftLeft", false);
            // Modifier presses carry no character and drop out.
            EXPECT_EQ(arrived(*log_), utf32(text));
        }
    }
    probe_->lock_group(0);
    setxkbmap({"-layout", "us"});
}

TEST_F(XTestInjection, TextRightAfterALayoutChangeGoesByTheNewLayoutsKey) {
    // Each character sits on another key than in the layout before it (or
    // on none there), so text typed from the keymap as it was before the
    // change would come by the old key or by a spare keycode. X keycodes
    // are the evdev codes + 8, written out independently of the code.
    struct Row {
        const char* layout;
        std::string text;
        unsigned evdev;
    };
    const Row rows[] = {
        {"us", "z", 44},
        {"de", "z", 21},      // the German keyboard's Z is on the Y key
        {"fr", "a", 16},      // the French one's A is on the Q key
        {"ru", "\u044f", 44},  // Cyrillic ya is on the Z key
        {"us", "q", 16},      // the Russian keyboard has no Q
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.layout);
        setxkbmap({"-layout", row.layout});
        log_->clear();
        // The text goes in as soon as setxkbmap has returned: nothing waits
        // for the injection to hear of the new keymap.
        inj_->sendinput_apply(in::Text{row.text, {}});
        const auto& ev = log_->wait_for(2);
        ASSERT_EQ(ev.size(), 2u);
        EXPECT_EQ(ev[0].kind, XLoggedEvent::KeyDown);
        EXPECT_EQ(ev[0].keycode, row.evdev + 8);
        EXPECT_EQ(arrived(*log_), utf32(row.text));
    }
}

TEST_F(XTestInjection, CharactersNoKeyTypesGoByASpareKeycodeAndTheKeymapStays) {
    setxkbmap({"-layout", "us"});
    const auto before = probe_->keymap();
    inj_->sendinput_apply(in::Text{"añ😀z", {}});
    log_->wait_for(8);
    log_->settle();
    EXPECT_EQ(arrived(*log_), U"añ😀z");
    // The spare keycodes are put back with the next call.
    tap("KeyB");
    log_->wait_for(log_->events().size() + 2);
    EXPECT_EQ(probe_->keymap(), before);
}

// A text whose input has ended types nothing more: the call leaves its
// records as stopped, with no error, and a text after it types again.
TEST_F(XTestInjection, ATextWhoseInputHasEndedTypesNothingMore) {
    setxkbmap({"-layout", "us"});
    namespace kf = platform::key_flag;
    using platform::KeyRecord;
    const std::vector<platform::InputRecord> records{
        KeyRecord{0, u'a', kf::kUnicode}, KeyRecord{0, u'a', kf::kUnicode | kf::kKeyUp},
        KeyRecord{0, 0x0436, kf::kUnicode}, KeyRecord{0, 0x0436, kf::kUnicode | kf::kKeyUp}};
    std::atomic<bool> ended{true};
    platform::SendOutcome out;
    {
        platform::InjectionStop stop(ended);
        out = system_->send(records);
    }
    EXPECT_EQ(out.inserted, 0u);
    EXPECT_EQ(out.stopped, 4u);
    EXPECT_EQ(out.error, "");
    inj_->sendinput_apply(in::Text{"c", {}});
    log_->wait_for(2);
    log_->settle();
    EXPECT_EQ(arrived(*log_), U"c");
}

TEST_F(XTestInjection, TextsOfMoreLettersThanSpareKeycodesArriveWholeAndInOrder) {
    setxkbmap({"-layout", "us"});
    const auto before = probe_->keymap();
    // Every Cyrillic letter in both cases, twice over: far more characters
    // than the server has spare keycodes, and no key of the layout types any.
    std::string text;
    for (int pass = 0; pass < 2; ++pass) {
        for (char32_t c = 0x410; c <= 0x44F; ++c) base::append_utf8(text, c);
        base::append_utf8(text, U'\u0451');
    }
    const std::size_t n = utf32(text).size();
    // The window reads its events while the text is typed, as an
    // application does; the second text starts with the first one's
    // keycodes still mapped.
    std::thread typist([&] {
        for (int i = 0; i < 2; ++i) inj_->sendinput_apply(in::Text{text, {}});
    });
    log_->wait_for(4 * n, std::chrono::milliseconds(30'000));
    typist.join();
    log_->settle();
    EXPECT_EQ(arrived(*log_), utf32(text + text));
    tap("KeyB");
    log_->wait_for(log_->events().size() + 2);
    EXPECT_EQ(probe_->keymap(), before);
}

}  // namespace
}  // namespace halvern::input
