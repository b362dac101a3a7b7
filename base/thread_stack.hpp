#pragma once
// Named threads with a stack of a set size, for the threads the program
// makes itself and never joins.

#include <cstddef>

#include "base/thread.hpp"

namespace halvern::base {

// The program's default stack for threads it makes itself.
inline constexpr std::size_t kDefaultThreadStack = std::size_t{2} << 20;

// A detached named thread with a stack of `stack_bytes` (the system's
// minimum when that is more).
[[nodiscard]] ThreadStarter detached_thread_starter(std::size_t stack_bytes);

}  // namespace halvern::base
