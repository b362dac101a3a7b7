/*
 * Binds a socket and hands it to a task on the caller's runtime, which numbers the datagrams it
 * receives and asks the script about each. The task ends when its life is over or a receive fails,
 * and its result is the number received. reply_to builds what a script usually returns, reusing
 * the request's header so that the transaction id matches.
 */
#pragma once
// A scripted STUN server on loopback for tests: each request gets the
// reply the script gives, or none.

#include <gtest/gtest.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "base/runtime/async.hpp"
#include "base/runtime/runtime.hpp"
#include "transport/udp/udp_socket.hpp"

namespace halvern::transport::stun::testing {

using base::rt::Awaitable;
using udp::SocketAddr;

// A STUN server of our own: `answer` gets each request's number (from 1)
// and bytes and gives the reply to send back, or none.
using Answer = std::function<std::optional<std::vector<std::uint8_t>>(int, std::span<const std::uint8_t>)>;
struct Responder {
    SocketAddr addr;
    base::rt::JoinHandle<int> task;
};
inline Responder start_responder(base::rt::Runtime& runtime, Answer answer, base::Duration life = std::chrono::seconds(3)) {
    auto s = udp::UdpSocket::bind(runtime.executor(), SocketAddr{pelago::ice::IpAddr::v4(127, 0, 0, 1), 0});
    EXPECT_TRUE(s);
    SocketAddr addr = *s->local_addr();
    // The lambda captures nothing: the coroutine outlives this function, so all it needs is moved
    // into its own parameters.
    auto body = [](udp::UdpSocket s, Answer answer, base::Duration life) -> Awaitable<int> {
        using namespace boost::asio::experimental::awaitable_operators;
        std::vector<std::uint8_t> buf(1500);
        int n = 0;
        // Fixed once, so traffic does not prolong the life.
        auto end = base::rt::system_timers().after(life);
        for (;;) {
            auto got = co_await (s.recv_from(buf) || base::rt::sleep_until(end));
            // Index 1 means the timer finished first.
            if (got.index() == 1) co_return n;
            auto& r = std::get<0>(got);
            if (!r) co_return n;
            // The span points into the buffer the next receive overwrites, so a script that keeps
            // the request must copy it.
            auto reply = answer(++n, std::span(buf.data(), r->bytes));
            if (reply) (void)co_await s.send_to(*reply, r->from);
        }
    };
    return {addr, runtime.spawn("responder", body(std::move(*s), std::move(answer), life))};
}

inline std::vector<std::uint8_t> reply_to(std::span<const std::uint8_t> request, std::uint16_t type,
                                   std::vector<std::uint8_t> attrs) {
    // The request must have at least 20 bytes; cookie and id are kept.
    std::vector<std::uint8_t> m(request.begin(), request.begin() + 20);
    m[0] = static_cast<std::uint8_t>(type >> 8);
    m[1] = static_cast<std::uint8_t>(type);
    m[2] = 0;
    // Only the low length byte is set, so the attributes must come already padded and stay within
    // 255 bytes.
    m[3] = static_cast<std::uint8_t>(attrs.size());
    for (std::uint8_t b : attrs) m.push_back(b);
    return m;
}
// XOR-MAPPED-ADDRESS of 203.0.113.7:40000.
inline const std::vector<std::uint8_t> kMapped = {0x00, 0x20, 0x00, 0x08, 0x00, 0x01, 0x9c ^ 0x21, 0x40 ^ 0x12,
                                           203 ^ 0x21, 0 ^ 0x12, 113 ^ 0xA4, 7 ^ 0x42};

}  // namespace halvern::transport::stun::testing
