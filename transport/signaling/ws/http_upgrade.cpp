#include "transport/signaling/ws/http_upgrade.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/base64.hpp"

namespace halvern::transport::signaling::ws {

namespace {

constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

bool has_token(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        auto comma = list.find(',');
        if (base::iequals_ascii(base::trim_ascii_blank(list.substr(0, comma)), token)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

struct Header {
    std::string_view name, value;
};

WsError format_error(std::string detail) { return WsError::of(WsErrorKind::HttpFormat, std::move(detail)); }

}  // namespace

std::string upgrade_request_text(const WsUrl& url, std::string_view key, const std::optional<std::string>& user_agent) {
    std::string out = fmt::format(
        "GET {} HTTP/1.1\r\nHost: {}\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Key: {}\r\n",
        url.resource, url.authority, key);
    if (user_agent) out += fmt::format("User-Agent: {}\r\n", *user_agent);
    out += "\r\n";
    return out;
}

std::string accept_key_for(std::string_view key) {
    std::string joined;
    joined.reserve(key.size() + kAcceptGuid.size());
    joined.append(key).append(kAcceptGuid);
    std::array<std::uint8_t, SHA_DIGEST_LENGTH> digest{};
    SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest.data());
    return base::base64_encode(digest);
}

std::expected<std::optional<std::size_t>, WsError> check_upgrade_response(std::string_view received,
                                                                        std::string_view key) {
    auto end = received.find("\r\n\r\n");
    if (end == std::string_view::npos) {
        if (received.size() > kMaxResponseHead) {
            return std::unexpected(WsError::of(
                WsErrorKind::Capacity, fmt::format("the upgrade answer's head is over {} bytes", kMaxResponseHead)));
        }
        return std::nullopt;
    }
    std::size_t head_size = end + 4;
    if (head_size > kMaxResponseHead) {
        return std::unexpected(
            WsError::of(WsErrorKind::Capacity, fmt::format("the upgrade answer's head is over {} bytes", kMaxResponseHead)));
    }
    std::string_view head = received.substr(0, end);

    // Status line: "HTTP/1.1 101 Switching Protocols".
    auto line_end = head.find("\r\n");
    std::string_view status_line = head.substr(0, line_end);
    if (!status_line.starts_with("HTTP/") || status_line.size() < 12 || status_line[8] != ' ') {
        return std::unexpected(format_error("the answer is not HTTP"));
    }
    char major = status_line[5], minor = status_line[7];
    if (!std::isdigit(static_cast<unsigned char>(major)) || status_line[6] != '.' ||
        !std::isdigit(static_cast<unsigned char>(minor))) {
        return std::unexpected(format_error("the answer is not HTTP"));
    }
    std::string_view code_text = status_line.substr(9, 3);
    if (!std::all_of(code_text.begin(), code_text.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
        (status_line.size() > 12 && status_line[12] != ' ')) {
        return std::unexpected(format_error("the answer's status is not a number"));
    }
    auto status = static_cast<std::uint16_t>((code_text[0] - '0') * 100 + (code_text[1] - '0') * 10 + (code_text[2] - '0'));
    // "The method of the request MUST be GET, and the HTTP version MUST be at
    // least 1.1."
    if (major < '1' || (major == '1' && minor < '1')) {
        return std::unexpected(WsError::protocol("HTTP version must be 1.1 or higher"));
    }
    // "If the status code received from the server is not 101, the client
    // handles the response per HTTP procedures"; redirects are not followed.
    if (status != 101) {
        WsError e = WsError::of(WsErrorKind::HttpStatus);
        e.status = status;
        return std::unexpected(std::move(e));
    }

    std::vector<Header> headers;
    std::string_view lines = line_end == std::string_view::npos ? std::string_view{} : head.substr(line_end + 2);
    while (!lines.empty()) {
        auto eol = lines.find("\r\n");
        std::string_view line = lines.substr(0, eol);
        lines = eol == std::string_view::npos ? std::string_view{} : lines.substr(eol + 2);
        auto colon = line.find(':');
        if (colon == std::string_view::npos || colon == 0 || line.front() == ' ' || line.front() == '\t') {
            return std::unexpected(format_error("a malformed header line in the answer"));
        }
        std::string_view name = line.substr(0, colon);
        if (name.find_first_of(" \t") != std::string_view::npos) {
            return std::unexpected(format_error("a malformed header line in the answer"));
        }
        headers.push_back({name, base::trim_ascii_blank(line.substr(colon + 1))});
    }
    auto count = [&](std::string_view name) {
        return std::count_if(headers.begin(), headers.end(), [&](const Header& h) { return base::iequals_ascii(h.name, name); });
    };
    auto find = [&](std::string_view name) -> const Header* {
        for (const auto& h : headers) {
            if (base::iequals_ascii(h.name, name)) return &h;
        }
        return nullptr;
    };

    const Header* upgrade = find("Upgrade");
    if (!upgrade || count("Upgrade") != 1 || !base::iequals_ascii(upgrade->value, "websocket")) {
        return std::unexpected(WsError::protocol("no \"Upgrade: websocket\" in the server's answer"));
    }
    bool connection_upgrade = std::any_of(headers.begin(), headers.end(), [](const Header& h) {
        return base::iequals_ascii(h.name, "Connection") && has_token(h.value, "Upgrade");
    });
    if (!connection_upgrade) {
        return std::unexpected(WsError::protocol("no \"Connection: Upgrade\" in the server's answer"));
    }
    const Header* accept = find("Sec-WebSocket-Accept");
    if (!accept || count("Sec-WebSocket-Accept") != 1 || accept->value != accept_key_for(key)) {
        return std::unexpected(WsError::protocol("the server's Sec-WebSocket-Accept does not match the key"));
    }
    if (find("Sec-WebSocket-Protocol")) {
        return std::unexpected(WsError::protocol("the server chose a sub-protocol that was not asked for"));
    }
    if (find("Sec-WebSocket-Extensions")) {
        return std::unexpected(WsError::protocol("the server chose an extension that was not asked for"));
    }
    return head_size;
}

}  // namespace halvern::transport::signaling::ws
