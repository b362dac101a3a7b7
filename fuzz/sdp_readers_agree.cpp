// Every text the fast line reader takes, the grammar reads the same, with the
// failure record built all along. A text the fast reader leaves costs only
// its line split, so mutated inputs the grammar would refuse stay cheap.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/quiet_log.hpp"
#include "media/sdp/limits.hpp"
#include "media/sdp/parse.hpp"
#include "media/sdp/parser/scan.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    halvern::fuzz::quiet_log();
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (pelago::sdp::description_over_limits(text)) return 0;
    auto scanned = pelago::sdp::pc::scan_offer(text);
    if (!scanned) return 0;
    auto full = pelago::sdp::detail::parse_sdp_tracked(text);
    if (!full || !(*scanned == *full)) std::abort();
    return 0;
}
