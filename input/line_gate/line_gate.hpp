#pragma once
// Two helpers for lines that could come once per input event: the
// event-line gate lets such lines through in bursts of 8 per 10 s (the rest
// go to trace, and the next window opens with one line counting them), and
// the path tracker logs when an input kind changes its route between the
// driver and the system injection, at most once per 2 s. Both are plain
// records kept inside their owner's lock.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/time.hpp"

namespace halvern::input {

class EventLineGate {
public:
    static constexpr std::uint32_t kBurst = 8;
    static constexpr base::Duration kWindow = std::chrono::seconds(10);

    // True: the caller logs its line at its own level; false: at trace.
    [[nodiscard]] bool admit(base::Instant now, std::string_view what);

private:
    std::optional<base::Instant> window_start_;
    std::uint32_t lines_ = 0;
    std::uint32_t unsaid_ = 0;
};

[[nodiscard]] inline bool gate_event_line(EventLineGate& gate, base::Instant now, std::string_view what) {
    return gate.admit(now, what);
}

enum class InputPath { Hid, Sendinput };

[[nodiscard]] std::string_view path_text(InputPath path);

class PathTracker {
public:
    explicit PathTracker(std::string label) : label_(std::move(label)) {}

    // 0 unchanged, 1 only the reason changed, 2 the path changed (or the
    // first call). Logs under the target `halvern_input::fakerinput`.
    int note(InputPath path, std::string_view reason, std::optional<std::string_view> foreground, base::Instant now);

    [[nodiscard]] const std::string& label() const { return label_; }

private:
    std::string label_;
    std::optional<InputPath> last_path_;
    std::string last_reason_;
    std::optional<base::Instant> last_line_;
    std::uint32_t changes_ = 0;
};

inline int note_path(PathTracker& tracker, InputPath path, std::string_view reason,
                     std::optional<std::string_view> foreground, base::Instant now) {
    return tracker.note(path, reason, foreground, now);
}

}  // namespace halvern::input
