#pragma once
// The input backlog drain. When the viewer's reliable input channel stalls
// while its page stays visible, the presses, keys, text and moves pile up
// and then arrive at once; injected as they come they would replay
// seconds-old input in a burst. The drain tells a stall from a pause by the
// viewer's once-a-second video report, and for at most 5 s drops the
// backlog's presses, key presses, text, combinations, wheel turns and moves
// while every release passes. It has no timer of its own: its task asks it
// at every wake and before every message whether its time is up.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.hpp"
#include "protocol/input_message.hpp"

namespace halvern::core::input_drain {

inline constexpr std::string_view kTarget = "halvern_core::input_drain";
inline constexpr base::Duration kSilence = std::chrono::milliseconds(2500);
inline constexpr base::Duration kOnCadence = std::chrono::milliseconds(600);
inline constexpr base::Duration kNoReport = std::chrono::milliseconds(1500);
inline constexpr base::Duration kLongestDrain = std::chrono::seconds(5);

// The wire tag of a message ("m", "k", "vv", …).
[[nodiscard]] std::string_view input_wire_tag(const protocol::InputMessage& message);

class InputDrain {
public:
    InputDrain(std::string session, base::Instant task_start)
        : session_(std::move(session)), visible_since_(task_start) {}

    // The bookkeeping and the filter of one valid message arriving at `now`:
    // true when the message is dropped.
    [[nodiscard]] bool drops(const protocol::InputMessage& message, base::Instant now);
    // Starts a drain for a backlog the injection side could not take in
    // (`queued` messages wait for the injector): the same filter and the
    // same ends as a drain after a stall. Nothing when one runs.
    void start_backlog(const protocol::InputMessage& first, std::size_t queued, base::Instant now);
    // Ends a running drain whose time is up.
    void check_drain_end(base::Instant now);
    // Ends the running drain with its line.
    void end_drain(std::string_view why, base::Instant end);

    [[nodiscard]] bool draining() const { return started_.has_value(); }

    struct Counts {
        std::uint64_t presses = 0, key_downs = 0, text = 0, combos = 0, wheel = 0, abs = 0, rel = 0;
        std::uint64_t releases_passed = 0, reports = 0;
        [[nodiscard]] std::uint64_t dropped() const { return presses + key_downs + text + combos + wheel + abs + rel; }
    };
    [[nodiscard]] const Counts& counts() const { return counts_; }

private:
    void note_silence(const protocol::InputMessage& message, base::Instant previous, base::Instant now);
    bool filter(const protocol::InputMessage& message, base::Instant now);

    std::string session_;
    bool visible_ = true;
    base::Instant visible_since_;
    std::optional<base::Instant> last_message_at_;
    std::optional<base::Instant> last_report_at_;
    std::optional<base::Instant> started_;
    std::optional<base::Instant> last_drain_report_at_;
    Counts counts_;
};

}  // namespace halvern::core::input_drain
