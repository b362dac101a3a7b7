/*
 * Judges by the cursor whether the game took a button change: it expects a press to hide the
 * cursor and the release to show it again. start_button_watch opens a watch in the button's slot,
 * next_button_watch_look tells when a look is due, and look_at_button_watches moves the due
 * watches on, with decisions at 50 ms and 250 ms. When the cursor stays hidden after a release and
 * the button has enough normal pairs, one more press and release go into the input queue, and
 * in_flight lets start_button_watch recognise them. The state and the counters live in
 * ButtonWatchState, apart from the windows and held input that WatchContext brings.
 */
#include "input/fakerinput/button_watch.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"

namespace halvern::input {
namespace {

constexpr const char* kButtonWatchTarget = "halvern_input::fakerinput::button_watch";
// The position in this table is the slot number, and kViewerButtons and the names in button_names
// follow the same order: left, right, middle. A change to one needs the same change in the others.
constexpr std::uint8_t kMasks[] = {0x01, 0x02, 0x04};
// The viewer's numbering differs from the mask order: slot 1, right, is sent as 2 and slot 2,
// middle, as 1.
constexpr std::uint8_t kViewerButtons[] = {0, 2, 1};
using namespace std::chrono_literals;

std::string ms_text(base::Duration d) { return fmt::format("{:.1f}", std::chrono::duration<double, std::milli>(d).count()); }

// Matches a single button exactly. A mask with two bits, such as 0x03, or an unknown bit gives no
// slot, and start_button_watch then ignores the change.
std::optional<std::size_t> slot_of(std::uint8_t mask) {
    for (std::size_t i = 0; i < 3; ++i) {
        if (kMasks[i] == mask) return i;
    }
    return std::nullopt;
}

// Unreadable is kept apart from Hidden so that a failed read does not count as the game having
// hidden the cursor.
enum class Sight { Visible, Hidden, Unreadable };
std::string_view sight_name(Sight s) { return s == Sight::Visible ? "visible" : s == Sight::Hidden ? "hidden" : "unreadable"; }

Sight look(platform::CursorSystem& c, std::string* error = nullptr) {
    auto r = c.cursor();
    if (!r) {
        if (error) *error = r.error().display();
        return Sight::Unreadable;
    }
    // A cursor that is flagged visible but has shape 0 counts as hidden.
    return r->visible && r->shape != 0 ? Sight::Visible : Sight::Hidden;
}

// Writes one debug line per watch at its 50 ms decision. `change` is the time until the cursor
// first changed the expected way; without it the line gives the elapsed time and what the cursor
// shows now, such as "no change by 50.0ms: visible".
void how_taken(WatchContext& ctx, const ButtonWatchState::Slot& slot, std::size_t i, bool press, bool resent,
               bool visible_before, std::optional<base::Duration> change, base::Duration elapsed, Sight now,
               std::optional<base::Duration> held, std::uint8_t ours) {
    // Tested first, so the windows around the button are not read when the line would not be
    // written.
    if (!log::enabled(log::Level::Debug, kButtonWatchTarget)) return;
    std::string cursor = change ? fmt::format("{} after {}ms", press ? "hidden" : "shown", ms_text(*change))
                                : fmt::format("no change by {}ms: {}", ms_text(elapsed), sight_name(now));
    // Without the system's windows the line says so with "-".
    PressWindowFacts facts;
    std::string windows_buttons = "-";
    if (ctx.press_windows) {
        // A game_window of 0 means that there is none, and it is passed on as an empty optional.
        const auto game = ctx.state.game_window != 0 ? std::optional<platform::WindowId>(ctx.state.game_window)
                                                     : std::nullopt;
        facts = ctx.press_windows->describe_press_windows(game, true);
        windows_buttons = button_names(facts.buttons);
    }
    HLOG_DEBUG(kButtonWatchTarget, "button watch: how the game took it", {"button", button_names(kMasks[i])},
               {"way", press ? "press" : "release"}, {"resent", resent},
               {"cursor_before", visible_before ? "visible" : "hidden"}, {"cursor", cursor},
               {"held_ms", held ? ms_text(*held) : std::string("-")}, {"windows_buttons", windows_buttons},
               {"capture", facts.capture.value_or("-")}, {"under", facts.under.value_or("-")},
               {"foreground", facts.foreground.value_or("-")}, {"ours", button_names(ours)},
               {"normal_pairs", slot.normal_pairs});
}

// Counts and logs a release that looked missed but gets no re-send. Just `held` is read from the
// watch, which is why the caller can hand in a fresh copy with that field alone filled in.
void not_resent(ButtonWatchState& w, std::size_t i, const ButtonWatchState::ReleaseWatch& r, base::Duration elapsed,
                std::string_view why) {
    ++w.not_resent;
    HLOG_DYN(log::Level::Debug, kButtonWatchTarget,
             "button watch: the game seems to have missed a release (the cursor stays hidden); not re-sent: " +
                 std::string(why),
             {"button", button_names(kMasks[i])}, {"held_ms", ms_text(r.held)}, {"hidden_ms", ms_text(elapsed)},
             {"normal_pairs", w.slots[i].normal_pairs}, {"missed_releases", w.missed_releases},
             {"not_resent", w.not_resent});
}

}  // namespace

// Joins the names in slot order: 0x05 gives "left+middle", and a mask with none of the three bits
// gives "-".
std::string button_names(std::uint8_t mask) {
    static constexpr const char* kNames[] = {"left", "right", "middle"};
    std::string out;
    for (std::size_t i = 0; i < 3; ++i) {
        if (mask & kMasks[i]) {
            if (!out.empty()) out += "+";
            out += kNames[i];
        }
    }
    return out.empty() ? "-" : out;
}

// Records a button change and opens its watch. The cursor is read here, at the change itself,
// because both later verdicts compare against whether it showed at this moment.
void start_button_watch(HidBackendState& state, platform::CursorSystem& cursor, std::uint8_t mask, bool press,
                        base::Instant now) {
    auto& w = state.watch;
    const auto i = slot_of(mask);
    if (!i) return;
    std::string error;
    const Sight s = look(cursor, &error);
    if (s == Sight::Unreadable) {
        HLOG_TRACE(kButtonWatchTarget, "button watch: the cursor is unreadable at a button change; not watched", {"error", error});
        // Returns before any state changes, so an unreadable cursor leaves the counters, in_flight
        // and held_since as they were.
        return;
    }
    const bool visible = s == Sight::Visible;
    // in_flight covers both halves of a re-sent pair: the press finds it and leaves it, the
    // release finds it and clears it, so the viewer's next press of that button is not taken for
    // ours.
    const bool resent = w.in_flight && w.in_flight->mask == mask;
    if (!press && resent) w.in_flight.reset();
    ++(press ? w.presses : w.releases);
    ++w.changes;
    auto& slot = w.slots[*i];
    if (press) {
        if (slot.release) {
            HLOG_TRACE(kButtonWatchTarget, "button watch: pressed again before its release was decided; the new pair takes over",
                       {"button", button_names(mask)}, {"released_ms", ms_text(now - slot.release->start)});
            // The old release is dropped undecided and counts neither as a normal pair nor as
            // missed, since the new press may hide the cursor itself.
            slot.release.reset();
        }
        if (slot.press && !slot.press->decided) {
            HLOG_TRACE(kButtonWatchTarget, "button watch: pressed again before the last press's probe; the new press takes over",
                       {"button", button_names(mask)}, {"pressed_ms", ms_text(now - slot.press->start)});
        }
        // A press of our own must not lift left_alone; if it did, a re-send that fails could be
        // followed by another and another.
        if (slot.left_alone && !resent) {
            slot.left_alone = false;
            HLOG_DEBUG(kButtonWatchTarget, "button watch: the viewer pressed the button again: its releases are watched again",
                       {"button", button_names(mask)});
        }
        // The same instant goes into the watch's start, and a look later compares the two to tell
        // whether this press is still held.
        slot.held_since = now;
        slot.exact_moves = slot.camera_moves = 0;
        slot.visible_at_press = visible;
        slot.press_hid_cursor = false;
        // With a showing cursor the first look comes after 5 ms, to time when it hides. With a
        // hidden one there is no change to catch, so the first look waits for the 50 ms decision.
        slot.press = ButtonWatchState::PressWatch{now, now + (visible ? 5ms : 50ms), std::nullopt, false, resent, visible};
    } else {
        const base::Duration held = slot.held_since ? now - *slot.held_since : base::Duration{};
        // True when the press met a showing cursor that was hidden by the time of the release. The
        // second half covers short clicks: pressed at 0 ms and released at 3 ms, before the first
        // look, the hidden cursor seen right now is the proof.
        const bool hid = slot.held_since && slot.visible_at_press && (slot.press_hid_cursor || !visible);
        slot.held_since.reset();
        // The mirror of a press: a hidden cursor is looked at every 5 ms for its return, and a
        // showing one just at 50 ms.
        slot.release = ButtonWatchState::ReleaseWatch{now, now + (!visible ? 5ms : 50ms), std::nullopt, false, resent,
                                                      visible, held, hid};
    }
    HLOG_TRACE(kButtonWatchTarget, "button watch: a button change to watch", {"button", button_names(mask)},
               {"way", press ? "press" : "release"}, {"cursor", visible ? "visible" : "hidden"}, {"resent", resent});
}

// The earliest due time over all slots, or none when no watch is open and no look is needed.
std::optional<base::Instant> next_button_watch_look(const ButtonWatchState& w) {
    std::optional<base::Instant> next;
    for (const auto& s : w.slots) {
        if (s.press && (!next || s.press->next < *next)) next = s.press->next;
        if (s.release && (!next || s.release->next < *next)) next = s.release->next;
    }
    return next;
}

// Drops the open watches and the re-send in flight, but keeps the counters, each slot's normal
// pairs and left_alone.
void end_all_button_watches(ButtonWatchState& w, std::string_view why) {
    bool any = w.in_flight.has_value();
    for (auto& s : w.slots) any = any || s.press || s.release || s.held_since;
    // look_at_button_watches calls this on each look outside game-only mode, so with nothing open
    // it must neither log nor count a change.
    if (!any) return;
    for (auto& s : w.slots) {
        s.press.reset();
        s.release.reset();
        s.held_since.reset();
    }
    w.in_flight.reset();
    ++w.changes;
    HLOG_DEBUG(kButtonWatchTarget, "button watch: every watch ends", {"why", why});
}

// Reads the cursor once and applies that sight to every watch that is due. A press or release
// watch goes through frequent looks up to 50 ms, then a decision, then for a doubtful case one
// more look at 250 ms.
void look_at_button_watches(WatchContext& ctx, base::Instant now) {
    auto& st = ctx.state;
    auto& w = st.watch;
    if (st.game_binding != HidBackendState::GameBinding::Window) {
        end_all_button_watches(w, "game-only mode is off");
        return;
    }
    // If the queued pair was dropped, nothing would clear in_flight, and a much later press of the
    // viewer's would pass for the re-sent one.
    if (w.in_flight && now - w.in_flight->at >= 1s) {
        HLOG_DEBUG(kButtonWatchTarget, "button watch: a re-send asked for never went (its queue was dropped)");
        w.in_flight.reset();
    }
    std::string error;
    const Sight sight = look(ctx.cursor, &error);
    if (sight == Sight::Unreadable) HLOG_TRACE(kButtonWatchTarget, "button watch: the cursor is unreadable", {"error", error});
    HLOG_TRACE(kButtonWatchTarget, "button watch: a look", {"visible", sight_name(sight)});
    const std::uint8_t ours = st.device.held_buttons;
    // Set at most once per pass, so two buttons that look missed in the same look lead to one
    // re-send at the most.
    std::optional<std::size_t> chosen;
    std::optional<base::Duration> chosen_hidden;
    for (std::size_t i = 0; i < 3; ++i) {
        auto& slot = w.slots[i];
        if (slot.press && slot.press->next <= now) {
            auto& p = *slot.press;
            const base::Duration elapsed = now - p.start;
            // False once the release has cleared held_since. A cursor that hides after that must
            // not be credited to the press.
            const bool still_held = slot.held_since == p.start;
            if (sight == Sight::Hidden) {
                if (still_held) slot.press_hid_cursor = true;
                if (p.visible_at_press && !p.hidden_after) p.hidden_after = elapsed;
            }
            bool end = false;
            if (!p.decided && elapsed >= 50ms) {
                p.decided = true;
                how_taken(ctx, slot, i, true, p.resent, p.visible_at_press, p.hidden_after, elapsed, sight, std::nullopt, ours);
            }
            if (!p.decided) {
                p.next = p.start + 50ms;
                // Looks go on every 5 ms while the cursor still shows, but not past the decision:
                // at 48 ms the next one is at 50, not 53. Once the cursor has hidden, the next
                // look is the decision itself.
                if (p.visible_at_press && !p.hidden_after) p.next = std::min(p.start + 50ms, now + 5ms);
            } else {
                // A press is worth the longer wait when it is the viewer's own, still held, met a
                // showing cursor that has not hidden since, and the button has at least three
                // normal pairs to prove that this game hides the cursor at all.
                const bool candidate = still_held && !p.resent && p.visible_at_press && !p.hidden_after &&
                                       slot.normal_pairs >= 3;
                if (candidate && elapsed < 250ms) {
                    p.next = p.start + 250ms;
                } else if (candidate && sight == Sight::Visible) {
                    // A missed press is just counted and logged; the watch then ends like any
                    // other.
                    ++w.missed_presses;
                    HLOG_DEBUG(kButtonWatchTarget,
                               "button watch: the game seems to have missed a press: the cursor still shows 250 ms "
                               "after it, while the button is held (nothing is re-sent for a press)",
                               {"button", button_names(kMasks[i])}, {"held_ms", ms_text(elapsed)},
                               {"exact_moves", slot.exact_moves}, {"camera_moves", slot.camera_moves},
                               {"normal_pairs", slot.normal_pairs}, {"missed_presses", w.missed_presses});
                    end = true;
                } else {
                    HLOG_TRACE(kButtonWatchTarget, "button watch: a press's watch ends", {"button", button_names(kMasks[i])},
                               {"hidden_ms", p.hidden_after ? ms_text(*p.hidden_after) : std::string("-")},
                               {"cursor_before", p.visible_at_press ? "visible" : "hidden"},
                               {"cursor", sight_name(sight)}, {"held", still_held});
                    end = true;
                }
            }
            if (end) slot.press.reset();
        }
        if (slot.release && slot.release->next <= now) {
            auto& r = *slot.release;
            const base::Duration elapsed = now - r.start;
            // The first sight of the cursor after a release that met it hidden. A late return
            // still counts: if it is first seen at the 250 ms look, shown_after is set here and
            // the release is not taken as missed.
            if (sight == Sight::Visible && !r.visible_at_release && !r.shown_after) {
                r.shown_after = elapsed;
                if (r.resent) {
                    ++w.helped;
                    HLOG_DEBUG(kButtonWatchTarget, "button watch: the re-sent release worked: the game shows the cursor again",
                               {"button", button_names(kMasks[i])}, {"shown_ms", ms_text(elapsed)},
                               {"resent", w.resent}, {"helped", w.helped});
                } else if (r.press_hid_showing) {
                    // A normal pair needs both halves: the press hid a showing cursor and the
                    // release brought it back. Re-sent pairs are left out, so they cannot build up
                    // the evidence that permits further re-sends.
                    ++slot.normal_pairs;
                    ++w.normal_pairs;
                }
            }
            if (!r.decided && elapsed >= 50ms) {
                r.decided = true;
                how_taken(ctx, slot, i, false, r.resent, r.visible_at_release, r.shown_after, elapsed, sight, r.held, ours);
            }
            bool end = false;
            if (!r.decided) {
                r.next = r.start + 50ms;
                if (!r.visible_at_release && !r.shown_after) r.next = std::min(r.start + 50ms, now + 5ms);
            } else if (r.visible_at_release || r.shown_after || sight == Sight::Unreadable) {
                // Nothing is left to find out: the cursor showed at the release, has come back, or
                // cannot be read, and an unreadable cursor is no ground for a re-send.
                HLOG_TRACE(kButtonWatchTarget, "button watch: a release's watch ends", {"button", button_names(kMasks[i])},
                           {"shown_ms", r.shown_after ? ms_text(*r.shown_after) : std::string("-")},
                           {"cursor_at_release", r.visible_at_release ? "visible" : "hidden"},
                           {"cursor", sight_name(sight)});
                end = true;
            } else if (elapsed < 250ms) {
                // Still hidden at the decision; the game gets until 250 ms before the release is
                // judged missed.
                r.next = r.start + 250ms;
            } else {
                end = true;
                if (r.resent) {
                    // One re-send per missed release: when that did not help either, the button
                    // stays out until start_button_watch sees a press that is not ours.
                    slot.left_alone = true;
                    ++w.failed;
                    HLOG_WARN(kButtonWatchTarget,
                              "button watch: the game did not take the re-sent release either: the cursor is still "
                              "hidden; this button is left alone until the viewer presses it again",
                              {"button", button_names(kMasks[i])}, {"hidden_ms", ms_text(elapsed)},
                              {"normal_pairs", slot.normal_pairs}, {"resent", w.resent}, {"helped", w.helped},
                              {"failed", w.failed});
                } else if (!r.press_hid_showing) {
                    HLOG_DEBUG(kButtonWatchTarget,
                               "button watch: the cursor is still hidden after a release, but its press did not hide a "
                               "showing cursor: not taken for a missed release",
                               {"button", button_names(kMasks[i])}, {"hidden_ms", ms_text(elapsed)},
                               {"held_ms", ms_text(r.held)});
                } else {
                    // The release looks missed. The tests below run in order and the first that
                    // applies gives the logged reason: button left alone, another button chosen in
                    // this look, fewer than three normal pairs, or a re-send less than 300 ms ago.
                    ++w.missed_releases;
                    constexpr std::string_view few = "too few normal pairs of this button this session to tell";
                    constexpr std::string_view recent = "another re-send less than 300 ms ago";
                    if (slot.left_alone) {
                        not_resent(w, i, r,elapsed,
                                   "a re-sent release of this button did not help; it is left alone until the viewer "
                                   "presses it again");
                    } else if (chosen) {
                        not_resent(w, i, r, elapsed, slot.normal_pairs < 3 ? few : recent);
                    } else if (slot.normal_pairs < 3) {
                        not_resent(w, i, r, elapsed, few);
                    } else if (w.last_resend && now - *w.last_resend < 300ms) {
                        not_resent(w, i, r, elapsed, recent);
                    } else {
                        // Just noted here; the re-send follows once the watch is closed, so that
                        // the slot is free for the new pair.
                        chosen = i;
                        chosen_hidden = elapsed;
                    }
                }
            }
            if (end) {
                // r refers into slot.release, so the held time has to be copied out before the
                // reset destroys it.
                const auto held = r.held;
                slot.release.reset();
                if (chosen == i) {
                    // The re-send, each test in order.
                    ButtonWatchState::ReleaseWatch copy{};
                    copy.held = held;
                    std::optional<std::string_view> why;
                    // Held to the end of the block, so that what is held through SendInput cannot
                    // change under this mutex between the test and the queueing.
                    std::lock_guard lock(ctx.held.mutex);
                    const bool system_held = !ctx.held.keys.empty() || ctx.held.buttons.contains(0) ||
                                             ctx.held.buttons.contains(1) || ctx.held.buttons.contains(2);
                    const auto front = ctx.cursor.foreground_window();
                    // A re-sent click must not land elsewhere or mix with other input, so the
                    // device has to work, the game's window has to be in front, and nothing may be
                    // queued or held by either route. An unreadable foreground window counts as
                    // not in front.
                    if (st.unusable) {
                        why = "the device is unusable";
                    } else if (!front || *front != st.game_window) {
                        why = "the game's window does not have the front";
                    } else if (!st.queue.empty()) {
                        why = "input waits in the queue";
                    } else if (st.device.held_buttons || !st.device.held_keys.empty() || st.device.held_modifiers ||
                               st.device.held_media) {
                        why = "something is held through the driver";
                    } else if (system_held) {
                        why = "something is held through SendInput";
                    } else {
                        st.target.reset();  // a fresh verdict
                        // Tested last, after the plain state checks, because it works out the
                        // target anew.
                        if (refresh_hid_target(st, now).verdict != HidVerdict::Allowed) {
                            why = "HID may not drive the desktop now";
                        }
                    }
                    if (why) {
                        not_resent(w, i, copy, *chosen_hidden, *why);
                    } else {
                        // Set before the pair is queued, so that start_button_watch recognises its
                        // press and release as re-sent. The time also starts the one-second limit
                        // after which a pair that never went is given up.
                        w.in_flight = ButtonWatchState::Resend{kMasks[i], now};
                        w.last_resend = now;
                        ++w.resent;
                        ++w.changes;
                        HLOG_DEBUG(kButtonWatchTarget,
                                   "button watch: the game seems to have missed a release (the cursor stays hidden): "
                                   "the button is pressed and released once more",
                                   {"button", button_names(kMasks[i])}, {"held_ms", ms_text(held)},
                                   {"hidden_ms", ms_text(*chosen_hidden)}, {"normal_pairs", slot.normal_pairs},
                                   {"missed_releases", w.missed_releases}, {"resent", w.resent});
                        // The queue was found empty above, so the press and the release go in next
                        // to each other with nothing ahead of them. For the right button, slot 1,
                        // both carry the viewer's number 2.
                        st.queue.push_back(QueuedInput{protocol::input::Down{kViewerButtons[i]}, std::nullopt, now});
                        st.queue.push_back(QueuedInput{protocol::input::Up{kViewerButtons[i]}, std::nullopt, now});
                        st.queue_changes += 2;
                    }
                }
            }
        }
    }
}

// Writes the totals as one line and sets them to zero, so a second call without new button changes
// writes nothing.
void log_button_watch_account(ButtonWatchState& w) {
    // The counters are or-ed together as a plain test for any being non-zero; the resulting number
    // has no meaning of its own.
    const std::uint32_t any = w.presses | w.releases | w.normal_pairs | w.missed_releases | w.resent | w.helped |
                              w.failed | w.not_resent | w.missed_presses;
    if (any != 0) {
        HLOG_DEBUG(kButtonWatchTarget, "button watch: the session's account", {"why", "the device closes"}, {"presses", w.presses},
                   {"releases", w.releases}, {"normal_pairs", w.normal_pairs},
                   {"normal_pairs_left", w.slots[0].normal_pairs}, {"normal_pairs_right", w.slots[1].normal_pairs},
                   {"normal_pairs_middle", w.slots[2].normal_pairs}, {"missed_releases", w.missed_releases},
                   {"resent", w.resent}, {"helped", w.helped}, {"failed", w.failed}, {"not_resent", w.not_resent},
                   {"missed_presses", w.missed_presses});
    }
    // Clears the totals in ButtonWatchState alone; the slots keep their own normal_pairs, which
    // the re-send test reads.
    w.presses = w.releases = w.normal_pairs = w.missed_releases = w.resent = w.helped = w.failed = w.not_resent =
        w.missed_presses = 0;
}

}  // namespace halvern::input
