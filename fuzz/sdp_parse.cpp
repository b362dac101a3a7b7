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
    if (!r && r.error().text().rfind("Parse error at PointerOffset(0x", 0) != 0) std::abort();
    // The fast path skips what cannot match; it must agree with the full one.
    auto full = pelago::sdp::detail::parse_sdp_tracked(text);
    if (r.has_value() != full.has_value()) std::abort();
    if (r && !(*r == *full)) std::abort();
    if (!r && !(r.error() == full.error())) std::abort();
    return 0;
}
