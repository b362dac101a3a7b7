// The candidate-line reader on arbitrary text; what it reads must write back
// to a line it reads again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "media/ice/candidate_line.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace pelago::ice;
    auto c = read_candidate_line(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!c) {
        (void)c.error().text();
        return 0;
    }
    auto again = read_candidate_line(c->to_sdp());
    if (!again || again->addr != c->addr || again->priority != c->priority) std::abort();
    return 0;
}
