#pragma once
// The opening handshake of RFC 6455 section 4.1, client side, without I/O:
// the text of the upgrade request and the check of the server's answer.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "transport/signaling/ws/url.hpp"
#include "transport/signaling/ws/ws_error.hpp"

namespace halvern::transport::signaling::ws {

// An answer whose head is longer than this is refused.
inline constexpr std::size_t kMaxResponseHead = 16 * 1024;

// "GET /path HTTP/1.1", then Host, Connection, Upgrade, Sec-WebSocket-Version,
// Sec-WebSocket-Key and, when given, User-Agent; nothing else.
[[nodiscard]] std::string upgrade_request_text(const WsUrl& url, std::string_view key,
                                               const std::optional<std::string>& user_agent);

// "the base64-encoded SHA-1 of the concatenation of the |Sec-WebSocket-Key|
// (as a string, not base64-decoded) with the string
// "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"".
[[nodiscard]] std::string accept_key_for(std::string_view key);

// Checks the server's answer in `received` (what has arrived so far): the
// length of its head once it is complete and valid (the bytes after it are
// the first frames), nothing while the head is still incomplete, or why the
// upgrade fails. Taken: HTTP/1.1 or later, status 101, "Upgrade: websocket",
// a "Connection" holding the token "Upgrade", the matching
// "Sec-WebSocket-Accept", and neither a sub-protocol nor an extension.
[[nodiscard]] std::expected<std::optional<std::size_t>, WsError> check_upgrade_response(std::string_view received,
                                                                                      std::string_view key);

}  // namespace halvern::transport::signaling::ws
