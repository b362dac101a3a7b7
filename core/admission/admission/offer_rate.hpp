#pragma once
// The bound on how many offer proofs the PC checks per second.

#include <cstdint>
#include <optional>

namespace halvern::core::admission {

class OfferRateBucket {
public:
    static constexpr double kTokens = 20.0;
    static constexpr double kPerMs = 20.0 / 1000.0;
    static constexpr std::uint64_t kWarnEveryMs = 60'000;

    // Takes one token; false (warned at most once a minute) when less than
    // one is left.
    [[nodiscard]] bool take(std::uint64_t now_ms);

private:
    double tokens_ = kTokens;
    std::optional<std::uint64_t> last_ms_;
    std::optional<std::uint64_t> warned_ms_;
};

}  // namespace halvern::core::admission
