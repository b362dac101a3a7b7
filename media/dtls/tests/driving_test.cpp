// The connection driven as an event loop drives it (every datagram waiting,
// then the polls, then sleep until the reported deadline) reaches the same
// states at the same instants as when it is polled after every input: no
// step of it waits for a deadline it does not report.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "media/dtls/tests/dtls_pair.hpp"
#include "media/testing/driver.hpp"

namespace pelago::dtls {
namespace {

using namespace std::chrono_literals;

struct Logged {
    Duration at;
    std::string what;
    friend bool operator==(const Logged&, const Logged&) = default;
    friend void PrintTo(const Logged& l, std::ostream* os) {
        *os << std::chrono::duration_cast<std::chrono::microseconds>(l.at).count() << "us " << l.what;
    }
};

// One connection as the driver sees it. Once connected, the client writes
// one message; whatever happens is logged with its instant.
class DtlsMachine final : public simnet::Machine {
public:
    DtlsMachine(DtlsConnection c, const simnet::Network& net, bool writes)
        : conn_(std::move(c)), net_(net), writes_(writes) {}

    void handle_datagram(Instant now, simnet::Datagram d) override {
        if (auto r = conn_.handle_receive(now, d.bytes); !r) note(now, "receive failed: " + r.error().message);
    }
    void handle_timeout(Instant now) override {
        if (auto r = conn_.handle_timeout(now); !r) note(now, "timer failed: " + r.error().message);
    }
    std::optional<simnet::Datagram> poll_transmit(Instant now) override {
        for (;;) {
            auto d = conn_.poll_transmit(now, buffer_);
            if (!d) {
                note(now, describe(d.error()));
                continue;
            }
            if (!*d) return std::nullopt;
            // Not its size: signatures vary in length from run to run.
            note(now, "sent");
            return simnet::Datagram{{}, {}, {(*d)->begin(), (*d)->end()}};
        }
    }
    void poll_events(Instant now) override {
        while (auto e = conn_.poll_event()) {
            note(now, describe(*e));
            if (writes_ && std::holds_alternative<event::HandshakeComplete>(*e)) {
                const std::string hello = "hello over DTLS";
                if (!conn_.write(std::vector<std::uint8_t>(hello.begin(), hello.end()))) note(now, "write refused");
            }
        }
    }
    std::optional<Instant> poll_timeout() override { return conn_.poll_timeout(); }

    DtlsConnection& conn() { return conn_; }
    const std::vector<Logged>& log() const { return log_; }
    bool saw(std::string_view prefix) const {
        for (const auto& l : log_) {
            if (l.what.starts_with(prefix)) return true;
        }
        return false;
    }

private:
    void note(Instant now, std::string what) { log_.push_back({now - net_.start(), std::move(what)}); }

    DtlsConnection conn_;
    const simnet::Network& net_;
    bool writes_;
    std::array<std::uint8_t, kDtlsOutputBufferSize> buffer_{};
    std::vector<Logged> log_;
};

struct Case {
    const char* name;
    simnet::Path path;
    // Applied to what the server sends: counts its datagrams and drops by
    // their number (from 0).
    std::function<bool(int)> drop_from_server;
    Duration handshake_timeout = 30s;
    bool connects = true;
};

struct Outcome {
    std::vector<Logged> client;
    std::vector<Logged> server;
};

Outcome drive(const Case& c, simnet::Driving driving) {
    simnet::Network net(11, c.path);
    const simnet::NodeId client_node = net.add_node({{"10.0.0.1", 5000}});
    const simnet::NodeId server_node = net.add_node({{"10.0.0.2", 5000}});
    auto counter = std::make_shared<int>(0);
    if (c.drop_from_server) {
        auto rule = c.drop_from_server;
        net.path(server_node, client_node).drop = [counter, rule](const simnet::Datagram&) {
            return rule((*counter)++);
        };
    }
    CryptoProvider provider(halvern::base::system_random(), halvern::base::system_clock());
    DtlsConfig config;
    config.handshake_timeout = c.handshake_timeout;
    DtlsMachine client(provider.new_dtls(testing::shared_cert(0), net.now(), config).value(), net, true);
    DtlsMachine server(provider.new_dtls(testing::shared_cert(1), net.now(), config).value(), net, false);
    EXPECT_TRUE(server.conn().start(DtlsRole::Server, net.now()).has_value());
    EXPECT_TRUE(client.conn().start(DtlsRole::Client, net.now()).has_value());
    EXPECT_TRUE(client.conn().handle_receive(net.now(), {}).has_value());

    simnet::Driver driver(net, driving);
    driver.attach(client_node, client);
    driver.attach(server_node, server);
    const bool done = driver.run_until(
        [&] { return server.saw("ApplicationData") || client.saw("timer failed"); }, c.handshake_timeout + 5s);
    EXPECT_TRUE(done);
    EXPECT_EQ(server.saw("ApplicationData"), c.connects);
    return {client.log(), server.log()};
}

TEST(DtlsDriving, BatchedAndDeadlineDrivenMatchPollingAfterEveryInput) {
    const Case cases[] = {
        {"clean", simnet::Path{.delay = 15ms}, nullptr},
        // The server's hello flight is lost twice: the client retransmits
        // its hello at 1 s and again at 3 s.
        {"lost flights", simnet::Path{.delay = 15ms}, [](int n) { return n < 2; }},
        {"loss and jitter", simnet::Path{.delay = 10ms, .jitter = 8ms, .loss = 0.2, .duplicate = 0.1}, nullptr},
        // Nothing comes back: the handshake deadline fails the client.
        {"deadline", simnet::Path{.delay = 15ms}, [](int) { return true; }, 10s, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome each = drive(c, simnet::Driving::EachInput);
        const Outcome batched = drive(c, simnet::Driving::Batched);
        EXPECT_EQ(each.client, batched.client);
        EXPECT_EQ(each.server, batched.server);
        ASSERT_FALSE(each.client.empty());
        if (std::string_view(c.name) == "lost flights") {
            const auto done = std::find_if(each.client.begin(), each.client.end(),
                                           [](const Logged& l) { return l.what == "HandshakeComplete"; });
            ASSERT_NE(done, each.client.end());
            EXPECT_GE(done->at, 3s);
        }
        if (!c.connects) {
            EXPECT_EQ(each.client.back().at, c.handshake_timeout);
        }
    }
}

}  // namespace
}  // namespace pelago::dtls
