/*
 * Runs a keyboard layout change as a state machine that does not block: step does what is due and
 * returns either the instant to call it again or an outcome. It first posts a request to the
 * focused window and polls the layout for up to 300 ms. If the request cannot be posted or has no
 * effect, go_to_hotkey vets the language hotkey and press writes it one report at a time, followed
 * by more polling. Windows that did not respond are noted in LayoutMemory, which outlives the
 * switch, so that later switches skip what failed there.
 */
#include "input/fakerinput/layout_switch.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/log/log.hpp"

namespace halvern::input {
namespace {

constexpr const char* kLayoutsTarget = "halvern_input::fakerinput::layouts";
constexpr const char* kKeyNames = "halvern_input::key_names";
using namespace std::chrono_literals;

std::string lang(platform::LayoutHandle h) { return fmt::format("0x{:04x}", platform::layout_language(h)); }

// One press of the hotkey: the modifier byte of each step and the wait after it.
constexpr std::uint8_t kAltShift[] = {0x04, 0x06, 0x04, 0x00};
// Left Control (0x01), left Shift added (0x03), Shift up again, then everything up. The modifier
// goes down first and comes up last.
constexpr std::uint8_t kCtrlShift[] = {0x01, 0x03, 0x01, 0x00};
// One press spans at least 50 ms over its four reports. The last entry is not read, since press
// moves on to polling after the fourth report.
constexpr std::chrono::milliseconds kStepWait[] = {10ms, 30ms, 10ms, 0ms};

}  // namespace

LayoutSwitch::Step LayoutSwitch::succeed(LayoutMemory& memory, std::string method, base::Instant now) {
    auto& r = memory.recent;
    // Removing the target before putting it in front keeps each layout listed once: A, B, C with
    // target C becomes C, A, B.
    r.erase(std::remove(r.begin(), r.end(), target_), r.end());
    r.insert(r.begin(), target_);
    if (r.size() > 8) r.resize(8);
    HLOG_DEBUG(kLayoutsTarget, "keyboard layout switched for game text", {"method", method},
               {"ms", base::to_ms(now - began_)}, {"presses", presses_}, {"from", lang(from_)}, {"to", lang(target_)},
               {"layout", fmt::format("0x{:08x}", target_ & 0xFFFFFFFF)});
    // The press count is 0 when the window took the request.
    return Switched{std::move(method), presses_};
}

// Does not touch the memory, so go_to_hotkey and press can pass an empty one; a caller with
// something to remember stores it beforehand. `tried` changes only the log line, not the outcome.
LayoutSwitch::Step LayoutSwitch::fail(LayoutMemory&, std::string why, base::Instant now, bool tried) {
    const auto waited = base::to_ms(now - began_);
    if (tried) {
        HLOG_DEBUG(kLayoutsTarget, "keyboard layout switch failed: characters that need that layout go by Unicode in this message",
                   {"why", why}, {"waited_ms", waited}, {"from", lang(from_)}, {"to", lang(target_)});
    } else {
        HLOG_TRACE(kLayoutsTarget, "keyboard layout switch not tried", {"why", why}, {"waited_ms", waited},
                   {"from", lang(from_)}, {"to", lang(target_)});
    }
    return Failed{std::move(why)};
}

// Makes every check before the first report, so a failure here leaves the keyboard untouched. A
// Wait result means the hotkey may be pressed, and step then calls press in the same pass.
LayoutSwitch::Step LayoutSwitch::go_to_hotkey(SwitchHost& host, base::Instant now) {
    hotkey_ = language_hotkey(host.layouts);
    LayoutMemory dummy;
    if (hotkey_ == LanguageHotkey::Grave) {
        return fail(dummy,
                    "the language hotkey is the grave accent, which opens the console of many games: never pressed",
                    now);
    }
    if (hotkey_ == LanguageHotkey::Off) return fail(dummy, "no language hotkey is set", now);
    if (platform::layout_language(target_) == platform::layout_language(from_)) {
        return fail(dummy,
                    "the layout is another layout of the same language: the language hotkey switches languages, not "
                    "layouts",
                    now);
    }
    // Each report carries the viewer's held keys beside the modifiers, so a held key would turn
    // the hotkey into a different chord.
    if (host.viewer_holds_keys) return fail(dummy, "keys are held: the language hotkey would not be pressed alone", now);
    // The baseline against which AwaitingHotkey decides whether the press had any effect.
    before_press_ = host.layouts.focused_layout();
    HLOG_DEBUG(kKeyNames, "keyboard layout switch: pressing the language hotkey through the driver",
               {"hotkey", hotkey_ == LanguageHotkey::AltShift ? "alt+shift" : "ctrl+shift"}, {"from", lang(from_)},
               {"to", lang(target_)});
    state_ = State::PressingHotkey;
    hotkey_step_ = 0;
    presses_ = 0;
    return Wait{now};
}

// Writes one report per call, and step calls it again once the wait is over.
LayoutSwitch::Step LayoutSwitch::press(SwitchHost& host, LayoutMemory&, base::Instant now) {
    // Also guards the array index: hotkey_step_ must stay within 0 to 3.
    if ((hotkey_ != LanguageHotkey::AltShift && hotkey_ != LanguageHotkey::CtrlShift) || hotkey_step_ > 3) {
        LayoutMemory dummy;
        return fail(dummy, "no language hotkey to press", now);
    }
    const std::uint8_t mods = (hotkey_ == LanguageHotkey::AltShift ? kAltShift : kCtrlShift)[hotkey_step_];
    const ReportStatus status = host.write_modifiers(mods);
    // The step is not advanced, so a further call would write the same modifiers again.
    if (status != ReportStatus::Written) return ReportFailed{status};
    if (hotkey_step_ < 3) {
        const auto wait = kStepWait[hotkey_step_];
        ++hotkey_step_;
        return Wait{now + wait};
    }
    // Counted only after the report that lifts all the modifiers.
    ++presses_;
    HLOG_TRACE(kKeyNames, "language hotkey pressed",
               {"hotkey", hotkey_ == LanguageHotkey::AltShift ? "alt+shift" : "ctrl+shift"}, {"presses", presses_});
    state_ = State::AwaitingHotkey;
    deadline_ = now + 300ms;
    return Wait{now + 10ms};
}

// No state marks the end: after Switched or Failed the object stays in its last state, and calling
// again would repeat that state's work.
LayoutSwitch::Step LayoutSwitch::step(SwitchHost& host, LayoutMemory& memory, base::Instant now) {
    switch (state_) {
        case State::Pending: {
            const auto window = host.layouts.focused_window();
            if (window && std::find(memory.hotkey_failed_windows.begin(), memory.hotkey_failed_windows.end(),
                                    *window) != memory.hotkey_failed_windows.end()) {
                return fail(memory,
                            "neither the request nor the language hotkey changed this window's layout before: its "
                            "characters that need another layout go by Unicode for the rest of the session",
                            now, false);
            }
            // Testing `window` first matters: with no focused window, an empty memory would
            // compare equal and the request would be skipped.
            if (window && memory.request_ignoring_window == window) {
                HLOG_DEBUG(kLayoutsTarget,
                           "keyboard layout switch: this window ignored the request before; the language hotkey instead",
                           {"from", lang(from_)}, {"to", lang(target_)});
                auto s = go_to_hotkey(host, now);
                return std::holds_alternative<Wait>(s) ? press(host, memory, now) : s;
            }
            // A returned value is the reason why nothing was posted; empty means the request is on
            // its way and its effect must be polled for.
            if (auto why = host.layouts.request_layout(target_)) {
                HLOG_DEBUG(kLayoutsTarget, "keyboard layout switch: the request was not posted; the language hotkey instead",
                           {"why", *why}, {"from", lang(from_)}, {"to", lang(target_)});
                auto s = go_to_hotkey(host, now);
                return std::holds_alternative<Wait>(s) ? press(host, memory, now) : s;
            }
            HLOG_TRACE(kLayoutsTarget, "keyboard layout switch requested (WM_INPUTLANGCHANGEREQUEST)", {"from", lang(from_)},
                       {"to", lang(target_)});
            state_ = State::AwaitingRequest;
            deadline_ = now + 300ms;
            return Wait{now + 10ms};
        }
        case State::AwaitingRequest: {
            // Checked before the deadline, so a poll that comes late still accepts a layout that
            // has arrived.
            if (host.layouts.focused_layout() == target_) return succeed(memory, "message", now);
            if (now < deadline_) return Wait{now + 10ms};
            // Holds a single window: a later one that ignores the request replaces it.
            memory.request_ignoring_window = host.layouts.focused_window();
            HLOG_DEBUG(kLayoutsTarget, "keyboard layout switch: the window did not take the request; the language hotkey instead",
                       {"waited_ms", base::to_ms(now - began_)}, {"from", lang(from_)}, {"to", lang(target_)});
            auto s = go_to_hotkey(host, now);
            return std::holds_alternative<Wait>(s) ? press(host, memory, now) : s;
        }
        case State::PressingHotkey: return press(host, memory, now);
        case State::AwaitingHotkey: {
            const auto current = host.layouts.focused_layout();
            if (current == target_) return succeed(memory, "hotkey", now);
            // Gaining or losing a readable layout counts as a change too, not only a different
            // handle.
            const bool changed = (current && (!before_press_ || *current != *before_press_)) ||
                                 (!current && before_press_);
            if (changed) {
                // The hotkey moves between languages, so another press would leave the right
                // language without offering its other layouts.
                if (current && platform::layout_language(*current) == platform::layout_language(target_)) {
                    return fail(memory,
                                "the language hotkey reached the layout's language but another of its layouts: it "
                                "cannot choose between the layouts of one language",
                                now);
                }
                // Bounds the round: with three listed layouts the hotkey is pressed at most three
                // times. A count of zero is treated as one.
                const std::size_t listed = std::max<std::size_t>(host.listed_layouts, 1);
                if (presses_ < listed) {
                    // The next press is judged against the layout reached now; with the old
                    // baseline, a press without effect would still look like a change.
                    before_press_ = current;
                    state_ = State::PressingHotkey;
                    hotkey_step_ = 0;
                    return Wait{now + 20ms};
                }
                return fail(memory, "the language hotkey went round without reaching the layout", now);
            }
            if (now < deadline_) return Wait{now + 10ms};
            // Reached only when the latest press changed nothing for 300 ms. The Pending state
            // looks in this list and gives up at once for such a window.
            if (auto w = host.layouts.focused_window()) {
                auto& failed = memory.hotkey_failed_windows;
                if (std::find(failed.begin(), failed.end(), *w) == failed.end()) failed.push_back(*w);
            }
            return fail(memory,
                        "the language hotkey did not change the layout: it is not pressed in this window again this "
                        "session",
                        now);
        }
    }
    return Failed{"unreachable"};
}

}  // namespace halvern::input
