#pragma once
// How a process ended; the same texts in `run_state.json`, in `agent_hello`
// and in agent events. Vocabulary the records share: it sits below both the
// run state and the agent-event queue, which carries it.

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/json/decode.hpp"

namespace halvern::core::run_state {

enum class ExitKind { AppExit, UpdateExit, Panic, Crash, OsShutdown, Unknown };

// "app_exit", "update_exit", "panic", "crash", "os_shutdown", "unknown".
[[nodiscard]] std::string_view exit_kind_text(ExitKind kind);
[[nodiscard]] std::optional<ExitKind> parse_exit_kind(std::string_view text);

const base::json::EnumTable<ExitKind>& json_enum(const ExitKind*);

// The longest uptime a record or an event reports (a year), in seconds.
inline constexpr std::uint64_t kMaxUptimeS = 31'536'000;

}  // namespace halvern::core::run_state
