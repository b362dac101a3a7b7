#pragma once
// Small checks and parsers the orchestrator shares with other parts of the
// agent: how deep a JSON value goes, the device name's normal form, the
// shape errors of the wire contracts, the STUN servers of a session request
// and the wall clock in Unix milliseconds (the ICE user fragment of an
// offer is the peer's reader, transport/webrtc/sdp_reading.hpp). Pure:
// nothing here keeps state or logs.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/value.hpp"
#include "base/time.hpp"
#include "core/state/config/device_name.hpp"

namespace halvern::core::agent_text {


// The name to use: trimmed of white space and U+FEFF at both ends, then
// held to the device-name rule (not empty, at most 64 characters, no
// control characters).
[[nodiscard]] std::expected<std::string, config::DeviceNameError> normalize_device_name(std::string_view text);

struct ContractShapeError {
    std::string_view field;
    // "{field} is not the contract's shape".
    [[nodiscard]] std::string display() const;
};
struct BeaconShapeError {
    std::string_view field;
    // "the start failure beacon's {field} is not the contract's shape".
    [[nodiscard]] std::string display() const;
};

// The STUN servers a session request names, as host:port texts: stun URLs
// first, then turn URLs (lowercase schemes only), none asking for TCP,
// 3478 where no port is given, each once, at most 4.
[[nodiscard]] std::vector<std::string> ice_server_urls(const std::vector<std::string>& urls);



}  // namespace halvern::core::agent_text
