#pragma once
// The report endpoint's side of one TLS connection of the signalling
// server, once the request's head is read. For the server's own file.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "tools/devbackend/agent_handshake.hpp"
#include "tools/devbackend/report_desk.hpp"

namespace halvern::devbackend {

using ReportStream = boost::beast::ssl_stream<boost::asio::ip::tcp::socket>;
using ReportParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

boost::asio::awaitable<void> serve_report(ReportDesk& desk, const KeyBook& keys, ReportStream& stream,
                                          boost::beast::flat_buffer& buffer, ReportParser& parser);

// The answer to a report that came whole: status, headers, body.
struct ReportVerdict {
    unsigned status = 201;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};
[[nodiscard]] ReportVerdict judge_report(ReportDesk& desk, const KeyBook& keys,
                                         const std::vector<std::pair<std::string, std::string>>& headers,
                                         std::string body);

}  // namespace halvern::devbackend
