#pragma once
// A signal one thread of this process sends another, whose handler runs on
// the thread it was sent to and is told where that thread was stopped: how
// a watch takes a copy of a stuck thread's stack without suspending it.
// The signals are the real-time ones, which queue and which no library of
// ours uses.

#include <cstdint>
#include <expected>
#include <string>

namespace halvern::platform {

// Where the signalled thread was when its handler ran.
struct InterruptedAt {
    std::uintptr_t instruction = 0;  // its instruction pointer
    std::uintptr_t stack = 0;        // its stack pointer
};

// Runs inside the signal's handler, on the signalled thread: it may do only
// what is safe there (atomics, a semaphore's post, plain copies). The
// interrupted code's errno is kept around it.
using InterruptHandler = void (*)(const InterruptedAt& at);

// The real-time signal `offset` above the first one the C library leaves
// to programs.
[[nodiscard]] int realtime_signal(int offset);

// Makes `handler` the process's handler of `signal`; an interrupted call is
// restarted. The system's text when it was refused.
[[nodiscard]] std::expected<void, std::string> handle_thread_signal(int signal, InterruptHandler handler);

// Sends `signal` to the thread `thread` of this process (the thread id the
// system gives, as `gettid`); the errno when it was not sent (ESRCH: no such
// thread in this process).
[[nodiscard]] std::expected<void, int> signal_thread(std::uint32_t thread, int signal);

}  // namespace halvern::platform
