// Session requests and offers on the orchestrator's books: the checks of a
// request, a first offer decided by the admission and started by the
// session driver, held for its key's write or refused, and a live
// session's re-offer handed to its peer.

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

#include <fmt/format.h>

#include "base/json/reader.hpp"
#include "core/orchestrator/agent/device_keys.hpp"
#include "core/orchestrator/agent/dispatch.hpp"
#include "core/orchestrator/agent/loop_turn.hpp"
#include "core/orchestrator/agent/session_events.hpp"
#include "core/orchestrator/agent/sessions.hpp"
#include "core/orchestrator/agent/tests/agent_fixture.hpp"
#include "transport/webrtc/viewer_signal.hpp"

namespace halvern::core::agent::testing {
namespace {

namespace sig = transport::signaling;
using sig::ServerToAgent;

// The per-session log's hooks as the dispatch calls them; with `logs`,
// how many message lines in had been written at each acceptance.
class AcceptedHooks final : public SessionLogHooks {
public:
    void session_log_accepted(std::string_view id, std::int64_t user) override {
        calls.push_back("accepted " + std::string(id) + " " + std::to_string(user));
        if (logs) lines_in_at_accept.push_back((*logs)->find(log::Level::Debug, "signaling message").size());
    }
    void session_log_refused(std::int64_t user, std::string_view reason) override {
        calls.push_back("refused " + std::to_string(user) + " " + std::string(reason));
    }
    void session_log_late(std::optional<std::int64_t> user, std::string_view kind) override {
        late.push_back((user ? std::to_string(*user) : std::string("?")) + " " + std::string(kind));
    }
    void session_log_started(std::string_view) override {}
    void session_log_ended(std::string_view id, std::string_view reason) override {
        calls.push_back("ended " + std::string(id) + " " + std::string(reason));
    }
    void session_log_tail_done(std::string_view) override {}
    std::vector<std::string> calls;
    // Each late message counted: who asked ("?" when the PC no longer
    // knows) and its kind.
    std::vector<std::string> late;
    log::ScopedCapture* logs = nullptr;
    std::vector<std::size_t> lines_in_at_accept;
};

class SessionDispatch : public AgentFixture {
protected:
    void dispatch(ServerToAgent message) { sim.run(dispatch_server_message(*agent, outbox(), std::move(message))); }
    // A request its page ends at once, as a flood's are.
    void ended_at_once(ServerToAgent message) {
        const std::string session = std::get<ServerToAgent::SessionRequest>(message.v).session_id;
        dispatch(std::move(message));
        dispatch(ServerToAgent{ServerToAgent::SessionEnd{session, "viewer_ended"}});
    }
    static ServerToAgent request(std::string session, std::int64_t user = 7) {
        return ServerToAgent{ServerToAgent::SessionRequest{
            std::move(session), user, "anna_k", sig::TurnCreds{{"stun:stun.test", "turn:turn.test:3479"}, "u", "p"},
            std::nullopt, "nonce-1", std::nullopt}};
    }
    // A connection with a nonce pool, every request wanting a batch.
    void serve_nonces() {
        agent->key_store = &store;
        key_connection_ready(*agent, true, false, false);
        (void)sent();
        admission.want_batch = true;
    }
    // The batches sent since the last call, the serving loop's put-off
    // refill sent when due.
    std::size_t nonce_batches() {
        if (agent->keys.refill_due_at && *agent->keys.refill_due_at <= sim.timers().now()) {
            send_nonce_batch(*agent, outbox(), "deferred refill");
        }
        std::size_t n = 0;
        for (auto& m : sent()) {
            if (!m.is<AgentToServer::SessionNonces>()) continue;
            EXPECT_EQ(m.as<AgentToServer::SessionNonces>().nonces.size(), 4u);
            ++n;
        }
        return n;
    }
    // A request the backend names the asking device key of.
    static ServerToAgent request_from(std::string session, std::int64_t user, std::string key_id) {
        auto m = request(std::move(session), user);
        std::get<ServerToAgent::SessionRequest>(m.v).key_id = std::move(key_id);
        return m;
    }
    static ServerToAgent offer(std::string session, std::string sdp = "v=0 offer",
                               sig::SdpType type = sig::SdpType::Offer) {
        return ServerToAgent{ServerToAgent::Sdp{std::move(session), type, std::move(sdp), std::nullopt}};
    }
    void bind(std::int64_t user, Role role = Role::Guest) {
        std::lock_guard lock(agent->status->mutex);
        agent->status->status.bound.push_back(BoundPerson{user, role, "Anna", std::nullopt});
    }
    void pause() {
        std::lock_guard lock(agent->status->mutex);
        agent->status->status.paused = true;
    }
    void observe_list() {
        store.file_mode = AdmissionMode::Observe;
        store.strict_switch = false;
        agent->key_store = &store;
    }
    // A fresh agent and a fresh admission book for the next row.
    void rebuild() {
        build();
        admission.sessions.clear();
        admission.decided.clear();
    }
    FakeKeyStore store;
};

TEST_F(SessionDispatch, ARequestIsCheckedBindingFirstThenThePauseThenKept) {
    struct Row {
        const char* name;
        bool observe;
        bool bound;
        bool paused;
        const char* sent;  // "" when the request is kept
    };
    const Row rows[] = {
        {"observe, unbound and paused: unbound wins", true, false, true, "session_end r unbound"},
        {"observe, unbound", true, false, false, "session_end r unbound"},
        {"observe, bound, paused", true, true, true, "session_end r paused_on_pc"},
        {"strict, unbound: kept", false, false, false, ""},
        {"strict, paused", false, false, true, "session_end r paused_on_pc"},
        {"observe, bound: kept", true, true, false, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        rebuild();
        if (row.observe) observe_list();
        if (row.bound) bind(7);
        if (row.paused) pause();
        auto hooks = std::make_shared<AcceptedHooks>();
        agent->session_log = hooks;
        dispatch(request("r"));
        auto lines = sent_lines();
        // The session log takes the lines of every request the PC takes up;
        // a refused one ends there (and keeps none of them).
        const std::string sent_text = row.sent;
        std::vector<std::string> heard{"accepted r 7"};
        if (!sent_text.empty()) heard.push_back("ended r " + sent_text.substr(sent_text.rfind(' ') + 1));
        EXPECT_EQ(hooks->calls, heard);
        if (*row.sent == '\0') {
            EXPECT_TRUE(lines.empty());
            ASSERT_TRUE(agent->pending_requests.contains("r"));
            EXPECT_EQ(agent->pending_requests.at("r").stun_servers,
                      (std::vector<std::string>{"stun.test:3478", "turn.test:3479"}));
        } else {
            EXPECT_EQ(lines, std::vector<std::string>{row.sent});
            EXPECT_FALSE(agent->pending_requests.contains("r"));
        }
    }
}

TEST_F(SessionDispatch, TheRequestsQualityProfileIsKeptForItsSessionsStart) {
    using quality::FallbackReason;
    using quality::PolicySource;
    std::ifstream file(HALVERN_SOURCE_DIR "/fuzz/corpus/quality_profile/builtin.json");
    std::stringstream accepted;
    accepted << file.rdbuf();
    struct Row {
        const char* name;
        std::optional<std::string> profile;
        std::string_view policy;
        PolicySource source;
        std::optional<FallbackReason> reason;
    };
    const Row rows[] = {
        {"none", std::nullopt, "builtin.v1", PolicySource::Fallback, FallbackReason::Absent},
        {"refused", R"({"id":"studio","v":1,"values":{}})", "builtin.v1", PolicySource::Fallback,
         FallbackReason::Invalid},
        {"accepted", accepted.str(), "studio-2.v7", PolicySource::Server, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        rebuild();
        auto message = request("r");
        if (row.profile) {
            auto value = base::json::parse(*row.profile);
            ASSERT_TRUE(value);
            std::get<ServerToAgent::SessionRequest>(message.v).quality_profile = sig::JsonDocument{std::move(*value)};
        }
        dispatch(std::move(message));
        const auto* policy = pending_quality_policy(*agent, "r");
        ASSERT_NE(policy, nullptr);
        EXPECT_EQ(policy->name, row.policy);
        EXPECT_EQ(policy->source, row.source);
        EXPECT_EQ(policy->reason, row.reason);
        EXPECT_NE(policy->policy, nullptr);
        EXPECT_EQ(pending_quality_policy(*agent, "s"), nullptr);
    }
}

TEST_F(SessionDispatch, TheAdmissionHearsTheRequestOnceWithTheBindingsRoleAndName) {
    bind(7, Role::Owner);
    admission.want_batch = true;
    dispatch(request("r"));
    dispatch(request("r"));  // a repeat: nothing stored, nothing sent
    EXPECT_EQ(calls->count("session_requested r 7 Anna owner anna_k nonce-1"), 2u);
    EXPECT_TRUE(sent_lines().empty());
    EXPECT_EQ(agent->pending_requests.size(), 1u);

    // An unbound person is a guest with no name.
    dispatch(request("r2", 8));
    EXPECT_EQ(calls->count("session_requested r2 8 - guest anna_k nonce-1"), 1u);
}

// A person whose requests keep coming makes no more batches once past
// their share; one who has not asked recently gets the refill at the
// earliest moment the rate allows. Batches stay four nonces, 2 s apart.
TEST_F(SessionDispatch, AFloodFromOnePersonMakesNoMoreBatchesAndAQuietPersonIsServedFirst) {
    using namespace std::chrono_literals;
    serve_nonces();
    auto batches = [&] { return nonce_batches(); };
    // Twenty seconds of ten requests a second from person 7: the first
    // share asks for two batches (one now, one put off to the window's
    // end), the rest for none.
    std::size_t flood_batches = 0;
    for (int i = 0; i < 200; ++i) {
        ended_at_once(request("f" + std::to_string(i), 7));
        flood_batches += batches();
        sim.advance(100ms);
    }
    EXPECT_EQ(flood_batches, 2u);
    EXPECT_GE(logs->count("device keys: a person past their share of nonces; their request asks for no refill"), 190u);
    // Person 8 asks once: the batch goes at once (the last was long ago).
    dispatch(request("quiet", 8));
    EXPECT_EQ(batches(), 1u);
    // Within the 2 s of that batch, a second quiet person's refill is put
    // off to the window's end, not dropped, while the flood goes on.
    sim.advance(500ms);
    ended_at_once(request("f-more", 7));
    dispatch(request("quiet-2", 9));
    EXPECT_EQ(batches(), 0u);
    ASSERT_TRUE(agent->keys.refill_due_at);
    sim.advance(1500ms);
    EXPECT_EQ(batches(), 1u);
    // Quiet for the whole window, person 7 has their share again.
    sim.advance(kAskerWindow);
    dispatch(request("f-later", 7));
    EXPECT_EQ(batches(), 1u);
}

// One device of the owner floods; another device of the same person asks
// now and then and still makes the PC issue a batch. A device gets a share
// of its own only with a key the PC knows as the person's: key ids made up
// one after another share one small share, and the owner's known device
// still gets its batch through them.
TEST_F(SessionDispatch, ADeviceThatFloodsLeavesTheNoncesOfItsPersonsOtherDevices) {
    using namespace std::chrono_literals;
    serve_nonces();
    auto batches = [&] { return nonce_batches(); };
    // Canonical key ids (their last character carries no stray bits).
    const std::string flooder = std::string(42, 'F') + "A";
    const std::string owners = std::string(42, 'O') + "A";
    store.records[flooder] = KeyRecord{7, "Anna", "anna_k", "browser", "linux", "pair", std::nullopt};
    store.records[owners] = KeyRecord{7, "Anna", "anna_k", "browser", "linux", "pair", std::nullopt};
    auto ask = [&](const std::string& session, std::int64_t user, const std::string& key) {
        ended_at_once(request_from(session, user, key));
    };
    // Thirty seconds of ten requests a second from one device; every 5 s
    // the owner's viewer on another device asks once.
    std::size_t total = 0;
    for (int i = 0; i < 300; ++i) {
        ask("f" + std::to_string(i), 7, flooder);
        if (i % 50 == 25) ask("o" + std::to_string(i), 7, owners);
        total += batches();
        sim.advance(100ms);
    }
    // The flood's first share made two batches (one now, one put off);
    // each of the owner's six asks made one more.
    EXPECT_EQ(total, 2u + 6u);
    EXPECT_GE(logs->count("device keys: a device past its share of nonces; its request asks for no refill (the "
                          "person's other devices keep theirs)"),
              250u);

    // A made-up key id with every request, ten a second, and a key of
    // another person's: all share the unknown ids' share of two. The
    // owner's known device asks every 5 s and makes a batch each time.
    store.records[std::string(42, 'X') + "A"] = KeyRecord{8, "Boris", "boris", "browser", "linux", "pair", std::nullopt};
    sim.advance(kAskerWindow);
    (void)batches();
    total = 0;
    for (int i = 0; i < 300; ++i) {
        const std::string made_up = i % 7 == 0 ? std::string(42, 'X') + "A" : fmt::format("made-up-{:035}", i);
        ask("m" + std::to_string(i), 7, made_up);
        if (i % 50 == 25) ask("k" + std::to_string(i), 7, owners);
        total += batches();
        sim.advance(100ms);
    }
    // Two for the unknown ids' first share (one now, one put off), then one
    // for each ask of the owner's.
    EXPECT_EQ(total, 2u + 6u);

    // The unknown ids' share is two requests a window: spaced past the
    // batches' rate, four made-up ids within one window make two batches.
    sim.advance(kAskerWindow);
    (void)batches();
    total = 0;
    for (int i = 0; i < 4; ++i) {
        ask("s" + std::to_string(i), 7, fmt::format("spaced-{:036}", i));
        total += batches();
        sim.advance(2500ms);
    }
    EXPECT_EQ(total, 2u);
}

// Requests that never send their offer are held only so many at once: four
// from one known device, eight from one person's known devices, four from
// the ids the PC does not know and the requests naming none together, 32 of
// those in all. The next is refused "busy" before anything is made for it:
// no admission, no log record (the log counts it), and nothing held; a
// request that got its offer waits no more, and one that ended frees its
// place.
TEST_F(SessionDispatch, RequestsWaitingForTheirOfferAreBoundedPerDevicePersonAndInAll) {
    auto hooks = std::make_shared<AcceptedHooks>();
    agent->session_log = hooks;
    agent->key_store = &store;
    const std::string known = std::string(42, 'K') + "A";
    store.records[known] = KeyRecord{7, "Anna", "anna_k", "browser", "linux", "pair", std::nullopt};
    auto ends = [&] {
        std::vector<std::string> out;
        for (auto& m : sent()) {
            if (m.is<AgentToServer::SessionEnd>()) {
                const auto& end = m.as<AgentToServer::SessionEnd>();
                out.push_back(end.session_id + " " + end.reason.value_or("-"));
            }
        }
        return out;
    };
    for (int i = 0; i < 6; ++i) dispatch(request_from("k" + std::to_string(i), 7, known));
    EXPECT_EQ(ends(), (std::vector<std::string>{"k4 busy", "k5 busy"}));
    EXPECT_EQ(admission.sessions.count("k4"), 0u) << "the admission never heard of it";
    EXPECT_EQ(hooks->calls.back(), "refused 7 busy");
    // The ids the PC does not know and the requests naming none share one
    // share of four.
    for (int i = 0; i < 3; ++i) dispatch(request_from("u" + std::to_string(i), 7, fmt::format("made-up-{:035}", i)));
    dispatch(request("n0", 7));
    dispatch(request("n1", 7));
    dispatch(request_from("u3", 7, fmt::format("made-up-{:035}", 3)));
    EXPECT_EQ(ends(), (std::vector<std::string>{"n1 busy", "u3 busy"}));
    // Its offer: that request waits no more, and a new one of the device
    // takes its place; an end frees another.
    dispatch(offer("k0"));
    (void)ends();
    dispatch(request_from("k6", 7, known));
    dispatch(ServerToAgent{ServerToAgent::SessionEnd{"k1", "viewer_ended"}});
    dispatch(request_from("k7", 7, known));
    EXPECT_EQ(ends(), std::vector<std::string>{});
    dispatch(request_from("k8", 7, known));
    EXPECT_EQ(ends(), (std::vector<std::string>{"k8 busy"}));
    // Other people's shares up to 32 in all.
    for (int user = 100; user < 108; ++user) {
        for (int i = 0; i < 4; ++i) dispatch(request(fmt::format("p{}-{}", user, i), user));
    }
    EXPECT_EQ(ends(), (std::vector<std::string>{"p107-0 busy", "p107-1 busy", "p107-2 busy", "p107-3 busy"}));
}

// What the PC cannot tell apart (key ids it does not know, requests naming
// none) and what other people hold never refuse a device whose key the PC
// knows as its person's, nor the PC's owner. Each row fills the waiting
// books as a hostile page would, then asks.
TEST_F(SessionDispatch, WhatOthersHoldWaitingNeverRefusesAKnownDeviceNorTheOwner) {
    // Who asks: a person and the key the request names ("K…" a key the PC
    // knows as the person's, "made-up" one it does not, "" none).
    struct Ask {
        std::int64_t user;
        std::string key;
        int count;
        // Of `count`, how many wait (the rest are refused busy).
        int waiting;
    };
    struct Row {
        const char* name;
        std::vector<Ask> holds;
        std::vector<Ask> then;
    };
    constexpr std::int64_t kOwner = 7;
    const std::string owners = std::string(42, 'O') + "A";
    const std::string owners_other = std::string(42, 'P') + "A";
    auto known_of = [](std::int64_t user, int n) { return fmt::format("{:0>41}{}A", user, n); };
    const std::vector<Row> rows{
        {"the owner's own page holds four made-up ids and four naming none",
         {{kOwner, "made-up", 4, 4}, {kOwner, "", 4, 0}},
         {{kOwner, owners, 4, 4}, {kOwner, owners_other, 4, 4}, {kOwner, "", 1, 0}}},
        {"four other bound people hold eight each from their own known devices",
         {{100, known_of(100, 0), 4, 4}, {100, known_of(100, 1), 4, 4},
          {101, known_of(101, 0), 4, 4}, {101, known_of(101, 1), 4, 4},
          {102, known_of(102, 0), 4, 4}, {102, known_of(102, 1), 4, 4},
          {103, known_of(103, 0), 4, 4}, {103, known_of(103, 1), 4, 4}},
         {{kOwner, owners, 4, 4}, {kOwner, "", 4, 4}, {104, "", 4, 4}, {104, known_of(104, 0), 4, 4}}},
        {"eight other people fill the unknown ids' 32 in all",
         {{100, "made-up", 4, 4}, {101, "", 4, 4}, {102, "made-up", 4, 4}, {103, "", 4, 4},
          {104, "made-up", 4, 4}, {105, "", 4, 4}, {106, "made-up", 4, 4}, {107, "", 4, 4}},
         {{kOwner, owners, 4, 4}, {kOwner, "made-up", 4, 4}, {108, known_of(108, 0), 4, 4}, {108, "", 1, 0}}},
        {"a person's known devices share the person's eight",
         {{100, known_of(100, 0), 4, 4}, {100, known_of(100, 1), 4, 4}},
         {{100, known_of(100, 2), 1, 0}, {100, "", 4, 4}, {kOwner, owners, 4, 4}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        rebuild();
        store = FakeKeyStore{};
        agent->key_store = &store;
        bind(kOwner, Role::Owner);
        for (std::int64_t user = 100; user < 110; ++user) bind(user);
        store.records[owners] = KeyRecord{kOwner, "Anna", "anna_k", "browser", "linux", "pair", std::nullopt};
        store.records[owners_other] = KeyRecord{kOwner, "Anna", "anna_k", "phone", "android", "pair", std::nullopt};
        for (std::int64_t user = 100; user < 110; ++user) {
            for (int n = 0; n < 3; ++n) {
                store.records[known_of(user, n)] = KeyRecord{user, "Boris", "boris", "browser", "linux", "pair",
                                                             std::nullopt};
            }
        }
        int made_up = 0, session = 0;
        auto ask = [&](const Ask& a, std::string_view phase) {
            std::vector<std::string> sessions;
            for (int i = 0; i < a.count; ++i) {
                const std::string id = fmt::format("{}-{}", phase, session++);
                sessions.push_back(id);
                if (a.key.empty()) {
                    dispatch(request(id, a.user));
                } else if (a.key == "made-up") {
                    dispatch(request_from(id, a.user, fmt::format("made-up-{:035}", made_up++)));
                } else {
                    dispatch(request_from(id, a.user, a.key));
                }
            }
            int busy = 0;
            for (auto& m : sent()) {
                if (m.is<AgentToServer::SessionEnd>() && m.as<AgentToServer::SessionEnd>().reason == "busy") ++busy;
            }
            EXPECT_EQ(a.count - busy, a.waiting) << phase << " " << a.user << " " << (a.key.empty() ? "-" : a.key);
        };
        for (const Ask& a : row.holds) ask(a, "hold");
        for (const Ask& a : row.then) ask(a, "then");
    }
}

// A request's line in is written only once the request's lines are its
// own (the session log holds them until its start is admitted), so a
// request never admitted leaves none in system.log; one refused at the
// bound on waiting requests writes none at debug, and its end goes out
// with its line left at trace. Every other message's line comes as the
// dispatch takes it.
TEST_F(SessionDispatch, AMessageLineInComesOnceTheRequestsLinesAreItsOwn) {
    auto hooks = std::make_shared<AcceptedHooks>();
    hooks->logs = &logs;
    agent->session_log = hooks;
    auto lines_in = [&] {
        std::vector<std::string> out;
        for (const auto& r : logs->find(log::Level::Debug, "signaling message")) {
            out.push_back(r.field_text("dir") + " " + r.field_text("kind") + " " + r.field_text("session"));
        }
        return out;
    };
    dispatch(request("r"));
    EXPECT_EQ(hooks->lines_in_at_accept, std::vector<std::size_t>{0u});
    EXPECT_EQ(lines_in(), std::vector<std::string>{"in session_request r"});
    dispatch(ServerToAgent{ServerToAgent::SessionEnd{"r", "viewer_ended"}});
    EXPECT_EQ(lines_in(), (std::vector<std::string>{"in session_request r", "in session_end r"}));

    // Past the bound: refused busy, no line in at debug, the end unlogged.
    logs->clear();
    (void)sent();
    for (int i = 0; i < 5; ++i) dispatch(request("w" + std::to_string(i)));
    EXPECT_EQ(hooks->calls.back(), "refused 7 busy");
    EXPECT_EQ(lines_in().size(), 4u);
    std::vector<std::string> ends;
    for (auto& m : sent()) {
        if (!m.is<AgentToServer::SessionEnd>()) continue;
        ends.push_back(m.as<AgentToServer::SessionEnd>().session_id + (m.unlogged ? " unlogged" : ""));
    }
    EXPECT_EQ(ends, std::vector<std::string>{"w4 unlogged"});
}

// What comes for a request after the PC refused or ended it before its
// admission (its end forwarded by the backend, a late candidate or offer)
// is not read again: no line of its own at debug or above, whatever its
// target, nothing sent, only a count in the summary of requests not
// admitted. A flood of requests ended at once wrote four lines each.
TEST_F(SessionDispatch, LaterMessagesOfARequestRefusedOrEndedBeforeAdmissionAreOnlyCounted) {
    struct Case {
        const char* name;
        std::function<void()> setup;  // leaves the request "x" refused or ended
    };
    const std::vector<Case> cases = {
        {"refused at the bound on waiting requests",
         [this] {
             for (int i = 0; i < 4; ++i) dispatch(request("w" + std::to_string(i)));
             dispatch(request("x"));
         }},
        {"refused unbound", [this] {
             observe_list();
             dispatch(request("x"));
         }},
        {"refused on pause", [this] {
             pause();
             dispatch(request("x"));
         }},
        {"ended by its viewer while it waited for its offer", [this] {
             dispatch(request("x"));
             dispatch(ServerToAgent{ServerToAgent::SessionEnd{"x", "viewer_ended"}});
         }},
        {"its first offer refused", [this] {
             FirstOfferDecision refused;
             refused.outcome = FirstOfferDecision::Outcome::Refuse;
             refused.verdict = Verdict{"key_required", std::string("no_proof")};
             admission.next_decision = refused;
             dispatch(request("x"));
             dispatch(offer("x"));
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        rebuild();
        auto hooks = std::make_shared<AcceptedHooks>();
        agent->session_log = hooks;
        c.setup();
        (void)sent();
        logs->clear();
        dispatch(ServerToAgent{ServerToAgent::SessionEnd{"x", "viewer_ended"}});
        sig::IceCandidate candidate;
        candidate.candidate = "candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host";
        dispatch(ServerToAgent{ServerToAgent::Ice{"x", candidate}});
        dispatch(offer("x"));
        std::vector<std::string> lines;
        for (const auto& r : logs->records()) {
            if (r.level <= log::Level::Debug) lines.push_back(r.target + ": " + r.message);
        }
        EXPECT_EQ(lines, std::vector<std::string>{});
        EXPECT_EQ(hooks->late, (std::vector<std::string>{"7 session_end", "7 ice", "7 sdp"}))
            << "each counted as the asker's";
        EXPECT_TRUE(sent().empty()) << "the PC's own end went out already";
        EXPECT_FALSE(agent->pending_requests.contains("x"));
    }
    // A new request under that id is read afresh.
    auto hooks = std::make_shared<AcceptedHooks>();
    agent->session_log = hooks;
    dispatch(request("x"));
    EXPECT_EQ(hooks->calls, std::vector<std::string>{"accepted x 7"});
    EXPECT_TRUE(agent->pending_requests.contains("x"));
}

// However late the end of a request never admitted comes (past the
// minute its refusal is remembered, or after a flood of newer refusals
// pushed its id out), it writes no line of its own and is counted, as its
// late candidate is. A session the PC admitted is read however late its
// end comes: the backend's reason belongs to its journal entry.
TEST_F(SessionDispatch, ALateEndOfARequestNeverAdmittedIsStillOnlyCounted) {
    using namespace std::chrono_literals;
    struct Lateness {
        const char* name;
        std::function<void()> pass;
    };
    const std::vector<Lateness> latenesses = {
        {"61 s later", [this] { sim.advance(61s); }},
        {"after as many newer refusals as are remembered", [this] {
             for (std::size_t i = 0; i < kRefusedRequests.most; ++i) ended_at_once(request("n" + std::to_string(i)));
         }},
    };
    struct Setup {
        const char* name;
        std::function<void()> leave_x;  // leaves the request "x" refused or ended
    };
    const std::vector<Setup> setups = {
        {"refused on pause", [this] {
             pause();
             dispatch(request("x"));
         }},
        {"ended by its viewer while it waited for its offer", [this] { ended_at_once(request("x")); }},
    };
    sig::IceCandidate candidate;
    candidate.candidate = "candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host";
    for (const auto& late : latenesses) {
        for (const auto& setup : setups) {
            SCOPED_TRACE(std::string(late.name) + ", " + setup.name);
            rebuild();
            auto hooks = std::make_shared<AcceptedHooks>();
            agent->session_log = hooks;
            setup.leave_x();
            late.pass();
            ASSERT_FALSE(agent->refused_requests.holds("x", sim.timers().now())) << "its refusal is forgotten";
            (void)sent();
            logs->clear();
            hooks->late.clear();
            dispatch(ServerToAgent{ServerToAgent::SessionEnd{"x", "viewer_ended"}});
            dispatch(ServerToAgent{ServerToAgent::Ice{"x", candidate}});
            std::vector<std::string> lines;
            for (const auto& r : logs->records()) {
                if (r.level <= log::Level::Debug) lines.push_back(r.target + ": " + r.message);
            }
            EXPECT_EQ(lines, std::vector<std::string>{});
            EXPECT_EQ(hooks->late, (std::vector<std::string>{"? session_end", "? ice"}))
                << "counted, whose request the PC no longer knows";
            EXPECT_TRUE(sent().empty());
        }
    }

    // Admitted, then ended by the PC: its end is read after both.
    rebuild();
    dispatch(request("s1"));
    dispatch(offer("s1"));
    ASSERT_TRUE(agent->live_sessions.map.contains("s1"));
    end_session(*agent, "s1", true, "peer_closed", std::nullopt, outbox());
    for (const auto& late : latenesses) late.pass();
    logs->clear();
    dispatch(ServerToAgent{ServerToAgent::SessionEnd{"s1", "viewer_ended"}});
    EXPECT_EQ(logs->find(log::Level::Info, "session_end s1 (viewer_ended)").size(), 1u);
}

// A page asks a paused PC every few seconds: after the first ask of the
// pause, each writes only lines that name its request, which are then the
// request's own and are folded with its refusal into the log's summary of
// requests not admitted.
TEST_F(SessionDispatch, PausedAttemptsOfBoundPeopleAreJournaledOncePerPause) {
    open_journal();
    bind(7);
    pause();
    dispatch(request("a"));
    std::size_t again = 0;
    std::size_t unbound = 0;
    for (const auto& [id, user] : {std::pair<std::string, std::int64_t>{"b", 7}, {"c", 9}}) {  // 9: not bound
        SCOPED_TRACE(id);
        logs->clear();
        dispatch(request(id, user));
        again += logs->count("connection journal: this person's attempt on pause is already in the journal for this "
                             "pause; not again");
        unbound += logs->count("connection journal: an attempt on pause by someone not bound now; not journaled");
        for (const auto& r : logs->records()) {
            if (r.level <= log::Level::Debug) {
                EXPECT_EQ(r.field_text("session"), id) << r.target << ": " << r.message;
            }
        }
    }
    EXPECT_EQ(agent->pause_book, std::set<std::int64_t>{7});
    EXPECT_EQ(again, 1u);
    EXPECT_EQ(unbound, 1u);
    auto ended = 0;
    for (const auto& e : events()) ended += std::holds_alternative<OrchestratorEvent::SessionEnded>(e.v) ? 1 : 0;
    EXPECT_EQ(ended, 3);
    auto lines = journal_lines(1);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"paused\""), std::string::npos) << lines[0];
}

TEST_F(SessionDispatch, AnAdmittedOfferIsAnsweredAndItsReoffersGoToThePeer) {
    dispatch(request("s1"));
    dispatch(offer("s1"));
    EXPECT_EQ(calls->count("decide_first_offer s1 bound=false proof=false"), 1u);
    EXPECT_EQ(calls->count("answer_offer s1"), 1u);
    ASSERT_TRUE(agent->live_sessions.map.contains("s1"));
    auto sent_now = sent();
    ASSERT_EQ(sent_now.size(), 1u);
    ASSERT_TRUE(sent_now[0].is<AgentToServer::Sdp>());
    EXPECT_EQ(sent_now[0].as<AgentToServer::Sdp>().sdp, "answer:v=0 offer");

    // A re-offer the admission passes goes to the peer's queue.
    dispatch(offer("s1", "v=0 restart"));
    auto taken = driver.peers.at("s1").receiver.try_recv();
    ASSERT_TRUE(taken.has_value());
    ASSERT_EQ(taken->kind(), "offer");
    EXPECT_EQ(std::get<transport::webrtc::ViewerSignal::Offer>(taken->v).sdp, "v=0 restart");
    EXPECT_TRUE(agent->live_sessions.map.contains("s1"));

    // Once the peer is gone a re-offer ends the session.
    driver.peers.erase("s1");
    dispatch(offer("s1", "v=0 again"));
    EXPECT_FALSE(agent->live_sessions.map.contains("s1"));
    EXPECT_EQ(sent_lines(), (std::vector<std::string>{"session_stats s1", "session_end s1 ice_restart_failed"}));
    EXPECT_FALSE(admission.sessions.contains("s1"));
}

TEST_F(SessionDispatch, ARefusedReofferEndsTheLiveSessionWithItsVerdict) {
    dispatch(request("s1"));
    dispatch(offer("s1"));
    (void)sent();
    admission.reoffer_verdict = Verdict{"fingerprint_changed", std::nullopt};
    dispatch(offer("s1", "v=0 other"));
    EXPECT_EQ(logs->count("re-offer refused: the session ends"), 1u);
    EXPECT_FALSE(agent->live_sessions.map.contains("s1"));
    EXPECT_EQ(sent_lines(), (std::vector<std::string>{"session_stats s1", "session_end s1 fingerprint_changed"}));
    EXPECT_EQ(calls->count("admission_session_ended s1"), 1u);
}

TEST_F(SessionDispatch, OffersThatStartNothing) {
    struct Row {
        const char* name;
        sig::SdpType type = sig::SdpType::Offer;
        bool requested = true;
        bool observe_unbound = false;
        bool paused_after_request = false;
        std::optional<FirstOfferDecision::Outcome> outcome;
        std::vector<std::string> sent;
        bool still_pending = false;
    };
    using O = FirstOfferDecision::Outcome;
    const std::vector<Row> rows = {
        {"an answer is ignored", sig::SdpType::Answer, true, false, false, std::nullopt, {}, true},
        {"no request", sig::SdpType::Offer, false, false, false, std::nullopt, {"session_end s no_session_request"}},
        {"unbound by now in observe mode", sig::SdpType::Offer, true, true, false, std::nullopt,
         {"session_end s unbound"}},
        {"paused since the request", sig::SdpType::Offer, true, false, true, std::nullopt,
         {"session_end s paused_on_pc"}},
        {"refused by the admission", sig::SdpType::Offer, true, false, false, O::Refuse,
         {"session_end s proof_mismatch"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        rebuild();
        if (row.observe_unbound) {
            observe_list();
            bind(7);
        }
        if (row.requested) dispatch(request("s"));
        if (row.observe_unbound) {
            std::lock_guard lock(agent->status->mutex);
            agent->status->status.bound.clear();
        }
        if (row.paused_after_request) pause();
        if (row.outcome) {
            FirstOfferDecision d;
            d.outcome = *row.outcome;
            d.verdict = Verdict{"proof_mismatch", std::nullopt};
            admission.next_decision = d;
        }
        dispatch(offer("s", "v=0", row.type));
        EXPECT_EQ(sent_lines(), row.sent);
        EXPECT_EQ(calls->count("answer_offer"), 0u);
        EXPECT_EQ(agent->pending_requests.contains("s"), row.still_pending);
        EXPECT_FALSE(agent->live_sessions.map.contains("s"));
        calls->calls.clear();
    }
}

TEST_F(SessionDispatch, AnOfferWaitingForItsKeysWriteHoldsItsRepeatsAndCandidates) {
    dispatch(request("s"));
    FirstOfferDecision wait;
    wait.outcome = FirstOfferDecision::Outcome::AfterWrite;
    wait.verdict = Verdict{"signed", std::nullopt};
    wait.staged_ticket = 5;
    admission.next_decision = wait;
    dispatch(offer("s", "v=0 first"));
    EXPECT_EQ(agent->waiting_offers.at("s"), "v=0 first");
    EXPECT_TRUE(agent->waiting_sessions.contains("s"));
    EXPECT_TRUE(agent->admission_records.contains("s"));
    EXPECT_EQ(admission.queued, std::vector<std::uint64_t>{5});
    EXPECT_EQ(calls->count("answer_offer"), 0u);

    // A repeat the re-offer check passes is dropped: the first one stands.
    dispatch(offer("s", "v=0 second"));
    EXPECT_EQ(agent->waiting_offers.at("s"), "v=0 first");
    EXPECT_TRUE(sent_lines().empty());

    // A repeat it refuses refuses the session, with its held candidates.
    dispatch(ServerToAgent{ServerToAgent::Ice{"s", sig::IceCandidate{"candidate:1", {}, {}, {}}}});
    admission.reoffer_verdict = Verdict{"proof_mismatch", std::nullopt};
    dispatch(offer("s", "v=0 third"));
    EXPECT_EQ(sent_lines(), std::vector<std::string>{"session_end s proof_mismatch"});
    EXPECT_FALSE(agent->waiting_offers.contains("s"));
    EXPECT_FALSE(agent->waiting_candidates.contains("s"));
    // The loop's next turn clears the rest of its waiting books and has the
    // admission forget it, once.
    run_loop_turn(*agent);
    EXPECT_FALSE(agent->waiting_sessions.contains("s"));
    EXPECT_FALSE(agent->admission_records.contains("s"));
    EXPECT_FALSE(admission.sessions.contains("s"));
    EXPECT_EQ(calls->count("admission_session_ended s"), 1u);
}

// The key status the viewer will hear is the first offer's until the key's
// write lands; the landing's decision replaces it (and the verdict), and a
// decision that brings none leaves the record's text.
TEST_F(SessionDispatch, TheLandingReplacesTheKeyStatusOfTheFirstOffer) {
    struct Row {
        const char* what;
        std::optional<std::string> landed;
        std::optional<std::string> kept;
    };
    const Row rows[] = {
        {"the landing brings its own", R"({"kid":"k","mode":"strict","t":"ks","verdict":"signed"})",
         R"({"kid":"k","mode":"strict","t":"ks","verdict":"signed"})"},
        {"the landing brings none", std::nullopt, R"({"admit":"endorse","kid":"k","t":"first"})"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        rebuild();
        dispatch(request("s"));
        FirstOfferDecision wait;
        wait.outcome = FirstOfferDecision::Outcome::AfterWrite;
        wait.verdict = Verdict{"key_unconfirmed", std::nullopt};
        wait.staged_ticket = 5;
        wait.setup.verdict = wait.verdict;
        wait.setup.admit = "endorse";
        wait.setup.key_status = R"({"admit":"endorse","kid":"k","t":"first"})";
        admission.next_decision = wait;
        dispatch(offer("s", "v=0 first"));
        ASSERT_EQ(agent->admission_records.at("s").key_status, wait.setup.key_status);

        admission.landings[5].decision =
            LandingEffects::SessionDecision{"s", Verdict{"signed", std::nullopt}, true, r.landed};
        agent->pair_answers.landed = {LandedChange{LandedChange::Installed{}, 5, false}};
        settle_landed_key_changes(*agent, outbox());
        EXPECT_EQ(agent->ready_to_start, std::vector<std::string>{"s"});
        const AdmissionRecord& record = agent->admission_records.at("s");
        EXPECT_EQ(record.key_status, r.kept);
        EXPECT_EQ(record.verdict, (Verdict{"signed", std::nullopt}));
        EXPECT_EQ(record.admit, std::optional<std::string>("endorse"));
    }
}

}  // namespace
}  // namespace halvern::core::agent::testing
