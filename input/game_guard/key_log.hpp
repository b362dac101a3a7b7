#pragma once
// The key log: what keys the viewer pressed, without what the viewer typed.
// Keys of the viewer page's own on-screen panels ("cell", "sheet") are
// logged by name with the modifiers down at each press; keys of the
// viewer's own keyboard are only counted. A per-second sheet of presses, a
// book of the keys down, and a ring of the last messages of ours, written
// out when the game's window loses the front or leaves view, or Alt+F4 is
// let through. Bounded whatever the session's length; lives in the game
// guard, under its lock.

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.hpp"
#include "input/game_guard/key_book.hpp"
#include "input/keys/key_tally.hpp"
#include "protocol/input_message.hpp"

namespace halvern::input {

enum class KeySource : std::uint8_t { cell, sheet, untagged };

[[nodiscard]] KeySource key_source_of(protocol::KeyOrigin origin);
// "untagged", "cell", "sheet" or "unknown" (a tag the page does not use).
[[nodiscard]] std::string_view key_origin_log_text(protocol::KeyOrigin origin);

struct RecentKey {
    std::string code;
    base::Instant time;
    std::uint32_t untagged_before = 0;
    bool down = false;
    bool reached = false;
    KeySource source = KeySource::cell;
};

class KeyLog {
public:
    static constexpr std::size_t kRecent = 12;
    static constexpr std::size_t kHeld = 64;

    // One key message after the guard's verdict.
    void book(std::string_view code, bool down, protocol::KeyOrigin src, bool passed, base::Instant now);
    void flush_key_sheet(base::Instant now, std::string_view why);
    // The sheet closed with "second" once it is a second old.
    void flush_if_second(base::Instant now);
    void report_recent_keys(std::string_view why, base::Instant now) const;

    // The keys down, by code, with the source each was pressed with.
    [[nodiscard]] const KeyBook<KeySource>& held() const { return held_; }
    void clear_held() { held_.clear(); }
    void reset() { *this = KeyLog{}; }

private:
    void start_window(base::Instant now);
    void note_untagged(base::Instant now);
    void append_recent(std::string_view code, bool down, bool reached, KeySource source, base::Instant now);

    KeyTally cells_;
    KeyTally sheet_;
    std::optional<base::Instant> window_start_;
    std::uint64_t max_held_ = 0;
    std::uint32_t other_ = 0, dropped_ = 0, repeats_ = 0, ups_ = 0, under_held_mod_ = 0;
    std::deque<RecentKey> recent_;
    std::optional<base::Instant> last_untagged_;
    std::uint32_t untagged_ = 0;
    KeyBook<KeySource> held_;
};

}  // namespace halvern::input
