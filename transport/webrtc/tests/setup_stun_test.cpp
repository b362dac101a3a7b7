// The set-up's wait for a server-reflexive candidate on a real socket,
// against coturn on 127.0.0.1: the mapping becomes a candidate of the
// answer.

#include <gtest/gtest.h>

#include "base/runtime/runtime.hpp"
#include "transport/stun/tests/coturn.hpp"
#include "transport/webrtc/tests/peer_harness.hpp"

namespace halvern::transport::webrtc::test {
namespace {

TEST(PeerSetUp, TheAnswerCarriesTheMappingCoturnGives) {
    base::rt::Runtime runtime({.workers = 2});
    std::uint16_t stun_port = 0;
    {
        auto probe = udp::UdpSocket::bind(runtime.executor(), addr("127.0.0.1:0"));
        ASSERT_TRUE(probe);
        stun_port = probe->local_addr()->port;
    }
    const auto pid = stun::test::start_coturn(stun_port);
    if (!pid) GTEST_SKIP() << "coturn is not installed";

    base::SeededRandom random(5);
    platform::SimTimerResolution timer_system;
    transport::timer::TimerBook book(transport::timer::read_timer_policy(std::nullopt), timer_system);
    BrowserPeer viewer(9, base::system_clock());
    // A viewer behind its relay only: the answer may wait the whole
    // budget for a mapping, which covers a server still starting.
    const std::string offer = relay_only_offer(viewer, PeerHarness::kViewer);

    auto bound = udp::UdpSocket::bind(runtime.executor(), addr("127.0.0.1:0"));
    ASSERT_TRUE(bound);
    const std::uint16_t port = bound->local_addr()->port;
    PeerOptions options;
    // A host address that is not where the socket is, so the mapping is
    // not one of the PC's own.
    options.host_ips = std::vector<IpAddr>{addr("10.9.9.9:1").ip};
    PeerEnvironment env{runtime.executor(), base::rt::system_timers(), runtime.blocking(), random, book};
    auto made = runtime
                    .spawn("set-up", start_webrtc_peer(env, offer, socket::PeerSocket(std::move(*bound)), port,
                                                       {"127.0.0.1:" + std::to_string(stun_port)}, std::move(options)))
                    .blocking_join(base::rt::system_timers().after(10s));
    stun::test::stop_coturn(*pid);
    ASSERT_TRUE(made) << made.error().display();
    ASSERT_TRUE(*made) << made->error().display();
    PeerHandles& handles = **made;
    EXPECT_NE(handles.answer.find(fmt::format("127.0.0.1 {} typ srflx raddr 10.9.9.9 rport {}", port, port)),
              std::string::npos)
        << handles.answer;
    handles.closer.close_peer();
    EXPECT_TRUE(handles.task.blocking_join(base::rt::system_timers().after(5s)));
    EXPECT_EQ(book.holders(), 0u);
}

}  // namespace
}  // namespace halvern::transport::webrtc::test
