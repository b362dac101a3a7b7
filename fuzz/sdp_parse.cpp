// parse_sdp on arbitrary bytes, one parse an input: never crashes, never
// reads out of bounds, and every failure carries a rendered error text.
// Whether the fast line reader agrees with the grammar is sdp_readers_agree's
// question.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/quiet_log.hpp"
#include "media/sdp/parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    halvern::fuzz::quiet_log();
    auto r = pelago::sdp::parse_sdp(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!r && r.error().text().rfind("Parse error at PointerOffset(0x", 0) != 0) std::abort();
    return 0;
}
