#pragma once
// Starting this program again after its orchestrator ended, and the exit
// that follows: the new process is told the old one's id and waits for it
// to exit; the old one asks its event loop to exit with code 5, and ends
// itself with 5 when it still runs 10 s later.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "app/src/supervision/supervise/orchestrator_end.hpp"

namespace halvern::app::supervise {

inline constexpr int kSupervisorExitCode = 5;
inline constexpr std::chrono::seconds kExitGrace{10};

// "--relaunched-from", the id, then "--hidden" and "--paused" as asked.
[[nodiscard]] std::vector<std::string> relaunch_arguments(std::uint32_t pid, bool hidden, bool paused);

// Starts this program again (`relaunch_program` with its own file).
[[nodiscard]] std::expected<std::uint32_t, std::string> relaunch_self(bool hidden, bool paused);
// Starts `exe` with `relaunch_arguments`, only descriptors 0 to 2 passed on
// and every signal at its default; the new process's id, or the error text.
[[nodiscard]] std::expected<std::uint32_t, std::string> relaunch_program(const std::filesystem::path& exe, bool hidden,
                                                                         bool paused);

// Whether the main window is hidden, asked of the main thread within 5 s;
// hidden whenever that cannot be told.
[[nodiscard]] bool relaunch_hidden(SuperviseContext& context);

// The exit after a relaunch or the watchdog's hand-over.
void start_exit_fallback(SuperviseContext& context, std::string_view why);

// The body of `halvern-supervise-exit`: after the grace, the log files
// closed and the process ended with code 5. Never returns.
[[noreturn]] void force_exit_after_grace(std::string why, std::chrono::seconds grace = kExitGrace);

}  // namespace halvern::app::supervise
