#pragma once
// Random bytes from the system, behind a seam that tests can make fail or
// make deterministic.

#include <array>
#include <cstdint>
#include <span>

#include "base/error.hpp"

namespace halvern::base {

class RandomSource {
public:
    virtual ~RandomSource() = default;
    // Fills `out` completely or fails; a failure leaves `out` unspecified.
    [[nodiscard]] virtual Result<void> fill(std::span<std::uint8_t> out) = 0;
};

// The operating system's random source (getrandom).
[[nodiscard]] RandomSource& system_random();

// Deterministic bytes from a seed (xoshiro256**), for tests and for
// simulations that must replay. Not for secrets.
class SeededRandom final : public RandomSource {
public:
    explicit SeededRandom(std::uint64_t seed);
    [[nodiscard]] Result<void> fill(std::span<std::uint8_t> out) override;
    [[nodiscard]] std::uint64_t next_u64();

private:
    std::array<std::uint64_t, 4> s_;
};

// Fails every call with the given message, as a broken system source would.
class FailingRandom final : public RandomSource {
public:
    explicit FailingRandom(std::string message = "random source unavailable")
        : message_(std::move(message)) {}
    [[nodiscard]] Result<void> fill(std::span<std::uint8_t>) override { return fail(message_); }

private:
    std::string message_;
};

}  // namespace halvern::base
