#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "app/src/ground/os_version/os_version.hpp"
#include "app/src/supervision/start_failure/beacon.hpp"
#include "app/src/supervision/start_failure/tests/loopback.hpp"
#include "base/log/capture_sink.hpp"

namespace halvern::app::start_failure {
namespace {

TEST(Beacon, ReportAddress) {
    struct Case {
        const char* server;
        std::optional<std::string> url;
        std::optional<std::string> reason;
    };
    const Case cases[] = {
        {"wss://user:pw@api.example.com:8443/ws/agent?x=1#f", "https://api.example.com:8443/api/agent/start-failure", {}},
        {"ws://127.0.0.1:8787/ws/agent", "http://127.0.0.1:8787/api/agent/start-failure", {}},
        {"  wss://api.halvern.app/ws/agent ", "https://api.halvern.app/api/agent/start-failure", {}},
        {"https://api.halvern.app/ws", {}, "the server address https://api.halvern.app/ws has the scheme https, not ws or wss"},
        {"tcp://api.halvern.app:1", {}, "the server address tcp://api.halvern.app:1 has the scheme tcp, not ws or wss"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server);
        auto got = report_address(c.server);
        if (c.url) {
            ASSERT_TRUE(got) << got.error();
            EXPECT_EQ(*got, *c.url);
        } else {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), *c.reason);
        }
    }
    auto not_url = report_address("no address");
    ASSERT_FALSE(not_url);
    EXPECT_TRUE(not_url.error().starts_with("the server address no address is not a URL: ")) << not_url.error();
}

TEST(Beacon, DetailCodeIsTheLastHresultWord) {
    const std::pair<const char*, std::optional<std::string>> rows[] = {
        {"WebView2 error 0x80070002 (\"file not found\")", "0x80070002"},
        {"first 0x80004005 then 0X8007000E", "0x8007000e"},
        {"glued a0x80070002 and 0x80070002b", std::nullopt},
        {"under_0x80070002", std::nullopt},
        {"nine digits 0x800700021", std::nullopt},
        {"seven 0x8007000", std::nullopt},
        {"no code here", std::nullopt},
    };
    for (const auto& [reason, code] : rows) EXPECT_EQ(detail_code_of(reason), code) << reason;
}

core::build_info::BuildInfo build_with(std::optional<std::string> commit, bool test_key = false) {
    core::build_info::BuildInfo b;
    b.version = "1.4.2";
    b.channel = core::build_info::BuildChannel::Release;
    b.commit = std::move(commit);
    b.test_signing_key = test_key;
    return b;
}

TEST(Beacon, BodyAndUserAgent) {
    auto full = build_with(std::string(40, 'a'));
    auto body = beacon_body({"3f2c1d4e-5a6b-4c7d-8e9f-0a1b2c3d4e5f", &full, "10.0.22631.4169", "0x80070002"});
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(*body,
              "{\"reason\":\"webview2_missing\",\"device_id\":\"3f2c1d4e-5a6b-4c7d-8e9f-0a1b2c3d4e5f\",\"version\":"
              "\"1.4.2\",\"channel\":\"release\",\"commit\":\"aaaaaaa\",\"os\":\"10.0.22631.4169\",\"detail_code\":"
              "\"0x80070002\"}");
    auto bare = build_with(std::nullopt);
    auto without = beacon_body({"3f2c1d4e-5a6b-4c7d-8e9f-0a1b2c3d4e5f", &bare, "10.0.22631", std::nullopt});
    ASSERT_TRUE(without);
    EXPECT_EQ(without->find("commit"), std::string::npos);
    EXPECT_EQ(without->find("detail_code"), std::string::npos);
    auto bad_id = beacon_body({"", &bare, "10.0.22631", std::nullopt});
    ASSERT_FALSE(bad_id);
    EXPECT_EQ(bad_id.error(), "device_id: ");

    EXPECT_EQ(user_agent(bare), "Halvern/1.4.2 (release)");
    EXPECT_EQ(user_agent(build_with(std::nullopt, true)), "Halvern/1.4.2 (release; test-key)");
}

TEST(Beacon, OsVersion) {
    auto dword = [](std::uint32_t n) {
        return platform::RegistryValue{platform::RegistryValue::Type::Dword,
                                       {static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(n >> 8),
                                        static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 24)},
                                       {}};
    };
    struct Case {
        const char* name;
        platform::KernelVersion kernel;
        std::optional<platform::RegistryValue> ubr;
        std::optional<std::string> os;  // none: no version
    };
    const Case cases[] = {
        {"with the revision", {10, 0, 22631}, dword(4169), "10.0.22631.4169"},
        {"UBR missing", {10, 0, 22631}, std::nullopt, "10.0.22631"},
        {"UBR a string", {10, 0, 22631}, platform::RegistryValue{platform::RegistryValue::Type::String, {}, "4169"},
         "10.0.22631"},
        {"UBR big-endian", {10, 0, 19045}, platform::RegistryValue{platform::RegistryValue::Type::DwordBigEndian,
                                                                    {0, 0, 0x10, 0x49}, {}},
         "10.0.19045.4169"},
        {"a seven-digit revision", {10, 0, 22631}, dword(1234567), "10.0.22631"},
        {"a seven-digit build", {10, 0, 1234567}, dword(1), std::nullopt},
        {"a four-digit major", {1000, 0, 22631}, dword(1), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::SimVersionSystem sim;
        sim.version = c.kernel;
        if (c.ubr) sim.values.push_back({"UBR", *c.ubr});
        auto got = start_failure_os_version(sim);
        EXPECT_EQ(got.has_value(), c.os.has_value());
        if (got && c.os) {
            EXPECT_EQ(got->os, *c.os);
        }
    }
    platform::SimVersionSystem failing;
    failing.version = std::int32_t(-1073741823);
    EXPECT_EQ(start_failure_os_version(failing).error(), "RtlGetVersion: NTSTATUS 0xc0000001");
}

TEST(Beacon, BuildNumber) {
    auto text = [](std::string s) {
        platform::SimVersionSystem sim;
        sim.values.push_back({"CurrentBuild", platform::RegistryValue{platform::RegistryValue::Type::String, {}, s}});
        return windows_build_number(sim);
    };
    EXPECT_EQ(text(" 19045\t").value(), 19045u);
    EXPECT_EQ(text("+19045").value(), 19045u);
    EXPECT_EQ(text("19045.1").error(), "CurrentBuild \"19045.1\": invalid digit found in string");
    EXPECT_EQ(text("").error(), "CurrentBuild \"\": cannot parse integer from empty string");
    EXPECT_EQ(text("99999999999").error(), "CurrentBuild \"99999999999\": number too large to fit in target type");
    platform::SimVersionSystem no_key;
    no_key.key_error = "access denied";
    EXPECT_EQ(windows_build_number(no_key).error(), "CurrentVersion key: access denied");
}

// A loopback server that answers one request as scripted (or not at all).
class ScriptedServer {
public:
    explicit ScriptedServer(std::string response) : response_(std::move(response)) {
        fd_ = testing::listen_loopback(&port_);
        thread_ = std::thread([this] {
            int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0) return;
            std::string got;
            char buf[4096];
            while (true) {
                auto head = got.find("\r\n\r\n");
                if (head != std::string::npos) {
                    auto cl = got.find("Content-Length: ");
                    std::size_t n = cl == std::string::npos ? 0 : std::stoul(got.substr(cl + 16));
                    if (got.size() >= head + 4 + n) break;
                }
                ssize_t r = ::recv(c, buf, sizeof buf, 0);
                if (r <= 0) break;
                got.append(buf, static_cast<std::size_t>(r));
            }
            request_ = got;
            if (!response_.empty()) (void)!::send(c, response_.data(), response_.size(), MSG_NOSIGNAL);
            while (!stop_) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            ::close(c);
        });
    }
    ~ScriptedServer() {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_);
        thread_.join();
    }
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/api/agent/start-failure"; }
    const std::string& request() const { return request_; }

private:
    int fd_;
    std::uint16_t port_ = 0;
    std::string response_;
    std::string request_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

std::string dead_url() {
    std::uint16_t port = 0;
    ::close(testing::listen_loopback(&port));  // nothing listens there now
    return "http://127.0.0.1:" + std::to_string(port) + "/api/agent/start-failure";
}

TEST(Beacon, AnswersOfTheServer) {
    struct Case {
        const char* name;
        std::string response;
        std::string expected;
    };
    const Case cases[] = {
        {"accepted", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "Status { status: 200, code: None }"},
        {"over budget", "HTTP/1.1 429 Too Many Requests\r\nContent-Length: 27\r\n\r\n {\"error\":\"rate_limited\"} \n",
         "Status { status: 429, code: Some(\"rate_limited\") }"},
        {"refused without a code", "HTTP/1.1 503 Unavailable\r\nContent-Length: 4\r\n\r\nbusy",
         "Status { status: 503, code: None }"},
        {"a redirect", "HTTP/1.1 301 Moved\r\nLocation: https://elsewhere.example:444/x?y\r\nContent-Length: 0\r\n\r\n",
         "NotSent(\"a redirect (301) to https://elsewhere.example, not followed: our server never sends one\")"},
        {"a silent accept", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server(c.response);
        BeaconPlan plan;
        plan.first = server.url();
        plan.body = "{\"reason\":\"webview2_missing\"}";
        plan.user_agent = "Halvern/1.4.2 (release)";
        plan.request_limit = std::chrono::milliseconds(c.response.empty() ? 300 : 5000);
        auto outcome = send_both_ways(plan);
        if (c.response.empty()) {
            auto* u = std::get_if<Unanswered>(&outcome);
            ASSERT_TRUE(u) << outcome_text(outcome);
            EXPECT_TRUE(u->timed_out);
            EXPECT_TRUE(u->why.starts_with("connected, then no answer within the request's 300 ms: ")) << u->why;
        } else {
            EXPECT_EQ(outcome_text(outcome), c.expected);
        }
        EXPECT_NE(server.request().find("POST /api/agent/start-failure HTTP/1.1"), std::string::npos);
        EXPECT_NE(server.request().find("User-Agent: Halvern/1.4.2 (release)"), std::string::npos);
        EXPECT_NE(server.request().find("Content-Type: application/json"), std::string::npos);
    }
}

TEST(Beacon, TheOtherWayOnlyWhenTheFirstGaveNoAnswer) {
    ScriptedServer fallback("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    BeaconPlan plan;
    plan.first = dead_url();
    plan.fallback = fallback.url();
    plan.body = "{}";
    log::ScopedCapture logs;
    auto outcome = send_both_ways(plan);
    EXPECT_EQ(outcome_text(outcome), "Status { status: 200, code: None }");
    auto warned = logs->containing("start failure beacon: no answer this way (not sent: no connection: ");
    EXPECT_EQ(warned.size(), 1u);

    // A refusal is an answer: no second attempt.
    ScriptedServer refusing("HTTP/1.1 503 Unavailable\r\nContent-Length: 0\r\n\r\n");
    ScriptedServer unused("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    plan.first = refusing.url();
    plan.fallback = unused.url();
    EXPECT_EQ(outcome_text(send_both_ways(plan)), "Status { status: 503, code: None }");
    EXPECT_EQ(unused.request(), "");
}

TEST(Beacon, PreparationAndTheGrace) {
    auto entry = std::make_shared<core::entry::ServerEntry>("wss://api.example.com/ws/agent", std::nullopt, nullptr,
                                                            base::system_clock());
    platform::SimVersionSystem versions;
    auto build = build_with(std::nullopt);
    log::ScopedCapture logs;
    // Not sent: the contract refuses the device id; no thread starts.
    bool started = false;
    BeaconOptions options{&versions, [&](std::string, std::function<void()>) -> base::Result<void> {
                              started = true;
                              return {};
                          }, nullptr, std::nullopt};
    EXPECT_FALSE(start_failure_beacon("wss://api.example.com/ws/agent", *entry, "not-a-uuid", build, "x", options));
    EXPECT_FALSE(started);
    EXPECT_EQ(logs->containing("start failure beacon not sent: device_id: not-a-uuid").size(), 1u);

    // In flight on the named thread; its outcome arrives before the notice closes.
    std::function<void()> body;
    std::string name;
    BeaconOptions capture{&versions, [&](std::string n, std::function<void()> b) -> base::Result<void> {
                              name = std::move(n);
                              body = std::move(b);
                              return {};
                          }, nullptr, std::nullopt};
    ScriptedServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
    std::string address = server.url();
    address.replace(0, 4, "ws");
    auto in_flight = start_failure_beacon(address, *entry, "3f2c1d4e-5a6b-4c7d-8e9f-0a1b2c3d4e5f", build,
                                          "found no usable runtime: WebView2 error 0x80070002", capture);
    ASSERT_TRUE(in_flight);
    EXPECT_EQ(name, "start-failure-beacon");
    body();
    wait_beacon_grace(std::move(*in_flight));
    EXPECT_EQ(logs->containing("start failure beacon: its request ended while the message box was open").size(), 1u);
    EXPECT_EQ(logs->containing("start failure beacon sent").size(), 1u);
    EXPECT_NE(server.request().find("\"detail_code\":\"0x80070002\""), std::string::npos);

    // Still on its way when the grace runs out: abandoned.
    std::function<void()> kept;
    BeaconOptions never{&versions, [&](std::string, std::function<void()> b) -> base::Result<void> {
                            kept = std::move(b);
                            return {};
                        }, nullptr, std::nullopt};
    auto stuck = start_failure_beacon(address, *entry, "3f2c1d4e-5a6b-4c7d-8e9f-0a1b2c3d4e5f", build, "x", never);
    ASSERT_TRUE(stuck);
    stuck->grace = std::chrono::milliseconds(0);
    wait_beacon_grace(std::move(*stuck));
    EXPECT_EQ(logs->containing("start failure beacon still in flight at exit: abandoned; it may have arrived").size(),
              1u);

    // A thread that ended without an answer counts as unanswered.
    std::function<void()> dropped;
    BeaconOptions lost{&versions, [&](std::string, std::function<void()> b) -> base::Result<void> {
                           dropped = std::move(b);
                           return {};
                       }, nullptr, std::nullopt};
    auto orphan = start_failure_beacon(address, *entry, "3f2c1d4e-5a6b-4c7d-8e9f-0a1b2c3d4e5f", build, "x", lost);
    ASSERT_TRUE(orphan);
    dropped = nullptr;
    wait_beacon_grace(std::move(*orphan));
    EXPECT_EQ(logs->containing("start failure beacon got no answer; it may have arrived: its thread ended without an "
                               "answer")
                  .size(),
              1u);
}

}  // namespace
}  // namespace halvern::app::start_failure
