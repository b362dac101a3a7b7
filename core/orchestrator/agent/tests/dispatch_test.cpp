// The dispatch of session messages on the orchestrator's books: remote
// candidates by where their session stands, the backend's session end,
// transient error frames and what needs no answer.

#include "core/orchestrator/agent/dispatch.hpp"

#include <gtest/gtest.h>

#include "core/orchestrator/agent/connection.hpp"
#include "core/orchestrator/agent/tests/agent_fixture.hpp"
#include "core/state/records/secure_desktop/watch.hpp"
#include "transport/webrtc/viewer_signal.hpp"

namespace halvern::core::agent::testing {
namespace {

using namespace std::chrono_literals;
namespace sig = transport::signaling;
using sig::ServerToAgent;

class Dispatch : public AgentFixture {
protected:
    void dispatch(ServerToAgent message) { sim.run(dispatch_server_message(*agent, outbox(), std::move(message))); }
    static ServerToAgent ice(std::string session, std::string line = "candidate:1 1 udp 1 127.0.0.1 5000 typ host") {
        return ServerToAgent{ServerToAgent::Ice{std::move(session), sig::IceCandidate{std::move(line), {}, {}, {}}}};
    }
};

TEST_F(Dispatch, ARemoteCandidateGoesWhereItsSessionStands) {
    // Live: to the peer's signal queue.
    add_live("live");
    auto queue = transport::webrtc::make_signal_queue(4);
    agent->live_sessions.map.at("live").signals = queue.handle;
    dispatch(ice("live"));
    auto taken = queue.peer.receiver.try_recv();
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->kind(), "candidate");

    // Waiting for its key's write: held, at most 32, the first drop warned.
    agent->waiting_offers.emplace("waiting", "v=0");
    for (int i = 0; i < 34; ++i) dispatch(ice("waiting", "c" + std::to_string(i)));
    const auto& held = agent->waiting_candidates.at("waiting");
    EXPECT_EQ(held.kept.size(), 32u);
    EXPECT_EQ(held.kept.front().candidate, "c0");
    EXPECT_EQ(held.dropped_over_cap, 2u);
    EXPECT_EQ(logs->count("remote candidates dropped: too many while the offer waits for its key's write"), 1u);

    // Requested, before its offer: dropped with a warning.
    add_pending("early");
    dispatch(ice("early"));
    EXPECT_EQ(logs->count("remote candidate dropped: it came before the session's offer, which the viewer and the "
                          "backend always send first"),
              1u);
    EXPECT_FALSE(agent->waiting_candidates.contains("early"));

    // Admitted and ended: read, and dropped with its line.
    add_live("gone");
    end_session(*agent, "gone", false, "peer_error", std::nullopt, outbox());
    dispatch(ice("gone"));
    EXPECT_EQ(logs->count("ICE for unknown session gone: not running (it ended, or its setup failed)"), 1u);

    // Never admitted: only counted.
    logs->clear();
    dispatch(ice("never"));
    EXPECT_EQ(logs->count("ICE for unknown session never: not running (it ended, or its setup failed)"), 0u);
    EXPECT_EQ(logs->find(log::Level::Trace, "signaling message").size(), 1u);
}

TEST_F(Dispatch, TheBackendsSessionEndEndsTheSessionWithoutAnAnswer) {
    open_journal();
    add_live("s1");
    dispatch(ServerToAgent{ServerToAgent::SessionEnd{"s1", "unknown_session"}});
    EXPECT_EQ(logs->count("session_end s1 (unknown_session)"), 1u);
    EXPECT_EQ(logs->count("the backend no longer has this session: it ended while signaling was down"), 1u);
    EXPECT_FALSE(agent->live_sessions.map.contains("s1"));
    for (const auto& line : sent_lines()) EXPECT_EQ(line.rfind("session_end", 0), std::string::npos) << line;

    // A request whose offer has not come is taken away.
    add_pending("r1");
    dispatch(ServerToAgent{ServerToAgent::SessionEnd{"r1", std::nullopt}});
    EXPECT_EQ(logs->count("session_end r1 (None)"), 1u);
    EXPECT_FALSE(agent->pending_requests.contains("r1"));
}

TEST_F(Dispatch, TransientErrorsAreLoggedAndACodeRefusalTellsThePairingState) {
    // An open panel waiting for its code counts the refusals meant for it.
    {
        std::lock_guard lock(agent->status->mutex);
        agent->status->status.pairing.panel = pairing::PanelState::Open;
    }
    auto refusals = [&] {
        std::lock_guard lock(agent->status->mutex);
        return static_cast<std::size_t>(agent->status->status.pairing.retry_refusals);
    };
    struct Row {
        const char* code;
        std::optional<std::string> message;
        const char* known;
        std::size_t refusals;
    };
    const Row rows[] = {{"rate_limited", "pairing codes", "true", 1},
                        {"rate_limited", "slow down", "true", 1},
                        {"something_new", std::nullopt, "false", 1}};
    for (const auto& row : rows) {
        logs->clear();
        dispatch(ServerToAgent{ServerToAgent::Error{row.code, row.message}});
        auto lines = logs->find(log::Level::Warn,
                                "backend error frame with a transient or unknown code: the connection carries on");
        ASSERT_EQ(lines.size(), 1u) << row.code;
        EXPECT_EQ(lines[0].field_text("known"), row.known);
        EXPECT_EQ(lines[0].field_text("message"), row.message.value_or("-"));
        EXPECT_EQ(refusals(), row.refusals);
    }
    std::lock_guard lock(agent->status->mutex);
    ASSERT_TRUE(agent->status->status.pairing.retry.has_value());
    EXPECT_EQ(agent->status->status.pairing.retry->due, sim.timers().now() + std::chrono::seconds(5));
}

TEST_F(Dispatch, PingsAndLateHandshakeMessagesAreOnlyLogged) {
    dispatch(ServerToAgent{ServerToAgent::Ping{}});
    dispatch(ServerToAgent{ServerToAgent::AgentReady{}});
    dispatch(ServerToAgent{ServerToAgent::Challenge{"x"}});
    EXPECT_EQ(logs->count("a ping reached the orchestrator, though the pump answers pings itself: not answered twice"),
              1u);
    EXPECT_EQ(logs->count("handshake message after the handshake; ignored"), 2u);
    EXPECT_TRUE(sent().empty());
}

}  // namespace
}  // namespace halvern::core::agent::testing

namespace halvern::core::agent::testing {
namespace {

class SecureDesktopTurn : public AgentFixture {
protected:
    agent_events::QueueSlot slot;
    secure_desktop::SecureDesktopWatcher watcher{slot, sim.clock()};

    void begin_episode() {
        std::lock_guard lock(watcher.mutex);
        watcher.episode.emplace();
        watcher.episode->started = sim.timers().now();
        watcher.episode->started_at = 1'700'000'000'000;
        watcher.episode->current = secure_desktop::SecureDesktopKind::Uac;
    }
};

TEST_F(SecureDesktopTurn, AnEpisodeIsToldWithTheFirstLiveSessionAndOnceAfterTheOwnersCue) {
    struct Row {
        bool server_takes;
        std::size_t sent;
    };
    for (const Row row : {Row{true, 1}, Row{false, 0}}) {
        SCOPED_TRACE(row.server_takes);
        build();
        agent->link.watcher = &watcher;
        agent->link.secure_desktop = row.server_takes;
        begin_episode();
        secure_desktop_turn(*agent, outbox());  // no session yet
        EXPECT_FALSE(watcher.episode->session.has_value());
        add_live("s1");
        secure_desktop_turn(*agent, outbox());
        EXPECT_EQ(watcher.episode->session, "s1");
        EXPECT_EQ(watcher.live_sessions, std::vector<std::string>{"s1"});
        const auto ongoing_sent = [&] {
            std::size_t ongoing = 0;
            for (const auto& m : sent()) {
                if (const auto* o = std::get_if<AgentToServer::SecureDesktopOngoing>(&m.v)) {
                    ++ongoing;
                    EXPECT_EQ(o->session_id, "s1");
                    EXPECT_EQ(o->at, 1'700'000'000'000u);
                }
            }
            return ongoing;
        };
        // Nothing before the owner's cue of 10 s.
        sim.advance(9999ms);
        secure_desktop_turn(*agent, outbox());
        EXPECT_EQ(ongoing_sent(), 0u);
        sim.advance(1ms);
        secure_desktop_turn(*agent, outbox());
        secure_desktop_turn(*agent, outbox());
        EXPECT_EQ(ongoing_sent(), row.sent);
        std::lock_guard lock(watcher.mutex);
        watcher.episode.reset();
    }
}

}  // namespace
}  // namespace halvern::core::agent::testing
