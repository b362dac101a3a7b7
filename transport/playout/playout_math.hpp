#pragma once
// Elapsed times, roundings, optional log fields and the outage settle time
// shared by the playout controller's files.

#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/log/log.hpp"
#include "base/time.hpp"

namespace halvern::transport::playout::detail {

inline constexpr std::string_view kTarget = "halvern_transport::playout";

// How long after its last sign an outage is still in force: the controller
// does not end it sooner, and the cushion counts no stall before then.
inline constexpr std::uint64_t kSettleMs = 5000;

// Time from `then` to `now`; an instant in the future of `now` gives 0.
[[nodiscard]] inline base::Duration since(base::Instant now, base::Instant then) {
    return now > then ? now - then : base::Duration::zero();
}
using base::whole_ms;
[[nodiscard]] inline std::uint64_t whole_secs(base::Duration d) {
    return d <= base::Duration::zero()
               ? 0
               : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}
[[nodiscard]] inline double secs(base::Duration d) { return std::chrono::duration<double>(d).count(); }

// Half away from zero to a whole millisecond, never below 0.
[[nodiscard]] inline std::uint64_t round_ms(double v) {
    if (!(v > 0.0)) return 0;
    return static_cast<std::uint64_t>(std::llround(v));
}
[[nodiscard]] inline std::uint64_t down10(std::uint64_t v) { return v / 10 * 10; }
[[nodiscard]] inline std::uint64_t up10(std::uint64_t v) { return (v + 9) / 10 * 10; }

template <class T>
[[nodiscard]] log::Field opt(std::string_view name, const std::optional<T>& v) {
    if (!v) return log::Field(name, "-");
    return log::Field(name, *v);
}

}  // namespace halvern::transport::playout::detail
