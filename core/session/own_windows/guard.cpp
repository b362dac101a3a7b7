/*
 * Decides, message by message, whether a remote session's input may land in one of this process's
 * own windows, and injects what may go. In apply_session_input, guard_step derives a scope from
 * the role cell, asks decide_guest_input which window the message would reach, and either holds it
 * back or lets it go on to the hotkey check and admit(). The guard's mutex covers the stretch of
 * held input, the last scope and the front flag; windows are read with the mutex free, so the role
 * is derived again afterwards. OwnWindowsWatch::tick releases held input when an own window takes
 * the front, even if no new message comes. The handles and the panel flag in TrustWindows decide
 * which windows count under the trust_only scope.
 */
#include "core/session/own_windows/guard.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"

namespace halvern::core::own_windows {
namespace {

constexpr std::string_view kTarget = "halvern_core::own_windows";
// The limit applies to one whole decide_guest_input call, which may ask the reader several things.
// A call of exactly 250 ms already counts as slow.
constexpr auto kSlowReading = std::chrono::milliseconds(250);

std::string_view reach_sentence(ReachKind k) {
    switch (k) {
        case ReachKind::ours_in_front: return "an Halvern window has the front";
        case ReachKind::ours_under_press: return "an Halvern window is under the press";
        case ReachKind::no_activate_over_ours:
            return "a window that never takes the front (WS_EX_NOACTIVATE) is under the press while an Halvern window "
                   "has it: what it types goes there";
        case ReachKind::mouse_keys_over_ours:
            return "Mouse Keys is on and the pointer is over an Halvern window: the key is a click there";
    }
    // With no default label above, a compiler that warns about incomplete switches can point out
    // an enumerator added without a sentence; a value outside the enumerators ends up here.
    return "";
}

std::string_view role_label(std::uint8_t cell) {
    // The top bit is masked off because it carries the owner key flag, not the role: 0x00 and 0x80
    // both read as owner, and 0x81 as guest.
    switch (cell & 0x7f) {
        case 0: return "owner";
        case 1: return "guest";
        case 2: return "guest_no_owner";
        default: return "unknown";
    }
}

std::string_view scope_text(GuardScope s) {
    switch (s) {
        case GuardScope::open:
            return "the viewer is signed by a confirmed owner key: input reaches Halvern's windows as any other";
        case GuardScope::trust_only:
            return "the viewer is the owner as the server says, not signed by a confirmed owner key: presses, keys and "
                   "text do not reach the trust windows (the pairing request, the pairing panel); the rest of ours as "
                   "any other";
        case GuardScope::all_ours:
            return "the viewer is not the PC's owner (as the server says): presses, keys and text do not reach "
                   "Halvern's windows";
    }
    return "";
}

// The role outranks the key flag. 0x80 (owner with the flag) gives open, 0x00 gives trust_only,
// and 0x81 still gives all_ours because its low seven bits are not zero.
GuardScope derive(std::uint8_t cell) {
    if ((cell & 0x7f) != 0) return GuardScope::all_ours;
    return (cell & 0x80) ? GuardScope::open : GuardScope::trust_only;
}

// A trust-only scope whose trust windows are not all known cannot tell them
// apart from the rest of ours: it guards all of them.
GuardScope effective(GuardScope s, const TrustWindows& trust) {
    // Zero stands for a handle that is not known. One missing handle is enough to widen the scope,
    // whether or not the panel is open.
    if (s == GuardScope::trust_only && (trust.pairing_request.load() == 0 || trust.main.load() == 0)) {
        return GuardScope::all_ours;
    }
    return s;
}

// Tells whether a window must be kept from the viewer under this scope, which is narrower than
// whether it belongs to this process: under trust_only another window of the same process gives
// false.
bool is_ours(const OwnWindowGuard& guard, const WindowAt& w, GuardScope scope) {
    if (w.pid != guard.own_pid) return false;
    if (effective(scope, *guard.trust) == GuardScope::all_ours) return true;
    WindowHandle pairing = guard.trust->pairing_request.load();
    // The zero check keeps a window without a handle from matching a stored handle that is zero as
    // well.
    if (w.window != 0 && w.window == pairing) return true;
    // The main window counts only while the pairing panel is open in it; with the panel closed, a
    // trust_only viewer may use it.
    return guard.trust->panel_open.load() && w.window != 0 && w.window == guard.trust->main.load();
}

// Short form of a verdict for the slow-reading log, where the first and second answers stand side
// by side; a held verdict shows its reason code.
std::string verdict_label(const GuestVerdict& v) {
    switch (v.reach) {
        case GuestVerdict::Reach::held: return std::string(reach_code(v.kind));
        case GuestVerdict::Reach::goes: return "elsewhere";
        case GuestVerdict::Reach::unreadable: return "unreadable";
    }
    return "";
}

std::size_t class_index(InputClass c) { return static_cast<std::size_t>(c); }

ApplyResult finish_held(InputTallies& tallies, base::Instant now) {
    // Keeps the time of the first message that was not applied. Injection failures in
    // apply_session_input set the same field, so whichever came first stays.
    if (!tallies.first_not_applied) tallies.first_not_applied = now;
    ++tallies.held_back;
    return ApplyResult::held_back;
}

}  // namespace

const std::shared_ptr<TrustWindows>& process_trust_windows() {
    // The static is initialised once even when threads race to the first call. Since the object is
    // not destroyed, code that runs during process exit can still use the reference.
    static auto* trust = new std::shared_ptr<TrustWindows>(std::make_shared<TrustWindows>());  // never destroyed
    return *trust;
}

// Handles are stored even when zero. A zero in either makes effective() treat trust_only as
// all_ours, and a zero pairing request handle also makes hold_unreadable hold presses, keys and
// text.
void register_trust_windows(WindowHandle pairing_request, WindowHandle main, TrustWindows& trust) {
    trust.pairing_request.store(pairing_request);
    trust.main.store(main);
    if (pairing_request != 0) {
        HLOG_DEBUG(kTarget, "own windows: the pairing request window is a trust window");
    } else {
        HLOG_WARN(kTarget,
                  "own windows: the pairing request window's handle is not known; remote input is not kept from it as "
                  "from a trust window");
    }
    if (main != 0) {
        HLOG_DEBUG(kTarget, "own windows: the main window is a trust window while the pairing panel is open");
    } else {
        HLOG_WARN(kTarget,
                  "own windows: the main window's handle is not known; remote input is not kept from its pairing panel "
                  "as from a trust window");
    }
}

std::string_view class_label(InputClass c) {
    switch (c) {
        case InputClass::press: return "press";
        case InputClass::wheel: return "wheel";
        case InputClass::key: return "key";
        case InputClass::text: return "text";
        case InputClass::combo: return "combo";
    }
    return "";
}

std::string_view reach_code(ReachKind k) {
    switch (k) {
        case ReachKind::ours_in_front: return "ours_in_front";
        case ReachKind::ours_under_press: return "ours_under_press";
        case ReachKind::no_activate_over_ours: return "no_activate_over_ours";
        case ReachKind::mouse_keys_over_ours: return "mouse_keys_over_ours";
    }
    return "";
}

// Gives the class under which a message is judged, or nothing when the guard has no say in it.
// Moves and button releases fall to the default and pass, so a button pressed before a stretch
// began can still come up.
std::optional<InputClass> classify(const GuestInput& input) {
    switch (input.kind) {
        case GuestInput::Kind::down: return InputClass::press;
        case GuestInput::Kind::wheel: return InputClass::wheel;
        // Only the key going down is judged; its release passes for the same reason as a button's.
        case GuestInput::Kind::key: return input.key_down ? std::optional(InputClass::key) : std::nullopt;
        case GuestInput::Kind::text: return InputClass::text;
        case GuestInput::Kind::combo: return InputClass::combo;
        default: return std::nullopt;
    }
}

// Closes the current stretch of held input with one summary line and clears it, so that the next
// held message begins a new one. Does nothing when no stretch is open. Callers hold guard.mutex.
void resume_guest_input(OwnWindowGuard& guard, base::Instant now, std::string_view why) {
    auto& s = guard.stretch;
    if (!s.began_at) return;
    const std::uint64_t lasted = base::whole_ms(now - *s.began_at);
    std::uint64_t total = 0;
    for (auto c : s.counts) total += c;
    // The fixed indices rely on the numeric order of InputClass (press, wheel, key, text, combo),
    // because guard_step counts through class_index. Reordering the enumerators would mislabel
    // these fields.
    HLOG_DEBUG(kTarget, log::format("own windows: guest input goes again: {}", why), {"session", guard.session},
               {"lasted_ms", lasted}, {"began_by", reach_code(s.began_by)}, {"held_back", total},
               {"presses", s.counts[0]}, {"wheel", s.counts[1]}, {"keys", s.counts[2]}, {"text", s.counts[3]},
               {"combos", s.counts[4]});
    s = HeldStretch{};
}

// Derives the scope from the role cell as it is now and handles a change since the last call.
// Callers hold guard.mutex, since last_scope, the stretch and in_front may all be written here.
GuardScope scope_for_role(OwnWindowGuard& guard, base::Instant now) {
    std::uint8_t cell = guard.role->load();
    GuardScope scope = derive(cell);
    if (guard.last_scope != scope) {
        std::optional<GuardScope> last = guard.last_scope;
        HLOG_DEBUG(kTarget, log::format("own windows: {}", scope_text(scope)), {"session", guard.session},
                   {"role", role_label(cell)}, {"owner_key", (cell & 0x80) != 0}, {"pid", guard.own_pid});
        guard.last_scope = scope;
        // Only a loosening ends the stretch: to open from anything, or from all_ours to
        // trust_only. When the scope tightens, an open stretch goes on.
        if (scope == GuardScope::open || (scope == GuardScope::trust_only && last == GuardScope::all_ours)) {
            resume_guest_input(guard, now, "the viewer's role changed");
            // What counted as an own window in front under the old scope may not count now.
            // Clearing the flag makes note_own_front judge afresh and report again if the front
            // window still counts.
            guard.in_front = false;
        }
    }
    return scope;
}

// Finds the window an input would reach and judges it, changing nothing in the guard.
// window_under_press(true) asks for the window at the pointer, false for the foreground one. In a
// verdict that is not held, the kind only tells which window was looked at.
GuestVerdict decide_guest_input(const OwnWindowGuard& guard, InputClass cls, GuardScope scope, WindowReader& reader) {
    using R = GuestVerdict::Reach;
    if (cls == InputClass::press || cls == InputClass::wheel) {
        auto under = reader.window_under_press(true);
        if (!under) return {R::unreadable, ReachKind::ours_under_press, std::nullopt};
        if (is_ours(guard, *under, scope)) return {R::held, ReachKind::ours_under_press, std::nullopt};
        // A press on a window that does not activate leaves the foreground where it is, so what
        // that window types lands in the front window, and this must be checked too. A wheel turn
        // skips the check.
        if (cls == InputClass::press && under->no_activate) {
            auto front = reader.window_under_press(false);
            // An unreadable foreground does not hold the press here, as the window under the
            // pointer was read and is not one to guard.
            if (front && is_ours(guard, *front, scope)) return {R::held, ReachKind::no_activate_over_ours, std::nullopt};
            return {R::goes, ReachKind::no_activate_over_ours, std::nullopt};
        }
        return {R::goes, ReachKind::ours_under_press, std::nullopt};
    }
    auto front = reader.window_under_press(false);
    if (front && is_ours(guard, *front, scope)) {
        GuestVerdict v{R::held, ReachKind::ours_in_front, std::nullopt};
        // Read for keys even though the verdict is already settled, so that guard_step can log a
        // change of the setting. Text and combos leave the field empty.
        if (cls == InputClass::key) v.mouse_keys = reader.mouse_keys_on();
        return v;
    }
    // Kept provisional because a key may still turn out to be a click. Even with an unreadable
    // foreground, Mouse Keys over an own window makes the verdict held.
    R provisional = front ? R::goes : R::unreadable;
    if (cls != InputClass::key) return {provisional, ReachKind::ours_in_front, std::nullopt};
    std::uint8_t mk = reader.mouse_keys_on();
    // Only 1 means on. 0 is off, and any other value means the setting could not be read, which is
    // treated as off.
    if (mk != 1) return {provisional, ReachKind::ours_in_front, mk};
    auto under = reader.window_under_press(true);
    if (under && is_ours(guard, *under, scope)) return {R::held, ReachKind::mouse_keys_over_ours, mk};
    return {provisional, ReachKind::ours_in_front, mk};
}

namespace {

// While the pairing panel is open or the pairing request window may be on
// screen, a press, key or text whose target cannot be read could answer it:
// it is held back too.
bool hold_unreadable(const OwnWindowGuard& guard, InputClass cls, WindowReader& reader) {
    // Wheel turns and combos are not held for being unreadable, whatever the panel or the pairing
    // request window is doing.
    if (cls != InputClass::press && cls != InputClass::key && cls != InputClass::text) return false;
    if (guard.trust->panel_open.load()) return true;
    WindowHandle pairing = guard.trust->pairing_request.load();
    if (pairing == 0) return true;
    // If the reader cannot tell whether the window is shown, it is taken as shown and the input is
    // held.
    return reader.window_shown(pairing).value_or(true);
}

ApplyResult guard_step(OwnWindowGuard& g, InputSession& input, const GuestInput& message, WindowReader& reader,
                       InputTallies& tallies, bool& go_on) {
    // While go_on stays true the returned result means nothing: the caller ignores it and carries
    // on to inject. Only paths that hold the message back set it to false.
    go_on = true;
    // Taken before any window is read, so a stretch that starts with this message is dated from
    // its arrival here and not from the end of a slow reading.
    const base::Instant began = g.clock.now();
    GuardScope scope;
    {
        // The lock is dropped before the windows are read, because a reading can take hundreds of
        // milliseconds and the watch needs the same mutex.
        std::lock_guard lock(g.mutex);
        scope = scope_for_role(g, began);
    }
    if (scope == GuardScope::open) return ApplyResult::injected;
    auto cls = classify(message);
    if (!cls) return ApplyResult::injected;
    (void)input;

    auto timed = [&] {
        base::Instant t0 = g.clock.now();
        GuestVerdict v = decide_guest_input(g, *cls, scope, reader);
        return std::pair{v, g.clock.now() - t0};
    };
    auto [verdict, took] = timed();
    // A slow answer may describe windows that have since changed, so it is not used. With 300 ms
    // and then 40 ms the second verdict counts; with 300 ms and then 260 ms neither does, and the
    // message is held back.
    if (took >= kSlowReading) {
        auto [again, again_took] = timed();
        HLOG_WARN(kTarget,
                  "own windows: reading where a guest's input lands took long (the window manager or the input "
                  "planner's lock was busy); read again before deciding",
                  {"session", g.session}, {"kind", class_label(*cls)}, {"took_ms", base::to_ms(took)},
                  {"again_ms", base::to_ms(again_took)}, {"first", verdict_label(verdict)},
                  {"fresh", verdict_label(again)});
        if (again_took >= kSlowReading) {
            {
                std::lock_guard lock(g.mutex);
                // The role may have changed during the two slow readings; a viewer whose scope is
                // now open is let through instead of held.
                if (scope_for_role(g, g.clock.now()) == GuardScope::open) return ApplyResult::injected;
            }
            HLOG_WARN(kTarget, "own windows: the windows cannot be read in time; the guest's event is held back",
                      {"session", g.session}, {"kind", class_label(*cls)});
            go_on = false;
            // This hold counts in the tallies but neither begins nor extends a stretch, because no
            // verdict on the window was accepted.
            return finish_held(tallies, g.clock.now());
        }
        verdict = again;
    }
    // Runs before the lock is taken, since it may ask the reader whether the pairing window is
    // shown. A verdict left as unreadable lets the message go further down.
    if (verdict.reach == GuestVerdict::Reach::unreadable && hold_unreadable(g, *cls, reader)) {
        verdict.reach = GuestVerdict::Reach::held;
    }

    std::unique_lock lock(g.mutex);
    const base::Instant now = g.clock.now();
    // Logs only when the setting differs from the last one seen. An empty field means it was not
    // read for this message and leaves the remembered value alone.
    if (verdict.mouse_keys && *verdict.mouse_keys != g.mouse_keys) {
        std::string_view what = *verdict.mouse_keys == 1
                                    ? "is on: a guest's keys are held back while the pointer is over an Halvern window too"
                                    : *verdict.mouse_keys == 0 ? "is off" : "cannot be read: taken as off";
        HLOG_DEBUG(kTarget, log::format("own windows: Mouse Keys {}", what), {"session", g.session},
                   {"mouse_keys", *verdict.mouse_keys});
        g.mouse_keys = *verdict.mouse_keys;
    }
    // Second look at the role after the unlocked reading. If the scope became open meanwhile, the
    // verdict no longer matters, and scope_for_role has already closed any stretch.
    if (scope_for_role(g, now) == GuardScope::open) return ApplyResult::injected;
    switch (verdict.reach) {
        case GuestVerdict::Reach::goes:
            // One message that reaches another window ends the stretch, whatever its class; the
            // next held message starts a new stretch and releases held input again.
            resume_guest_input(g, now, "the input reaches another window again");
            return ApplyResult::injected;
        case GuestVerdict::Reach::unreadable:
            if (!g.unreadable_said) {
                g.unreadable_said = true;
                bool under = verdict.kind == ReachKind::ours_under_press || verdict.kind == ReachKind::mouse_keys_over_ours;
                HLOG_DEBUG(kTarget,
                           "own windows: the window this input reaches cannot be read (none there, or the injector "
                           "cannot tell): it goes (said once a session)",
                           {"session", g.session}, {"kind", class_label(*cls)},
                           {"window", under ? "under_press" : "foreground"});
            }
            resume_guest_input(g, now, "the window it reaches cannot be read");
            return ApplyResult::injected;
        case GuestVerdict::Reach::held: break;
    }
    go_on = false;
    // The first held message of a stretch is logged at debug level and triggers the release; later
    // ones are only counted and traced.
    if (!g.stretch.began_at) {
        HLOG_DEBUG(kTarget,
                   fmt::format("own windows: a guest's {} would reach an Halvern window ({}): held back until it would "
                               "not, and what this session holds is released",
                               class_label(*cls), reach_sentence(verdict.kind)),
                   {"session", g.session}, {"kind", class_label(*cls)}, {"why", reach_code(verdict.kind)},
                   {"role", role_label(g.role->load())});
        g.stretch = HeldStretch{};
        g.stretch.began_at = began;
        g.stretch.counts[class_index(*cls)] = 1;
        g.stretch.began_by = verdict.kind;
        // Unlocked first so that the release, which calls into the session, does not run under the
        // guard's mutex. The stretch is already recorded, so another thread that takes the lock
        // sees it as begun.
        lock.unlock();
        input.release_own_held_input("a stretch of input held back from an Halvern window began");
        return finish_held(tallies, now);
    }
    auto& c = g.stretch.counts[class_index(*cls)];
    // The count stops at 4294967295 instead of wrapping to 0, so the summary cannot show a long
    // stretch as a short one.
    if (c != 0xffffffffu) ++c;
    HLOG_TRACE(kTarget, "own windows: guest input held back", {"session", g.session}, {"kind", class_label(*cls)},
               {"why", reach_code(verdict.kind)});
    return finish_held(tallies, now);
}

}  // namespace

// Takes one message through the guard, the hotkey check, the refusal check and injection, in that
// order. A null guard skips only the first step. Counters rise after a successful injection, so
// held, refused and failed messages do not count as moves, keys or buttons.
ApplyResult apply_session_input(OwnWindowGuard* guard, InputSession& input, const GuestInput& message,
                                WindowReader& reader, InputTallies& tallies, SharedInputCounters& counters) {
    // A refused session skips the guard, so its queued messages are discarded below and are not
    // tallied as held back.
    if (guard && !input.refused()) {
        bool go_on = true;
        ApplyResult r = guard_step(*guard, input, message, reader, tallies, go_on);
        if (!go_on) return r;
    }
    // Comes after the guard, so a key held back from an own window does not reach the hotkey
    // logic. A key held here leaves the tallies unchanged.
    if (message.kind == GuestInput::Kind::key && !input.refused() && input.hotkey_held_back(message)) {
        return ApplyResult::held_back;
    }
    if (input.refused()) {
        HLOG_DEBUG(kTarget, "queued input discarded: its session is refused (its end is decided)");
        return ApplyResult::not_injected;
    }
    InjectOutcome out = input.admit(message);
    const base::Clock& clock = guard ? guard->clock : base::system_clock();
    switch (out.kind) {
        case InjectOutcome::Kind::failed:
            HLOG_TRACE(kTarget, log::format("inject failed: {}", out.error));
            if (!tallies.first_not_applied) tallies.first_not_applied = clock.now();
            ++tallies.failed;
            // The warning appears once for each tallies object; later failures show only in the
            // trace line and the failed count.
            if (!tallies.inject_failure_said) {
                tallies.inject_failure_said = true;
                HLOG_WARN(kTarget, log::format("input not injected: {}", out.error),
                          {"session", guard ? guard->session : std::string()});
            }
            return ApplyResult::failed;
        // Neither injected nor failed: no tally changes, and first_not_applied is not set.
        case InjectOutcome::Kind::neither: return ApplyResult::not_injected;
        case InjectOutcome::Kind::injected: break;
    }
    ++tallies.injected;
    switch (message.kind) {
        case GuestInput::Kind::move:
            ++tallies.moves;
            counters.moves.fetch_add(1);
            break;
        case GuestInput::Kind::rel:
            ++tallies.rel;
            counters.rel.fetch_add(1);
            if (message.seq) {
                // The shared value is the sequence number plus one, so applying 41 stores 42. A
                // failed exchange reloads cur, and the loop ends once the stored value is at least
                // as high; a late, older number therefore cannot lower it.
                std::uint64_t want = *message.seq + 1;
                std::uint64_t cur = counters.highest_applied_move.load();
                while (cur < want && !counters.highest_applied_move.compare_exchange_weak(cur, want)) {
                }
            }
            break;
        // Wheel turns, like the default case, count only in the session's tallies and have no
        // shared counter here.
        case GuestInput::Kind::wheel: ++tallies.wheel; break;
        case GuestInput::Kind::down:
        case GuestInput::Kind::up:
            ++tallies.buttons;
            counters.buttons.fetch_add(1);
            break;
        case GuestInput::Kind::key:
            ++tallies.keys;
            counters.keys.fetch_add(1);
            break;
        case GuestInput::Kind::text:
            ++tallies.text;
            counters.text.fetch_add(1);
            break;
        default: ++tallies.other; break;
    }
    return ApplyResult::injected;
}

// Returns true only at the moment a guarded own window takes the front, so the caller releases
// held input once and not on every look. Losing the front updates the flag and the log but returns
// false.
bool note_own_front(OwnWindowGuard& guard, WindowReader& reader, base::Instant now) {
    GuardScope scope;
    {
        std::lock_guard lock(guard.mutex);
        scope = scope_for_role(guard, now);
    }
    if (scope == GuardScope::open) return false;
    auto front = reader.window_under_press(false);
    // A foreground that cannot be read counts as not ours, so a failed reading clears the flag and
    // a later successful one can report again.
    bool ours = front && is_ours(guard, *front, scope);
    std::lock_guard lock(guard.mutex);
    // The role is checked again because the front was read unlocked. This call may itself clear
    // in_front, so it must come before the comparison with ours.
    if (scope_for_role(guard, now) == GuardScope::open || ours == guard.in_front) return false;
    guard.in_front = ours;
    HLOG_DEBUG(kTarget,
               fmt::format("own windows: an Halvern window {}",
                           ours ? "took the front during a guest's session: what the viewer holds is released, and "
                                  "their keys and text are held back while it has it"
                                : "no longer has the front"),
               {"session", guard.session});
    return ours;
}

// Makes sure a stretch still open at the end of the session gets its summary line.
void end_own_window_hold(OwnWindowGuard& guard, base::Instant now) {
    std::lock_guard lock(guard.mutex);
    resume_guest_input(guard, now, "the session ended");
}

OwnWindowsWatch::OwnWindowsWatch(std::shared_ptr<OwnWindowGuard> guard, InputSession& input, WindowReader& reader,
                                 std::shared_ptr<std::atomic<bool>> ending)
    : guard_(std::move(guard)), input_(input), reader_(reader), ending_(std::move(ending)) {
    // The parameter guard has been moved from by now, so the session must be read through the
    // member guard_. The pointer must not be null.
    HLOG_DEBUG(kTarget, "own windows: watch started (it looks only while the viewer is not the owner)",
               {"session", guard_->session}, {"every_ms", 100});
}

// One look at the front window. False tells the caller that the watch is over; after that each
// further call returns false without touching the guard or the session.
bool OwnWindowsWatch::tick(base::Instant now) {
    if (stopped_) return false;
    // Any of the three signs of an ending session stops the watch before the windows are read, so
    // no release is requested from here for a session that is closing.
    if (ending_->load() || input_.refused() || !input_.gate_open()) {
        stop(now);
        return false;
    }
    if (note_own_front(*guard_, reader_, now)) {
        input_.release_own_held_input("an Halvern window took the front of a guest's session");
    }
    return true;
}

void OwnWindowsWatch::stop(base::Instant now) {
    stopped_ = true;
    end_own_window_hold(*guard_, now);
    HLOG_DEBUG(kTarget, "own windows: watch stopped: the session is ending", {"session", guard_->session});
}

void set_pairing_panel_open(bool open, std::string_view why, PairingAdmission& admission, TrustWindows& trust) {
    // The admission's own flag decides whether there is anything to do. A repeated value returns
    // here, before the trust windows' flag is looked at.
    if (admission.panel_open() == open) return;
    admission.store_panel_open(open);
    // The count of unknown sessions is handed over after the flag is stored, and only on opening,
    // so the admission starts the open state with a current number.
    if (open) admission.sessions_changed(admission.count_unknown_sessions());
    HLOG_DEBUG("halvern_core::admission", "admission: pairing panel", {"open", open}, {"token", admission.window_token()},
               {"clean", admission.clean()});
    if (open) {
        HLOG_DEBUG(kTarget, "device keys: the pairing panel's state to the admission and the trust windows",
                   {"open", open}, {"why", why}, {"token", admission.window_token()}, {"clean", admission.clean()});
    } else {
        HLOG_DEBUG(kTarget, "device keys: the pairing panel's state to the admission and the trust windows",
                   {"open", open}, {"why", why}, {"clean", admission.clean()});
    }
    // From this store on, is_ours counts the main window as a trust window, or stops doing so. The
    // exchange returns the old value, so the line is logged only on a real change.
    if (trust.panel_open.exchange(open) != open) {
        HLOG_DEBUG(kTarget,
                   fmt::format("own windows: the pairing panel {}",
                               open ? "opened: the main window takes input only from a session signed by a confirmed "
                                      "owner key"
                                    : "closed: the main window is open to the owner's input again"),
                   {"open", open});
    }
}

}  // namespace halvern::core::own_windows
