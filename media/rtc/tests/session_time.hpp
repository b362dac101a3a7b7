#pragma once
// The instants the media session's tests run at: a start well after the
// beginning of the monotonic scale, and the session's time base, which puts
// that beginning at a fixed wall-clock time.

#include <chrono>

#include "media/common/time.hpp"
#include "media/rtp/time_base.hpp"

namespace pelago::session_fixture {

inline const Instant T0 = already_happened() + std::chrono::seconds(100);
inline const BeginningOfTime kBase{already_happened(), SystemTime(std::chrono::seconds(1'800'000'000))};

}  // namespace pelago::session_fixture
