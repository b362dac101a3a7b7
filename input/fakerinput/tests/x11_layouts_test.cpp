// The XKB layouts against a private X server with three layouts: in every
// group, every printable character of the keymap plans onto a key, and that
// key pressed with the planned Shift and AltGr types the character.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/utf8.hpp"
#include "input/fakerinput/layouts.hpp"
#include "input/imp/system_injection.hpp"
#include "platform/testing/x11_event_log.hpp"
#include "platform/testing/xvfb.hpp"

namespace halvern::input {
namespace {

namespace kf = platform::key_flag;

// Runs setxkbmap against the given display and waits for it. True only when the program ended
// normally with status 0, so a missing program, a signal and a refused option all give false.
bool run_setxkbmap(const std::string& display, const std::vector<std::string>& args) {
    pid_t pid = fork();
    if (pid == 0) {
        // The pointers borrow from `display` and `args`. They stay valid until execvp, as the
        // child works on its own copy of the parent's memory.
        std::vector<const char*> argv{"setxkbmap", "-display", display.c_str()};
        for (const auto& a : args) argv.push_back(a.c_str());
        argv.push_back(nullptr);
        execvp("setxkbmap", const_cast<char* const*>(argv.data()));
        // Reached only when execvp failed. _exit ends the child without running the test program's
        // exit handlers or flushing its buffers a second time.
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Goes the whole way round for each group: collects what its keys can give, plans those
// characters, presses the planned keys and translates the received events back. Both texts must be
// equal, so a wrong key, a wrong modifier or a lost event shows up.
TEST(X11Layouts, EveryCharacterOfEveryGroupPlansAndTypes) {
    auto server = platform::Xvfb::start();
    if (!server) GTEST_SKIP() << "Xvfb is not available";
    // The keymap is set before the layout host is opened, so the host starts with the three
    // groups.
    ASSERT_TRUE(run_setxkbmap(server->display(), {"-layout", "us,de,ru", "-option", "grp:ctrl_shift_toggle"}));
    auto host = platform::open_x11_layouts(server->display());
    ASSERT_TRUE(host.has_value()) << host.error().display();
    auto system = platform::open_xtest_injection(server->display());
    ASSERT_TRUE(system.has_value());
    platform::XEventLog log(server->display(), 0, 0, 800, 600);
    ASSERT_TRUE(log.ok());

    auto layouts = (*host)->list_layouts();
    ASSERT_EQ(layouts.size(), 3u);
    EXPECT_EQ(platform::layout_language(layouts[0]), 0x0409);
    EXPECT_EQ(platform::layout_language(layouts[1]), 0x0407);
    EXPECT_EQ(platform::layout_language(layouts[2]), 0x0419);
    // The group's index, counted from zero, sits above the low 32 bits; the third layout therefore
    // gives 2.
    EXPECT_EQ(layouts[2] >> 32, 2u);
    EXPECT_EQ(language_hotkey(**host), LanguageHotkey::CtrlShift);

    // What each group can type: every character on levels 1 to 3 of the
    // main block, found through the key operations themselves.
    for (auto layout : layouts) {
        SCOPED_TRACE(platform::layout_language(layout));
        // An empty result means that the request was not refused.
        ASSERT_FALSE((*host)->request_layout(layout).has_value());
        EXPECT_EQ((*host)->focused_layout(), layout);
        std::u16string chars;
        for (std::uint8_t scan = 0x02; scan <= 0x39; ++scan) {
            for (auto mods : {platform::KeyModifiers{false, false, false}, platform::KeyModifiers{true, false, false},
                              platform::KeyModifiers{false, true, false}}) {
                auto c = (*host)->char_for_key(scan, scan, mods, layout);
                // Control characters and DEL are left out, as they are not typed by key. A
                // character found on several keys or levels is kept once.
                if (c.kind == platform::CharForKey::Unit && c.unit >= 0x20 && c.unit != 0x7F &&
                    chars.find(c.unit) == std::u16string::npos) {
                    chars.push_back(c.unit);
                }
            }
        }
        // Guards against a pass that proves nothing because hardly any characters were read.
        ASSERT_GT(chars.size(), 60u);
        std::u16string typed_chars;
        std::u16string other_modifiers;
        std::vector<platform::InputRecord> records;
        for (char16_t c : chars) {
            auto plan = plan_char(**host, c, layout, false);
            // Not an error yet: these are gathered and compared with the expected ones at the end.
            if (!plan && plan.error() == PlanFailure::OtherModifiers) {
                other_modifiers.push_back(c);
                continue;
            }
            if (!plan) {
                ADD_FAILURE() << "no plan for U+" << std::hex << static_cast<int>(c) << ": "
                              << plan_failure_text(plan.error());
                continue;
            }
            typed_chars.push_back(c);
            auto scan = scan_for_typing_usage(plan->usage);
            ASSERT_TRUE(scan.has_value());
            auto key = [&](std::uint16_t s, bool ext, bool down) {
                records.push_back(platform::KeyRecord{0, s, kf::kScanCode | (ext ? kf::kExtended : 0) |
                                                                (down ? 0 : kf::kKeyUp)});
            };
            // Modifiers go down before the key and come up after it in reverse order, so no
            // character inherits Shift or AltGr from the one before.
            if (plan->shift) key(0x2A, false, true);
            if (plan->altgr) key(0x38, true, true);
            key(*scan, false, true);
            key(*scan, false, false);
            if (plan->altgr) key(0x38, true, false);
            if (plan->shift) key(0x2A, false, false);
        }
        log.clear();
        EXPECT_EQ((*system)->send(records).inserted, records.size());
        // The events arrive asynchronously, so the log must have caught up before it is read.
        log.wait_for(records.size());
        log.settle();
        std::u16string arrived;
        for (const auto& e : log.events()) {
            if (e.kind != platform::XLoggedEvent::KeyDown) continue;
            // X keycodes lie 8 above the scan codes. State bit 0x01 is Shift and 0x80 the
            // third-level modifier, both as they stood when the key went down.
            auto c = (*host)->char_for_key(static_cast<std::uint8_t>(e.keycode - 8), 0,
                                           {(e.state & 1) != 0, (e.state & 0x80) != 0, false}, layout);
            // Keycodes 50 and 108 are the Shift and right Alt presses sent above, which are no
            // characters of the text.
            if (c.kind == platform::CharForKey::Unit && c.unit >= 0x20 && c.unit != 0x7F &&
                e.keycode != 50 && e.keycode != 108) {
                arrived.push_back(c.unit);
            }
        }
        // Compared as UTF-8 so that a mismatch prints readable characters.
        auto utf8 = [](const std::u16string& s) {
            std::string out;
            for (char16_t c : s) base::append_utf8(out, c);
            return out;
        };
        EXPECT_EQ(utf8(arrived), utf8(typed_chars)) << "group " << (layout >> 32);
        // The Russian group's right Alt is no third-level key: its ₽ goes by
        // Unicode rather than by a key.
        EXPECT_EQ(utf8(other_modifiers), (layout >> 32) == 2 ? "₽" : "");
    }
}

}  // namespace
}  // namespace halvern::input
