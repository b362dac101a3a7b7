/*
 * Checks what the end of a session or of a waiting request does, in what order, and who is told of
 * it. The fixture tests set up sessions or requests, end them, then read the messages for the
 * backend, the events, the recorded calls and the log. Time is simulated, so ages and durations
 * come out exact. Reading the outbox or the events also takes out what was there, so a later read
 * in the same test sees just what came since. The last two tests end sessions by destroying the
 * table that holds them, not by a call.
 */
#include <gtest/gtest.h>

#include "core/orchestrator/agent/end_detail.hpp"
#include "core/orchestrator/agent/tests/agent_fixture.hpp"

namespace halvern::core::agent::testing {
namespace {

using log::Level;
using namespace std::chrono_literals;

class SessionEnds : public AgentFixture {};

// Writes its four hooks into one list as plain text, so a single comparison checks which hooks
// ran, with what arguments, in what order, and that no other hook ran.
class Listener final : public SessionLogHooks {
public:
    void session_log_accepted(std::string_view id, std::int64_t user) override {
        calls.push_back("accepted " + std::string(id) + " " + std::to_string(user));
    }
    void session_log_started(std::string_view id) override { calls.push_back("started " + std::string(id)); }
    void session_log_ended(std::string_view id, std::string_view reason) override {
        calls.push_back("ended " + std::string(id) + " " + std::string(reason));
    }
    void session_log_tail_done(std::string_view id) override { calls.push_back("tail_done " + std::string(id)); }
    std::vector<std::string> calls;
};

// Keeps the order of the events and skips the other kinds, so a test compares ends alone. Where a
// test must show that no event of any kind came, it checks events() itself.
std::vector<std::string> ended_events(const std::vector<OrchestratorEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) {
        if (const auto* ended = std::get_if<OrchestratorEvent::SessionEnded>(&e.v)) {
            out.push_back(ended->session_id + " " + ended->reason);
        }
    }
    return out;
}

TEST_F(SessionEnds, ARunningSessionIsTornDownReportedThenAnnounced) {
    auto listener = std::make_shared<Listener>();
    agent->session_log = listener;
    add_live("s1");
    add_live("s2");
    {
        std::lock_guard lock(agent->status->mutex);
        // A second row with the id that add_live has already listed. The removal must go through
        // the whole list by id: three rows become one, and stopping at the first match would leave
        // two. The block gives the lock back before end_session, which changes the same list.
        agent->status->status.live_sessions.push_back(LiveSessionRow{"s1", {}, {}, {}, 42, false});
    }
    // The time between the session's start and its end, which the final report must show as
    // duration_ms 1500.
    sim.advance(1500ms);
    // The true asks for a session_end to the backend; with false only the final stats go out, as
    // the test of the backend's own ends shows. The empty optional is the end's detail, logged as
    // "-".
    end_session(*agent, "s1", true, "owner_ended", std::nullopt, outbox());

    EXPECT_EQ(sent_lines(), (std::vector<std::string>{"session_stats s1", "session_end s1 owner_ended"}));
    EXPECT_EQ(ended_events(events()), std::vector<std::string>{"s1 owner_ended"});
    EXPECT_EQ(listener->calls, std::vector<std::string>{"ended s1 owner_ended"});
    // The order is part of the check: input is refused before anything is reported or stopped, and
    // the admission forgets the session last.
    EXPECT_EQ(calls->calls, (std::vector<std::string>{"mark_input_refused owner_ended", "final_report s1",
                                                      "game_access_ended s1", "input_end s1", "capture_stop s1",
                                                      "admission_session_ended s1"}));
    EXPECT_TRUE(peers[0]->get());  // the peer was told to close
    EXPECT_FALSE(agent->live_sessions.map.contains("s1"));
    {
        std::lock_guard lock(agent->status->mutex);
        ASSERT_EQ(agent->status->status.live_sessions.size(), 1u);  // both rows of s1 went
        EXPECT_EQ(agent->status->status.live_sessions[0].session_id, "s2");
    }
    auto info = logs->find(Level::Info, "session ended: tearing down peer, capture and encoder");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].field_text("ended_detail"), "-");
    // Counted after the removal: two sessions were live and s2 is left.
    EXPECT_EQ(info[0].field_text("live"), "1");
    auto report = logs->find(Level::Debug, "final session report");
    ASSERT_EQ(report.size(), 1u);
    EXPECT_EQ(report[0].field_text("outcome"), "Sent");
    EXPECT_EQ(report[0].field_text("duration_ms"), "1500");
    // The end starts these two jobs and does not wait for them. A job stays listed until its flag
    // in jobs_done is set, so setting the flags by hand below empties the list.
    EXPECT_EQ(running_job_labels(*agent->running_teardowns),
              (std::vector<std::string>{"input-end (s1)", "capture-stop (s1)"}));
    for (auto& done : parts[0]->jobs_done) done->store(true);
    EXPECT_TRUE(running_job_labels(*agent->running_teardowns).empty());

    // The second end finds nothing running and tells nobody.
    calls->calls.clear();
    logs->clear();
    end_session(*agent, "s1", true, "owner_ended", std::nullopt, outbox());
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(events().empty());
    auto again = logs->find(Level::Debug, "end for a session that is not running");
    ASSERT_EQ(again.size(), 1u);
    // False means that the id was not among the pending requests either, so this end had nothing
    // at all to do.
    EXPECT_EQ(again[0].field_text("was_pending"), "false");
    EXPECT_TRUE(calls->calls.empty());
}

TEST_F(SessionEnds, TheBackendsOwnEndsGetAFinalReportAndNoSessionEnd) {
    // The backend knows of these ends already, so the false argument holds back session_end while
    // the stats still go. Both rounds can use the id s1 because the first end took it out of the
    // table.
    for (std::string_view reason : {"server_ended", "blocked"}) {
        SCOPED_TRACE(reason);
        add_live("s1");
        end_session(*agent, "s1", false, reason, std::nullopt, outbox());
        EXPECT_EQ(sent_lines(), std::vector<std::string>{"session_stats s1"});
        EXPECT_EQ(ended_events(events()), std::vector<std::string>{"s1 " + std::string(reason)});
    }
}

TEST_F(SessionEnds, APendingRequestEndsWithTheListenerAndNothingForTheBackend) {
    auto listener = std::make_shared<Listener>();
    agent->session_log = listener;
    add_pending("r1");
    // The flag asks for a session_end, yet none is sent: a request that never became a session has
    // no stats and no end to report on this path. The listener is the one that hears of it.
    end_session(*agent, "r1", true, "owner_ended", std::nullopt, outbox());
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(listener->calls, std::vector<std::string>{"ended r1 owner_ended"});
    EXPECT_TRUE(agent->pending_requests.empty());
    // An unknown id gives the same log line; was_pending is what tells a dropped request from an
    // end that found nothing.
    EXPECT_EQ(logs->find(Level::Debug, "end for a session that is not running")[0].field_text("was_pending"), "true");
}

TEST_F(SessionEnds, WithTheRelayGoneTheTeardownStillHappens) {
    add_live("s1");
    agent->relay.reset();  // the relay task has ended: its outbox is closed
    // A closed outbox costs the report and nothing more. The input end, the capture stop, the
    // close of the peer and the event must not depend on a message having gone out.
    end_session(*agent, "s1", true, "peer_error", std::nullopt, outbox());
    EXPECT_EQ(logs->find(Level::Debug, "final session report")[0].field_text("outcome"), "OutboxGone");
    EXPECT_EQ(calls->count("input_end s1"), 1u);
    EXPECT_EQ(calls->count("capture_stop s1"), 1u);
    EXPECT_TRUE(peers[0]->get());
    EXPECT_EQ(ended_events(events()), std::vector<std::string>{"s1 peer_error"});
}

TEST_F(SessionEnds, TheDetailCarriesThePeersPathAndTheRefusalsMode) {
    admission.modes["key_revoked"] = AdmissionMode::Strict;
    add_live("s1");
    {
        auto& path = *agent->live_sessions.map.at("s1").path;
        std::lock_guard lock(path.mutex);
        // The verdict sits behind its own mutex and is read when the session ends, so what is
        // written here shows up in the message. The block frees the lock before end_session needs
        // it.
        path.value = PeerPathVerdict{PeerStage::Dtls, "second_flight_stuck", "host", "srflx", "UDP", 42};
    }
    // The mode is looked up by the reason: "key_revoked" has an entry in admission.modes, so
    // key_mode becomes Strict. The text "late:write" passes the check, since a colon is allowed.
    end_session(*agent, "s1", true, "key_revoked", "late:write", outbox());
    auto messages = sent();
    ASSERT_EQ(messages.size(), 2u);
    // The first message is the final stats, so the session_end is the second.
    const auto& end = messages[1].as<AgentToServer::SessionEnd>();
    ASSERT_TRUE(end.detail.has_value());
    EXPECT_EQ(end.detail->ended_detail, "late:write");
    EXPECT_EQ(end.detail->stage, "dtls");
    EXPECT_EQ(end.detail->verdict, "second_flight_stuck");
    EXPECT_EQ(end.detail->relay_transport, std::nullopt);  // capitals break the contract
    EXPECT_EQ(end.detail->dtls_after_ice_ms, 42u);
    EXPECT_EQ(end.detail->key_mode, AdmissionMode::Strict);
    auto warned = logs->find(Level::Warn, "session_end detail: fields the contract would refuse left out");
    ASSERT_EQ(warned.size(), 1u);
    // One refused field is left out by itself and named in a single warning; the fields around it
    // still reach the backend.
    EXPECT_EQ(warned[0].field_text("dropped"), "relay_transport");
}

TEST(EndDetail, TheContractsChecks) {
    // The longest text a field may hold: 32 characters pass here, and the 33 of pair_remote_kind
    // below are refused.
    const std::string max32(32, 'a');
    struct Row {
        std::string name;
        SessionEndDetail detail;
        std::vector<std::string_view> dropped;
    };
    SessionEndDetail all_bad;
    // Each text field breaks the check in its own way: a capital letter, no characters, a hyphen,
    // a space, one character too many, capitals throughout. The number is one above its limit. The
    // mode is an enum and is not checked, so it is missing from the expected list.
    all_bad.ended_detail = "Viewer";
    all_bad.stage = "";
    all_bad.verdict = "a-b";
    all_bad.pair_local_kind = "a b";
    all_bad.pair_remote_kind = std::string(33, 'x');
    all_bad.relay_transport = "TCP";
    all_bad.dtls_after_ice_ms = kMaxDtlsAfterIceMs + 1;
    all_bad.key_mode = AdmissionMode::Observe;
    SessionEndDetail good;
    // Values at the edge of what passes: the full 32 characters, a colon with an underscore and a
    // digit, and the largest number itself, so that limit is inclusive.
    good.ended_detail = max32;
    good.stage = "connected";
    good.verdict = "x:y_0";
    good.dtls_after_ice_ms = kMaxDtlsAfterIceMs;
    const Row rows[] = {
        {"every field refused, in checking order",
         all_bad,
         {"ended_detail", "stage", "verdict", "pair_local_kind", "pair_remote_kind", "relay_transport",
          "dtls_after_ice_ms"}},
        {"the limits themselves pass", good, {}},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        auto checked = check_end_detail(r.detail);
        EXPECT_EQ(checked.dropped, r.dropped);
    }
    auto checked = check_end_detail(all_bad);
    EXPECT_EQ(checked.detail.key_mode, AdmissionMode::Observe);
    // The mode alone keeps a detail from counting as empty, even with the seven other fields
    // refused.
    EXPECT_FALSE(end_detail_empty(checked.detail));
    EXPECT_TRUE(end_detail_empty(SessionEndDetail{}));

    // A connected path alone gives just its stage, without a warning.
    log::ScopedCapture logs;
    auto only_stage = session_end_detail("s", PeerPathVerdict{.stage = PeerStage::Connected, .verdict = {}, .pair_local_kind = {}, .pair_remote_kind = {}, .relay_transport = {}, .dtls_after_ice_ms = {}}, std::nullopt, std::nullopt);
    ASSERT_TRUE(only_stage.has_value());
    EXPECT_EQ(only_stage->stage, "connected");
    EXPECT_FALSE(only_stage->verdict || only_stage->ended_detail || only_stage->key_mode);
    EXPECT_TRUE(logs->find(Level::Warn, "session_end detail: fields the contract would refuse left out").empty());
}

TEST_F(SessionEnds, ARefusalBeforeThePeerSendsItsCodeAndMode) {
    admission.modes["key_revoked"] = AdmissionMode::Strict;
    admission.modes["proof_invalid"] = AdmissionMode::Observe;
    admission.sessions = {"s1", "s2"};
    agent->pending_requests.emplace("s1", PendingRequest{7, "Guest", sim.timers().now(), {}});
    agent->waiting_offers.emplace("s1", "v=0");
    // Two candidates held and a count of three more: the log line below must report 2 + 3 = 5, not
    // just the two whose text was kept.
    agent->waiting_candidates.emplace("s1", HeldCandidates{{{"c1", {}, {}, {}}, {"c2", {}, {}, {}}}, 3});
    refuse_session(*agent, "s1", Verdict{"key_revoked", std::nullopt}, outbox());
    // The capitals make this detail fail the check. The session_end still goes out with its reason
    // and mode, and the refused text shows up as one warning.
    refuse_session(*agent, "s2", Verdict{"proof_invalid", "Bad:Sig"}, outbox());

    auto messages = sent();
    ASSERT_EQ(messages.size(), 2u);
    const auto& first = messages[0].as<AgentToServer::SessionEnd>();
    EXPECT_EQ(first.reason, "key_revoked");
    ASSERT_TRUE(first.detail.has_value());
    EXPECT_EQ(first.detail->key_mode, AdmissionMode::Strict);
    EXPECT_FALSE(first.detail->ended_detail.has_value());
    const auto& second = messages[1].as<AgentToServer::SessionEnd>();
    ASSERT_TRUE(second.detail.has_value());
    EXPECT_FALSE(second.detail->ended_detail.has_value());
    EXPECT_EQ(second.detail->key_mode, AdmissionMode::Observe);
    auto warned = logs->find(Level::Warn, "session_end detail: fields the contract would refuse left out");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field_text("dropped"), "ended_detail");
    auto dropped = logs->find(Level::Debug, "device keys: the refused offer's waiting candidates are dropped");
    ASSERT_EQ(dropped.size(), 1u);  // s2 held none
    EXPECT_EQ(dropped[0].field_text("candidates"), "5");
    // The refusal clears the request and the held offer of s1 too; an offer left behind could
    // otherwise still be taken up under a refused id.
    EXPECT_TRUE(agent->pending_requests.empty());
    EXPECT_TRUE(agent->waiting_offers.empty());
    EXPECT_EQ(ended_events(events()), (std::vector<std::string>{"s1 key_revoked", "s2 proof_invalid"}));

    // A code that is no refusal code and no detail: no detail at all.
    refuse_session(*agent, "s3", Verdict{"admit_refused", std::nullopt}, outbox());
    EXPECT_FALSE(sent()[0].as<AgentToServer::SessionEnd>().detail.has_value());
}

TEST_F(SessionEnds, RequestsExpireAtThirtyWholeSecondsUnlessTheirOfferIsOnItsWay) {
    add_pending("old");
    add_pending("waits");
    add_pending("decided");
    // These two are as old as the first request and must outlive it: one has an offer waiting, the
    // other is already decided by the admission.
    agent->waiting_offers.emplace("waits", "v=0");
    admission.decided.insert("decided");
    // At 29 900 ms nothing may expire. The further 100 ms below make exactly 30 000, which is
    // enough, so the limit is inclusive.
    sim.advance(29'900ms);
    expire_session_request(*agent, sim.timers().now(), outbox());
    EXPECT_TRUE(sent().empty());
    EXPECT_EQ(agent->pending_requests.size(), 3u);

    sim.advance(100ms);
    expire_session_request(*agent, sim.timers().now(), outbox());
    EXPECT_EQ(sent_lines(), std::vector<std::string>{"session_end old no_session_request"});
    EXPECT_EQ(ended_events(events()), std::vector<std::string>{"old no_session_request"});
    auto line = logs->find(Level::Info,
                           "session request ended: no offer came within the limit (a pending request holds the trust "
                           "windows)");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].field_text("waited_ms"), "30000");
    EXPECT_EQ(line[0].field_text("limit_ms"), "30000");
    EXPECT_EQ(agent->pending_requests.size(), 2u);

    // A request dated after now (the clock of its arrival ran ahead) is passed over.
    agent->pending_requests.emplace("ahead", PendingRequest{1, "x", sim.timers().now() + 5s, {}});
    sim.advance(10min);
    expire_session_request(*agent, sim.timers().now() - 10min, outbox());
    EXPECT_TRUE(agent->pending_requests.contains("ahead"));
}

TEST_F(SessionEnds, TheOwnerEndsEveryPendingRequest) {
    // With no request pending the result is zero and nothing is sent; otherwise it is the number
    // of requests ended, with one session_end for each.
    EXPECT_EQ(end_pending_session_requests(*agent, "kill_switch", outbox()), 0u);
    EXPECT_TRUE(sent().empty());
    add_pending("r1");
    add_pending("r2");
    EXPECT_EQ(end_pending_session_requests(*agent, "kill_switch", outbox()), 2u);
    auto messages = sent();
    ASSERT_EQ(messages.size(), 2u);
    for (const auto& m : messages) {
        EXPECT_EQ(m.as<AgentToServer::SessionEnd>().reason, "kill_switch");
        // There is no peer whose path could be told, and "kill_switch" has no mode, so the detail
        // is left out as a whole.
        EXPECT_FALSE(m.as<AgentToServer::SessionEnd>().detail.has_value());
    }
    EXPECT_TRUE(agent->pending_requests.empty());
}

TEST_F(SessionEnds, AGivenUpStartTellsTheViewerWhereItsPeerGot) {
    auto close = std::make_shared<base::rt::Watch<bool>>(false);
    auto peer = close->subscribe();
    SharedPathVerdict path;
    // The session never became live, so the caller hands over its path and its close signal; the
    // table has neither. The stage Ice must arrive as the text "ice".
    path.value.stage = PeerStage::Ice;
    admission.sessions.insert("s1");
    give_up_session_setup(*agent, "s1", close, path, "capture_error", outbox());
    auto messages = sent();
    // One message alone: a start that was given up has no final stats to send, unlike the end of a
    // running session.
    ASSERT_EQ(messages.size(), 1u);
    const auto& end = messages[0].as<AgentToServer::SessionEnd>();
    EXPECT_EQ(end.reason, "capture_error");
    ASSERT_TRUE(end.detail.has_value());
    EXPECT_EQ(end.detail->stage, "ice");
    EXPECT_TRUE(peer.get());
    EXPECT_EQ(calls->count("game_access_ended s1"), 1u);
    EXPECT_EQ(ended_events(events()), std::vector<std::string>{"s1 capture_error"});
}

// The viewer learns of a close from its transport at once: the reason for
// the end is handed to the relay before the peer is told to close, on both
// paths that close a peer and tell the backend.
TEST_F(SessionEnds, TheReasonGoesToTheRelayBeforeThePeerIsToldToClose) {
    auto close = std::make_shared<base::rt::Watch<bool>>(false);
    auto proving = close->subscribe();
    SharedPathVerdict path;
    const std::vector<std::pair<std::string, std::function<void()>>> ends = {
        {"a running session's end",
         [&] {
             add_live("s1");
             end_session(*agent, "s1", true, "kill_switch", std::nullopt, outbox());
         }},
        {"a given-up start", [&] { give_up_session_setup(*agent, "s2", close, path, "capture_error", outbox()); }},
    };
    for (const auto& [name, end] : ends) {
        SCOPED_TRACE(name);
        logs->clear();
        end();
        std::vector<std::string> steps;
        // The outbox and the close signal share no timeline, so the order is read from the log,
        // where both steps leave a line. Clearing the log before each path keeps the lines of the
        // first out of the second.
        for (const auto& r : logs->records()) {
            if (r.message == "session_end detail" || r.message == "peer told to close") steps.push_back(r.message);
        }
        EXPECT_EQ(steps, (std::vector<std::string>{"session_end detail", "peer told to close"}));
    }
    // The outbox was not read inside the loop, so the messages of both paths are here together.
    EXPECT_EQ(sent_lines(),
              (std::vector<std::string>{"session_stats s1", "session_end s1 kill_switch", "session_end s2 capture_error"}));
}

// Every way a session or a request ends leaves nothing of it in the
// admission's books, so the trust windows' count falls back to zero.
TEST_F(SessionEnds, EveryEndPathClearsTheAdmissionsEntry) {
    struct Path {
        std::string name;
        std::function<void()> end;
    };
    const Path paths[] = {
        {"a running session's end",
         [&] {
             add_live("s");
             end_session(*agent, "s", true, "owner_ended", std::nullopt, outbox());
         }},
        {"a pending request ended by id",
         [&] {
             add_pending("s");
             end_session(*agent, "s", true, "owner_ended", std::nullopt, outbox());
         }},
        {"a refusal",
         [&] {
             add_pending("s");
             refuse_session(*agent, "s", Verdict{"key_unknown", std::nullopt}, outbox());
         }},
        {"an expiry",
         [&] {
             add_pending("s");
             // Exactly the limit, so the request is old enough to be ended and its entry must go
             // with it.
             sim.advance(30s);
             expire_session_request(*agent, sim.timers().now(), outbox());
         }},
        {"the owner's end of the requests",
         [&] {
             add_pending("s");
             add_pending("t");
             (void)end_pending_session_requests(*agent, "owner_ended", outbox());
         }},
        {"a given-up start",
         [&] {
             // Entered by hand, as no helper does it for a start still being set up. Without it
             // the check after this path would pass with nothing to clear.
             admission.sessions.insert("s");
             SharedPathVerdict path;
             // A null close signal is allowed: the start can fail before there is a peer to close,
             // and the admission's entry must go all the same.
             give_up_session_setup(*agent, "s", nullptr, path, "internal_error", outbox());
         }},
    };
    for (const auto& p : paths) {
        SCOPED_TRACE(p.name);
        p.end();
        // Checked after each path, since the paths reuse the id "s" and an entry left by one could
        // be cleared by the next.
        EXPECT_TRUE(admission.sessions.empty());
    }
}

TEST_F(SessionEnds, SessionsLeftAtTheOrchestratorsEndAreEndedOnTheSpot) {
    add_live("s1", 1);
    add_live("s2", 2);
    // Marks the end as asked for, which turns the warning of the next test into a debug line. The
    // log and the calls are cleared afterwards, so the counts below come from the destruction
    // alone.
    note_orchestrator_end(agent->live_sessions, "the exit asked for the sessions' end");
    logs->clear();
    calls->calls.clear();
    agent.reset();
    auto asked = logs->find(Level::Debug,
                            "the orchestrator ended as asked with sessions live: each is ended here (its peer closed, "
                            "its input refused and released, its capture stopped)");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].field_text("sessions"), "2");
    EXPECT_EQ(calls->count("offload_input_end"), 2u);
    EXPECT_EQ(calls->count("input_end"), 2u);
    EXPECT_EQ(calls->count("capture_stop"), 2u);
    EXPECT_EQ(calls->count("mark_input_refused the orchestrator ended"), 2u);
    // The fixture holds the peers' side of the close signal, so it can still be read after the
    // agent is gone.
    EXPECT_TRUE(peers[0]->get() && peers[1]->get());
}

TEST_F(SessionEnds, ASessionTableReleasedWhileUnwindingWarns) {
    add_live("s1");
    logs->clear();
    try {
        // The move gives the session to a local that the throw destroys, so the table is released
        // while an exception is in flight; the log shows this as panicking. No end was noted
        // beforehand, hence the "-" for asked.
        SessionTable table = std::move(agent->live_sessions);
        throw std::runtime_error("orchestrator failed");
    } catch (const std::runtime_error&) {
    }
    auto warned = logs->find(Level::Warn,
                             "the orchestrator ended with sessions live: each is ended here (its peer closed, its input "
                             "refused and released, its capture stopped; nothing reaches the backend — its grace "
                             "window ends them there)");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field_text("panicking"), "true");
    EXPECT_EQ(warned[0].field_text("asked"), "-");
    EXPECT_TRUE(parts[0]->refused);
}

}  // namespace
}  // namespace halvern::core::agent::testing
