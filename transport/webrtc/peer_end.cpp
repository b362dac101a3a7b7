#include "transport/webrtc/peer_end.hpp"

namespace halvern::transport::webrtc {

EndRecord end_record(const std::expected<PeerEnd, std::string>& loop) {
    if (loop) return EndRecord{*loop, std::nullopt};
    return EndRecord{PeerEnd::Error, loop.error()};
}

NeverConnected never_connected(std::optional<base::Instant> ice_connected_at, base::Instant now) {
    if (!ice_connected_at) return NeverConnected{"ice_never_connected", std::nullopt, log::Level::Info};
    const base::Duration up = now > *ice_connected_at ? now - *ice_connected_at : base::Duration::zero();
    const bool long_up = std::chrono::duration_cast<std::chrono::seconds>(up).count() >= 3;
    return NeverConnected{"dtls_never_completed", base::whole_ms(up),
                          long_up ? log::Level::Warn : log::Level::Info};
}

}  // namespace halvern::transport::webrtc
