#pragma once
// The main thread's stack for the stall watch, taken from the watch's own
// thread when it first reports the main thread hung: one line in the
// system log with the instruction pointer and the return addresses nearest
// the stack pointer as "image+0xoffset" (resolve them against the build
// with `addr2line -f -e <image> <offset>`). Nothing is symbolised here.

#include <cstdint>

#include "app/src/supervision/stall_stack/signal_copy.hpp"

namespace halvern::app::stall_stack {

inline constexpr std::size_t kMaxCandidates = 64;

// Every outcome is a log line; never called on the main thread itself.
void capture_main_stack(std::uint32_t thread, std::uint64_t silent_ms, CaptureBuffers& buffers);

}  // namespace halvern::app::stall_stack
