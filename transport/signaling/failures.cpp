#include "transport/signaling/failures.hpp"

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>

#include <fmt/format.h>

#include "base/json/value.hpp"
#include "base/log/log.hpp"
#include "transport/signaling/log_target.hpp"

namespace halvern::transport::signaling {

namespace {

std::string_view variant_name(ConnectFailure::Kind kind) {
    switch (kind) {
        case ConnectFailure::Kind::Timeout: return "Timeout";
        case ConnectFailure::Kind::NotResolved: return "NotResolved";
        case ConnectFailure::Kind::Refused: return "Refused";
        case ConnectFailure::Kind::Unreachable: return "Unreachable";
        case ConnectFailure::Kind::Reset: return "Reset";
        case ConnectFailure::Kind::Tls: return "Tls";
        case ConnectFailure::Kind::Status: return "Status";
        case ConnectFailure::Kind::Other: return "Other";
    }
    return "Other";
}

std::string_view stage_variant(ConnectStage stage) {
    switch (stage) {
        case ConnectStage::Dns: return "Dns";
        case ConnectStage::Tcp: return "Tcp";
        case ConnectStage::Upgrade: return "Upgrade";
    }
    return "Dns";
}

// A text in double quotes with quotes, backslashes and control characters
// escaped, as the JSON reader's errors show found strings ("string \"…\"").
std::string quoted(std::string_view s) { return base::json::Value(std::string(s)).unexpected().substr(7); }

std::string optional_quoted(const std::optional<std::string>& s) {
    return s ? fmt::format("Some({})", quoted(*s)) : std::string("None");
}

}  // namespace

std::string_view log_name(ConnectStage stage) {
    switch (stage) {
        case ConnectStage::Dns: return "dns";
        case ConnectStage::Tcp: return "tcp";
        case ConnectStage::Upgrade: return "upgrade";
    }
    return "dns";
}

std::string_view log_name(ConnectFailure failure) {
    switch (failure.kind) {
        case ConnectFailure::Kind::Timeout: return "timeout";
        case ConnectFailure::Kind::NotResolved: return "not_resolved";
        case ConnectFailure::Kind::Refused: return "refused";
        case ConnectFailure::Kind::Unreachable: return "unreachable";
        case ConnectFailure::Kind::Reset: return "reset";
        case ConnectFailure::Kind::Tls: return "tls";
        case ConnectFailure::Kind::Status: return "status";
        case ConnectFailure::Kind::Other: return "other";
    }
    return "other";
}

std::string ConnectFailed::text() const {
    return fmt::format("ws connect to {} ({} {}, {} ms): {}", url, log_name(stage), log_name(failure), whole_ms(elapsed),
                       detail);
}

std::string ConnectFailed::fields_text() const {
    std::string failure_text(variant_name(failure.kind));
    if (failure.kind == ConnectFailure::Kind::Status) failure_text += fmt::format("({})", failure.status);
    return fmt::format("ConnectFailed {{ url: {}, stage: {}, failure: {}, elapsed: {}ms, peer: {}, detail: {} }}",
                       quoted(url), stage_variant(stage), failure_text, whole_ms(elapsed),
                       peer ? fmt::format("Some({})", peer->text()) : std::string("None"), quoted(detail));
}

ConnectFailed classify_connect_failure(std::string_view url, base::Instant started, base::Instant now,
                                       ConnectStage stage, ConnectFailure failure, std::optional<SocketAddress> peer,
                                       std::string detail) {
    ConnectFailed f{std::string(url), stage, failure, now > started ? now - started : base::Duration::zero(),
                    std::move(peer), std::move(detail)};
    HLOG_DEBUG(kLogTarget, "signaling: opening the connection failed", {"url", f.url}, {"stage", log_name(f.stage)},
               {"failure", log_name(f.failure)},
               f.failure.kind == ConnectFailure::Kind::Status ? log::Field("status", f.failure.status)
                                                              : log::Field("status", "-"),
               {"peer", address_or_dash(f.peer)}, {"elapsed_ms", whole_ms(f.elapsed)}, {"detail", f.detail});
    return f;
}

ConnectFailure::Kind classify_socket_error(std::error_code error) {
    using K = ConnectFailure::Kind;
    if (error == std::errc::connection_refused) return K::Refused;
    if (error == std::errc::connection_reset || error == std::errc::connection_aborted ||
        error == std::errc::broken_pipe) {
        return K::Reset;
    }
    // An unexpected end of the stream, plain or under TLS.
    static const std::error_code eof = boost::system::error_code(boost::asio::error::eof);
    static const std::error_code truncated = boost::system::error_code(boost::asio::ssl::error::stream_truncated);
    if (error == eof || error == truncated) {
        return K::Reset;
    }
    if (error == std::errc::host_unreachable || error == std::errc::network_unreachable ||
        error == std::errc::address_not_available || error == std::errc::network_down) {
        return K::Unreachable;
    }
    if (error == std::errc::timed_out) return K::Timeout;
    return K::Other;
}

std::string HandshakeSilent::text() const {
    return fmt::format(
        "the backend said nothing for {} ms while this agent waited for {} ({} frame(s) heard since the upgrade): the "
        "connection delivers nothing",
        whole_ms(silent_for), awaiting, frames);
}

std::string HandshakeSilent::fields_text() const {
    return fmt::format("HandshakeSilent {{ awaiting: {}, silent_for: {}ms, frames: {} }}", quoted(awaiting),
                       whole_ms(silent_for), frames);
}

std::string HandshakeRefused::text() const {
    return fmt::format("the backend refused the handshake while this agent waited for {}: {} {}", awaiting, code,
                       optional_quoted(message));
}

std::string HandshakeRefused::fields_text() const {
    return fmt::format("HandshakeRefused {{ code: {}, message: {}, awaiting: {} }}", quoted(code),
                       optional_quoted(message), quoted(awaiting));
}

HandshakeRefused on_handshake_error(std::string code, std::optional<std::string> message, std::string awaiting) {
    HandshakeRefused r{std::move(code), std::move(message), std::move(awaiting)};
    HLOG_DEBUG(kLogTarget, "handshake answered with an error frame", {"code", r.code},
               {"message", r.message ? std::string_view(*r.message) : std::string_view("-")},
               {"awaiting", r.awaiting});
    return r;
}

std::string display(const HandshakeError& error) {
    if (const auto* silent = std::get_if<HandshakeSilent>(&error)) return silent->text();
    return std::get<base::Error>(error).display();
}

}  // namespace halvern::transport::signaling
