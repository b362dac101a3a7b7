/*
 * Tests the wait for a mapped address from end to end, over UDP sockets on loopback and the system
 * timers. Io owns the runtime and makes the sockets and discoveries; wait starts the lookups, runs
 * wait_for_mapping as a task on that runtime and blocks until it ends. The discovery is passed by
 * reference and changed in place, so afterwards the tests read its outcome, summary and counters.
 * Elapsed time is evidence too: a lower bound shows which retransmission was answered, an upper
 * one that the wait ended before its deadline.
 */
#include "transport/stun/binding_io.hpp"

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <functional>
#include <mutex>

#include "base/log/capture_sink.hpp"
#include "base/runtime/async.hpp"
#include "base/runtime/runtime.hpp"
#include "transport/stun/tests/coturn.hpp"
#include "transport/stun/tests/stun_responder.hpp"

namespace halvern::transport::stun {
namespace {

using namespace std::chrono_literals;
using base::rt::Awaitable;
using namespace testing;

SocketAddr loopback(std::uint16_t port) { return {pelago::ice::IpAddr::v4(127, 0, 0, 1), port}; }

// Tests declare the Io before their sockets, so the sockets are destroyed before the runtime whose
// executor they were bound with.
struct Io {
    base::rt::Runtime runtime{{.workers = 2}};
    base::SeededRandom random{3};

    // Binding to port 0 lets the system choose a free port; the address it chose is written to
    // `local` when the caller asks for it.
    socket::PeerSocket bound(SocketAddr* local = nullptr) {
        auto s = udp::UdpSocket::bind(runtime.executor(), loopback(0));
        EXPECT_TRUE(s);
        if (local) *local = *s->local_addr();
        return socket::PeerSocket(std::move(*s));
    }
    StunDiscovery discovery(std::vector<std::string> names) {
        return new_stun_discovery(std::move(names), base::rt::system_timers().now(),
                                  TransactionIds(base::system_clock(), random));
    }
    template <class T>
    T run(Awaitable<T> body) {
        // Ten seconds is well above the largest budget used here, 4500 ms, so a wait that hangs
        // fails the expectation instead of blocking the test run.
        auto done = runtime.spawn("test", std::move(body)).blocking_join(base::rt::system_timers().after(10s));
        EXPECT_TRUE(done.has_value());
        return std::move(*done);
    }
};

struct Wait {
    std::optional<MappingFound> found;
    base::Duration took{};
};

Wait wait(Io& io, StunDiscovery& d, socket::PeerSocket& s, base::Duration budget) {
    // The coroutine reaches its captures through the closure, a temporary that lives until the end
    // of this full expression. That is long enough because run joins the task before it returns.
    return io.run([&]() -> Awaitable<Wait> {
        auto& timers = base::rt::system_timers();
        auto lookups = start_stun_lookups(d, io.runtime.executor(), io.runtime.blocking());
        // The budget and `took` count from the same instant, read after the lookups were started.
        auto start = timers.now();
        auto found = co_await wait_for_mapping(d, lookups, s, start + budget, timers);
        co_return Wait{found, timers.now() - start};
    }());
}

TEST(WaitForMapping, CoturnMapsThePeersOwnAddress) {
    // A free port for the server: taken, then let go.
    std::uint16_t port;
    {
        // The probe socket closes at the end of this block, which frees the port for coturn to
        // bind.
        Io probe;
        SocketAddr a;
        (void)probe.bound(&a);
        port = a.port;
    }
    const auto pid = test::start_coturn(port);
    if (!pid) GTEST_SKIP() << "coturn is not installed";

    Io io;
    SocketAddr own;
    auto s = io.bound(&own);
    // Named both ways: the second resolves to the address already asked.
    auto d = io.discovery({"127.0.0.1:" + std::to_string(port), "localhost:" + std::to_string(port)});
    // The server may still be starting: the schedule's retransmissions cover it.
    auto w = wait(io, d, s, 4500ms);
    // Stopped before the assertions: a failing ASSERT leaves the function at once and would leave
    // the process running.
    test::stop_coturn(*pid);
    ASSERT_TRUE(w.found) << discovery_summary(d);
    // No address translation lies between two loopback sockets, so the server sees the very
    // address the socket is bound to.
    EXPECT_EQ(w.found->mapped, own);
    EXPECT_EQ(w.found->server, "127.0.0.1:" + std::to_string(port));
}

TEST(WaitForMapping, ScriptedServers) {
    struct Row {
        const char* name;
        Answer answer;
        bool mapped;
        std::string_view outcome;   // when not mapped
        std::string summary_part;
    } rows[] = {
        {"a late mapping, the first two requests unanswered",
         [](int n, std::span<const std::uint8_t> req) -> std::optional<std::vector<std::uint8_t>> {
             // Requests leave at 0, 250 and 750 ms. Numbers 1 and 2 get nothing and number 3 is
             // answered, hence the lower bound of 750 ms below.
             if (n < 3) return std::nullopt;
             return reply_to(req, 0x0101, kMapped);
         },
         true, "", ""},
        {"an error response ends the server",
         [](int, std::span<const std::uint8_t> req) -> std::optional<std::vector<std::uint8_t>> {
             // Attribute 0x0009 with a four-byte value: class 4 and number 1 give 4 * 100 + 1 =
             // 401.
             return reply_to(req, 0x0111, {0x00, 0x09, 0x00, 0x04, 0, 0, 4, 1});
         },
         false, "bad_response", "error response 401"},
        {"an IPv6-only mapping ends the server",
         [](int, std::span<const std::uint8_t> req) -> std::optional<std::vector<std::uint8_t>> {
             // The length 0x14 is 20: two bytes for the family, two for the port and 16 of
             // address. With the four-byte attribute header that makes the 24 of the resize.
             std::vector<std::uint8_t> v6{0x00, 0x20, 0x00, 0x14, 0x00, 0x02, 0x12, 0x34};
             v6.resize(24, 0xee);
             return reply_to(req, 0x0101, v6);
         },
         false, "bad_response", "reply without an IPv4 address"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Io io;
        auto server = start_responder(io.runtime, row.answer);
        auto s = io.bound();
        auto d = io.discovery({server.addr.to_string()});
        auto w = wait(io, d, s, 4000ms);
        EXPECT_EQ(w.found.has_value(), row.mapped);
        if (row.mapped) {
            EXPECT_EQ(w.found->mapped, *SocketAddr::parse("203.0.113.7:40000"));
            EXPECT_GE(w.took, 750ms);
        } else {
            EXPECT_EQ(discovery_outcome(d), row.outcome);
            EXPECT_NE(discovery_summary(d).find(row.summary_part), std::string::npos) << discovery_summary(d);
            EXPECT_LT(w.took, 3000ms);  // every server done: no wait for the deadline
        }
    }
}

TEST(WaitForMapping, DatagramsThatAreNotRepliesAreDroppedAndTheWaitGoesOn) {
    Io io;
    SocketAddr own;
    auto s = io.bound(&own);
    // The server leaves the first request unanswered; before the second a
    // viewer's early check (a Binding request) and a forged reply from a
    // stranger's socket reach the peer.
    auto stranger = udp::UdpSocket::bind(io.runtime.executor(), loopback(0));
    ASSERT_TRUE(stranger);
    // Written by the responder's task and read by the stranger's, which may run on different
    // workers, so both sides take the mutex.
    std::optional<std::vector<std::uint8_t>> first;
    std::mutex first_mutex;
    auto server = start_responder(io.runtime, [&](int n, std::span<const std::uint8_t> req) -> std::optional<std::vector<std::uint8_t>> {
        if (n == 1) {
            std::lock_guard lock(first_mutex);
            first.emplace(req.begin(), req.end());
            return std::nullopt;
        }
        return reply_to(req, 0x0101, kMapped);
    });
    // The closure has a name because the coroutine still uses its captures after the sleep; it
    // must live until the task is joined at the end of the test.
    auto meddler = [&]() -> Awaitable<int> {
        // 100 ms falls between the first request at 0 ms and the second at 250 ms.
        co_await base::rt::sleep_for(100ms);
        std::vector<std::uint8_t> request;
        {
            std::lock_guard lock(first_mutex);
            if (first) request = *first;
        }
        // Without a captured request there is nothing to forge; the 0 then fails the join's
        // expectation of 2, so the test cannot pass with the meddling left out.
        if (request.empty()) co_return 0;
        (void)co_await stranger->send_to(request, own);
        (void)co_await stranger->send_to(reply_to(request, 0x0101, kMapped), own);
        co_return 2;
    };
    auto meddling = io.runtime.spawn("stranger", meddler());
    auto d = io.discovery({server.addr.to_string()});
    auto w = wait(io, d, s, 4000ms);
    ASSERT_TRUE(w.found);
    // The forged reply carries the same mapping as the true one, so the address could not tell
    // them apart. The time and the two sends do: accepting the forgery would have ended the wait
    // near 100 ms, after one send.
    EXPECT_GE(w.took, 250ms);
    EXPECT_EQ(d.servers[0].total_sends, 2u);
    EXPECT_EQ(meddling.blocking_join(), 2);
}

TEST(WaitForMapping, EndsWithoutAMappingWhenNothingCanAnswer) {
    log::ScopedCapture logs;
    struct Row {
        const char* name;
        std::vector<std::string> servers;
        bool host_socket;
        base::Duration budget;
        std::string_view outcome;
        std::string summary;
    } rows[] = {
        {"no servers", {}, false, 1500ms, "dns", "no servers"},
        {"names that give no IPv4 address", {"[::1]:3478", "no-port"}, false, 1500ms, "dns",
         "[::1]:3478 [dns failed: no IPv4 address]; no-port [dns failed: invalid socket address]"},
        {"a host's socket refuses every request", {"127.0.0.1:9"}, true, 300ms, "send_error",
         "127.0.0.1:9 [127.0.0.1:9: 2 sent, no reply, send failed: Permission denied]"},
        {"the deadline already past: the due requests still go", {"127.0.0.1:9"}, true, 0ms, "send_error",
         "127.0.0.1:9 [127.0.0.1:9: 1 sent, no reply, send failed: Permission denied]"},
    };
    // Its send_to reports success, so the "Permission denied" in the summaries comes from a
    // refusal made before a request gets this far.
    struct Host final : socket::HostSocket {
        Awaitable<base::Result<std::size_t>> send_to(std::span<const std::uint8_t> p, SocketAddr) override {
            co_return p.size();
        }
        // Nothing ever arrives.
        base::rt::Receiver<socket::HostIncoming>& incoming() override { return rx; }
        std::pair<base::rt::Sender<socket::HostIncoming>, base::rt::Receiver<socket::HostIncoming>> ends =
            base::rt::channel<socket::HostIncoming>(1);
        // Refers into this same object, so a Host must stay where it was built; the unique_ptr
        // given to PeerSocket keeps it in place.
        base::rt::Receiver<socket::HostIncoming>& rx = ends.second;
        std::optional<SocketAddr> relayed_addr() const override { return std::nullopt; }
        Awaitable<void> close() override { co_return; }
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Io io;
        auto s = row.host_socket ? socket::PeerSocket(std::make_unique<Host>()) : io.bound();
        auto d = io.discovery(row.servers);
        if (row.budget == 0ms) {
            // The lookup result is already waiting when the wait begins.
            auto [tx, rx] = base::rt::unbounded_channel<LookupMessage>();
            (void)tx.try_send(LookupMessage{0, loopback(9)});
            auto found = io.run([&]() -> Awaitable<std::optional<MappingFound>> {
                auto& timers = base::rt::system_timers();
                // The deadline lies 1 ms in the past, yet the queued lookup result is applied and
                // its first request tried, which gives the "1 sent" of the summary.
                co_return co_await wait_for_mapping(d, rx, s, timers.now() - 1ms, timers);
            }());
            EXPECT_FALSE(found);
        } else {
            EXPECT_FALSE(wait(io, d, s, row.budget).found);
        }
        EXPECT_EQ(discovery_outcome(d), row.outcome);
        EXPECT_EQ(discovery_summary(d), row.summary);
    }
    // The capture spans all rows: two refusals at 0 and 250 ms within the 300 ms budget, and one
    // more from the row whose deadline had passed.
    EXPECT_GE(logs->count("a host's socket carries no binding transaction; refused"), 3u);
}

}  // namespace
}  // namespace halvern::transport::stun
