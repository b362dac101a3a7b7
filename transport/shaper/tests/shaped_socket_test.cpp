#include "transport/shaper/shaped_socket.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "base/log/capture_sink.hpp"
#include "base/runtime/async.hpp"
#include "base/runtime/runtime.hpp"

namespace halvern::transport::shaper {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "halvern_transport_shaper";

SocketAddr loopback(std::uint16_t port) { return {pelago::ice::IpAddr::v4(127, 0, 0, 1), port}; }

// The far end of the path: a plain blocking socket on 127.0.0.1.
class FarEnd {
public:
    FarEnd() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        timeval tv{0, 300'000};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    ~FarEnd() { ::close(fd_); }
    [[nodiscard]] SocketAddr addr() const { return loopback(port_); }
    // The length of the next datagram, none after 300 ms of silence.
    std::optional<std::size_t> recv() {
        std::uint8_t buf[2048];
        auto n = ::recv(fd_, buf, sizeof buf, 0);
        if (n < 0) return std::nullopt;
        return static_cast<std::size_t>(n);
    }
    void send_to(std::uint16_t port, std::size_t len) {
        std::vector<std::uint8_t> payload(len, 0x5a);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        ::sendto(fd_, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
};

// Waits, in real time, until `done` holds; false after `limit`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 3s) {
    const auto end = Clock::now() + limit;
    while (!done()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class ShapedSocketTest : public ::testing::Test {
protected:
    base::Result<ShapedSocket> wrap(LinkProfile profile,
                                    const base::ThreadStarter& starter = base::detached_thread_starter()) {
        shaper_ = std::make_shared<LinkShaper>(std::move(profile));
        auto socket = udp::UdpSocket::bind(runtime_.executor(), loopback(0));
        EXPECT_TRUE(socket.has_value());
        port_ = socket->local_addr()->port;
        label_ = fmt::format("udp:{}#0", port_);
        return wrap_socket_in_shaper(std::move(*socket), shaper_, starter);
    }
    base::Result<udp::Received> recv(ShapedSocket& socket, std::size_t buffer = 1500) {
        auto task = [](ShapedSocket& s, std::size_t size) -> base::rt::Awaitable<base::Result<udp::Received>> {
            std::vector<std::uint8_t> buf(size);
            co_return co_await shaped_recv(s, buf);
        };
        auto joined = runtime_.spawn("recv", task(socket, buffer)).blocking_join(base::rt::system_timers().after(3s));
        EXPECT_TRUE(joined.has_value());
        return joined ? std::move(*joined) : base::fail("receive timed out");
    }

    // Events of this test's socket only: threads of an earlier test may
    // still be logging their end.
    std::size_t count(std::string_view message) const {
        std::size_t n = 0;
        for (const auto& r : capture_.sink().find(kTarget, message)) n += r.field_text("socket") == label_ ? 1 : 0;
        return n;
    }

    mutable log::ScopedCapture capture_;
    std::string label_;
    base::rt::Runtime runtime_{{.workers = 2}};
    std::shared_ptr<LinkShaper> shaper_;
    std::uint16_t port_ = 0;
};

TEST_F(ShapedSocketTest, EgressDelayLossAndRate) {
    // 2 Mbit/s: 472-byte payloads are 500 wire bytes, 2 ms each.
    auto socket = wrap({.egress_rate_kbps = 2000, .egress_delay_ms = 50, .egress_loss = 0.05, .seed = 11});
    ASSERT_TRUE(socket.has_value()) << socket.error().display();
    FarEnd far;
    constexpr int kCount = 200;
    std::vector<std::uint8_t> payload(472);
    const auto sent_at = Clock::now();
    for (int i = 0; i < kCount; ++i) EXPECT_EQ(shaped_send(*socket, payload, far.addr()), payload.size());

    std::vector<Clock::time_point> arrivals;
    while (auto n = far.recv()) {
        EXPECT_EQ(*n, payload.size());
        arrivals.push_back(Clock::now());
    }
    ASSERT_GT(arrivals.size(), 150u);
    const double lost = 1.0 - static_cast<double>(arrivals.size()) / kCount;
    EXPECT_GT(lost, 0.01);
    EXPECT_LT(lost, 0.10);
    const auto first = std::chrono::duration<double, std::milli>(arrivals.front() - sent_at).count();
    EXPECT_GE(first, 51.9);
    EXPECT_LT(first, 150.0);  // generous: a loaded machine wakes threads late
    // The last one leaves the bottleneck after 200 × 2 ms.
    const auto last = std::chrono::duration<double, std::milli>(arrivals.back() - sent_at).count();
    EXPECT_GT(last, 440.0);
    EXPECT_LT(last, 700.0);
    {
        auto shared = socket->shared();
        std::lock_guard lock(shared->mutex);
        EXPECT_EQ(shared->state.egress.lifetime.offered, static_cast<std::uint64_t>(kCount));
        EXPECT_EQ(shared->state.egress.lifetime.drop_loss + arrivals.size(), static_cast<std::uint64_t>(kCount));
    }
    auto wrapped = capture_->find(kTarget, "link shaper wraps this peer's socket");
    ASSERT_EQ(wrapped.size(), 1u);
    EXPECT_EQ(wrapped[0].field_text("socket"), fmt::format("udp:{}#0", port_));
    EXPECT_EQ(wrapped[0].field_text("seed"), "11");
}

TEST_F(ShapedSocketTest, IngressDelayAndTruncation) {
    auto socket = wrap({.ingress_delay_ms = 30});
    ASSERT_TRUE(socket.has_value());
    FarEnd far;
    const auto sent_at = Clock::now();
    far.send_to(port_, 1600);
    auto got = recv(*socket);
    const auto waited = Clock::now() - sent_at;
    ASSERT_TRUE(got.has_value()) << got.error().display();
    EXPECT_EQ(got->bytes, 1500u);
    EXPECT_EQ(got->from, far.addr());
    EXPECT_GE(waited, 30ms);
    auto cut = capture_->find(kTarget, "ingress datagram larger than the caller's buffer; truncated");
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_EQ(cut[0].field_text("bytes"), "1600");
    EXPECT_EQ(cut[0].field_text("kept"), "1500");
}

TEST_F(ShapedSocketTest, BlackoutByANewGeneration) {
    auto socket = wrap({.egress_delay_ms = 5});
    ASSERT_TRUE(socket.has_value());
    FarEnd far;
    std::vector<std::uint8_t> payload(100);
    ASSERT_TRUE(shaper_->set_profile({.egress_delay_ms = 5, .blackout = true}).has_value());
    EXPECT_EQ(shaped_send(*socket, payload, far.addr()), payload.size());
    far.send_to(port_, 50);
    EXPECT_FALSE(far.recv().has_value());
    {
        auto shared = socket->shared();
        std::lock_guard lock(shared->mutex);
        EXPECT_TRUE(shared->state.blackout);
        EXPECT_EQ(shared->state.eg_drop_blackout_total, 1u);
        EXPECT_EQ(shared->state.in_drop_blackout_total, 1u);
        EXPECT_EQ(shared->state.egress.lifetime.offered, 0u);
        EXPECT_EQ(shared->state.ingress.lifetime.offered, 0u);
    }
    EXPECT_EQ(count("link shaper: blackout begins; everything in flight is dropped as it comes due"), 1u);

    ASSERT_TRUE(shaper_->set_profile({.egress_delay_ms = 5}).has_value());
    EXPECT_EQ(shaped_send(*socket, payload, far.addr()), payload.size());
    EXPECT_EQ(far.recv(), payload.size());
    EXPECT_EQ(count("link shaper: blackout ends"), 1u);
}

TEST_F(ShapedSocketTest, ReportsAPeriodWithTrafficOnly) {
    auto socket = wrap({});
    ASSERT_TRUE(socket.has_value());
    FarEnd far;
    std::vector<std::uint8_t> payload(100);
    (void)shaped_send(*socket, payload, far.addr());
    (void)shaped_send(*socket, payload, loopback(0));  // the kernel refuses port 0
    EXPECT_EQ(far.recv(), payload.size());
    auto reports = [&] {
        std::vector<log::Record> out;
        for (auto& r : capture_->find(kTarget, "link shaper")) {
            if (r.field_text("socket") == label_) out.push_back(std::move(r));
        }
        return out;
    };
    // The first tick comes as the reader starts, the next a second later;
    // between them the counters add up to what happened.
    auto sum = [&](const char* field) {
        std::uint64_t n = 0;
        for (const auto& r : reports()) n += std::stoull(r.field_text(field));
        return n;
    };
    ASSERT_TRUE(eventually([&] { return sum("eg_out") == 2 && sum("send_errors") == 1; }, 3s));
    EXPECT_EQ(sum("eg_in"), 2u);
    EXPECT_EQ(sum("in_in"), 0u);
    EXPECT_EQ(sum("recv_errors"), 0u);
    bool error_seen = false;
    for (const auto& r : reports()) {
        EXPECT_EQ(r.field_text("blackout"), "false");
        EXPECT_EQ(r.field_text("eg_queued_bytes"), "0");
        EXPECT_EQ(r.field_text("last_recv_error"), "-");
        EXPECT_FALSE(r.field_text("eg_in_kbps").empty());
        if (r.field_text("send_errors") == "1") {
            error_seen = true;
            EXPECT_TRUE(r.field_text("last_send_error").ends_with(" (to 127.0.0.1:0)")) << r.field_text("last_send_error");
        } else {
            EXPECT_EQ(r.field_text("last_send_error"), "-");
        }
    }
    EXPECT_TRUE(error_seen);
}

TEST_F(ShapedSocketTest, ReleaseStopsEveryWorker) {
    auto socket = wrap({.egress_delay_ms = 1});
    ASSERT_TRUE(socket.has_value());
    FarEnd far;
    std::vector<std::uint8_t> payload(10);
    (void)shaped_send(*socket, payload, far.addr());
    EXPECT_EQ(far.recv(), payload.size());
    std::weak_ptr<ShaperShared> watch = socket->shared();
    release_shaped_socket(*socket);
    EXPECT_TRUE(eventually([&] { return watch.expired(); })) << "a thread or task still holds the shared record";
    EXPECT_EQ(count("link shaper thread stopped"), 2u);
    EXPECT_EQ(count("link shaper writer stopped"), 1u);
    auto totals = capture_->find(kTarget, "link shaper released this socket: totals");
    ASSERT_EQ(totals.size(), 1u);
    EXPECT_EQ(totals[0].field_text("eg_sent"), "1");
    EXPECT_EQ(totals[0].field_text("eg_delivered"), "1");
    EXPECT_EQ(totals[0].field_text("in_received"), "0");
}

TEST_F(ShapedSocketTest, FailedIngressThreadStopsTheEgressThread) {
    int started = 0;
    base::ThreadStarter starter = [&](std::string name, std::function<void()> body) -> base::Result<void> {
        if (++started == 2) return base::fail("no thread for " + name);
        return base::detached_thread_starter()(std::move(name), std::move(body));
    };
    auto socket = wrap({}, starter);
    ASSERT_FALSE(socket.has_value());
    EXPECT_EQ(socket.error().display(), fmt::format("no thread for shaper-ingress-{}", port_));
    EXPECT_TRUE(eventually([&] { return count("link shaper thread stopped") == 1; }));
}

TEST_F(ShapedSocketTest, StoppedIngressFailsTheReceive) {
    // The ingress thread never runs; the reader stops once released.
    int started = 0;
    base::ThreadStarter starter = [&](std::string name, std::function<void()> body) -> base::Result<void> {
        if (++started == 2) return {};
        return base::detached_thread_starter()(std::move(name), std::move(body));
    };
    auto socket = wrap({}, starter);
    ASSERT_TRUE(socket.has_value());
    socket->shared()->released.store(true);
    FarEnd far;
    far.send_to(port_, 10);  // wakes the reader
    for (int i = 0; i < 2; ++i) {
        auto got = recv(*socket);
        ASSERT_FALSE(got.has_value());
        EXPECT_EQ(got.error().display(), "the link shaper's ingress side has stopped");
    }
    EXPECT_EQ(capture_->find(log::Level::Error,
                             "link shaper's ingress machinery stopped while the peer still runs; nothing more will be "
                             "received on this socket")
                  .size(),
              1u);
}

}  // namespace
}  // namespace halvern::transport::shaper
