#include "input/line_gate/line_gate.hpp"

#include "base/log/log.hpp"

namespace halvern::input {

bool EventLineGate::admit(base::Instant now, std::string_view what) {
    if (window_start_ && (now < *window_start_ || now - *window_start_ < kWindow)) {
        if (lines_ < kBurst) {
            ++lines_;
            return true;
        }
        if (unsaid_ < UINT32_MAX) ++unsaid_;
        return false;
    }
    if (unsaid_ > 0) {
        HLOG_DEBUG("halvern_input::line_gate",
                   "a flood of per-event lines: these went to trace in the last window (the aggregate lines count them)",
                   {"what", what}, {"unsaid", unsaid_}, {"burst", kBurst}, {"window_s", std::uint64_t{10}});
    }
    window_start_ = now;
    lines_ = 1;
    unsaid_ = 0;
    return true;
}

std::string_view path_text(InputPath path) { return path == InputPath::Hid ? "hid" : "sendinput"; }

int PathTracker::note(InputPath path, std::string_view reason, std::optional<std::string_view> foreground,
                      base::Instant now) {
    if (last_path_ && *last_path_ == path && last_reason_ == reason) return 0;
    const int answer = last_path_ && *last_path_ == path ? 1 : 2;
    last_path_ = path;
    last_reason_ = std::string(reason);
    const std::string message = label_ + " path changed";
    if (last_line_ && (now < *last_line_ || now - *last_line_ < std::chrono::seconds(2))) {
        if (changes_ < UINT32_MAX) ++changes_;
        HLOG_DYN(log::Level::Trace, "halvern_input::fakerinput", message, {"path", path_text(path)},
                 {"reason", reason}, {"foreground", foreground.value_or("-")});
        return answer;
    }
    if (foreground) {
        HLOG_DYN(log::Level::Debug, "halvern_input::fakerinput", message, {"path", path_text(path)},
                 {"reason", reason}, {"foreground", *foreground}, {"changes_since_last_line", changes_});
    } else {
        HLOG_DYN(log::Level::Debug, "halvern_input::fakerinput", message, {"path", path_text(path)},
                 {"reason", reason}, {"changes_since_last_line", changes_});
    }
    last_line_ = now;
    changes_ = 0;
    return answer;
}

}  // namespace halvern::input
