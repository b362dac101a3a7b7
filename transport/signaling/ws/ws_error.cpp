/*
 * Builds WebSocket errors from system codes and turns any error into one line for logs. The kind
 * chooses the fixed head of the line, and detail, the system's message or the HTTP status
 * completes it.
 */
#include "transport/signaling/ws/ws_error.hpp"

#include <fmt/format.h>

namespace halvern::transport::signaling::ws {

namespace {

// Statuses outside the table give an empty phrase, which text() takes as a sign to print the
// number alone: 404 becomes "HTTP error: 404 Not Found", 418 just "HTTP error: 418".
std::string_view reason_phrase(std::uint16_t status) {
    switch (status) {
        case 200: return "OK";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 426: return "Upgrade Required";
        case 429: return "Too Many Requests";
        case 500: return "Internal Server Error";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        default: return "";
    }
}

std::string with_detail(std::string_view head, const std::string& detail) {
    return detail.empty() ? std::string(head) : fmt::format("{}: {}", head, detail);
}

}  // namespace

WsError WsError::io_error(std::error_code code) {
    // detail stays empty so that text() falls back to the message of the code.
    WsError e{WsErrorKind::Io, {}, {}, 0};
    e.io = code;
    return e;
}

std::string WsError::text() const {
    switch (kind) {
        case WsErrorKind::ConnectionClosed: return with_detail("Connection closed normally", detail);
        case WsErrorKind::AlreadyClosed: return with_detail("Trying to work with closed connection", detail);
        // A detail, when there is one, replaces the system's message rather than being added to
        // it.
        case WsErrorKind::Io: return fmt::format("IO error: {}", detail.empty() ? io.message() : detail);
        case WsErrorKind::Tls: return with_detail("TLS error", detail);
        case WsErrorKind::HttpStatus: {
            auto phrase = reason_phrase(status);
            return phrase.empty() ? fmt::format("HTTP error: {}", status) : fmt::format("HTTP error: {} {}", status, phrase);
        }
        case WsErrorKind::Protocol: return with_detail("WebSocket protocol error", detail);
        case WsErrorKind::Capacity: return with_detail("Space limit exceeded", detail);
        case WsErrorKind::Utf8: return with_detail("UTF-8 encoding error", detail);
        case WsErrorKind::Url: return with_detail("URL error", detail);
        case WsErrorKind::HttpFormat: return with_detail("HTTP format error", detail);
    }
    // Reached only by a value outside the listed kinds. The switch has no default, so a compiler
    // can warn when a new kind lacks its case.
    return detail;
}

}  // namespace halvern::transport::signaling::ws
