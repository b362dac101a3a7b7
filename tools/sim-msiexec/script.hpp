#pragma once
// One run's script, the next entry of `script.json` beside the program
// (the entries are taken in turn; the last one repeats):
//
//   [{"exit": 0, "log": "utf16", "log_delay_ms": 0, "line_delay_ms": 50,
//     "consent": true, "hang": false, "device_after_probes": 4,
//     "keep_device": false, "cut": false, "shrink": false,
//     "wait_go": false}]
//
// "log": "utf16" (UTF-16LE with FF FE), "utf16-bare" (without it),
// "narrow" (8-bit text), "narrow-bom" (with EF BB BF), "none" (never
// written) or "dir" (a directory in its place).

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace halvern::tools::sim_msiexec {

struct RunScript {
    std::int32_t exit = 0;
    std::string log = "utf16";
    std::uint32_t log_delay_ms = 0;
    std::uint32_t line_delay_ms = 20;
    bool consent = true;
    bool hang = false;
    std::uint32_t device_after_probes = 0;
    bool keep_device = false;
    bool cut = false;     // each line written in two pieces, the cut inside a code unit
    bool shrink = false;  // the log replaced by a shorter one half way
    bool wait_go = false;  // exits only once a file "go" is beside it
};

// The script of this run (a default one without `script.json`); the turn
// is counted in `script.turn` beside it.
[[nodiscard]] RunScript next_run(const std::filesystem::path& folder);

}  // namespace halvern::tools::sim_msiexec
