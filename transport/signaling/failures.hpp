#pragma once
// How a signalling connection fails, as values with fixed texts: the
// opening (`ConnectFailed`), a handshake that hears nothing
// (`HandshakeSilent`) and a handshake the backend refuses
// (`HandshakeRefused`). Each is logged once, where it is made.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "base/error.hpp"
#include "base/time.hpp"
#include "transport/signaling/socket_address.hpp"

namespace halvern::transport::signaling {

// The step of the opening that failed.
enum class ConnectStage : std::uint8_t { Dns, Tcp, Upgrade };
// "dns", "tcp", "upgrade".
[[nodiscard]] std::string_view log_name(ConnectStage stage);

struct ConnectFailure {
    enum class Kind : std::uint8_t { Timeout, NotResolved, Refused, Unreachable, Reset, Tls, Status, Other };
    Kind kind = Kind::Other;
    std::uint16_t status = 0;  // the HTTP status of `Status`

    [[nodiscard]] static ConnectFailure of(Kind kind) { return {kind, 0}; }
    [[nodiscard]] static ConnectFailure http_status(std::uint16_t code) { return {Kind::Status, code}; }
    friend bool operator==(const ConnectFailure&, const ConnectFailure&) = default;
};
// "timeout", "not_resolved", "refused", "unreachable", "reset", "tls",
// "status", "other".
[[nodiscard]] std::string_view log_name(ConnectFailure failure);

struct ConnectFailed {
    std::string url;
    ConnectStage stage = ConnectStage::Dns;
    ConnectFailure failure;
    base::Duration elapsed{};
    std::optional<SocketAddress> peer;  // set at the upgrade stage, after TCP connected
    std::string detail;

    // "ws connect to {url} ({stage} {failure}, {elapsed} ms): {detail}".
    [[nodiscard]] std::string text() const;
    // Every field by name: "ConnectFailed { url: …, stage: Upgrade, failure: Status(403), … }".
    [[nodiscard]] std::string fields_text() const;
};

// Makes the record of a failed opening that began at `started` (elapsed is
// `now - started`, zero when the clock reads earlier) and logs it at debug
// level. Never fails.
[[nodiscard]] ConnectFailed classify_connect_failure(std::string_view url, base::Instant started, base::Instant now,
                                                     ConnectStage stage, ConnectFailure failure,
                                                     std::optional<SocketAddress> peer, std::string detail);

// A socket error by its kind: refused; reset (reset, aborted, broken pipe,
// an unexpected end of the stream); unreachable (host or network
// unreachable, address not available, network down); timeout; other.
[[nodiscard]] ConnectFailure::Kind classify_socket_error(std::error_code error);

// The handshake heard no frame for its limit.
struct HandshakeSilent {
    std::string awaiting;  // "challenge" or "agent_ready"
    base::Duration silent_for{};
    std::uint32_t frames = 0;  // frames heard since the upgrade

    [[nodiscard]] std::string text() const;
    [[nodiscard]] std::string fields_text() const;
};

// The backend answered the handshake with an `error` message.
struct HandshakeRefused {
    std::string code;
    std::optional<std::string> message;
    std::string awaiting;

    [[nodiscard]] std::string text() const;
    [[nodiscard]] std::string fields_text() const;
};

// Logs the refusal at debug level and gives it.
[[nodiscard]] HandshakeRefused on_handshake_error(std::string code, std::optional<std::string> message,
                                                  std::string awaiting);

// What a handshake read or write can fail with: the silence, or any other
// error (the socket's, the parser's, a write past its limit).
using HandshakeError = std::variant<HandshakeSilent, base::Error>;
[[nodiscard]] std::string display(const HandshakeError& error);

}  // namespace halvern::transport::signaling
