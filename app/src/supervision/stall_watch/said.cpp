/*
 * Turns a side's stored level and current silence into the next level and the action to report,
 * keeping no state itself, so the caller must store the returned Said.
 */
#include "app/src/supervision/stall_watch/said.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace halvern::app::stall_watch {

std::string said_text(const Said& said) {
    switch (said.level) {
        case Said::Level::Nothing: return "Nothing";
        case Said::Level::Warned: return "Warned";
        case Said::Level::Errored: return fmt::format("Errored {{ at_ms: {} }}", said.at_ms);
    }
    return "Nothing";
}

Moved advance_level(const Said& said, bool answered, std::uint64_t s, std::uint64_t warn_at_ms) {
    using L = Said::Level;
    // An answer clears the level, but Again is returned only if something had been said.
    if (answered) return {Said{}, said.level == L::Nothing ? Action::None : Action::Again};
    const std::uint64_t warn_at = std::max(kWarnAfterMs, warn_at_ms);
    switch (said.level) {
        case L::Nothing:
            // Tested before the warning, so a silence first measured at 31000 goes straight to
            // Error.
            if (s >= kErrorAfterMs) return {Said{L::Errored, s}, Action::Error};
            if (s >= warn_at) return {Said{L::Warned, 0}, Action::Warn};
            break;
        case L::Warned:
            if (s >= kErrorAfterMs) return {Said{L::Errored, s}, Action::Error};
            break;
        case L::Errored: {
            // Counted from the silence last said, not from the limit: an error at 31000 repeats at
            // 331000. The sum is capped because a wrapped, small value would repeat the error at
            // each look.
            const std::uint64_t again = said.at_ms > UINT64_MAX - kErrorEveryS * 1000 ? UINT64_MAX
                                                                                       : said.at_ms + kErrorEveryS * 1000;
            if (s >= again) return {Said{L::Errored, s}, Action::Still};
            break;
        }
    }
    return {said, Action::None};
}

}  // namespace halvern::app::stall_watch
