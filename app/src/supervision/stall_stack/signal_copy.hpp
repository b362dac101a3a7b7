#pragma once
// The main thread's registers and the top of its stack, copied by the main
// thread itself in a real-time signal's handler: nothing is suspended, so
// nothing can stay suspended. The handler only copies while the capture is
// armed (one state word: idle, armed, copying, done); a capture that gives
// up disarms first, so a handler that comes late copies nothing into
// buffers the watch reads or reuses.

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.hpp"

namespace halvern::app::stall_stack {

inline constexpr std::size_t kStackBytes = 65536;

// Allocated once by the watch thread, reused by every capture.
struct CaptureBuffers {
    alignas(16) std::array<std::uint8_t, kStackBytes> stack{};
    std::uintptr_t rip = 0;
    std::uintptr_t rsp = 0;
    std::size_t copied = 0;
};

// Notes the calling thread as the one whose stack is taken (its id and its
// stack's end) and installs the handler. Once, on that thread.
void note_main_thread();
// The id `note_main_thread` noted; 0 before.
[[nodiscard]] pid_t noted_main_thread();
// The signal the handler answers.
[[nodiscard]] int capture_signal();

struct SignalCopy {
    std::chrono::microseconds signal_to_post{0};
};

// Signals `thread` and waits up to `limit` for its handler's copy into
// `buffers`. The error is the reason it was not taken.
[[nodiscard]] base::Result<SignalCopy> copy_by_signal(pid_t thread, CaptureBuffers& buffers,
                                                      std::chrono::milliseconds limit);

}  // namespace halvern::app::stall_stack
