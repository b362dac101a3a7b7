#pragma once
// The ladder's arms: six reasons to descend and two to climb, as a set of
// flags written by name ("growing+coarse"), or "-" when none is raised.

#include <cstdint>
#include <string>

namespace halvern::core::quality {

class LadderArms {
public:
    enum Arm : std::uint8_t {
        growing = 1,
        coarse = 2,
        queue_late = 4,
        cpu_bound = 8,
        throttled = 16,
        braking = 32,
        affordable = 64,
        starved = 128,
    };
    static constexpr std::uint8_t kDescent = growing | coarse | queue_late | cpu_bound | throttled | braking;
    static constexpr std::uint8_t kClimb = affordable | starved;

    constexpr LadderArms() = default;
    constexpr explicit LadderArms(std::uint8_t bits) : bits_(bits) {}

    constexpr void raise(Arm a) { bits_ = static_cast<std::uint8_t>(bits_ | a); }
    [[nodiscard]] constexpr bool has(Arm a) const { return (bits_ & a) != 0; }
    [[nodiscard]] constexpr bool any_descent() const { return (bits_ & kDescent) != 0; }
    [[nodiscard]] constexpr bool any_climb() const { return (bits_ & kClimb) != 0; }
    [[nodiscard]] constexpr bool empty() const { return bits_ == 0; }
    [[nodiscard]] constexpr std::uint8_t bits() const { return bits_; }

    friend constexpr bool operator==(LadderArms, LadderArms) = default;

private:
    std::uint8_t bits_ = 0;
};

[[nodiscard]] std::string write_arms(LadderArms arms);

}  // namespace halvern::core::quality
