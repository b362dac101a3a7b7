#pragma once
// The parts of /proc/{pid}/stat this layer uses, read by one parser. The
// name in parentheses may hold any bytes, ")" too, so the fields are
// counted from the last ")".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halvern::platform {

struct ProcStat {
    std::string comm;
    char state = '?';
    std::uint32_t parent = 0;
    std::uint64_t start_ticks = 0;  // field 22: clock ticks since boot
};

// None when the text has no name or is shorter than 22 fields, or its
// start time is no number.
[[nodiscard]] std::optional<ProcStat> parse_proc_stat(std::string_view text);

}  // namespace halvern::platform
