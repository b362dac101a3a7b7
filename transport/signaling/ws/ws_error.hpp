#pragma once
// Errors of the WebSocket client, sorted by what went wrong, so that the
// opening can tell a reset from a TLS failure from an HTTP refusal, and so
// that every one of them has a plain text for logs.

#include <cstdint>
#include <string>
#include <system_error>

namespace halvern::transport::signaling::ws {

enum class WsErrorKind : std::uint8_t {
    ConnectionClosed,  // the closing handshake is done; nothing more to read
    AlreadyClosed,     // used after it was closed or failed
    Io,                // the socket failed (`io` holds the system's code)
    Tls,               // the TLS layer refused or failed
    HttpStatus,        // the upgrade was answered without switching protocols
    Protocol,          // the peer broke RFC 6455 (or the upgrade's rules)
    Capacity,          // a message or the response head is over our limits
    Utf8,              // a text message or close reason is not UTF-8
    Url,               // the address cannot be used (scheme, host)
    HttpFormat,        // the response head is not HTTP
};

// The upgrade ended before the whole response head came.
inline constexpr const char* kHandshakeNotFinished = "Handshake not finished";
// The stream ended in the middle of a frame.
inline constexpr const char* kResetWithoutClosingHandshake = "Connection reset without closing handshake";

struct WsError {
    WsErrorKind kind = WsErrorKind::Protocol;
    std::string detail;        // what the kind's text is completed with
    std::error_code io;        // Io
    std::uint16_t status = 0;  // HttpStatus

    [[nodiscard]] static WsError io_error(std::error_code code);
    [[nodiscard]] static WsError protocol(std::string detail) { return {WsErrorKind::Protocol, std::move(detail), {}, 0}; }
    [[nodiscard]] static WsError of(WsErrorKind kind, std::string detail = {}) { return {kind, std::move(detail), {}, 0}; }

    // One line: "IO error: Connection refused", "HTTP error: 403 Forbidden",
    // "WebSocket protocol error: Handshake not finished", …
    [[nodiscard]] std::string text() const;
};

}  // namespace halvern::transport::signaling::ws
