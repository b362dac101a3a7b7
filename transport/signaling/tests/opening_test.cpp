#include "transport/signaling/opening.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include <boost/asio/write.hpp>

#include "base/log/capture_sink.hpp"
#include "base/runtime/runtime.hpp"
#include "base/testing/eventually.hpp"
#include "transport/signaling/detail/within.hpp"
#include "transport/signaling/tests/support/devbackend.hpp"

namespace halvern::transport::signaling {
namespace {

using namespace std::chrono_literals;
namespace rt = base::rt;
using testing::LoopbackServer;
using testing::ServerWs;
using testing::tcp;
namespace asio = boost::asio;
using K = ConnectFailure::Kind;

// A resolver with scripted answers; it can hold its answer until released.
class ScriptedResolver final : public Resolver {
public:
    base::Result<std::vector<SocketAddress>> answer;
    bool hold = false;

    base::Result<std::vector<SocketAddress>> resolve(const std::string& host, std::uint16_t) const override {
        std::unique_lock lock(mutex_);
        asked_host_ = host;
        ++calls_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !hold_now_; });
        return answer;
    }
    void arm_hold() { hold_now_ = hold = true; }
    void release() {
        std::lock_guard lock(mutex_);
        hold_now_ = false;
        changed_.notify_all();
    }
    bool wait_called() {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 10s, [&] { return calls_ > 0; });
    }
    [[nodiscard]] int calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable int calls_ = 0;
    mutable std::string asked_host_;
    bool hold_now_ = false;
};

SocketAddress at(const char* ip, std::uint16_t port) { return *SocketAddress::from_ip(ip, port); }

struct OpeningRig {
    log::ScopedCapture cap;
    base::ManualClock clock;
    rt::ManualTimers timers{clock};
    rt::Runtime runtime{rt::RuntimeOptions{2, 1, 8, "test"}};
    ScriptedResolver resolver;
    SignalingLimits limits;

    ~OpeningRig() {
        resolver.release();
        runtime.stop();  // its blocking jobs end before the resolver goes
    }

    rt::JoinHandle<std::expected<OpenedSocket, ConnectFailed>> start(const std::string& url, ws::TlsTrust trust = {}) {
        request = *build_upgrade_request(url, std::string("Halvern/0.1 (dev)"));
        url_ = url;
        env.emplace(OpeningEnv{timers, runtime.blocking(), resolver, std::move(trust)});
        return runtime.spawn("test-open", open_signaling_connection(*request, limits, url_, *env));
    }
    std::expected<OpenedSocket, ConnectFailed> open(const std::string& url, ws::TlsTrust trust = {}) {
        auto r = start(url, std::move(trust)).blocking_join(rt::system_timers().after(20s));
        if (!r) throw std::runtime_error("the opening did not end");
        return std::move(*r);
    }
    // Waits (real time, bounded) until the opening waits on `deadline`.
    bool wait_deadline(base::Instant deadline) {
        return base::testing::eventually([&] { return timers.next_deadline() == deadline; });
    }
    // Waits (real time, bounded) until `message` has been logged.
    bool wait_logged(std::string_view message) {
        return base::testing::eventually([&] { return cap->count(message) != 0; });
    }

    std::optional<UpgradeRequest> request;
    std::string url_;
    std::optional<OpeningEnv> env;
};

std::string ws_url(const char* host, std::uint16_t port) { return "ws://" + std::string(host) + ":" + std::to_string(port) + "/ws/agent"; }

TEST(Opening, PlainAndTls) {
    OpeningRig rig;
    LoopbackServer plain([](tcp::socket& s) { ServerWs ws(s); });
    auto opened = rig.open(ws_url("127.0.0.1", plain.port()));
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    EXPECT_EQ(opened->status, 101);
    EXPECT_EQ(opened->peer, at("127.0.0.1", plain.port()));
    auto connected = rig.cap->find("halvern_transport::signaling", "signaling: TCP connected; TLS and the upgrade next");
    ASSERT_EQ(connected.size(), 1u);
    EXPECT_EQ(connected[0].field_text("host"), "127.0.0.1");
    EXPECT_EQ(connected[0].field_text("addresses"), "127.0.0.1:" + std::to_string(plain.port()));
    EXPECT_EQ(connected[0].field_text("peer"), "127.0.0.1:" + std::to_string(plain.port()));

    // The bracketed IPv6 loopback: no resolver, the brackets gone from the host.
    auto pki = testing::make_test_pki({"IP:::1"});
    LoopbackServer secure([&](tcp::socket& s) { ServerWs ws(s, &pki); }, "::1");
    rig.cap->clear();
    auto tls = rig.open("wss://[::1]:" + std::to_string(secure.port()) + "/ws/agent", ws::TlsTrust{false, pki.ca_pem});
    ASSERT_TRUE(tls.has_value()) << tls.error().text();
    EXPECT_EQ(rig.resolver.calls(), 0);
    EXPECT_EQ(rig.cap->find("halvern_transport::signaling", "signaling: TCP connected; TLS and the upgrade next")
                  .at(0)
                  .field_text("host"),
              "::1");
}

TEST(Opening, ANameTriesItsAddressesInOrder) {
    OpeningRig rig;
    LoopbackServer v4_only([](tcp::socket& s) { ServerWs ws(s); });
    // IPv6 first, refused; then IPv4 within the same deadline.
    rig.resolver.answer = std::vector<SocketAddress>{at("::1", v4_only.port()), at("127.0.0.1", v4_only.port())};
    auto opened = rig.open(ws_url("localhost", v4_only.port()));
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    EXPECT_EQ(opened->peer, at("127.0.0.1", v4_only.port()));

    // And through the system's own resolver.
    OpeningRig system;
    system.env.reset();
    auto request = *build_upgrade_request(ws_url("localhost", v4_only.port()), std::nullopt);
    const OpeningEnv env{system.timers, system.runtime.blocking(), system_resolver(), {}};
    const std::string url = ws_url("localhost", v4_only.port());
    auto r = system.runtime.spawn("test-open", open_signaling_connection(request, system.limits, url, env))
                 .blocking_join(rt::system_timers().after(20s));
    ASSERT_TRUE(r && r->has_value());
}

TEST(Opening, EveryAddressRefused) {
    OpeningRig rig;
    const auto p6 = testing::closed_port("::1"), p4 = testing::closed_port("127.0.0.1");
    rig.resolver.answer = std::vector<SocketAddress>{at("::1", p6), at("127.0.0.1", p4)};
    auto r = rig.open(ws_url("backend.test", p4));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().stage, ConnectStage::Tcp);
    EXPECT_EQ(r.error().failure, ConnectFailure::of(K::Refused));
    EXPECT_FALSE(r.error().peer);
    EXPECT_EQ(r.error().detail, "TCP to [::1]:" + std::to_string(p6) + ",127.0.0.1:" + std::to_string(p4) +
                                    ": Connection refused");
    EXPECT_EQ(r.error().url, ws_url("backend.test", p4));
    auto line = rig.cap->find("halvern_transport::signaling", "signaling: opening the connection failed").at(0);
    EXPECT_EQ(line.field_text("peer"), "-");
}

TEST(Opening, NameLookupFailures) {
    struct Row {
        const char* name;
        base::Result<std::vector<SocketAddress>> answer;
        const char* detail;
    };
    const Row rows[] = {
        {"error", base::fail("Name or service not known"), "backend.test: Name or service not known"},
        {"empty", std::vector<SocketAddress>{}, "backend.test: no address"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        OpeningRig rig;
        rig.resolver.answer = row.answer;
        auto r = rig.open("wss://backend.test/ws/agent");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().stage, ConnectStage::Dns);
        EXPECT_EQ(r.error().failure, ConnectFailure::of(K::NotResolved));
        EXPECT_EQ(r.error().detail, row.detail);
    }
}

TEST(Opening, ALookupThatNeverAnswers) {
    OpeningRig rig;
    rig.resolver.arm_hold();
    auto handle = rig.start("wss://backend.test/ws/agent");
    ASSERT_TRUE(rig.resolver.wait_called());
    ASSERT_TRUE(rig.wait_deadline(rig.clock.now() + 10s));
    rig.timers.advance(10s);
    auto r = handle.blocking_join(rt::system_timers().after(20s));
    ASSERT_TRUE(r && !r->has_value());
    EXPECT_EQ((*r).error().stage, ConnectStage::Dns);
    EXPECT_EQ((*r).error().failure, ConnectFailure::of(K::Timeout));
    EXPECT_EQ((*r).error().detail, "no answer within 10000 ms (the name lookup); giving up this attempt");
    EXPECT_EQ((*r).error().elapsed, 10s);
}

TEST(Opening, ASlowLookupLeavesTheRestOfTheDeadline) {
    OpeningRig rig;
    LoopbackServer silent([](tcp::socket& s) { testing::drain_until_closed(s); });
    rig.resolver.answer = std::vector<SocketAddress>{at("127.0.0.1", silent.port())};
    rig.resolver.arm_hold();
    const base::Instant start = rig.clock.now();
    auto handle = rig.start(ws_url("backend.test", silent.port()));
    ASSERT_TRUE(rig.resolver.wait_called());
    ASSERT_TRUE(rig.wait_deadline(start + 10s));
    rig.timers.advance(9500ms);
    rig.resolver.release();
    // TCP connects at once; the upgrade has the last half second.
    ASSERT_TRUE(rig.wait_deadline(start + 10s));
    ASSERT_TRUE(rig.wait_logged("signaling: TCP connected; TLS and the upgrade next"));
    rig.timers.advance(500ms);
    auto r = handle.blocking_join(rt::system_timers().after(20s));
    ASSERT_TRUE(r && !r->has_value());
    const ConnectFailed& f = r->error();
    EXPECT_EQ(f.stage, ConnectStage::Upgrade);
    EXPECT_EQ(f.failure, ConnectFailure::of(K::Timeout));
    EXPECT_EQ(f.detail, "no answer within 10000 ms (TCP, TLS or the upgrade); giving up this attempt");
    EXPECT_EQ(f.peer, at("127.0.0.1", silent.port()));
    EXPECT_EQ(rig.cap->find("halvern_transport::signaling", "signaling: TCP connected; TLS and the upgrade next")
                  .at(0)
                  .field_text("dns_ms"),
              "9500");
}

// A listener whose accept queue is full: further connections hang, as on
// an address that drops packets.
struct Blackhole {
    asio::io_context io;
    tcp::acceptor acceptor{io};
    tcp::socket filler{io};
    std::uint16_t port = 0;
    Blackhole() {
        acceptor.open(tcp::v4());
        acceptor.bind(tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        acceptor.listen(0);
        port = acceptor.local_endpoint().port();
        filler.connect(acceptor.local_endpoint());
    }
};

TEST(Opening, AnAddressThatDropsPacketsHasOnlyItsShare) {
    OpeningRig rig;
    Blackhole hole;
    LoopbackServer good([](tcp::socket& s) { ServerWs ws(s); });
    rig.resolver.answer = std::vector<SocketAddress>{at("127.0.0.1", hole.port), at("127.0.0.1", good.port())};
    const base::Instant start = rig.clock.now();
    auto handle = rig.start(ws_url("backend.test", good.port()));
    ASSERT_TRUE(rig.wait_deadline(start + 5s));  // half of the 10 s for the first of two
    rig.timers.advance(5s);
    auto r = handle.blocking_join(rt::system_timers().after(20s));
    ASSERT_TRUE(r && r->has_value()) << (r && !r->has_value() ? r->error().text() : "");
    EXPECT_EQ((*r)->peer, at("127.0.0.1", good.port()));
}

TEST(Opening, AloneAnAddressThatDropsPacketsUsesTheWholeDeadline) {
    Blackhole hole;
    OpeningRig alone;  // a literal address: no lookup shares the deadline's instant
    auto h = alone.start(ws_url("127.0.0.1", hole.port));
    ASSERT_TRUE(alone.wait_deadline(alone.clock.now() + 10s));
    alone.timers.advance(10s);
    auto t = h.blocking_join(rt::system_timers().after(20s));
    ASSERT_TRUE(t && !t->has_value());
    EXPECT_EQ(t->error().stage, ConnectStage::Tcp);
    EXPECT_EQ(t->error().failure, ConnectFailure::of(K::Timeout));
    EXPECT_EQ(t->error().detail, "no answer within 10000 ms (TCP to 127.0.0.1:" + std::to_string(hole.port) +
                                     "); giving up this attempt");
}

TEST(Opening, AServerThatNeverAnswersTheUpgrade) {
    OpeningRig rig;
    LoopbackServer silent([](tcp::socket& s) { testing::drain_until_closed(s); });
    const base::Instant start = rig.clock.now();
    auto handle = rig.start(ws_url("127.0.0.1", silent.port()));
    ASSERT_TRUE(rig.wait_logged("signaling: TCP connected; TLS and the upgrade next"));
    ASSERT_TRUE(rig.wait_deadline(start + 10s));
    rig.timers.advance(10s - 1ms);
    EXPECT_EQ(rig.timers.next_deadline(), start + 10s);  // still waiting
    rig.timers.advance(1ms);
    auto r = handle.blocking_join(rt::system_timers().after(20s));
    ASSERT_TRUE(r && !r->has_value());
    EXPECT_EQ(r->error().stage, ConnectStage::Upgrade);
    EXPECT_EQ(r->error().failure, ConnectFailure::of(K::Timeout));
    EXPECT_EQ(r->error().peer, at("127.0.0.1", silent.port()));
    EXPECT_EQ(r->error().text(), "ws connect to " + ws_url("127.0.0.1", silent.port()) +
                                     " (upgrade timeout, 10000 ms): no answer within 10000 ms (TCP, TLS or the "
                                     "upgrade); giving up this attempt");
}

struct UpgradeCase {
    const char* name;
    std::function<void(tcp::socket&)> server;
    ConnectFailure failure;
};

void answer(tcp::socket& s, const std::string& response) {
    (void)testing::read_request_head(s);
    asio::write(s, asio::buffer(response));
    testing::drain_until_closed(s);
}

class OpeningUpgrade : public ::testing::TestWithParam<UpgradeCase> {};

TEST_P(OpeningUpgrade, SortsTheFailure) {
    OpeningRig rig;
    LoopbackServer server(GetParam().server);
    auto r = rig.open(ws_url("127.0.0.1", server.port()));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().stage, ConnectStage::Upgrade);
    EXPECT_EQ(r.error().failure, GetParam().failure) << r.error().detail;
    EXPECT_EQ(r.error().peer, at("127.0.0.1", server.port()));
}

INSTANTIATE_TEST_SUITE_P(
    Answers, OpeningUpgrade,
    ::testing::Values(
        UpgradeCase{"forbidden", [](tcp::socket& s) { answer(s, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n"); },
                    ConnectFailure::http_status(403)},
        UpgradeCase{"moved", [](tcp::socket& s) { answer(s, "HTTP/1.1 301 Moved Permanently\r\nLocation: ws://127.0.0.1/\r\n\r\n"); },
                    ConnectFailure::http_status(301)},
        UpgradeCase{"found", [](tcp::socket& s) { answer(s, "HTTP/1.1 302 Found\r\nLocation: /x\r\n\r\n"); },
                    ConnectFailure::http_status(302)},
        UpgradeCase{"temporary_redirect", [](tcp::socket& s) { answer(s, "HTTP/1.1 307 Temporary Redirect\r\n\r\n"); },
                    ConnectFailure::http_status(307)},
        UpgradeCase{"wrong_accept",
                    [](tcp::socket& s) {
                        answer(s,
                               "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                               "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n");
                    },
                    ConnectFailure::of(K::Other)},
        UpgradeCase{"reset",
                    [](tcp::socket& s) {
                        (void)testing::read_request_head(s);
                        testing::reset(s);
                    },
                    ConnectFailure::of(K::Reset)},
        UpgradeCase{"closed_midway",
                    [](tcp::socket& s) {
                        (void)testing::read_request_head(s);
                        asio::write(s, asio::buffer(std::string("HTTP/1.1 101 Switching")));
                        s.shutdown(tcp::socket::shutdown_send);
                        testing::drain_until_closed(s);
                    },
                    ConnectFailure::of(K::Reset)}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Opening, TlsSendsAndChecksTheHostName) {
    auto pki = testing::make_test_pki({"DNS:backend.test"});
    std::string sent_name;
    LoopbackServer server([&](tcp::socket& s) {
        ServerWs ws(s, &pki);
        sent_name = ws.server_name();
    });
    OpeningRig rig;
    rig.resolver.answer = std::vector<SocketAddress>{at("127.0.0.1", server.port())};
    auto r = rig.open("wss://backend.test:" + std::to_string(server.port()) + "/ws/agent", ws::TlsTrust{false, pki.ca_pem});
    ASSERT_TRUE(r.has_value()) << r.error().text();
    ASSERT_TRUE(server.wait_done(1));
    EXPECT_EQ(sent_name, "backend.test");
}

// An opening that its caller drops at a wait: what it had open is closed at
// once, and a lookup still running is left to finish alone.
TEST(Opening, ADroppedOpening) {
    auto dropped_at = [](OpeningRig& rig, const std::string& url, base::Instant at) {
        rig.request = *build_upgrade_request(url, std::nullopt);
        rig.url_ = url;
        rig.env.emplace(OpeningEnv{rig.timers, rig.runtime.blocking(), rig.resolver, {}});
        return rig.runtime.spawn("test-open", detail::within(rig.timers.at(at), [&rig] {
            return open_signaling_connection(*rig.request, rig.limits, rig.url_, *rig.env);
        }));
    };
    {
        OpeningRig rig;
        LoopbackServer silent([](tcp::socket& s) { testing::drain_until_closed(s); });
        auto handle = dropped_at(rig, ws_url("127.0.0.1", silent.port()), rig.clock.now() + 1s);
        ASSERT_TRUE(rig.wait_logged("signaling: TCP connected; TLS and the upgrade next"));
        ASSERT_TRUE(rig.wait_deadline(rig.clock.now() + 1s));
        rig.timers.advance(1s);
        auto r = handle.blocking_join(rt::system_timers().after(20s));
        ASSERT_TRUE(r.has_value());
        EXPECT_FALSE(r->has_value());  // dropped
        EXPECT_TRUE(silent.wait_done(1, 5s));  // the server saw the connection close
    }
    {
        OpeningRig rig;
        rig.resolver.answer = std::vector<SocketAddress>{at("127.0.0.1", testing::closed_port())};
        rig.resolver.arm_hold();
        auto handle = dropped_at(rig, "wss://backend.test/ws/agent", rig.clock.now() + 1s);
        ASSERT_TRUE(rig.resolver.wait_called());
        ASSERT_TRUE(rig.wait_deadline(rig.clock.now() + 1s));
        rig.timers.advance(1s);
        auto r = handle.blocking_join(rt::system_timers().after(20s));
        ASSERT_TRUE(r.has_value());
        EXPECT_FALSE(r->has_value());  // dropped while the lookup still runs
        rig.resolver.release();
        constexpr std::string_view late =
            "runtime: a blocking job finished after its caller gave up; undoing its result";
        ASSERT_TRUE(rig.wait_logged(late));
        EXPECT_EQ(rig.cap->count(late), 1u);
        EXPECT_EQ(rig.cap->count("signaling: TCP connected; TLS and the upgrade next"), 0u);
    }
}

TEST(Opening, TlsFailuresAndSchemes) {
    auto pki = testing::make_test_pki({"DNS:other.example"});
    LoopbackServer server([&](tcp::socket& s) { ServerWs ws(s, &pki); });
    const std::string url = "wss://127.0.0.1:" + std::to_string(server.port()) + "/ws/agent";
    {
        OpeningRig rig;  // a certificate for another name
        auto r = rig.open(url, ws::TlsTrust{false, pki.ca_pem});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().failure, ConnectFailure::of(K::Tls)) << r.error().detail;
        EXPECT_EQ(r.error().stage, ConnectStage::Upgrade);
    }
    {
        OpeningRig rig;  // a CA nobody trusts
        auto r = rig.open(url, ws::TlsTrust{false, testing::make_test_pki({"IP:127.0.0.1"}).ca_pem});
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().failure, ConnectFailure::of(K::Tls)) << r.error().detail;
    }
    {
        OpeningRig rig;
        LoopbackServer http([](tcp::socket& s) { testing::drain_until_closed(s); });
        auto r = rig.open("http://127.0.0.1:" + std::to_string(http.port()) + "/ws/agent");
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().stage, ConnectStage::Upgrade);
        EXPECT_EQ(r.error().failure, ConnectFailure::of(K::Other));
        EXPECT_EQ(r.error().detail, "URL error: URL scheme not supported");
    }
}

}  // namespace
}  // namespace halvern::transport::signaling
