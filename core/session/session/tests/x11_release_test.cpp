// The session's end with the real input backend over XTest on a private X
// server: a key the viewer held when the peer ended is up again on the
// server once the session's input is closed.

#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "base/runtime/manual_runtime.hpp"
#include "base/testing/eventually.hpp"
#include "core/session/session/input_events.hpp"
#include "core/session/session/tests/fakes.hpp"
#include "core/session/session/tests/x11_keymap.hpp"
#include "core/session/session/tests/xtest_input.hpp"
#include "platform/testing/xvfb.hpp"

namespace halvern::core::session {
namespace {

using namespace std::chrono_literals;
using transport::webrtc::PeerControl;
using transport::webrtc::PeerEvent;
namespace ev = transport::webrtc::event;

// Holds A through the real input path, ends the peer without a key-up, and then asks the X server
// itself whether the key is up, so the answer does not rest on the session's own bookkeeping.
TEST(SessionOnXTest, NoKeyIsLeftDownWhenThePeerEndsMidPress) {
    auto server = platform::Xvfb::start();
    if (!server) GTEST_SKIP() << "Xvfb is not available";
    const std::string display = server->display();
    auto xtest = testing::open_xtest_input(display);
    ASSERT_TRUE(xtest) << xtest.error().display();
    // Only a reference into `*xtest`, which also owns the platform objects the backend points at,
    // so `xtest` has to outlive every use of the ports.
    auto& ports = (*xtest)->ports;

    base::rt::ManualRuntime sim;
    log::ScopedCapture logs;
    ports->backend_session_start();
    auto input = std::make_shared<input_session::InputSession>(ports, std::nullopt, nullptr, nullptr);
    auto [events_tx, events_rx] = base::rt::channel<PeerEvent>(transport::webrtc::kPeerEventCapacity);
    auto [peer_tx, peer_rx] = base::rt::channel<PeerControl>(transport::webrtc::kPeerControlCapacity);
    auto [orch_tx, orch_rx] = base::rt::unbounded_channel<agent::SessionEvent>();
    auto [relay_tx, relay_rx] = base::rt::unbounded_channel<transport::signaling::AgentToServer>();
    auto book = std::make_shared<offload::OffloadBook>();
    InputPathParts path;
    path.session = "s1";
    path.input = input;
    path.peer = peer_tx;
    path.reference = sim.timers().now();
    std::vector<agent::TeardownEntry> teardowns;
    // The teardown callback writes to the local vector by reference, so the vector is declared
    // before the setup and the task. The offload jobs get real detached threads, which the manual
    // runtime does not drive.
    InputEventSetup setup{.path = std::move(path),
                          .ks_text = std::nullopt,
                          .last_ufrag = std::nullopt,
                          .peer_events = std::move(events_rx),
                          .events = orch_tx,
                          .relay = relay_tx,
                          .summary = nullptr,
                          .offload = offload::Offload{book, base::detached_thread_starter(base::kDefaultThreadStack),
                                                      nullptr},
                          .teardowns = [&](agent::TeardownEntry e) { teardowns.push_back(e); },
                          .refresh_path = {}};
    auto task = sim.spawn("input-events", run_input_events(std::move(setup), sim.timers()));

    // Only the press is sent; no matching release follows, so the key can come up only through the
    // session's end.
    const std::string press = R"({"t":"k","code":"KeyA","d":1})";
    ASSERT_TRUE(events_tx.try_send(ev::InputData{{press.begin(), press.end()}}));
    sim.run_until_idle();
    // Seeing the key down first gives the last check its meaning: without it the test would also
    // pass if the press had never reached the server.
    ASSERT_TRUE(base::testing::eventually([&] { return testing::x11_letter_key_down(display, 'a'); }));

    ASSERT_TRUE(events_tx.try_send(ev::PeerEnded{transport::webrtc::PeerEnd::ViewerClosed}));
    sim.run_until_idle();
    ASSERT_TRUE(task.try_join());
    ASSERT_TRUE(testing::jobs_ended(*book));
    ASSERT_EQ(teardowns.size(), 1u);
    // Polled in real time, since advancing the manual runtime does not move a job on a detached
    // thread.
    EXPECT_TRUE(base::testing::eventually([&] { return teardowns[0].done->load(); }));
    // Asked once, without polling: when the teardown's flag is set, the release must already have
    // reached the server.
    EXPECT_FALSE(testing::x11_letter_key_down(display, 'a'));
    EXPECT_FALSE(input->open.load());
}

}  // namespace
}  // namespace halvern::core::session
