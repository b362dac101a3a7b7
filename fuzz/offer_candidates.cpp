// An offer's text as the peer reads it: every candidate line lands in one of
// the three lists, and an mDNS entry always names a ".local" host.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/quiet_log.hpp"
#include "transport/webrtc/viewer_candidates.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace halvern;
    fuzz::quiet_log();
    std::string_view sdp(reinterpret_cast<const char*>(data), size);
    auto c = transport::webrtc::parse_offer_candidates(sdp);
    for (const auto& m : c.mdns) {
        if (!transport::webrtc::mdns_host_name(m.signal.candidate)) std::abort();
    }
    transport::webrtc::log_offer_candidates(c, "offer");
    return 0;
}
