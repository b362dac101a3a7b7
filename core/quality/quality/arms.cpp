/*
 * Turns the ladder's arm flags and the controller's clocks into short text, with a fixed word for
 * the empty set and for a clock that stands at none.
 */
#include "core/quality/quality/arms.hpp"

#include <string_view>
#include <utility>

#include "core/quality/quality/clock.hpp"

namespace halvern::core::quality {

std::string write_arms(LadderArms arms) {
    // The table's order sets the order of the names, whatever order the arms were raised in: bits
    // 3 give "growing+coarse".
    static constexpr std::pair<LadderArms::Arm, std::string_view> kNames[] = {
        {LadderArms::growing, "growing"},       {LadderArms::coarse, "coarse"},
        {LadderArms::queue_late, "queue_late"}, {LadderArms::cpu_bound, "cpu_bound"},
        {LadderArms::throttled, "throttled"},   {LadderArms::braking, "braking"},
        {LadderArms::affordable, "affordable"}, {LadderArms::starved, "starved"},
    };
    std::string out;
    for (const auto& [arm, name] : kNames) {
        if (!arms.has(arm)) continue;
        if (!out.empty()) out += '+';
        out += name;
    }
    return out.empty() ? std::string("-") : out;
}

std::string clock_text(TickClock c) { return c.is_none() ? std::string("never") : std::to_string(c.ms()); }

}  // namespace halvern::core::quality
