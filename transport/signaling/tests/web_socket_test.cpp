/*
 * Drives the client end of a WebSocket connection against a loopback server, first in plain and
 * then over TLS with a table of certificates. Each test gives the server its script as a lambda,
 * then run_io takes one client coroutine to its end; that coroutine connects and upgrades through
 * open() and reads from the WebSocket it gets. In the plain test both sides record what they saw
 * in locals of the test body, which are compared after the client has ended and the server has
 * been waited for.
 */
#include "transport/signaling/ws/web_socket.hpp"

#include <future>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "transport/signaling/tests/support/devbackend.hpp"
#include "transport/signaling/ws/connect.hpp"


namespace halvern::transport::signaling::ws {
namespace {

using testing::LoopbackServer;
using testing::ServerWs;
using testing::TestPki;

// Runs one coroutine to its end on the calling thread. io.run() returns when no work is left, so
// the future is already filled when get() is called; an exception thrown in the task comes out of
// get().
template <class T>
T run_io(Awaitable<T> task) {
    boost::asio::io_context io;
    auto done = boost::asio::co_spawn(io, std::move(task), boost::asio::use_future);
    io.run();
    return done.get();
}

// (Arguments by reference: GCC 12 copies a by-value coroutine argument made
// from a temporary bit by bit.)
Awaitable<std::expected<WebSocket, WsError>> open(const std::string& url, SocketAddress to, const TlsTrust& trust) {
    // The request stays in this coroutine's frame until upgrade() has ended, which matters because
    // upgrade() takes it by reference.
    auto request = build_upgrade_request(url, std::string("Halvern/0.1 (dev)"));
    if (!request) co_return std::unexpected(WsError::of(WsErrorKind::Url, request.error().display()));
    auto tcp = co_await tcp_connect(to);
    if (!tcp) co_return std::unexpected(WsError::io_error(tcp.error()));
    co_return co_await upgrade(std::move(*tcp), *request, trust);
}

TEST(WebSocket, TalksToABeastServer) {
    std::string head;
    std::vector<std::string> from_client;
    std::vector<std::string> pongs;
    LoopbackServer server([&](testing::tcp::socket& socket) {
        ServerWs ws(socket);
        head = ws.request_head();
        ws.text(R"({"type":"challenge","nonce":"n"})");
        auto r = ws.read();
        from_client.push_back(r.payload);
        ws.ping("abcd");
        // 70000 bytes are more than a 16-bit length can count (65535); the client must still hand
        // them over as one item.
        ws.binary(std::string(70000, 'b'));
        r = ws.read();  // the pong passes first, then this text
        from_client.push_back(r.payload);
        pongs = ws.pongs();
        ws.close(1001, "going away");
    });
    auto to = *SocketAddress::from_ip("127.0.0.1", server.port());
    std::string url = "ws://127.0.0.1:" + std::to_string(server.port()) + "/ws/agent";

    std::vector<Item> items;
    std::optional<SocketAddress> peer;
    // The coroutine reaches its captures through the lambda object, a temporary that lives until
    // the end of this full expression. run_io finishes the coroutine within it, so the references
    // stay valid.
    auto end = run_io([&]() -> Awaitable<ReadResult> {
        const TlsTrust system_trust;
        auto ws = co_await open(url, to, system_trust);
        if (!ws) co_return std::unexpected(ws.error());
        peer = ws->peer();
        for (;;) {
            auto item = co_await ws->read();
            if (!item || !*item) co_return item;
            // Stored before the switch, so the Close item that ends the loop counts too: text,
            // ping, binary and close make the four expected below.
            items.push_back(**item);
            switch ((*item)->kind) {
                case Item::Kind::Text: (void)co_await ws->send(Opcode::Text, R"({"type":"pong"})"); break;
                case Item::Kind::Ping: (void)co_await ws->send(Opcode::Pong, (*item)->payload); break;
                case Item::Kind::Binary: (void)co_await ws->send(Opcode::Text, "after binary"); break;
                case Item::Kind::Close: co_return item;
                default: break;
            }
        }
    }());
    // The server's lambda fills head, from_client and pongs by reference, so they are compared
    // only after this wait.
    ASSERT_TRUE(server.wait_done(1));
    ASSERT_TRUE(end.has_value()) << end.error().text();
    ASSERT_EQ(items.size(), 4u);
    EXPECT_EQ(items[0].payload, R"({"type":"challenge","nonce":"n"})");
    EXPECT_EQ(items[1].kind, Item::Kind::Ping);
    EXPECT_EQ(items[2].payload.size(), 70000u);
    EXPECT_EQ(items[3].close_code, 1001);
    EXPECT_EQ(items[3].payload, "going away");
    EXPECT_EQ(from_client, (std::vector<std::string>{R"({"type":"pong"})", "after binary"}));
    EXPECT_EQ(pongs, std::vector<std::string>{"abcd"});
    EXPECT_EQ(peer, to);
    EXPECT_NE(head.find("GET /ws/agent HTTP/1.1"), std::string::npos);
    EXPECT_NE(head.find("User-Agent: Halvern/0.1 (dev)"), std::string::npos);
    EXPECT_NE(head.find("Host: 127.0.0.1:" + std::to_string(server.port())), std::string::npos);
}

// One row of the TLS table: what the server's certificate says, whether the client trusts its
// issuer, and whether the connection must succeed. Rows that stop after `ok` connect by the
// literal address.
struct TlsCase {
    const char* name;
    std::vector<std::string> cert_names;
    bool trust_ca;
    bool ok;
    std::string host = "[::1]";  // in the URL; the connection goes to ::1 whatever it names
    std::string common_name = "halvern test server";
};

class WebSocketTls : public ::testing::TestWithParam<TlsCase> {};

TEST_P(WebSocketTls, ChecksTheServer) {
    const auto& c = GetParam();
    TestPki pki = testing::make_test_pki(c.cert_names, c.common_name);
    LoopbackServer server(
        [&](testing::tcp::socket& socket) {
            ServerWs ws(socket, &pki);
            ws.text("hello over tls");
            ws.close(1000, "");
        },
        "::1");
    auto to = *SocketAddress::from_ip("::1", server.port());
    std::string url = "wss://" + c.host + ":" + std::to_string(server.port()) + "/ws/agent";
    // The system's roots stay off, so the outcome depends on the test's own authorities. An
    // untrusted row still gets a root, that of a second PKI with the same names, so it tests a
    // foreign issuer and not an empty root list.
    TlsTrust trust{false, c.trust_ca ? pki.ca_pem : testing::make_test_pki(c.cert_names).ca_pem};
    auto r = run_io([&]() -> Awaitable<std::expected<std::string, WsError>> {
        auto ws = co_await open(url, to, trust);
        if (!ws) co_return std::unexpected(ws.error());
        auto item = co_await ws->read();
        if (!item) co_return std::unexpected(item.error());
        co_return (*item)->payload;
    }());
    server.wait_done(1);
    if (c.ok) {
        ASSERT_TRUE(r.has_value()) << r.error().text();
        EXPECT_EQ(*r, "hello over tls");
    } else {
        ASSERT_FALSE(r.has_value());
        // A refused certificate must be reported as Tls, not as an unfinished handshake, which
        // would be a Protocol error.
        EXPECT_EQ(r.error().kind, WsErrorKind::Tls) << r.error().text();
    }
}

// Only the name or the issuer differs between rows: "*.example.test" covers "backend.example.test"
// because the star is a whole label, while "back*.example.test" must not. The last argument turns
// `name` into the test's name, so names must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, WebSocketTls,
                         ::testing::Values(TlsCase{"trusted", {"IP:::1"}, true, true},
                                           TlsCase{"wrong_name", {"DNS:other.example", "IP:127.0.0.1"}, true, false},
                                           TlsCase{"unknown_ca", {"IP:::1"}, false, false},
                                           TlsCase{"dns_name", {"DNS:backend.test"}, true, true, "backend.test"},
                                           TlsCase{"wrong_dns_name", {"DNS:other.test"}, true, false, "backend.test"},
                                           // Right name only as the subject's CN, no subjectAltName.
                                           TlsCase{"common_name_only", {}, true, false, "backend.test", "backend.test"},
                                           TlsCase{"wildcard", {"DNS:*.example.test"}, true, true,
                                                   "backend.example.test"},
                                           TlsCase{"partial_wildcard", {"DNS:back*.example.test"}, true, false,
                                                   "backend.example.test"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace halvern::transport::signaling::ws
