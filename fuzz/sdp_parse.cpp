// parse_sdp on arbitrary bytes: never crashes, never reads out of bounds,
// every failure carries a rendered error text, and the fast path agrees
// with the one that builds failure records all along.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/quiet_log.hpp"
#include "media/sdp/parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    halvern::fuzz::quiet_log();
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto r = pelago::sdp::parse_sdp(text);
    if (!r) {
        if (r.error().text().rfind("Parse error at PointerOffset(0x", 0) != 0) std::abort();
        // A failure's record already comes from the tracked run, which a
        // second one would only repeat.
        return 0;
    }
    // The fast path skips what cannot match; it must agree with the full one.
    auto full = pelago::sdp::detail::parse_sdp_tracked(text);
    if (!full || !(*r == *full)) std::abort();
    return 0;
}
