#pragma once
// How a peer's end is told: the end record made from the loop's result,
// and, for a connection that never came up, the stage it reached and the
// level its line is written at.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "base/log/level.hpp"
#include "base/time.hpp"
#include "transport/webrtc/peer_messages.hpp"

namespace halvern::transport::webrtc {

struct EndRecord {
    PeerEnd end = PeerEnd::Closed;
    std::optional<std::string> failure;  // the loop's error, for `Error` only
};

// The loop's own end, or its error's display text.
[[nodiscard]] EndRecord end_record(const std::expected<PeerEnd, std::string>& loop);

struct NeverConnected {
    std::string_view stage;               // "ice_never_connected" or "dtls_never_completed"
    std::optional<std::uint64_t> ice_up_ms;
    log::Level level = log::Level::Info;  // warn once ICE has been up 3 s or more without DTLS
};

[[nodiscard]] NeverConnected never_connected(std::optional<base::Instant> ice_connected_at, base::Instant now);

}  // namespace halvern::transport::webrtc
