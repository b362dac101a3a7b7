#include "transport/signaling/handshake_io.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "base/runtime/runtime.hpp"
#include "base/testing/eventually.hpp"
#include "transport/signaling/message_log.hpp"
#include "transport/signaling/opening.hpp"
#include "transport/signaling/tests/support/devbackend.hpp"

namespace halvern::transport::signaling {
namespace {

using namespace std::chrono_literals;
namespace rt = base::rt;
using testing::ServerWs;
using ReadResult = std::expected<std::optional<ServerToAgent>, HandshakeError>;

struct HandshakeRig {
    log::ScopedCapture cap;
    base::ManualClock clock;
    rt::ManualTimers timers{clock};
    rt::Runtime runtime{rt::RuntimeOptions{2, 1, 8, "test"}};
    testing::Backend backend;
    ws::WebSocket socket;
    std::uint32_t frames = 0;

    HandshakeRig() {
        const std::string url = backend.url();
        auto request = *build_upgrade_request(url, std::nullopt);
        const SignalingLimits limits;
        const OpeningEnv env{rt::system_timers(), runtime.blocking(), system_resolver(), {}};
        auto opened = runtime.spawn("test-open", open_signaling_connection(request, limits, url, env))
                          .blocking_join(rt::system_timers().after(10s));
        if (!opened || !*opened) throw std::runtime_error("the test connection did not open");
        socket = std::move((*opened)->socket);
    }
    ~HandshakeRig() {
        backend.hang_up();
        runtime.stop();
    }

    rt::JoinHandle<ReadResult> read(std::string_view awaiting = "challenge") {
        return runtime.spawn("test-read", read_handshake_message(socket, awaiting, frames, 10s, timers));
    }
    static ReadResult joined(rt::JoinHandle<ReadResult>& h) {
        auto r = h.blocking_join(rt::system_timers().after(20s));
        if (!r) throw std::runtime_error("the read did not end");
        return std::move(*r);
    }
    // Waits until the read waits for the next frame, its limit counted from now.
    bool wait_waiting() {
        return base::testing::eventually([&] { return timers.armed() == 1 && timers.next_deadline() == clock.now() + 10s; });
    }
};

TEST(Handshake, PingsAndOtherFramesKeepTheReadWaiting) {
    HandshakeRig rig;
    auto read = rig.read();
    ASSERT_TRUE(rig.wait_waiting());
    for (int i = 0; i < 2; ++i) {
        rig.backend.text(R"({"type":"ping"})");
        EXPECT_EQ(rig.backend.read().payload, R"({"type":"pong"})");
        ASSERT_TRUE(rig.wait_waiting());
        rig.timers.advance(5s);
        rig.backend.binary("bin");
        rig.backend.ping("frame");
        ASSERT_TRUE(rig.wait_waiting());
        rig.timers.advance(5s - 1ms);  // each frame renews the limit
    }
    rig.backend.text(R"({"nonce":"abc","type":"challenge"})");
    auto r = HandshakeRig::joined(read);
    ASSERT_TRUE(r.has_value());
    ASSERT_TRUE(r->has_value());
    EXPECT_EQ((*r)->as<ServerToAgent::Challenge>().nonce, "abc");
    EXPECT_EQ(rig.frames, 7u);  // two JSON pings, two binary frames, two ping frames, the challenge
    EXPECT_EQ(rig.cap->count("server ping during the handshake: answered, still waiting"), 2u);
}

TEST(Handshake, SilenceForTheLimit) {
    HandshakeRig rig;
    auto read = rig.read();
    ASSERT_TRUE(rig.wait_waiting());
    rig.timers.advance(10s - 1ms);
    EXPECT_EQ(rig.timers.armed(), 1u);  // still waiting
    rig.timers.advance(1ms);
    auto r = HandshakeRig::joined(read);
    ASSERT_FALSE(r.has_value());
    const auto* silent = std::get_if<HandshakeSilent>(&r.error());
    ASSERT_NE(silent, nullptr);
    EXPECT_EQ(silent->awaiting, "challenge");
    EXPECT_EQ(silent->silent_for, 10s);
    EXPECT_EQ(silent->frames, 0u);
    auto line = rig.cap->find("halvern_transport::signaling",
                              "signaling: nothing from the backend during the handshake for the limit: the connection "
                              "opened but delivers nothing");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].field_text("silent_ms"), "10000");
    EXPECT_EQ(line[0].field_text("frames"), "0");
}

TEST(Handshake, TheServerEndsTheConnection) {
    {
        HandshakeRig rig;
        auto read = rig.read("agent_ready");
        // The backend's close waits for the connection's end, which comes
        // when the caller drops the socket.
        std::thread closer([&] { rig.backend.close(1000, ""); });
        auto r = HandshakeRig::joined(read);
        rig.socket.close();
        closer.join();
        ASSERT_TRUE(r.has_value());
        EXPECT_FALSE(r->has_value());
        EXPECT_EQ(rig.frames, 1u);
    }
    {
        HandshakeRig rig;
        auto read = rig.read();
        rig.backend.hang_up();
        auto r = HandshakeRig::joined(read);
        ASSERT_TRUE(r.has_value());
        EXPECT_FALSE(r->has_value());
        EXPECT_EQ(rig.frames, 0u);
    }
}

TEST(Handshake, MessagesAreHandedBackUnjudged) {
    HandshakeRig rig;
    auto read = rig.read();
    rig.backend.text(R"({"type":"error","code":"device_blocked"})");
    auto r = HandshakeRig::joined(read);
    ASSERT_TRUE(r.has_value() && r->has_value());
    EXPECT_EQ((*r)->as<ServerToAgent::Error>().code, "device_blocked");
}

TEST(Handshake, AnUnreadableFrame) {
    HandshakeRig rig;
    auto read = rig.read();
    rig.backend.text("not json");
    auto r = HandshakeRig::joined(read);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(display(r.error()), "parse ws message: not json: expected ident at line 1 column 2");

    // A long one is quoted by its first part only, and so is what the
    // reader's error quotes of it.
    const std::string frame = "[" + std::string(1000, '7');
    auto text = unreadable_frame_context(frame);
    EXPECT_EQ(text, "parse ws message: " + frame.substr(0, kQuotedFramePrefix) + "… (1001 bytes)");

    HandshakeRig big;
    auto again = big.read();
    const std::string value(100000, 'v');
    const std::string huge = R"({"type":"binding_removed","telegram_user_id":")" + value + "\"}";
    big.backend.text(huge);
    auto refused = HandshakeRig::joined(again);
    ASSERT_FALSE(refused.has_value());
    const std::string error = "invalid type: string \"" + value + "\", expected i64";
    EXPECT_EQ(display(refused.error()), unreadable_frame_context(huge) + ": " + error.substr(0, kQuotedErrorPrefix) +
                                            "… (" + std::to_string(error.size()) + " bytes)");
}

TEST(Handshake, AWriteThatDoesNotFinish) {
    HandshakeRig rig;
    AgentToServer hello{AgentToServer::AgentHello{}};
    std::get<AgentToServer::AgentHello>(hello.v).device_id = std::string(48 * 1024 * 1024, 'd');
    auto write = rig.runtime.spawn("test-write", write_handshake_message(rig.socket, hello, 10s, rig.timers));
    ASSERT_TRUE(base::testing::eventually([&] { return rig.timers.next_deadline() == rig.clock.now() + 10s; }));
    rig.timers.advance(10s);
    auto r = write.blocking_join(rt::system_timers().after(20s));
    ASSERT_TRUE(r.has_value());
    ASSERT_FALSE(r->has_value());
    EXPECT_EQ(r->error().display(), "agent_hello not written within 10000 ms: the path takes nothing from this agent");
    auto line = rig.cap->find("halvern_transport::signaling",
                              "signaling: a handshake write did not finish within the limit; the attempt is given up");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].field_text("kind"), "agent_hello");
    EXPECT_EQ(line[0].field_text("limit_ms"), "10000");

    // A written message is simply written.
    HandshakeRig other;
    AgentToServer auth{AgentToServer::AgentAuth{"c2ln"}};
    auto ok = other.runtime.spawn("test-write", write_handshake_message(other.socket, auth, 10s, other.timers))
                  .blocking_join(rt::system_timers().after(20s));
    ASSERT_TRUE(ok && ok->has_value());
    EXPECT_EQ(other.backend.read().payload, R"({"type":"agent_auth","signature":"c2ln"})");
}

}  // namespace
}  // namespace halvern::transport::signaling
