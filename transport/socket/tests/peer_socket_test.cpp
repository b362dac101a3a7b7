/*
 * Runs PeerSocket over real loopback UDP sockets. The first two tests put their body in a
 * coroutine on a runtime and join it with a five-second limit, so a datagram that never comes
 * fails the test instead of hanging it. The last one works from the test's own thread with an
 * ordinary asio socket as sender, because it has to fix the exact moment between an empty read and
 * the arming of the wait.
 */
#include "transport/socket/peer_socket.hpp"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>

#include <boost/asio/ip/udp.hpp>

#include "base/log/capture_sink.hpp"
#include "base/runtime/async.hpp"
#include "base/runtime/runtime.hpp"
#include "base/runtime/ready_callback.hpp"
#include "base/runtime/select.hpp"

namespace halvern::transport::socket {
namespace {

using namespace std::chrono_literals;

// Port 0 lets the system pick a free port, so the tests read the real one back with local_addr().
SocketAddr loopback(std::uint16_t port) { return {pelago::ice::IpAddr::v4(127, 0, 0, 1), port}; }

// Two peer sockets, one plain and one behind a shaper with some delay, send
// to each other; both directions arrive whole.
TEST(PeerSocket, PlainAndShapedTalk) {
    log::ScopedCapture capture(log::Level::Info);
    base::rt::Runtime runtime({.workers = 2});
    auto shaper = std::make_shared<shaper::LinkShaper>(shaper::LinkProfile{.egress_delay_ms = 5, .ingress_delay_ms = 5});

    // The coroutine reaches runtime and shaper through this closure, not through copies in its own
    // frame, so the closure has to outlive the run; as a named local it lasts past the join.
    auto run = [&]() -> base::rt::Awaitable<void> {
        auto plain_udp = udp::UdpSocket::bind(runtime.executor(), loopback(0));
        auto shaped_udp = udp::UdpSocket::bind(runtime.executor(), loopback(0));
        EXPECT_TRUE(plain_udp && shaped_udp);
        // Both addresses are read here because the UDP sockets are moved from just below.
        const SocketAddr plain_addr = *plain_udp->local_addr();
        const SocketAddr shaped_addr = *shaped_udp->local_addr();
        auto plain = make_peer_socket(std::move(*plain_udp), nullptr);
        auto shaped = make_peer_socket(std::move(*shaped_udp), shaper);
        EXPECT_TRUE(plain && shaped);
        EXPECT_FALSE(plain->is_shaped());
        EXPECT_TRUE(shaped->is_shaped());

        std::vector<std::uint8_t> hello{1, 2, 3, 4, 5};
        std::vector<std::uint8_t> buf(1500);
        EXPECT_EQ(co_await shaped->send_to(hello, plain_addr), hello.size());
        auto got = co_await plain->recv_from(buf);
        EXPECT_TRUE(got.has_value());
        EXPECT_EQ(got->bytes, hello.size());
        EXPECT_EQ(got->from, shaped_addr);

        EXPECT_EQ(co_await plain->send_to(hello, shaped_addr), hello.size());
        got = co_await shaped->recv_from(buf);
        EXPECT_TRUE(got.has_value());
        EXPECT_EQ(got->bytes, hello.size());
        EXPECT_EQ(got->from, plain_addr);
    };
    auto done = runtime.spawn("peer-sockets", run()).blocking_join(base::rt::system_timers().after(5s));
    EXPECT_TRUE(done.has_value());
    // Only one of the two sockets was given the shaper.
    EXPECT_EQ(shaper->sockets(), 1u);
}

// The plain socket as the peer loop reads it: a datagram longer than the
// buffer is dropped whole and the next one fits; the select wakes for it.
TEST(PeerSocket, PlainReceiveDropsOversizedDatagrams) {
    log::ScopedCapture capture(log::Level::Debug);
    base::rt::Runtime runtime({.workers = 2});
    auto run = [&]() -> base::rt::Awaitable<void> {
        auto a_udp = udp::UdpSocket::bind(runtime.executor(), loopback(0));
        auto b_udp = udp::UdpSocket::bind(runtime.executor(), loopback(0));
        const SocketAddr b_addr = *b_udp->local_addr();
        PeerSocket a(std::move(*a_udp));
        PeerSocket b(std::move(*b_udp));
        std::vector<std::uint8_t> buffer(2048);
        EXPECT_FALSE(b.try_recv(buffer).has_value());

        // One byte over the buffer and exactly its size; the different fill values show which
        // datagram ended up in the buffer.
        std::vector<std::uint8_t> big(2049, 7);
        std::vector<std::uint8_t> fits(2048, 9);
        // The long datagram goes first, so the receiver has to get past it to reach the one that
        // fits.
        EXPECT_EQ(co_await a.send_to(big, b_addr), big.size());
        EXPECT_EQ(co_await a.send_to(fits, b_addr), fits.size());
        // Through the select, as the loop waits.
        ReadArm arm{b, buffer};
        using Got = base::Result<udp::Received>;
        auto got = co_await base::rt::select<Got>(base::rt::on(arm, [](Got r) { return r; }));
        EXPECT_TRUE(got.has_value());
        if (got) {
            EXPECT_EQ(got->bytes, 2048u);
        }
        EXPECT_EQ(buffer[0], 9);
        EXPECT_EQ(b.oversized(), 1u);

    };
    auto done = runtime.spawn("plain-receive", run()).blocking_join(base::rt::system_timers().after(5s));
    EXPECT_TRUE(done.has_value());
    EXPECT_EQ(capture->count("datagram longer than the receive buffer dropped"), 1u);
}

// A datagram that arrives after the last empty read, before the select
// parks, is seen at once: the reactor would tell no one of it.
TEST(PeerSocket, ADatagramBetweenTheEmptyReadAndThePark) {
    base::rt::Runtime runtime({.workers = 1});
    auto b_udp = udp::UdpSocket::bind(runtime.executor(), loopback(0));
    ASSERT_TRUE(b_udp);
    const SocketAddr b_addr = *b_udp->local_addr();
    PeerSocket b(std::move(*b_udp));
    std::vector<std::uint8_t> buffer(2048);
    ReadArm arm{b, buffer};
    EXPECT_FALSE(b.try_recv(buffer).has_value());

    // The synchronous send needs no run() on this io_context.
    boost::asio::io_context io;
    boost::asio::ip::udp::socket out(io, boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    const std::array<std::uint8_t, 3> hello{1, 2, 3};
    out.send_to(boost::asio::buffer(hello),
                boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), b_addr.port));

    std::atomic<bool> woke{false};
    base::rt::ReadyCallback<ReadArm> ready(arm, [&] { woke = true; });
    // False means there is already something to read, so the caller must read again and not park.
    EXPECT_FALSE(ready.arm()) << "the waiting datagram was not seen";
    // Arming only looked: the datagram is still queued for this read. The outer value tells
    // whether anything was waiting, the inner one whether the read succeeded.
    auto got = b.try_recv(buffer);
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->bytes, 3u);
}

}  // namespace
}  // namespace halvern::transport::socket
