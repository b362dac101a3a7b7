// parse_sdp on arbitrary bytes: never crashes, never reads out of bounds,
// and every failure carries a rendered error text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "media/sdp/parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto r = pelago::sdp::parse_sdp(text);
    if (!r && r.error().text().rfind("Parse error at PointerOffset(0x", 0) != 0) std::abort();
    return 0;
}
