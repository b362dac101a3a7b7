#pragma once
// The button watch's records, kept in the device's state behind the
// backend lock (the operations are in button_watch.hpp).

#include <array>
#include <cstdint>
#include <optional>

#include "base/time.hpp"

namespace halvern::input {

struct ButtonWatchState {
    struct PressWatch {
        base::Instant start;
        base::Instant next;
        std::optional<base::Duration> hidden_after;
        bool decided = false;
        bool resent = false;
        bool visible_at_press = false;
    };
    struct ReleaseWatch {
        base::Instant start;
        base::Instant next;
        std::optional<base::Duration> shown_after;
        bool decided = false;
        bool resent = false;
        bool visible_at_release = false;
        base::Duration held{};
        bool press_hid_showing = false;
    };
    struct Slot {
        std::optional<base::Instant> held_since;
        std::uint32_t exact_moves = 0, camera_moves = 0;
        bool visible_at_press = false;
        bool press_hid_cursor = false;
        std::optional<PressWatch> press;
        std::optional<ReleaseWatch> release;
        std::uint32_t normal_pairs = 0;
        bool left_alone = false;
    };
    // Left, right, middle.
    std::array<Slot, 3> slots{};
    struct Resend {
        std::uint8_t mask;
        base::Instant at;
    };
    std::optional<Resend> in_flight;
    std::optional<base::Instant> last_resend;
    std::uint64_t changes = 0;
    std::uint32_t presses = 0, releases = 0, normal_pairs = 0, missed_releases = 0, resent = 0, helped = 0,
                  failed = 0, not_resent = 0, missed_presses = 0;
};

}  // namespace halvern::input
