#pragma once
// The TURN relay the stand-in backend hands a viewer page for a session, as
// a real backend hands out its relays: the relay's address and a credential
// made from a secret shared with the relay (the TURN REST scheme: the user
// name is "EXPIRY:NAME", the password the base64 of HMAC-SHA1 of the user
// name under the secret), so the credential lapses by itself.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace halvern::devbackend {

struct TurnRelay {
    std::string url;     // "turn:127.0.0.1:8781?transport=tcp"
    std::string secret;  // the relay's static auth secret
    std::chrono::seconds lifetime{12 * 3600};
};

// The page's RTCIceServer list for one session: [{urls, username, credential}].
[[nodiscard]] nlohmann::json turn_ice_servers(const TurnRelay& relay, std::string_view name, std::int64_t now_unix_s);

}  // namespace halvern::devbackend
