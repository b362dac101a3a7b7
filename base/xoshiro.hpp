#pragma once
// The published xoshiro256** generator and the SplitMix64 generator that
// seeds it. Deterministic: the same state gives the same draws; for
// simulations and tests, never for secrets.

#include <array>
#include <bit>
#include <cstdint>

namespace halvern::base {

using GeneratorState = std::array<std::uint64_t, 4>;

// Next output of xoshiro256**; moves the state on.
[[nodiscard]] constexpr std::uint64_t xoshiro_next(GeneratorState& s) {
    const std::uint64_t result = std::rotl(s[1] * 5, 7) * 9;
    const std::uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = std::rotl(s[3], 45);
    return result;
}

// A uniform draw in [0, 1): the output's top 53 bits times 2^-53.
[[nodiscard]] constexpr double xoshiro_uniform(GeneratorState& s) {
    return static_cast<double>(xoshiro_next(s) >> 11) * 0x1.0p-53;
}

// Next output of SplitMix64; moves `x` on.
[[nodiscard]] constexpr std::uint64_t splitmix64_next(std::uint64_t& x) {
    x += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = x;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

// The first four SplitMix64 outputs from `seed`: a generator state.
[[nodiscard]] constexpr GeneratorState splitmix64_state(std::uint64_t seed) {
    GeneratorState s{};
    for (auto& word : s) word = splitmix64_next(seed);
    return s;
}

}  // namespace halvern::base
