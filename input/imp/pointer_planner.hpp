#pragma once
// What the system injection asks of the cursor sync for pointer moves: a
// decision per move, the report of a move that could not be sent, the wheel
// counters, whether a coordinate space is set, the foreground check, and
// the reset when everything is released. The cursor sync implements it.

#include <cstdint>
#include <string_view>
#include <variant>

#include "base/time.hpp"
#include "input/line_gate/line_gate.hpp"
#include "protocol/input_message.hpp"

namespace halvern::input {

namespace decision {
struct Camera {
    friend bool operator==(const Camera&, const Camera&) = default;
};
struct Point {
    std::int32_t px = 0, py = 0, width = 0, height = 0;
    friend bool operator==(const Point&, const Point&) = default;
};
struct Exact {
    std::int32_t cx = 0, cy = 0;
    friend bool operator==(const Exact&, const Exact&) = default;
};
struct None {
    friend bool operator==(const None&, const None&) = default;
};
}  // namespace decision

using MoveDecision = std::variant<decision::Camera, decision::Point, decision::Exact, decision::None>;

// The wheel path's counters added to the cursor sync's statistics window.
struct WheelCounts {
    std::uint32_t sendinput = 0;
    std::uint32_t hid_game = 0;
    std::uint32_t hid_stepped = 0;
    std::uint32_t hid_notches = 0;
    std::uint32_t carry_resets = 0;
};

class PointerPlanner {
public:
    virtual ~PointerPlanner() = default;
    [[nodiscard]] virtual MoveDecision plan_relative_move(const protocol::input::Rel& rel, bool hid_button_held,
                                                          InputPath path, base::Instant now) = 0;
    [[nodiscard]] virtual MoveDecision place_absolute(double x, double y, InputPath path, base::Instant now) = 0;
    virtual void note_send_failed(std::string_view why) = 0;
    virtual void add_wheel_counts(const WheelCounts& counts) = 0;
    [[nodiscard]] virtual bool coordinate_space_set() = 0;
    virtual void watch_foreground(base::Instant now) = 0;
    // Drops the numbered moves waiting, closes the statistics window with
    // "release" and forgets the tracking (mode none).
    virtual void reset_on_release(base::Instant now) = 0;
};

}  // namespace halvern::input
