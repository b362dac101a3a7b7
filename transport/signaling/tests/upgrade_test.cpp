#include "transport/signaling/upgrade_request.hpp"

#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "transport/signaling/ws/http_upgrade.hpp"

namespace halvern::transport::signaling {
namespace {

TEST(WsUrl, Parts) {
    struct Row {
        std::string_view text, host, authority, resource;
        std::uint16_t port;
        bool bracketed;
    };
    const Row rows[] = {
        {"wss://backend.example/ws/agent", "backend.example", "backend.example", "/ws/agent", 443, false},
        {"ws://backend.example/ws/agent?v=1", "backend.example", "backend.example", "/ws/agent?v=1", 80, false},
        {"wss://backend.example:8443", "backend.example", "backend.example:8443", "/", 8443, false},
        {"WSS://[::1]:9000/ws", "::1", "[::1]:9000", "/ws", 9000, true},
        {"wss://user:pw@host.example/x", "host.example", "host.example", "/x", 443, false},
        {"http://h?q", "h", "h", "/?q", 80, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text);
        auto u = ws::parse_url(row.text);
        ASSERT_TRUE(u.has_value()) << u.error();
        EXPECT_EQ(u->host, row.host);
        EXPECT_EQ(u->authority, row.authority);
        EXPECT_EQ(u->resource, row.resource);
        EXPECT_EQ(u->port_or_default(), row.port);
        EXPECT_EQ(u->bracketed, row.bracketed);
    }
    for (std::string_view bad : {"", "backend.example/ws", "wss:/x", "wss://", "wss://:443/x", "wss://h:99999",
                                 "wss://h:x", "wss://h/a b", "wss://h/#frag", "wss://[::1/x", "wss://u@/x"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(ws::parse_url(bad).has_value());
    }
}

TEST(UpgradeRequest, TheRequestText) {
    base::SeededRandom random(7);
    log::ScopedCapture cap;
    auto req = build_upgrade_request("wss://user@backend.example:8443/ws/agent?x=1", std::string("Halvern/1.0 (dev)"), random);
    ASSERT_TRUE(req.has_value()) << req.error().display();
    EXPECT_EQ(req->key.size(), 24u);
    EXPECT_EQ(req->http_text(),
              "GET /ws/agent?x=1 HTTP/1.1\r\nHost: backend.example:8443\r\nConnection: Upgrade\r\n"
              "Upgrade: websocket\r\nSec-WebSocket-Version: 13\r\nSec-WebSocket-Key: " +
                  req->key + "\r\nUser-Agent: Halvern/1.0 (dev)\r\n\r\n");
    EXPECT_EQ(cap->find("halvern_transport::signaling", "signaling upgrade: User-Agent set").size(), 1u);
    auto again = build_upgrade_request("wss://backend.example/ws/agent", std::nullopt, random);
    ASSERT_TRUE(again.has_value());
    EXPECT_NE(again->key, req->key);  // a fresh key every attempt
    EXPECT_EQ(again->http_text().find("User-Agent"), std::string::npos);
    EXPECT_EQ(cap->count("signaling upgrade: no User-Agent given; sent without one"), 1u);
}

TEST(UpgradeRequest, UserAgentMustBeAHeaderValue) {
    log::ScopedCapture cap;
    auto with_tab = build_upgrade_request("ws://h/", std::string("Halvern\t/1.0"));
    ASSERT_TRUE(with_tab.has_value());
    EXPECT_EQ(with_tab->user_agent, "Halvern\t/1.0");
    auto with_lf = build_upgrade_request("ws://h/", std::string("Halvern/1.0\nX-Evil: 1"));
    ASSERT_TRUE(with_lf.has_value());
    EXPECT_FALSE(with_lf->user_agent.has_value());
    EXPECT_EQ(with_lf->http_text().find("Evil"), std::string::npos);
    auto warned = cap->find(log::Level::Warn,
                            "signaling upgrade: the User-Agent is not a valid header (failed to parse header value); "
                            "sent without one");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field_text("user_agent"), "Halvern/1.0\nX-Evil: 1");
    EXPECT_FALSE(build_upgrade_request("ws://h/", std::string("a\x7f"))->user_agent.has_value());
    EXPECT_TRUE(build_upgrade_request("ws://h/", std::string("caf\xc3\xa9"))->user_agent.has_value());
}

TEST(UpgradeRequest, AnAddressWithoutHostGivesNoRequest) {
    auto r = build_upgrade_request("wss:///ws/agent", std::nullopt);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "ws url wss:///ws/agent: empty host");
    base::FailingRandom broken;
    EXPECT_FALSE(build_upgrade_request("wss://h/", std::nullopt, broken).has_value());
}

TEST(UpgradeResponse, Checks) {
    // RFC 6455 section 1.3's example key and answer.
    const std::string key = "dGhlIHNhbXBsZSBub25jZQ==";
    EXPECT_EQ(ws::accept_key_for(key), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
    auto head = [&](std::string_view status_line, std::string_view headers) {
        return std::string(status_line) + "\r\n" + std::string(headers) + "\r\n";
    };
    const std::string good_headers =
        "Upgrade: WebSocket\r\nConnection: keep-alive, upgrade\r\nSec-WebSocket-Accept:  s3pPLMBiTxaQ9kYGzzhZRbK+xOo= \r\n";
    auto ok = head("HTTP/1.1 101 Switching Protocols", good_headers) + "\x81\x02hi";
    auto checked = ws::check_upgrade_response(ok, key);
    ASSERT_TRUE(checked.has_value()) << checked.error().text();
    ASSERT_TRUE(checked->has_value());
    EXPECT_EQ(ok.substr(**checked), "\x81\x02hi");
    // Not complete yet.
    auto partial = ws::check_upgrade_response(ok.substr(0, 30), key);
    ASSERT_TRUE(partial.has_value());
    EXPECT_FALSE(partial->has_value());

    struct Row {
        std::string text;
        ws::WsErrorKind kind;
        std::uint16_t status;
    };
    const Row rows[] = {
        {head("HTTP/1.1 403 Forbidden", "Content-Length: 0\r\n"), ws::WsErrorKind::HttpStatus, 403},
        {head("HTTP/1.1 301 Moved Permanently", "Location: wss://elsewhere/\r\n"), ws::WsErrorKind::HttpStatus, 301},
        {head("HTTP/1.1 302 Found", "Location: /x\r\n"), ws::WsErrorKind::HttpStatus, 302},
        {head("HTTP/1.1 307 Temporary Redirect", ""), ws::WsErrorKind::HttpStatus, 307},
        {head("HTTP/1.0 101 Switching Protocols", good_headers), ws::WsErrorKind::Protocol, 0},
        {head("HTTP/1.1 101 Switching Protocols", "Connection: Upgrade\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"),
         ws::WsErrorKind::Protocol, 0},
        {head("HTTP/1.1 101 Switching Protocols", "Upgrade: websocket\r\nSec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"),
         ws::WsErrorKind::Protocol, 0},
        {head("HTTP/1.1 101 Switching Protocols", "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: AAAA\r\n"),
         ws::WsErrorKind::Protocol, 0},
        {head("HTTP/1.1 101 Switching Protocols", good_headers + "Sec-WebSocket-Protocol: chat\r\n"),
         ws::WsErrorKind::Protocol, 0},
        {head("HTTP/1.1 101 Switching Protocols", good_headers + "Sec-WebSocket-Extensions: permessage-deflate\r\n"),
         ws::WsErrorKind::Protocol, 0},
        {head("SSH-2.0-OpenSSH_9.2", ""), ws::WsErrorKind::HttpFormat, 0},
        {head("HTTP/1.1 101 Switching Protocols", "Bad header\r\n"), ws::WsErrorKind::HttpFormat, 0},
        {std::string(ws::kMaxResponseHead + 1, 'x'), ws::WsErrorKind::Capacity, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text.substr(0, 60));
        auto r = ws::check_upgrade_response(row.text + (row.kind == ws::WsErrorKind::Capacity ? "" : "\r\n"), key);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, row.kind) << r.error().text();
        EXPECT_EQ(r.error().status, row.status);
    }
}

}  // namespace
}  // namespace halvern::transport::signaling
