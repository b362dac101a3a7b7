#pragma once
// The input reach watch: notices presses that the system injection could
// not get to the window in front (an elevated window while the agent is
// not: the system drops injected input there). Three dropped presses in a
// row within 2 s make a blocked episode, ten quiet seconds or the end of
// the sessions end it. It writes a per-second account of where presses
// landed and keeps totals for the life of the backend. A plain record under
// the backend's reach lock; it only counts and reports.

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.hpp"

namespace halvern::input {

enum class PressKind : std::uint8_t { button = 0, key = 1, text = 2 };
enum class Landing : std::uint8_t { dropped = 0, reached = 1, unknown = 2 };

[[nodiscard]] std::string_view press_kind_name(PressKind kind);
[[nodiscard]] std::string_view landing_name(Landing landing);

struct ReachTotals {
    std::uint64_t lost = 0;
    std::uint64_t delivered = 0;
    std::uint64_t episodes = 0;
};

class InputReachWatch {
public:
    static constexpr std::size_t kRun = 3;
    static constexpr base::Duration kRunWindow = std::chrono::milliseconds(2000);
    static constexpr std::int64_t kQuietSeconds = 10;

    // One injected press.
    void watch_input_reach(PressKind kind, Landing landing, std::optional<std::string_view> foreground,
                           base::Instant now);
    // Ends a blocked episode after the quiet time; runs at every watch call
    // and every reach query.
    void check_reach_unblocked(base::Instant now);
    // Closes the account window with `why`.
    void flush_reach_account(base::Instant now, std::string_view why);
    // The account window closed with "second" once it is a second old.
    void flush_if_second(base::Instant now);
    // A backend session's start or end: the totals stay.
    void reset_reach_watch(std::string_view why, base::Instant now);

    [[nodiscard]] const ReachTotals& totals() const { return totals_; }
    [[nodiscard]] bool blocked_now() const { return blocked_since_.has_value(); }

private:
    struct Account {
        std::optional<base::Instant> start;
        std::uint32_t dropped_buttons = 0, dropped_keys = 0, dropped_text = 0, reached = 0, unknown = 0;
    };

    std::deque<base::Instant> run_;
    std::optional<std::string> foreground_;
    std::optional<base::Instant> blocked_since_;
    std::uint32_t dropped_while_blocked_ = 0;
    std::optional<base::Instant> last_drop_;
    Account account_;
    ReachTotals totals_;
};

}  // namespace halvern::input
