#pragma once
// One game text message typed through the driver as real key presses (a
// `TypingJob`), the memory the typing keeps between messages (Caps Lock,
// layouts) and the typing account summed up in one line a burst. The
// records only: the worker's pass runs them (typing.hpp).

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "base/time.hpp"
#include "input/fakerinput/layout_switch.hpp"
#include "input/keys/key_tally.hpp"
#include "platform/keyboard_layouts.hpp"

namespace halvern::input {

// What one message and the whole burst count; a message's share is added
// to the account when it ends.
struct TypingCounters {
    std::uint32_t messages = 0;
    std::uint32_t chars = 0;
    std::uint32_t hid = 0;
    std::uint32_t unicode = 0;
    std::uint32_t whole = 0;
    std::uint32_t abandoned = 0;
    std::uint32_t control = 0;
    std::uint32_t no_layout = 0;
    std::uint32_t held = 0;
    std::uint32_t rollover = 0;
    std::uint32_t reserved = 0;
    std::uint32_t unproducible = 0;
    std::uint32_t switch_failed = 0;
    std::uint32_t switches = 0;
    std::uint64_t switch_ms = 0;
    std::uint32_t hotkey_presses = 0;

    void add(const TypingCounters& other);
};

struct TypingAccount : TypingCounters {
    std::uint32_t tap_deferrals = 0;
    KeyTally tap_keys;
    std::uint32_t tap_keys_other = 0;
    std::uint32_t tap_buttons = 0;
    std::optional<base::Duration> tap_shortest;
    std::uint32_t wheels_dropped = 0;
};

// The Caps Lock state last assumed for a message and the presses the
// viewer made through the driver since.
struct CapsMemory {
    std::optional<bool> assumed;
    std::uint32_t presses = 0;
    std::optional<base::Instant> last_press;
};

struct TypingJob {
    struct Start {};
    struct NextChar {};
    struct KeyDown {
        bool shift = false;
        bool altgr = false;
        std::uint8_t usage = 0;
    };
    struct KeyUp {};
    struct CharByUnicode {};
    struct RestByUnicode {};
    struct Finish {};
    struct Done {};
    using Phase = std::variant<Start, NextChar, KeyDown, KeyUp, CharByUnicode, RestByUnicode, Finish, Done, LayoutSwitch>;

    TypingJob(std::u32string text, base::Instant now) : chars(std::move(text)), queued_at(now), next_step(now) {}

    Phase phase = Start{};
    std::u32string chars;
    std::size_t position = 0;
    base::Instant queued_at;
    base::Instant next_step;
    std::vector<platform::LayoutHandle> listed_layouts;
    std::vector<platform::LayoutHandle> failed_layouts;
    std::set<std::uint8_t> viewer_keys;
    std::uint8_t viewer_modifiers = 0;
    std::uint8_t written_modifiers = 0;
    bool holding = false;
    bool caps = false;
    bool repeat_told = false;
    std::uint8_t tries = 0;
    TypingCounters counters;

    // The characters not typed yet; one whose press is written counts as typed.
    [[nodiscard]] std::size_t untyped() const;
};

}  // namespace halvern::input
