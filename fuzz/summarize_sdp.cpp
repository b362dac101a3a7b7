// Any SDP text gives one summary line that ends with the whole-text part,
// and the readers never fail.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz/quiet_log.hpp"
#include "transport/webrtc/sdp_reading.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace halvern;
    fuzz::quiet_log();
    std::string_view sdp(reinterpret_cast<const char*>(data), size);
    auto summary = transport::webrtc::summarize_sdp(sdp);
    if (summary.find("candidates=[") == std::string::npos) std::abort();
    (void)transport::webrtc::sdp_ice_ufrag(sdp);
    (void)transport::webrtc::sdp_first_mid(sdp);
    return 0;
}
