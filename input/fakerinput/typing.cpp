/*
 * Works off the input that waits for the virtual keyboard: texts are typed key by key through
 * driver reports, and events that arrived behind them are replayed in order with their spacing.
 * type_queued_text is one pass of the worker; it does what is due for the front entry and returns
 * when it wants to be called again. JobRun carries a text through its phases, and a step sets the
 * job's next_step instead of sleeping. A character that cannot be typed by key goes through the
 * system injection as Unicode. State is shared through HidBackendState, and several calls can drop
 * its queue, so a pass looks at the front entry again after them.
 */
#include "input/fakerinput/typing.hpp"

#include <algorithm>
#include <thread>

#include "base/log/log.hpp"
#include "base/overload.hpp"
#include "base/utf8.hpp"
#include "input/fakerinput/button_watch.hpp"
#include "input/fakerinput/keyboard.hpp"
#include "input/fakerinput/layouts.hpp"
#include "input/fakerinput/log_target.hpp"
#include "input/keys/keys.hpp"

namespace halvern::input {
namespace {

using fakerinput::kTarget;
constexpr const char* kTyping = "halvern_input::fakerinput::typing";
constexpr const char* kKeyNames = "halvern_input::key_names";
using namespace std::chrono_literals;
// Longest pause kept between two replayed events: one of 4.8 s is played as 1 s.
constexpr auto kMaxReplayGap = std::chrono::seconds(1);
// A character costs its press (30 ms) and the pause after its release
// (20 ms); a modifier change or giving the keyboard back 10 ms more.
constexpr auto kDownHold = 30ms, kAfterRelease = 20ms, kModifierSettle = 10ms;
// Age from which the window's own reading of Caps Lock is taken even when it contradicts the
// presses sent through the driver.
constexpr auto kCapsPressSeen = 500ms;
// Report modifier bits: Ctrl, Alt and Win on either side; both Shifts.
constexpr std::uint8_t kCtrlAltWin = 0xDD, kShifts = 0x22, kLeftShift = 0x02, kAltGr = 0x41;

// None means "no wake-up needed", so it gives way to the other instant; the result is none only
// when both are.
std::optional<base::Instant> earlier(std::optional<base::Instant> a, std::optional<base::Instant> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

// When a waiting event may be replayed: its not-before instant, else the
// spacing it arrived with after the last replayed one.
base::Instant due_at(const HidBackendState& st, const QueuedInput& entry, base::Instant now) {
    if (entry.not_before) return *entry.not_before;
    // Nothing has been replayed since the queue last ran empty, so there is no spacing to keep.
    if (!st.replay_clock) return now;
    auto gap = entry.arrival - st.replay_clock->arrival;
    // An event that arrived before the last replayed one gets a gap of zero instead of a negative
    // one.
    gap = std::clamp<base::Duration>(gap, base::Duration::zero(), kMaxReplayGap);
    // Counted from when the last event really went out. After a late pass the following events
    // move along with it and do not bunch up.
    return st.replay_clock->replayed + gap;
}

// The report modifier bits of what the system injection holds.
std::uint8_t system_modifier_bits(SystemHeldInput& held) {
    // The set of held keys is shared with the system injection, so it is read under its mutex.
    std::lock_guard lock(held.mutex);
    std::uint8_t bits = 0;
    for (const VirtualKey& k : held.keys) {
        switch (k.vk) {
            // The generic codes name no side: for Ctrl and Alt the extended flag means the right
            // key, so an extended kMenu gives 0x40. A generic Shift is taken as the left one.
            case vk::kControl: bits |= k.extended ? 0x10 : 0x01; break;
            case vk::kLControl: bits |= 0x01; break;
            case vk::kRControl: bits |= 0x10; break;
            case vk::kShift: bits |= 0x02; break;
            case vk::kLShift: bits |= 0x02; break;
            case vk::kRShift: bits |= 0x20; break;
            case vk::kMenu: bits |= k.extended ? 0x40 : 0x04; break;
            case vk::kLMenu: bits |= 0x04; break;
            case vk::kRMenu: bits |= 0x40; break;
            case vk::kLWin: bits |= 0x08; break;
            case vk::kRWin: bits |= 0x80; break;
            default: break;
        }
    }
    return bits;
}

// True for U+0085 and for an emoji such as U+1F600, false for ж. The upper bound is there because
// a plan is made for a single UTF-16 unit.
bool is_control_or_astral(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c > 0xFFFF; }

void send_by_unicode(DeviceRoute& route, std::u32string_view chars) {
    route.system.sendinput_apply(protocol::input::Text{base::utf32_to_utf8_lossy(chars), std::nullopt});
}

// One message's run through its phases, with the pass's "now".
class JobRun {
public:
    // Made for one pass and keeps only references, so the job must stay alive, and with it its
    // queue entry, until the run returns. `now` is fixed, and the steps of one pass share it.
    JobRun(DeviceRoute& route, SystemHeldInput& held, TypingJob& job, base::Instant now)
        : route_(route), st_(route.state), held_(held), job_(job), now_(now) {}

    // Waiting means that next_step lies in the future, Done that the entry can be popped, and
    // Failed that a report was not written and failure() tells why.
    enum class Outcome { Waiting, Done, Failed };

    // Runs the phases while they are due. `driver` false lets only the
    // start, the rest by Unicode and the end run; `reason` is the route
    // the checks found for a message at its start.
    Outcome run(bool driver, std::optional<std::string_view> reason) {
        // Steps that set no wait follow each other in the same pass; the loop ends as soon as one
        // moves next_step past `now`.
        while (job_.next_step <= now_) {
            // The driver was lost in the middle of the message. Start is let through because it
            // handles the reason itself and sends the text whole.
            if (!driver && !std::holds_alternative<TypingJob::Start>(job_.phase) &&
                !std::holds_alternative<TypingJob::RestByUnicode>(job_.phase) &&
                !std::holds_alternative<TypingJob::Done>(job_.phase)) {
                if (!give_up()) return Outcome::Failed;
                continue;
            }
            // Has to come before step(): the step for Done changes nothing, so the loop would
            // never end.
            if (std::holds_alternative<TypingJob::Done>(job_.phase)) return Outcome::Done;
            if (!step(reason)) return Outcome::Failed;
        }
        return Outcome::Waiting;
    }

    // What stopped the message when the run failed.
    [[nodiscard]] ReportStatus failure() const { return failure_; }

    // Writes a keyboard report of the modifier byte with the viewer's keys
    // and, when given, one more key.
    ReportStatus write(std::uint8_t modifiers, std::optional<std::uint8_t> extra) {
        // A report states the whole keyboard, so the viewer's held keys go into each one; leaving
        // them out would release them.
        std::set<std::uint8_t> keys = job_.viewer_keys;
        if (extra) keys.insert(*extra);
        // Despite its name, `refused` is true when the chord is allowed; the negation is the
        // refusal.
        if (auto refused = check_keyboard_chord(modifiers, keys); !refused) {
            HLOG_DEBUG(kTyping, "game text: a keyboard report was refused (a reserved key sequence), not written; typing stops",
                       {"error", refused.error().display()});
            return ReportStatus::ReportRefused;
        }
        // Asked again for each report, since the desktop can change between two of them.
        if (const HidTarget t = check_input_desktop(*st_.desktop); t.verdict != HidVerdict::Allowed) {
            HLOG_DEBUG(kTyping, "game text: the desktop is not one HID may drive; nothing more is typed",
                       {"reason", t.reason});
            return ReportStatus::DesktopNotDrivable;
        }
        // Told once per message, and only for something newly going down. Lifting the viewer's
        // Shift does not count: with 0x02 held and byte 0x00 no bit is left after the mask.
        if (!job_.repeat_told && (extra || (modifiers & ~job_.viewer_modifiers) != 0)) {
            // A key of ours going down ends the viewer's emulated auto-repeat.
            if (route_.repeat) route_.repeat->note_driver_key_press(false, false, now_);
            job_.repeat_told = true;
        }
        HidDevice& d = st_.device;
        // Set before the write, so that a failed one leaves the keyboard marked as possibly
        // holding keys. Only a successful report of nothing held clears it below.
        d.keyboard_dirty = true;
        if (auto r = write_report(*d.io, d.cleanup_required, build_keyboard_report(modifiers, keys), *st_.limits, now_); !r) {
            return ReportStatus::DriverWriteFailed;
        }
        d.keyboard_dirty = modifiers != 0 || !keys.empty();
        // True while the device shows anything other than the viewer's own state. It holds back
        // the wheels and tells later steps that a restoring report is due.
        job_.holding = extra.has_value() || modifiers != job_.viewer_modifiers;
        return ReportStatus::Written;
    }

private:
    bool fail(ReportStatus status) {
        failure_ = status;
        return false;
    }
    // Counted from this pass and not from the previous due time, so a late pass can lengthen a
    // hold but never shorten it.
    void wait(base::Duration d) { job_.next_step = now_ + d; }

    // Gives the keyboard back to the viewer; false when the report failed.
    bool restore() {
        const ReportStatus status = write(job_.viewer_modifiers, std::nullopt);
        if (status != ReportStatus::Written) return fail(status);
        job_.written_modifiers = job_.viewer_modifiers;
        return true;
    }
    // The wait applies only when a report was written; it gives the window time to see the
    // modifiers change before the next character or switch.
    bool restore_if_holding() {
        if (!job_.holding) return true;
        if (!restore()) return false;
        wait(kModifierSettle);
        return true;
    }

    // Leaves the driver in the middle of a message and lets the rest go by Unicode.
    bool give_up() {
        // In this phase the press is already written and the character has arrived. Without moving
        // on it would be sent again with the rest.
        if (std::holds_alternative<TypingJob::KeyUp>(job_.phase)) {
            ++job_.counters.hid;
            ++job_.position;
        }
        HLOG_DEBUG(kTyping, "game text: the rest of the message goes by Unicode", {"unusable", st_.unusable},
                   {"rest", job_.chars.size() - std::min(job_.position, job_.chars.size())});
        // Reset before restoring, because that may push it 10 ms further. On an unusable device no
        // report is tried and the rest goes in this pass.
        job_.next_step = now_;
        if (!st_.unusable && !restore_if_holding()) return false;
        job_.phase = TypingJob::RestByUnicode{};
        return true;
    }

    // Sends the current character by Unicode and counts why. The position stays where it is;
    // char_by_unicode sends the character and moves on.
    bool divert(std::uint32_t TypingCounters::*reason) {
        ++(job_.counters.*reason);
        if (!restore_if_holding()) return false;
        job_.phase = TypingJob::CharByUnicode{};
        return true;
    }

    // False means that a report failed and failure_ is set. A handler may replace job_.phase,
    // which destroys the alternative being visited, so nothing from it may be used after that;
    // key_down takes its usage by value for this reason.
    bool step(std::optional<std::string_view> reason) {
        return std::visit(base::Overload{
                              [&](TypingJob::Start&) { return start(reason); },
                              [&](TypingJob::NextChar&) { return next_char(); },
                              [&](TypingJob::KeyDown& k) { return key_down(k.usage); },
                              [&](TypingJob::KeyUp&) { return key_up(); },
                              [&](TypingJob::CharByUnicode&) { return char_by_unicode(); },
                              [&](TypingJob::RestByUnicode&) { return rest_by_unicode(); },
                              [&](TypingJob::Finish&) { return finish(); },
                              [&](TypingJob::Done&) { return true; },
                              [&](LayoutSwitch& s) { return switch_step(s); },
                          },
                          job_.phase);
    }

    bool start(std::optional<std::string_view> reason) {
        job_.next_step = now_;
        const std::uint8_t system_mods = system_modifier_bits(held_);
        // A reason found by the caller's checks stands; the held modifiers matter only when the
        // driver could be used. Both sources are combined, since a letter typed under Ctrl from
        // either one would act as a shortcut.
        if (!reason) {
            if (((st_.device.held_modifiers | system_mods) & kCtrlAltWin) != 0) {
                reason = "Ctrl, Alt or Win held";
            } else if ((system_mods & kShifts) != 0) {
                reason = "Shift held through SendInput";
            }
        }
        const auto length = static_cast<std::uint32_t>(job_.chars.size());
        // The whole text goes at once, before a driver report is written. Both counters count
        // characters, so "hi" adds 2 to each.
        if (reason) {
            note_text_path(st_, reason);
            send_by_unicode(route_, job_.chars);
            job_.counters.unicode += length;
            job_.counters.whole += length;
            job_.position = job_.chars.size();
            job_.phase = TypingJob::Done{};
            return true;
        }
        note_text_path(st_, std::nullopt);
        // The message works from this copy to its end: reports are built on it and the keyboard is
        // given back to it.
        job_.viewer_modifiers = job_.written_modifiers = st_.device.held_modifiers;
        job_.viewer_keys = st_.device.held_keys;
        platform::LayoutHost* host = st_.layouts;
        bool read_caps = false;
        std::optional<platform::LayoutHandle> focused;
        if (host) {
            (void)host->focused_window();
            read_caps = host->caps_lock_on();
            job_.listed_layouts = host->list_layouts();
            focused = host->focused_layout();
        }
        CapsMemory& caps = st_.caps;
        // An odd number of presses flips the assumed state: "off" with one press gives "on", with
        // two it stays "off".
        const bool expected = caps.assumed.value_or(false) != (caps.presses % 2 == 1);
        // The expectation wins only when a recent press and the reading disagree. With a press 100
        // ms ago, "on" expected and "off" read, "on" is used; from 500 ms on it would be "off".
        const bool take_read = !caps.assumed || caps.presses == 0 || !caps.last_press ||
                               now_ - *caps.last_press >= kCapsPressSeen || read_caps == expected;
        job_.caps = take_read ? read_caps : expected;
        caps.assumed = job_.caps;
        // The presses are now part of the assumed state; counted again they would flip it for the
        // next message.
        caps.presses = 0;
        caps.last_press.reset();
        HLOG_DEBUG(kTyping, "game text: Caps Lock", {"caps", job_.caps},
                   {"source", take_read ? "read from the focused window"
                                        : "expected: the window has not read the driver's Caps Lock press yet"});
        if (focused) {
            auto& recent = st_.layout_memory.recent;
            // Removed before it is put in front, so a layout is listed once. The list keeps the
            // eight most recent.
            recent.erase(std::remove(recent.begin(), recent.end(), *focused), recent.end());
            recent.insert(recent.begin(), *focused);
            if (recent.size() > 8) recent.resize(8);
        }
        HLOG_TRACE(kTyping, "game text: typing through the driver", {"chars", length},
                   {"waited_ms", base::to_ms(now_ - job_.queued_at)}, {"layouts", job_.listed_layouts.size()},
                   {"lang", focused ? platform::layout_language(*focused) : 0}, {"held_keys", job_.viewer_keys.size()});
        job_.phase = TypingJob::NextChar{};
        return true;
    }

    // The layouts to switch to for a character the focused one cannot type:
    // the most recently used first, then in the listed order.
    std::vector<platform::LayoutHandle> switch_candidates(platform::LayoutHandle focused) const {
        const auto& recent = st_.layout_memory.recent;
        const auto& failed = job_.failed_layouts;
        std::vector<platform::LayoutHandle> out;
        for (platform::LayoutHandle h : job_.listed_layouts) {
            // A layout that failed once in this message is not offered again.
            if (h != focused && std::find(failed.begin(), failed.end(), h) == failed.end()) out.push_back(h);
        }
        const auto place = [&](platform::LayoutHandle h) {
            const auto it = std::find(recent.begin(), recent.end(), h);
            // A layout not used yet gets the list's size as its place and so comes after the used
            // ones; the stable sort keeps those in the listed order.
            return static_cast<std::size_t>(it - recent.begin());
        };
        std::stable_sort(out.begin(), out.end(), [&](auto a, auto b) { return place(a) < place(b); });
        return out;
    }

    // Decides how the current character goes: by key, after a layout switch, or by Unicode. For a
    // key it also writes the modifier report when the byte has to change.
    bool next_char() {
        if (job_.position >= job_.chars.size()) {
            job_.phase = TypingJob::Finish{};
            return true;
        }
        if (!st_.held_wheels.empty() && job_.holding) {
            // The wheels go out while the keyboard is the viewer's again.
            if (!restore()) return false;
            // The phase stays NextChar. The pass then finds the keyboard given back and sends the
            // wheels, and 10 ms later this character is looked at again and its modifiers are
            // written anew.
            wait(kModifierSettle);
            return true;
        }
        const char32_t c = job_.chars[job_.position];
        if (is_control_or_astral(c)) return divert(&TypingCounters::control);
        platform::LayoutHost* host = st_.layouts;
        // Read for each character, because the focused layout can change while the text is typed.
        const std::optional<platform::LayoutHandle> focused = host ? host->focused_layout() : std::nullopt;
        if (!focused) return divert(&TypingCounters::no_layout);
        const auto plan = plan_char(*host, c, *focused, job_.caps);
        if (!plan) {
            // tries grows with each switch begun and returns to zero once a character is through.
            // The limit of two ends a loop in which the layout changes back each time.
            if (job_.tries >= 2) {
                HLOG_DEBUG(kTyping, "game text: the layout keeps changing under the text; a character goes by Unicode",
                           {"tries", job_.tries});
                return divert(&TypingCounters::switch_failed);
            }
            for (platform::LayoutHandle candidate : switch_candidates(*focused)) {
                // Switches only to a layout that has a plan for this character.
                if (plan_char(*host, c, candidate, job_.caps)) return begin_switch(*focused, candidate);
            }
            for (platform::LayoutHandle failed : job_.failed_layouts) {
                // Separates the counters: a layout that could type it but refused the switch is
                // not the same as no layout having the character.
                if (plan_char(*host, c, failed, job_.caps)) return divert(&TypingCounters::switch_failed);
            }
            return divert(&TypingCounters::unproducible);
        }
        // The key is already down in each report, so pressing it would change nothing.
        if (job_.viewer_keys.contains(plan->usage)) return divert(&TypingCounters::held);
        // A keyboard report has six places for keys, and the viewer's fill them.
        if (job_.viewer_keys.size() >= 6) return divert(&TypingCounters::rollover);
        std::uint8_t byte = job_.viewer_modifiers;
        if (plan->shift) {
            // Either Shift will do, so a held right one (0x20) is kept and left Shift is added
            // only when neither is down. For a character without Shift both are taken out below.
            if ((byte & kShifts) == 0) byte |= kLeftShift;
        } else {
            byte &= static_cast<std::uint8_t>(~kShifts);
        }
        if (plan->altgr) byte |= kAltGr;
        std::set<std::uint8_t> keys = job_.viewer_keys;
        keys.insert(plan->usage);
        // Checked before anything is written. A reserved chord then costs one character by
        // Unicode, while the same refusal inside write() would stop the whole message.
        if (!check_keyboard_chord(byte, keys)) return divert(&TypingCounters::reserved);
        // Modifiers get a report of their own and 10 ms to settle, so the window sees them before
        // the key. When the byte already fits, the key follows in the same pass.
        if (byte != job_.written_modifiers) {
            const ReportStatus status = write(byte, std::nullopt);
            if (status != ReportStatus::Written) return fail(status);
            job_.written_modifiers = byte;
            wait(kModifierSettle);
        }
        job_.phase = TypingJob::KeyDown{plan->shift, plan->altgr, plan->usage};
        return true;
    }

    // Presses the key on top of the modifiers that are already written; the release comes in a
    // later step, 30 ms on.
    bool key_down(std::uint8_t usage) {
        const ReportStatus status = write(job_.written_modifiers, usage);
        if (status != ReportStatus::Written) return fail(status);
        wait(kDownHold);
        job_.phase = TypingJob::KeyUp{};
        return true;
    }

    bool key_up() {
        const ReportStatus status = write(job_.written_modifiers, std::nullopt);
        if (status != ReportStatus::Written) return fail(status);
        // A character counts as typed at its release. give_up() and flush_queued_input() make up
        // for this count when they cut in between press and release.
        ++job_.counters.hid;
        ++job_.position;
        job_.tries = 0;
        wait(kAfterRelease);
        job_.phase = TypingJob::NextChar{};
        return true;
    }

    bool char_by_unicode() {
        if (job_.position < job_.chars.size()) {
            send_by_unicode(route_, std::u32string_view(job_.chars).substr(job_.position, 1));
            ++job_.counters.unicode;
        }
        ++job_.position;
        job_.tries = 0;
        wait(kAfterRelease);
        job_.phase = TypingJob::NextChar{};
        return true;
    }

    bool rest_by_unicode() {
        if (job_.position < job_.chars.size()) {
            const auto rest = std::u32string_view(job_.chars).substr(job_.position);
            send_by_unicode(route_, rest);
            // The rest is counted twice on purpose: as sent by Unicode and as given up by the
            // driver.
            job_.counters.unicode += static_cast<std::uint32_t>(rest.size());
            job_.counters.abandoned += static_cast<std::uint32_t>(rest.size());
        }
        job_.position = job_.chars.size();
        job_.next_step = now_;
        job_.phase = TypingJob::Done{};
        return true;
    }

    bool finish() {
        // Giving the keyboard back adds 10 ms, so the message is then reported done only in a
        // later pass.
        if (!restore_if_holding()) return false;
        job_.phase = TypingJob::Done{};
        return true;
    }

    // Starts a switch from the viewer's own keyboard state, so that modifiers left over from the
    // last character take no part in it.
    bool begin_switch(platform::LayoutHandle from, platform::LayoutHandle target) {
        ++job_.tries;
        if (!restore_if_holding()) return false;
        job_.phase = LayoutSwitch(from, target, now_);
        return true;
    }

    bool switch_step(LayoutSwitch& sw) {
        // The layout host cannot be null here, since a switch is begun only after next_char found
        // a focused layout through it.
        SwitchHost host{*st_.layouts,
                        [this](std::uint8_t modifiers) {
                            const ReportStatus status = write(modifiers, std::nullopt);
                            // Kept up to date so that next_char compares with what the device
                            // really shows after the switch.
                            if (status == ReportStatus::Written) job_.written_modifiers = modifiers;
                            return status;
                        },
                        !job_.viewer_keys.empty() || job_.viewer_modifiers != 0, job_.listed_layouts.size()};
        // Copied before the step, because assigning the next phase destroys `sw`, which lives
        // inside job_.phase.
        const platform::LayoutHandle target = sw.target();
        const base::Instant began = sw.began();
        return std::visit(base::Overload{
                              [&](const LayoutSwitch::Wait& w) {
                                  job_.next_step = w.until;
                                  return true;
                              },
                              [&](const LayoutSwitch::Switched& s) {
                                  ++job_.counters.switches;
                                  job_.counters.switch_ms += base::whole_ms(now_ - began);
                                  job_.counters.hotkey_presses += s.presses;
                                  job_.next_step = now_;
                                  // Back to the same character, which is planned again on whatever
                                  // layout is focused by then.
                                  job_.phase = TypingJob::NextChar{};
                                  return true;
                              },
                              [&](const LayoutSwitch::Failed&) {
                                  ++job_.counters.switch_failed;
                                  // Kept for the rest of this message only. The character at hand
                                  // goes by Unicode, and later ones skip this layout.
                                  job_.failed_layouts.push_back(target);
                                  if (!restore_if_holding()) return false;
                                  job_.phase = TypingJob::CharByUnicode{};
                                  return true;
                              },
                              [&](const LayoutSwitch::ReportFailed& f) { return fail(f.status); },
                          },
                          sw.step(host, st_.layout_memory, now_));
    }

    DeviceRoute& route_;
    HidBackendState& st_;
    SystemHeldInput& held_;
    TypingJob& job_;
    base::Instant now_;
    ReportStatus failure_ = ReportStatus::Written;
};

// The text becomes the reason in the log line about the dropped queue.
std::string_view stop_reason(ReportStatus status) {
    switch (status) {
        case ReportStatus::DriverWriteFailed: return "a driver write failed while typing";
        case ReportStatus::ReportRefused: return "a keyboard report was refused (a reserved key sequence)";
        case ReportStatus::DesktopNotDrivable: return "the desktop changed before a typed report";
        case ReportStatus::Written: break;
    }
    return "a keyboard report failed while typing";
}

// A waiting event in its turn: through the device router, or whole by
// Unicode for a game text too long to be typed.
base::Result<void> replay(DeviceRoute& route, const QueuedInput& entry, base::Instant now) {
    // Goes straight to the system injection and not through the router.
    if (entry.by_unicode) {
        route.system.sendinput_apply(entry.event);
        return {};
    }
    return route_device_event(route, entry.event, now);
}

// A report of the message failed: what is queued goes, the driver back to neutral.
void stop_typing(HidBackendState& st, ReportStatus status, base::Instant now) {
    if (status == ReportStatus::DesktopNotDrivable) {
        // Forgets the remembered target first, so that the refresh judges the desktop as it is
        // now.
        st.target.reset();
        (void)refresh_hid_target(st, now);
    }
    while (!st.queue.empty()) abandon_queued_input(st, stop_reason(status), now);
}

}  // namespace

// Logs the route at Debug only when it or its reason changes; repeats go to Trace, so a chat full
// of messages does not fill the log.
void note_text_path(HidBackendState& s, std::optional<std::string_view> reason) {
    const std::string_view via = reason ? "unicode" : "hid";
    const std::string_view why = reason.value_or("keys through the driver");
    if (s.last_text_path && s.last_text_path->first == via && s.last_text_path->second == why) {
        HLOG_TRACE(kTarget, "game text path", {"via", via}, {"reason", why});
        return;
    }
    // Kept as strings of its own, because the views passed in may not live until the next message.
    s.last_text_path = std::pair{std::string(via), std::string(why)};
    HLOG_DEBUG(kTarget, "game text path", {"via", via}, {"reason", why});
}

void note_driver_caps_lock(HidBackendState& st, base::Instant now) {
    // Only whether the count is odd matters when the next message starts, together with the
    // instant of the last press.
    ++st.caps.presses;
    st.caps.last_press = now;
    HLOG_TRACE(kTyping, "Caps Lock pressed through the driver: the next message expects it toggled",
               {"presses", st.caps.presses});
}

// Adds the message's counters to the running account, which log_typing_account writes out later
// for several messages at once.
void finish_typing_job(HidBackendState& st, const TypingJob& job) {
    HLOG_TRACE(kTyping, "game text: message done", {"chars", job.chars.size()}, {"hid", job.counters.hid},
               {"unicode", job.counters.unicode}, {"switches", job.counters.switches});
    st.account.add(job.counters);
}

void log_typing_account(HidBackendState& st) {
    // Taking the account leaves an empty one behind, so further calls stay silent until something
    // new is counted.
    const TypingAccount a = std::exchange(st.account, TypingAccount{});
    // Ends the spacing as well: the next event to wait is due at once unless it has a not-before
    // instant.
    st.replay_clock.reset();
    if (a.messages > 0) {
        HLOG_DEBUG(kKeyNames, "game text typed", {"messages", a.messages}, {"chars", a.chars}, {"hid", a.hid},
                   {"unicode", a.unicode}, {"whole", a.whole}, {"abandoned", a.abandoned}, {"control", a.control},
                   {"no_layout", a.no_layout}, {"held", a.held}, {"rollover", a.rollover}, {"reserved", a.reserved},
                   {"unproducible", a.unproducible}, {"switch_failed", a.switch_failed}, {"switches", a.switches},
                   {"switch_ms", a.switch_ms}, {"hotkey_presses", a.hotkey_presses},
                   {"tap_deferrals", a.tap_deferrals}, {"tap_keys", a.tap_keys.text()},
                   {"tap_keys_other", a.tap_keys_other}, {"tap_buttons", a.tap_buttons},
                   {"tap_shortest_ms", a.tap_shortest ? std::to_string(base::to_ms(*a.tap_shortest)) : "-"},
                   {"wheels_dropped", a.wheels_dropped});
    } else if (a.tap_deferrals > 0) {
        HLOG_DEBUG(kKeyNames,
                   "short taps held to the minimum through the driver (tap_keys: the viewer's own keys by name; its "
                   "keyboard's only counted)",
                   {"tap_deferrals", a.tap_deferrals}, {"tap_keys", a.tap_keys.text()},
                   {"tap_keys_other", a.tap_keys_other}, {"tap_buttons", a.tap_buttons},
                   {"tap_shortest_ms", a.tap_shortest ? std::to_string(base::to_ms(*a.tap_shortest)) : "-"});
    }
}

void drop_pending_typing(HidBackendState& st, std::string_view reason) {
    // Makes repeated calls harmless: with nothing pending there is no log line and no change.
    if (st.queue.empty() && st.held_wheels.empty()) return;
    std::size_t texts = 0, chars = 0, events = 0;
    for (const QueuedInput& entry : st.queue) {
        if (entry.job) {
            ++texts;
            chars += entry.job->untyped();
            // A message dropped halfway still adds what it typed, so this has to happen before the
            // queue is cleared and the account logged.
            st.account.add(entry.job->counters);
        } else {
            ++events;
        }
    }
    const std::size_t wheels = st.held_wheels.size();
    st.queue.clear();
    st.held_wheels.clear();
    ++st.queue_changes;
    HLOG_DEBUG(kTyping, "game text: pending typing and the input queued behind it dropped", {"reason", reason},
               {"texts", texts}, {"chars", chars}, {"events", events}, {"wheels", wheels});
    log_typing_account(st);
}

void hold_wheel(HidBackendState& st, const protocol::input::Wheel& wheel) {
    // When full, the oldest wheel makes room for the new one.
    if (st.held_wheels.size() >= kMaxHeldWheels) {
        st.held_wheels.pop_front();
        ++st.account.wheels_dropped;
        HLOG_TRACE(kTyping, "game wheel dropped: too many wait for the typing's modifiers");
    }
    st.held_wheels.push_back(wheel);
    HLOG_TRACE(kTyping, "game wheel waits for the typing's modifiers", {"held", st.held_wheels.size()});
}

void send_held_wheels(DeviceRoute& route, base::Instant now) {
    HidBackendState& st = route.state;
    if (st.held_wheels.empty()) return;
    // This check can itself drop the queue and the wheels, for example when the game's window is
    // no longer in front.
    if (!queued_input_may_proceed(st, route.cursor.foreground_window(), now)) return;
    auto wheels = std::move(st.held_wheels);
    // A moved-from container has no guaranteed content. It is emptied here so that routing the
    // wheels starts with none held.
    st.held_wheels.clear();
    HLOG_TRACE(kTarget, "held wheels sent: the typing's modifiers are up", {"wheels", wheels.size()});
    for (const auto& wheel : wheels) {
        // A rejected wheel is logged and the others still go.
        if (auto r = route_device_event(route, wheel, now); !r) log_rejected_input(*st.limits, r.error(), now);
    }
}

// Empties the queue in one call without waiting for due times. A text being typed is finished off
// by Unicode, and waiting events are replayed in their order.
void flush_queued_input(DeviceRoute& route, base::Instant now, std::string_view why) {
    HidBackendState& st = route.state;
    HLOG_WARN(kTarget, "game text: everything queued is sent at once, text by Unicode", {"why", why},
              {"queued", st.queue.size()});
    // Set for the whole loop, so that code called from it can tell a flush from a normal replay;
    // cleared before the account is logged.
    st.flushing = true;
    while (!st.queue.empty()) {
        QueuedInput entry = std::move(st.queue.front());
        st.queue.pop_front();
        ++st.queue_changes;
        if (entry.job) {
            TypingJob& job = *entry.job;
            if (std::holds_alternative<TypingJob::KeyUp>(job.phase)) {
                // Its press is written: the release below completes it.
                ++job.counters.hid;
                ++job.position;
            }
            // Something of the message's own is still down, a key or a modifier. The rest sent by
            // Unicode would otherwise arrive under it.
            if (job.holding && !st.unusable) {
                // The keyboard goes back to the viewer, and the window gets a
                // moment to see that before the rest arrives by Unicode.
                JobRun run(route, *route.system.held(), job, now);
                if (const ReportStatus status = run.write(job.viewer_modifiers, std::nullopt);
                    status == ReportStatus::Written) {
                    job.written_modifiers = job.viewer_modifiers;
                    // A pause function supplied with the route takes the place of the sleep, which
                    // blocks the calling thread for 10 ms.
                    if (route.pause && *route.pause) {
                        (*route.pause)(kModifierSettle);
                    } else {
                        std::this_thread::sleep_for(kModifierSettle);
                    }
                } else {
                    // A failed restore is only logged; the rest of the text is still sent.
                    HLOG_DEBUG(kTyping, "game text: restoring the held state failed while flushing",
                               {"reason", stop_reason(status)});
                }
            }
            if (job.position < job.chars.size()) {
                const auto rest = std::u32string_view(job.chars).substr(job.position);
                send_by_unicode(route, rest);
                job.counters.unicode += static_cast<std::uint32_t>(rest.size());
                job.counters.abandoned += static_cast<std::uint32_t>(rest.size());
                job.position = job.chars.size();
            }
            finish_typing_job(st, job);
            continue;
        }
        if (auto r = replay(route, entry, now); !r) log_rejected_input(*st.limits, r.error(), now);
    }
    st.flushing = false;
    log_typing_account(st);
}

std::optional<base::Instant> type_queued_text(DeviceRoute& route, SystemHeldInput& held, base::Instant now) {
    HidBackendState& st = route.state;
    if (auto look = next_button_watch_look(st.watch); look && *look <= now) {
        WatchContext watch{st, route.cursor, held, route.press_windows};
        look_at_button_watches(watch, now);
    }
    using Binding = HidBackendState::GameBinding;
    while (true) {
        // Nothing waits, so the keyboard is the viewer's: held wheels go out, the account is
        // closed and only a pending look of the button watch asks for another pass.
        if (st.queue.empty()) {
            send_held_wheels(route, now);
            log_typing_account(st);
            return next_button_watch_look(st.watch);
        }
        if (st.queue.front().job) {
            TypingJob& job = *st.queue.front().job;
            recover_after_write_failure(st, now);
            // The recovery may drop the queue and the job with it. Only the address of `job` is
            // compared, and when the front has changed the loop starts afresh.
            if (st.queue.empty() || st.queue.front().job.get() != &job) continue;
            if ((st.game_binding == Binding::Window && route.cursor.foreground_window() != st.game_window) ||
                st.game_binding == Binding::Lost) {
                // In game-only mode text must not land in another window, so this is checked in
                // each pass before a step is taken.
                abandon_queued_input(st, "game-only mode: the game's window lost the front while text was typed", now);
                continue;
            }
            bool driver = true;
            std::optional<std::string_view> reason;
            // A message not begun yet goes whole by Unicode; one already under way hands over its
            // rest in run().
            if (st.unusable) {
                driver = false;
                reason = "the device is unusable";
            } else {
                // The remembered verdict is discarded, so the target is judged anew in each pass.
                st.target.reset();
                switch (refresh_hid_target(st, now).verdict) {
                    case HidVerdict::Allowed: break;
                    case HidVerdict::Blocked:
                        // The refresh may have emptied the queue already.
                        if (!st.queue.empty()) abandon_queued_input(st, "HID target blocked", now);
                        continue;
                    case HidVerdict::Unknown:
                        // An unclear target is handled by stage: before its first step the message
                        // goes by Unicode, but once typing has begun it is dropped with what waits
                        // behind it.
                        if (!std::holds_alternative<TypingJob::Start>(job.phase)) {
                            abandon_queued_input(st, "HID target unknown while typing", now);
                            continue;
                        }
                        driver = false;
                        reason = "HID target unknown";
                        break;
                }
            }
            if (job.next_step <= now) {
                JobRun run(route, held, job, now);
                switch (run.run(driver, reason)) {
                    case JobRun::Outcome::Done: {
                        // Moved out before the pop, so the job stays alive until its counters have
                        // been added.
                        QueuedInput done = std::move(st.queue.front());
                        st.queue.pop_front();
                        ++st.queue_changes;
                        finish_typing_job(st, *done.job);
                        send_held_wheels(route, now);
                        continue;
                    }
                    case JobRun::Outcome::Failed: stop_typing(st, run.failure(), now); continue;
                    case JobRun::Outcome::Waiting: break;
                }
            }
            // Read before the wheels are sent, because that can drop the queue and destroy the
            // job.
            const base::Instant next = job.next_step;
            if (!job.holding) {
                send_held_wheels(route, now);
                // Sending them may have found the game gone and dropped the queue.
                if (st.queue.empty() || st.queue.front().job.get() != &job) continue;
            }
            return earlier(next, next_button_watch_look(st.watch));
        }
        const base::Instant due = due_at(st, st.queue.front(), now);
        // The front entry is not due, so those behind it wait too; order counts for more than
        // their own instants.
        if (due > now) return earlier(due, next_button_watch_look(st.watch));
        if (!queued_input_may_proceed(st, route.cursor.foreground_window(), now)) {
            // It dropped the queue; what is left (normally nothing) is looked at again.
            if (!st.queue.empty()) drop_pending_typing(st, "queued input may not proceed");
            continue;
        }
        QueuedInput entry = std::move(st.queue.front());
        st.queue.pop_front();
        ++st.queue_changes;
        // Set just for the length of this one call, so the router can work with the original
        // arrival instead of the later replay.
        st.replaying_arrival = entry.arrival;
        auto r = replay(route, entry, now);
        st.replaying_arrival.reset();
        // Recorded even when the event was rejected, so the ones behind it keep their distance.
        st.replay_clock = HidBackendState::ReplayClock{entry.arrival, now};
        if (!r) log_rejected_input(*st.limits, r.error(), now);
    }
}

}  // namespace halvern::input
