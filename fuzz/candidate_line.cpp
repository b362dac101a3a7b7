// The candidate-line reader on arbitrary text: what it reads writes back to
// a line that reads to an equal candidate, every field of it, and that line
// is stable (written again, it is the same text).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/quiet_log.hpp"
#include "media/ice/candidate_line.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pelago::ice;
    halvern::fuzz::quiet_log();
    auto c = read_candidate_line(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!c) {
        (void)c.error().text();
        return 0;
    }
    const std::string line = c->to_sdp();
    auto again = read_candidate_line(line);
    if (!again || !(*again == *c) || again->to_sdp() != line) std::abort();
    return 0;
}
