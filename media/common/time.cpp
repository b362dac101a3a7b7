#include "media/common/time.hpp"

#include <chrono>

namespace pelago {

// Fixed ends of the monotonic scale rather than readings of the machine's
// clock: the monotonic clock starts near zero at boot, so no reading an
// owner passes in (nor an instant of a test's manual clock) can fall before
// the first or after the second, however long the machine has been up.
Instant already_happened() { return Instant{}; }

Instant not_happening() { return Instant{} + std::chrono::seconds(3'153'600'000LL); }

}  // namespace pelago
