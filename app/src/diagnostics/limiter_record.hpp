#pragma once
// The automatic reports' limits record (diag_auto.json): the two members the
// session helpers touch, what was skipped by trigger and what was sent.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace halvern::app::diagnostics {

struct Mark {
    std::string trigger;
    std::uint64_t at = 0;
    friend bool operator==(const Mark&, const Mark&) = default;
};

struct LimiterRecord {
    std::map<std::string, std::uint32_t> skipped;  // keys in ascending byte order
    std::vector<Mark> sent;
};

}  // namespace halvern::app::diagnostics
