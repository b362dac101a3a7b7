#pragma once
// The level of one watched side's episode and the machine that moves it at
// each look: silent long enough, it is warned about, then reported as an
// error, the error said again every further five minutes; a side that
// answers ends its episode.

#include <cstdint>
#include <string>

namespace halvern::app::stall_watch {

inline constexpr std::uint64_t kLookEveryMs = 2000;
inline constexpr std::uint64_t kNudgeEveryMs = 1000;
inline constexpr std::uint64_t kRuntimeTickMs = 1000;
inline constexpr std::uint64_t kWarnAfterMs = 5000;
inline constexpr std::uint64_t kErrorAfterMs = 30000;
inline constexpr std::uint64_t kErrorEveryS = 300;
inline constexpr std::uint64_t kAwayAfterMs = 10000;

struct Said {
    enum class Level { Nothing, Warned, Errored };
    Level level = Level::Nothing;
    std::uint64_t at_ms = 0;  // Errored: the silence its last line said

    friend bool operator==(const Said&, const Said&) = default;
};

// "Nothing", "Warned", "Errored { at_ms: N }".
[[nodiscard]] std::string said_text(const Said& said);

enum class Action { None, Warn, Error, Still, Again };

struct Moved {
    Said said;
    Action action = Action::None;
};

// One look at one side: `answered` since the last look, else silent for
// `silent_ms`. `warn_at_ms` is 5000, or more for a step that allows it.
[[nodiscard]] Moved advance_level(const Said& said, bool answered, std::uint64_t silent_ms,
                                  std::uint64_t warn_at_ms = kWarnAfterMs);

// a − b, 0 when b is later.
[[nodiscard]] constexpr std::uint64_t since(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

}  // namespace halvern::app::stall_watch
