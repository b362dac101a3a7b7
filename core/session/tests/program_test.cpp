// The driver as the program builds it, over the orchestrator's own state:
// installed where the serving loop calls it, and a first offer answered by
// the real peer set-up, its answer on the way to the backend.

#include "core/session/program.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/runtime/channel.hpp"
#include "base/runtime/runtime.hpp"
#include "base/testing/eventually.hpp"
#include "core/agent/sessions.hpp"
#include "core/session/tests/fakes.hpp"
#include "core/session/tests/recording_injector.hpp"
#include "platform/testing/loopback_namespace.hpp"

namespace halvern::core::session {
namespace {

using namespace std::chrono_literals;
using transport::signaling::AgentToServer;

// A browser's first offer: receive-only H.264 and the data channel.
std::string browser_offer() {
    std::string fp;
    for (int i = 0; i < 32; ++i) fp += fmt::format("{}{:02X}", i == 0 ? "" : ":", i * 7);
    return fmt::format(
        "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0 1\r\na=msid-semantic: WMS\r\n"
        "m=video 5000 UDP/TLS/RTP/SAVPF 102 103\r\nc=IN IP4 127.0.0.1\r\n"
        "a=ice-ufrag:vwr1\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\na=fingerprint:sha-256 {0}\r\na=setup:actpass\r\n"
        "a=mid:0\r\na=extmap:3 http://www.ietf.org/id/draft-holmer-rmcat-transport-wide-cc-extensions-01\r\n"
        "a=recvonly\r\na=rtcp-mux\r\na=rtpmap:102 H264/90000\r\na=rtcp-fb:102 transport-cc\r\n"
        "a=rtcp-fb:102 nack\r\na=rtcp-fb:102 nack pli\r\n"
        "a=fmtp:102 level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f\r\n"
        "a=rtpmap:103 rtx/90000\r\na=fmtp:103 apt=102\r\n"
        "a=candidate:1 1 udp 2122260223 127.0.0.1 5000 typ host\r\n"
        "m=application 5000 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 127.0.0.1\r\n"
        "a=ice-ufrag:vwr1\r\na=ice-pwd:abcdefghijklmnopqrstuvwx\r\na=fingerprint:sha-256 {0}\r\na=setup:actpass\r\n"
        "a=mid:1\r\na=sctp-port:5000\r\na=max-message-size:262144\r\n",
        fp);
}

SessionMedia fake_media(std::shared_ptr<std::atomic<int>> stops) {
    SessionMedia media;
    media.make_encoder = []() -> base::Result<std::unique_ptr<encode::VideoEncoder>> {
        return std::make_unique<testing::QuietEncoder>();
    };
    media.capturers.make_monitor_capturer = [stops]() -> base::Result<std::unique_ptr<capture::Capturer>> {
        return std::make_unique<testing::CountingCapturer>(stops);
    };
    return media;
}

// Runs in a namespace with only `lo`: the peer offers every address it has.
// With a shaper handle placed, the session's socket is wrapped through it.
std::string answer_through_the_serving_loops_call(bool shaped) {
    base::rt::Runtime runtime({.workers = 2, .name = "session-test"});
    auto made = agent::new_agent(agent::Settings{config::Config{}, std::nullopt}, nullptr, agent::InjectedObjects{});
    agent::Agent& agent = made.agent;
    auto [outbox, backend] = base::rt::unbounded_channel<AgentToServer>();
    agent.outbox = outbox;
    agent.pending_requests.emplace("s1", agent::PendingRequest{42, "viewer", agent.timers->now(), {}});
    auto injector = std::make_shared<testing::RecordingInjector>();
    auto stops = std::make_shared<std::atomic<int>>(0);
    std::vector<std::string> began;
    SessionExtras extras;
    extras.session_began = [&began](std::string_view kind, std::string_view session) {
        began.push_back(std::string(kind) + " " + std::string(session));
    };
    auto shaper = shaped ? std::make_shared<transport::shaper::LinkShaper>() : nullptr;
    extras.link_shaper = shaper;
    auto driver = make_session_driver(runtime, agent, fake_media(stops), SessionInput{injector, nullptr, nullptr},
                                      std::move(extras));
    if (agent.driver != driver.get() || agent.live_sessions.driver != driver.get()) return "driver not installed";
    auto answered = runtime.spawn("answer", agent.driver->answer_offer(agent, "s1", browser_offer()))
                        .blocking_join(base::rt::system_timers().after(20s));
    if (!answered) return "the answer did not end: " + answered.error().display();
    std::optional<std::string> sdp;
    while (auto m = backend.try_recv()) {
        if (auto* s = std::get_if<AgentToServer::Sdp>(&m->v)) sdp = s->sdp;
        if (auto* e = std::get_if<AgentToServer::SessionEnd>(&m->v)) return "session_end " + e->reason.value_or("");
    }
    if (!sdp) return "no answer went to the backend";
    if (sdp->find("a=setup:") == std::string::npos || sdp->find("H264/90000") == std::string::npos) {
        return "not an answer: " + *sdp;
    }
    auto live = agent.live_sessions.map.find("s1");
    if (live == agent.live_sessions.map.end()) return "the session is not live";
    if (!live->second.signals) return "the viewer's candidates have no way to the peer";
    if (began != std::vector<std::string>{"session s1"}) return "the trusted-devices part was not told once";
    if (shaper && shaper->sockets() != 1) return "the session's socket is not behind the shaper";

    agent::end_session(agent, "s1", true, "owner_ended", std::nullopt, agent.outbox);
    if (!base::testing::eventually([&] { return injector->ends.load() == 1 && stops->load() >= 1; }, 30s)) {
        return "the session's input and capture were not ended";
    }
    (void)testing::jobs_ended(*offload::process_offload_book());
    return "";
}

TEST(SessionProgram, TheRealPeerAnswersAFirstOfferThroughTheServingLoopsCall) {
    for (const bool shaped : {false, true}) {
        SCOPED_TRACE(shaped ? "behind the link shaper" : "plain socket");
        auto verdict = platform::testing::in_isolated_child([shaped] { return answer_through_the_serving_loops_call(shaped); });
        if (!verdict) GTEST_SKIP() << "no network namespace can be made here";
        EXPECT_EQ(*verdict, "");
    }
}

}  // namespace
}  // namespace halvern::core::session
