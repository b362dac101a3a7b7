#pragma once
// The HTTP upgrade request of one signalling connection attempt.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/random.hpp"
#include "transport/signaling/ws/url.hpp"

namespace halvern::transport::signaling {

struct UpgradeRequest {
    std::string url_text;  // the address as the caller gave it
    ws::WsUrl url;
    std::string key;  // Sec-WebSocket-Key: base64 of 16 fresh random bytes
    std::optional<std::string> user_agent;

    // The request as it goes on the wire.
    [[nodiscard]] std::string http_text() const;
};

// The client request for `url`: GET of its path and query, with Host,
// Connection, Upgrade, Sec-WebSocket-Version, a new Sec-WebSocket-Key and the
// User-Agent when it is a valid header value (left out, with a warning,
// otherwise). An address that does not parse, or has no host, gives the
// error "ws url {url}" over the reason, and no network step is taken.
[[nodiscard]] base::Result<UpgradeRequest> build_upgrade_request(std::string_view url,
                                                                 const std::optional<std::string>& user_agent,
                                                                 base::RandomSource& random = base::system_random());

}  // namespace halvern::transport::signaling
