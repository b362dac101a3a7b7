#pragma once
// The records and open values that server messages carry.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json/value.hpp"
#include "transport/signaling/messages/wire_enums.hpp"

namespace halvern::transport::signaling {

// A JSON value handed on whole to the part that interprets it (a viewer
// key card, a party statement, a quality profile, a proof). Kept as a JSON
// object model keeps it: each object key once, with the value of its last
// occurrence, keys in ascending byte order.
struct JsonDocument {
    base::json::Value value;
    friend bool operator==(const JsonDocument&, const JsonDocument&) = default;
};

// The TURN servers of one session, with the member names of WebRTC's
// RTCIceServer dictionary.
struct TurnCreds {
    std::vector<std::string> urls;
    std::string username;
    std::string credential;
    friend bool operator==(const TurnCreds&, const TurnCreds&) = default;
};

// One ICE candidate, with the member names of WebRTC's RTCIceCandidateInit
// dictionary; the agent writes the same record in its own `ice` messages.
struct IceCandidate {
    std::string candidate;
    std::optional<std::string> sdpMid;
    std::optional<std::uint16_t> sdpMLineIndex;
    std::optional<std::string> usernameFragment;
    friend bool operator==(const IceCandidate&, const IceCandidate&) = default;
};

// How a binding came about. Open: any other text (at most 32 characters)
// is `Other`, for the handlers to judge ("pc_allow", for one).
struct BindingVia {
    enum class Kind : std::uint8_t { Invite, Party, Other };
    Kind kind = Kind::Other;
    std::string other;  // Other's text
    friend bool operator==(const BindingVia&, const BindingVia&) = default;
};

// One person bound to this PC.
struct BindingInfo {
    std::int64_t telegram_user_id = 0;
    std::optional<std::string> username;
    std::optional<std::string> first_name;
    std::optional<Role> role;
    std::optional<BindingVia> via;
    std::vector<std::string> parties;
    friend bool operator==(const BindingInfo&, const BindingInfo&) = default;
};

}  // namespace halvern::transport::signaling
