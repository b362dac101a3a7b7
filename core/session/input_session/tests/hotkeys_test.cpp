/*
 * Checks how key presses are filtered and admitted for one input session: an owner's bound
 * combination is held back, a cap limits the held keys, and a text being typed stops once its
 * session is refused. A Viewer wires a recording injector, a scripted key lookup and a hotkey
 * table into a session, and the tests drive admit_key_press and filter_owner_hotkey on it
 * directly. Results are read from the returned value, the gate state and the captured log lines.
 * The log capture has to exist before the calls whose lines are counted.
 */
#include "core/session/input_session/hotkeys.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/log/capture_sink.hpp"
#include "core/session/input_session/tests/recording_injector.hpp"
#include "platform/system_input.hpp"

namespace halvern::core::input_session {
namespace {

namespace in = protocol::input;
using testing::RecordingInjector;

constexpr std::uint16_t kF3 = 0x72;

// A d of 1 is a press and 0 a release; the text is what the gate notes beside the code while the
// key is held.
in::Key key(std::uint8_t d, std::string code, std::optional<std::string> text = std::nullopt) {
    return in::Key{d, std::move(code), std::move(text), std::nullopt, protocol::KeyOrigin::None};
}

// Stands in for the PC's own keyboard: the modifiers it reports are whatever the test last set,
// and a code outside its short table has no virtual key.
class FakeLookup final : public KeyLookup {
public:
    std::uint8_t held_modifiers() override { return pc_mods; }
    std::optional<std::uint16_t> virtual_key_of_code(std::string_view code) override {
        if (code == "F3") return kF3;
        if (code == "KeyQ") return 0x51;
        return std::nullopt;
    }
    std::uint8_t pc_mods = 0;
};

struct Viewer {
    std::shared_ptr<RecordingInjector> injector = std::make_shared<RecordingInjector>();
    // Borrowed: the hotkey table owns the lookup, so this pointer is good only as long as that
    // table lives.
    FakeLookup* lookup = nullptr;
    std::shared_ptr<OwnerHotkeys> hotkeys;
    SharedInputSession input;

    explicit Viewer(std::vector<OwnerHotkeyBinding> bindings = {{kF3, kModCtrl, 0}, {kF3, kModCtrl | kModShift, 1}}) {
        auto owned = std::make_unique<FakeLookup>();
        // Taken before the move below, which leaves owned empty.
        lookup = owned.get();
        hotkeys = std::make_shared<OwnerHotkeys>(std::move(owned));
        *hotkeys->bindings.lock() = std::move(bindings);
        // With no game context, snapshot_input_context gives no window facts for these events.
        input = std::make_shared<InputSession>(injector, std::nullopt, nullptr, hotkeys);
    }
    // Checks only that the session let the press in, not that the injection succeeded. A failed
    // ASSERT here returns from press alone, and the calling test goes on.
    void press(const std::string& code) { ASSERT_TRUE(admit_key_press(*input, key(1, code))); }
};

TEST(OwnerHotkey, TheMatchTakesTheSessionsAndThePCsModifiersAndTheWidestBinding) {
    // One case: what the session pressed, what the PC itself holds, the bindings in force, and the
    // outcome. The action is compared only for rows that are held back, so the others leave it
    // null.
    struct Row {
        std::vector<std::string> session_holds;
        std::uint8_t pc_mods;
        std::vector<OwnerHotkeyBinding> bindings;
        bool held_back;
        const char* action;
    };
    const std::vector<OwnerHotkeyBinding> both = {{kF3, kModCtrl, 0}, {kF3, kModCtrl | kModShift, 1}};
    const Row rows[] = {
        {{"ControlLeft"}, 0, both, true, "end_session"},
        {{"ControlLeft", "ShiftLeft"}, 0, both, true, "pause"},
        {{}, 0, both, false, nullptr},
        {{}, kModCtrl, both, true, "end_session"},
        {{"AltRight"}, 0, both, true, "end_session"},  // AltGr counts as Ctrl too
        {{"ControlRight"}, 0, {{kF3, kModCtrl, 1}, {kF3, kModCtrl, 0}}, true, "end_session"},  // the later one
        {{"ShiftLeft"}, 0, {{kF3, kModCtrl | kModShift, 1}}, false, nullptr},
    };
    for (const auto& row : rows) {
        // Puts the row's shape in a failure message: two keys held, no PC modifiers and two
        // bindings read as 202.
        SCOPED_TRACE(row.session_holds.size() * 100 + row.pc_mods * 10 + row.bindings.size());
        log::ScopedCapture logs;
        // A new viewer and log capture for each row keep held keys, counts and lines of one row
        // out of the next, so held_back is 1 in every row that matches.
        Viewer s(row.bindings);
        for (const auto& code : row.session_holds) s.press(code);
        s.lookup->pc_mods = row.pc_mods;
        EXPECT_EQ(filter_owner_hotkey(*s.input, 1, "F3", *s.hotkeys), row.held_back);
        if (row.held_back) {
            auto line = logs->find(log::Level::Debug,
                                   "owner hotkey: a viewer's press of the owner's combination held back, not injected");
            ASSERT_EQ(line.size(), 1u);
            EXPECT_EQ(line[0].field_text("action"), row.action);
            EXPECT_EQ(line[0].field_text("held_back"), "1");
        } else {
            // Reached with no modifier at all and with Shift alone against a Ctrl+Shift binding:
            // part of a combination is not a match.
            EXPECT_EQ(logs->count("owner hotkey: a bound key without its modifiers; it goes"), 1u);
        }
    }
}

TEST(OwnerHotkey, RepeatsAreHeldBackAndTheReleaseGoes) {
    log::ScopedCapture logs;
    Viewer s;
    s.press("ControlLeft");
    // The first call is the match itself; the next two come with no release between them, so they
    // log as repeats and raise the count to 2 and then 3.
    EXPECT_TRUE(filter_owner_hotkey(*s.input, 1, "F3", *s.hotkeys));
    EXPECT_TRUE(filter_owner_hotkey(*s.input, 1, "F3", *s.hotkeys));
    EXPECT_TRUE(filter_owner_hotkey(*s.input, 1, "F3", *s.hotkeys));
    auto repeats = logs->find(log::Level::Trace, "owner hotkey: a repeat held back");
    ASSERT_EQ(repeats.size(), 2u);
    EXPECT_EQ(repeats[1].field_text("held_back"), "3");
    // The release is let through and clears the remembered code, while the running count stays at
    // 3.
    EXPECT_FALSE(filter_owner_hotkey(*s.input, 0, "F3", *s.hotkeys));
    EXPECT_FALSE(s.input->lock_gate()->held_back_code.has_value());
    EXPECT_EQ(s.input->lock_gate()->held_back, 3u);
}

TEST(AdmitKeyPress, TheHeldKeysCapRefusesANewCodeButNotARepeat) {
    log::ScopedCapture logs;
    Viewer s;
    // Fills the session with 32 distinct codes, Key0 to Key31, which is exactly the cap.
    for (int i = 0; i < 32; ++i) s.press("Key" + std::to_string(i));
    const std::string refused = "key press refused: the session holds 32 keys already";
    auto third = admit_key_press(*s.input, key(1, "Extra1"));
    // The outer value says the session took the event, the inner one that it failed; a refused
    // session gives no outer value at all.
    ASSERT_TRUE(third && !*third);
    EXPECT_EQ(third->error().display(), refused);
    auto fourth = admit_key_press(*s.input, key(1, "Extra2"));
    ASSERT_TRUE(fourth && !*fourth);
    // Two presses were turned away but only the first one warns; the second leaves the other line
    // counted below.
    auto warn = logs->containing("key press refused: this session already holds the most keys it may");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].field_text("held"), "32");
    EXPECT_EQ(warn[0].field_text("cap"), "32");
    EXPECT_EQ(logs->count("key press refused: the session's held keys are at the cap"), 1u);
    auto repeat = admit_key_press(*s.input, key(1, "Key7", "7"));
    ASSERT_TRUE(repeat && *repeat);
    EXPECT_EQ(s.input->lock_gate()->held.keys.at("Key7"), "7");  // the newest key text
    // 32 first presses and one repeat; the two refused presses did not reach the injector.
    EXPECT_EQ(s.injector->applied.size(), 33u);
}

TEST(AdmitKeyPress, PressesAreNotedEvenWhenTheyFailReleasesForgottenOnlyWhenTheyGoIn) {
    log::ScopedCapture logs;
    Viewer s;
    s.injector->unknown_codes.insert("Lang9");
    // The recorder classifies this code as one it cannot hold, so there would be nothing to
    // release later and the gate does not note it.
    ASSERT_TRUE(admit_key_press(*s.input, key(1, "Lang9")));
    EXPECT_EQ(logs->count("press not noted: the injector says it can hold nothing"), 1u);
    EXPECT_TRUE(s.input->lock_gate()->held.keys.empty());
    EXPECT_EQ(s.injector->applied.size(), 1u);  // injected all the same

    s.injector->fail_applies = true;
    // A failed press stays noted, so a later release still covers the button; likewise a failed Up
    // leaves it noted, and only the Up that succeeds removes it.
    auto down = admit_key_press(*s.input, in::Down{1});
    ASSERT_TRUE(down && !*down);
    EXPECT_TRUE(s.input->lock_gate()->held.buttons.contains(1));
    auto up = admit_key_press(*s.input, in::Up{1});
    ASSERT_TRUE(up && !*up);
    EXPECT_TRUE(s.input->lock_gate()->held.buttons.contains(1));
    s.injector->fail_applies = false;
    ASSERT_TRUE(admit_key_press(*s.input, in::Up{1}));
    EXPECT_TRUE(s.input->lock_gate()->held.buttons.empty());

    s.press("KeyA");
    // One release of everything empties the session's notes as well, here KeyA.
    ASSERT_TRUE(admit_key_press(*s.input, in::ReleaseAll{}));
    EXPECT_TRUE(s.input->lock_gate()->held.empty());

    Viewer moving;
    // A move holds nothing, yet it sets needs_release, so the close will still call release_all.
    ASSERT_TRUE(admit_key_press(*moving.input, in::Move{0.5, 0.5}));
    EXPECT_TRUE(moving.input->lock_gate()->needs_release);
    EXPECT_TRUE(moving.input->lock_gate()->held.empty());

    mark_input_refused(*moving.input, "the peer ended");
    // No outer value: the event is dropped before the injector, whose count below stays at the one
    // move.
    EXPECT_FALSE(admit_key_press(*moving.input, in::Down{2}).has_value());
    EXPECT_EQ(logs->count("queued input discarded: its session already ended"), 1u);
    EXPECT_EQ(moving.injector->applied.size(), 1u);
}

// A text the system types key by key, ended with its session: the injector
// looks at the stop between characters, and the session's refusal is that
// stop, so the rest is left untyped. A live session's text types whole.
class TypingInjector final : public Injector {
public:
    base::Result<void> apply_input(const protocol::InputMessage& event, const InputContext&) override {
        const auto* text = std::get_if<in::Text>(&event);
        if (text == nullptr) return {};
        for (char c : text->text) {
            // Asked before each character, so a stop raised while one character is typed takes
            // effect at the next.
            if (platform::InjectionStop::requested()) break;
            typed += c;
            // The size is at least 1 here, so an end_after of 0 does not match.
            if (typed.size() == end_after) on_typed();
        }
        return {};
    }
    void backend_session_start() override {}
    void backend_session_end() override {}
    void release_all() override {}
    bool reads_cursor() override { return true; }
    bool classify_key_press(const protocol::InputMessage&, const InputContext&) override { return true; }

    std::string typed;
    std::size_t end_after = 0;  // the session ends once this many are typed (0: never)
    // Must be set before end_after can be reached, since calling an empty std::function throws.
    std::function<void()> on_typed;
};

TEST(AdmitKeyPress, ATextStopsBetweenCharactersWhenItsSessionEnds) {
    log::ScopedCapture logs;
    auto injector = std::make_shared<TypingInjector>();
    auto input = std::make_shared<InputSession>(injector, std::nullopt, nullptr, nullptr);
    ASSERT_TRUE(admit_key_press(*input, in::Text{"whole text", std::nullopt}));
    EXPECT_EQ(injector->typed, "whole text");

    injector->typed.clear();
    injector->end_after = 3;
    // mark_input_refused only flips an atomic flag and logs. It takes neither the batch nor the
    // gate lock, so it can be called from inside an injection.
    injector->on_typed = [&] { mark_input_refused(*input, "the session ended while it typed"); };
    // The event still counts as let in although only three of its ten characters were typed.
    ASSERT_TRUE(admit_key_press(*input, in::Text{"abcdefghij", std::nullopt}));
    EXPECT_EQ(injector->typed, "abc");
    // What comes after the end is not typed at all.
    injector->typed.clear();
    EXPECT_FALSE(admit_key_press(*input, in::Text{"later", std::nullopt}).has_value());
    EXPECT_EQ(injector->typed, "");
}

}  // namespace
}  // namespace halvern::core::input_session
