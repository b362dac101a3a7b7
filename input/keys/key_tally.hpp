#pragma once
// Key names counted for a summary line: the names in order of first
// appearance, at most 24, and how many new names did not fit.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halvern::input {

struct KeyTally {
    static constexpr std::size_t kNames = 24;
    std::vector<std::pair<std::string, std::uint64_t>> names;
    std::uint32_t left_out = 0;

    void tally(std::string_view name);
    // "-", or "A ShiftLeft+KeyA×3", then "+{} more".
    [[nodiscard]] std::string text() const;
    [[nodiscard]] bool empty() const { return names.empty() && left_out == 0; }
};

}  // namespace halvern::input
