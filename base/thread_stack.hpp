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

// The stack of the threads the program spawns: the size in bytes that
// HALVERN_MIN_STACK names (a whole decimal number), else the default.
[[nodiscard]] std::size_t spawned_thread_stack_bytes();
// `stack_text` read as HALVERN_MIN_STACK is: null, empty or not a whole
// positive number gives the default.
[[nodiscard]] std::size_t spawned_thread_stack_bytes(const char* stack_text);

}  // namespace halvern::base
