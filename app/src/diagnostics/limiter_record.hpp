#pragma once
// The automatic reports' limits record (diag_auto.json): what was sent, when
// uploads were started and what a limit refused, by trigger.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace halvern::app::diagnostics {

struct Mark {
    std::string trigger;
    std::uint64_t at = 0;  // wall clock, Unix ms
    friend bool operator==(const Mark&, const Mark&) = default;
};

struct LimiterRecord {
    std::map<std::string, std::uint32_t> skipped;  // keys in ascending byte order
    std::vector<Mark> sent;                        // oldest first
    std::vector<std::uint64_t> attempts;           // upload starts, wall clock, oldest first
    std::uint32_t format = 0;                      // kept as read, never judged
    friend bool operator==(const LimiterRecord&, const LimiterRecord&) = default;
};

}  // namespace halvern::app::diagnostics
