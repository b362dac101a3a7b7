#pragma once
// The process's panic hook: every panic leaves a log line, the run-state
// record of a main-thread panic, the supervisor's note when the orchestrator
// task panicked, and an orderly close of the log files for the main thread,
// before the hook installed earlier hears it. A panic here is an exception
// caught at a thread's or task's edge (base::report_panic), an exception
// that reaches std::terminate, or a start-up step that cannot go on
// (`panic`), which ends the process with code 101.

#include <cstdint>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>

namespace halvern::app::panic_hook {

struct PanicPlace {
    std::string file;
    std::uint32_t line = 0;
    std::uint32_t column = 0;
};

// One panic as the hook sees it.
struct Panic {
    std::string payload;  // "non-string panic payload" when it held no text
    std::optional<PanicPlace> place;
    std::string thread;   // the thread's name, "" when unnamed
};

// "file:line:column" ("unknown" without a place).
[[nodiscard]] std::string location_text(const std::optional<PanicPlace>& place);

// Takes the hook installed so far and installs ours over it. Once, on the
// main thread, right after logging is set up.
void install_panic_hook();

// The hook's work for one panic, on the panicking thread.
void on_panic(const Panic& panic);

// A panic of the calling thread at `where`: the hook runs, then the process
// ends with exit code 101.
[[noreturn]] void panic(std::string_view message, std::source_location where = std::source_location::current());

}  // namespace halvern::app::panic_hook
