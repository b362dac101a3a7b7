#pragma once
// Named OS threads. The kernel keeps 15 bytes of a thread's name; the full
// name stays with the thread for logs. An exception that escapes a thread's
// body is caught at its edge and reported as a panic.

#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.hpp"

namespace halvern::base {

struct PanicInfo {
    std::string thread;   // full name of the thread that panicked
    std::string message;  // what the exception said
};

using PanicHook = std::function<void(const PanicInfo&)>;

// The hook that hears every panic caught at a thread's or task's edge. The
// default logs the panic at error level. Returns the previous hook.
PanicHook set_panic_hook(PanicHook hook);
// Hands `info` to the current hook.
void report_panic(const PanicInfo& info);

// The full name of the calling thread ("" when it was never named).
[[nodiscard]] const std::string& current_thread_name();
// Names the calling thread, in full for logs and cut to 15 bytes for the kernel.
void set_current_thread_name(std::string name);

// Runs `body`; an exception escaping it is reported as a panic of the
// calling thread. Returns false when it panicked.
bool run_guarded(const std::function<void()>& body);

// Starts a named thread running `body` under `run_guarded`.
[[nodiscard]] std::thread spawn_thread(std::string name, std::function<void()> body);

// Starting a named background thread that is not joined, behind a seam so
// that tests can make the start fail or run the body themselves; fails with
// the system's error when no thread can be created.
using ThreadStarter = std::function<Result<void>(std::string name, std::function<void()> body)>;

// The real one: a detached `spawn_thread`.
[[nodiscard]] ThreadStarter detached_thread_starter();

}  // namespace halvern::base
