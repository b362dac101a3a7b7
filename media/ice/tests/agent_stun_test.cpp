// The agent's answers to single STUN messages built by hand.
#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "media/ice/stun_writer.hpp"
#include "media/ice/tests/two_agents.hpp"

namespace pelago::ice {
namespace {

using namespace std::chrono_literals;
using test::addr;

// The agent under test is told these credentials. The password signs the answers the tests give to
// its checks; requests sent to the agent are signed with the agent's own password instead.
const IceCreds kPeer{"peer", "peerpasswordpeerpassword"};

// One agent driven by hand, with no sockets or real clock. A test hands bytes to `deliver`, then
// polls the agent for what it wants to send. Time stands still until a test moves `now_`, so a
// timeout, retransmission or consent check happens only where a test asks for it.
class AgentStun : public ::testing::Test {
protected:
    // The body may use `local_` and `now_` although they are declared after `agent_`, because
    // member initialisers have finished before it runs.
    AgentStun() : random_(5), agent_({}, random_) {
        agent_.add_local_candidate(*host_candidate(local_, "udp"));
        agent_.set_remote_credentials(now_, kPeer);
    }

    // What `build` puts into a request. A default one is not acceptable to the agent, as it lacks
    // a username and a key; start from `valid()` and spoil or add one thing.
    struct Request {
        std::string username;
        std::optional<std::string> key;  // MESSAGE-INTEGRITY with this key
        bool priority = true;
        bool use_candidate = false;
        std::optional<std::uint64_t> controlling;
        std::optional<std::uint64_t> controlled;
        std::optional<std::uint16_t> unknown_attribute;
    };
    // In ICE the receiver's fragment comes first in USERNAME and the receiver's password keys the
    // message, so both are read from the agent and only the part after the colon is the peer's.
    Request valid() const {
        Request r;
        r.username = agent_.local_credentials().ufrag + ":peer";
        r.key = agent_.local_credentials().pass;
        return r;
    }

    static std::vector<std::uint8_t> build(const Request& r, TransactionId tid = {7, 7, 7}) {
        StunWriter w(kMethodBinding, StunClass::Request, tid);
        w.username(r.username);
        if (r.priority) w.priority(1845501695);
        if (r.controlling) w.ice_controlling(*r.controlling);
        if (r.controlled) w.ice_controlled(*r.controlled);
        if (r.use_candidate) w.use_candidate();
        if (r.unknown_attribute) w.attribute(*r.unknown_attribute, {});
        // Order matters: MESSAGE-INTEGRITY covers only the attributes written before it, and
        // FINGERPRINT has to be the last one. A new attribute belongs above this line.
        if (r.key) w.integrity(*r.key);
        return w.finish_with_fingerprint();
    }

    // Parses the bytes as a receiver would, then runs the timeout at the same instant so that work
    // caused by the packet gets done. The ASSERT leaves only this helper on failure; the calling
    // test runs on.
    void deliver(const std::vector<std::uint8_t>& bytes, SocketAddr from) {
        auto m = parse_stun(bytes);
        ASSERT_TRUE(m) << m.error().text();
        agent_.handle_packet(now_, StunPacket{Protocol::Udp, from, local_, *m});
        agent_.handle_timeout(now_);
    }

    // The agent's answers (not its own checks), oldest first.
    std::vector<std::vector<std::uint8_t>> answers() {
        std::vector<std::vector<std::uint8_t>> out;
        while (auto t = agent_.poll_transmit(now_, buffer_)) {
            // The agent's own checks come out of the same queue and are thrown away here, so a
            // test that wants them must poll before calling `answers`.
            if (parse_stun(t->contents)->cls() == StunClass::Request) continue;
            EXPECT_EQ(t->source, local_);
            // Holds only for requests delivered from `remote_`; a test using another source
            // address cannot use this helper.
            EXPECT_EQ(t->destination, remote_);
            // Copied, since `contents` points into `buffer_`, which the next poll writes over.
            out.emplace_back(t->contents.begin(), t->contents.end());
        }
        return out;
    }

    // Answers every check the agent has queued, from where it went; with an
    // error code, as that error. Gives how many were answered.
    int answer_checks(std::optional<std::uint16_t> error = std::nullopt) {
        int answered = 0;
        // Answers are fed back while the queue is still being drained, so a check the agent queues
        // in reaction to one is taken by the same loop. The clock does not move meanwhile.
        while (auto t = agent_.poll_transmit(now_, buffer_)) {
            auto m = parse_stun(t->contents);
            if (m->cls() != StunClass::Request) continue;
            StunWriter w(kMethodBinding, error ? StunClass::Error : StunClass::Success, m->transaction_id());
            if (error) {
                w.error_code(*error, "Forbidden");
            } else {
                // Reports the address the check was sent from, as on a path without NAT, so the
                // agent has no new local address to learn from the answer.
                w.xor_mapped_address(local_);
            }
            // A response is keyed with the password that protected the request. The agent's checks
            // go to the peer, so that is the peer's password, the reverse of `valid()`.
            auto answer = w.integrity(kPeer.pass).finish_with_fingerprint();
            agent_.handle_packet(now_, StunPacket{Protocol::Udp, t->destination, local_, *parse_stun(answer)});
            ++answered;
        }
        return answered;
    }

    // The peer nominates the pair toward `from`, and our check on it is answered.
    void nominated_by_peer(const SocketAddr& from) {
        Request r = valid();
        r.use_candidate = true;
        deliver(build(r, {static_cast<std::uint8_t>(from.ip.data()[3])}), from);
        answer_checks();
        // The clock stays 50 ms ahead after the call, so two nominations in a row fall at
        // different instants. Whatever this timeout queues is left for the test to poll.
        now_ += 50ms;
        agent_.handle_timeout(now_);
    }

    // Must stay above `agent_`: members are initialised in declaration order, and the agent's
    // constructor is given this generator.
    halvern::base::SeededRandom random_;
    IceAgent agent_;
    // Starts an hour past the epoch, so that a default `Instant{}` inside the agent cannot pass
    // for the current time.
    Instant now_ = Instant{} + 1h;
    // Shared by the polling helpers and the tests. A polled datagram is readable only until the
    // next poll into this buffer.
    std::array<std::uint8_t, kIceTransmitBufferSize> buffer_{};
    SocketAddr local_ = addr("10.0.0.1:5000");
    SocketAddr remote_ = addr("10.0.0.2:6000");
};

TEST_F(AgentStun, AnswersAValidRequestAndLearnsThePeerReflexiveAddress) {
    deliver(build(valid()), remote_);
    auto out = answers();
    ASSERT_EQ(out.size(), 1u);
    auto m = parse_stun(out[0]);
    EXPECT_EQ(m->cls(), StunClass::Success);
    // The mapped address is the source the agent saw, which is what tells a peer its own reflexive
    // address.
    EXPECT_EQ(m->xor_mapped_address(), remote_);
    EXPECT_TRUE(m->check_integrity(agent_.local_credentials().pass));
    EXPECT_TRUE(m->has_fingerprint());
    ASSERT_EQ(agent_.remote_candidates().size(), 1u);
    // No candidate was signalled for this address, so the request alone created it, and its
    // priority is the one carried in the PRIORITY attribute.
    EXPECT_EQ(agent_.remote_candidates()[0].kind, CandidateKind::PeerReflexive);
    EXPECT_EQ(agent_.remote_candidates()[0].priority, 1845501695u);
    auto e = agent_.poll_event();
    ASSERT_TRUE(e);
    EXPECT_EQ(std::get<event::RemoteAddressLearned>(*e).addr, remote_);
}

TEST_F(AgentStun, RefusesBadRequestsWithTheRightErrorOrNothing) {
    // `change` spoils a valid request in one respect. Refusals sent before the sender has proved
    // it knows the password carry no MESSAGE-INTEGRITY; those for a request whose integrity held
    // do.
    struct Row {
        const char* name;
        std::function<void(Request&)> change;
        std::optional<std::uint16_t> error;  // none: dropped without an answer
        bool answer_has_integrity;
    };
    // The lambdas below capture this by reference, so it has to outlive `rows`.
    const std::string ours = agent_.local_credentials().ufrag;
    const std::vector<Row> rows = {
        {"another local ufrag", [](Request& r) { r.username = "nobody:peer"; }, std::nullopt, false},
        {"a username without colon", [&](Request& r) { r.username = ours; }, std::nullopt, false},
        {"another remote ufrag (old generation)", [&](Request& r) { r.username = ours + ":old"; }, std::nullopt, false},
        {"no MESSAGE-INTEGRITY", [](Request& r) { r.key.reset(); }, 400, false},
        {"bad MESSAGE-INTEGRITY", [](Request& r) { r.key = "wrong password wrong pass"; }, 401, false},
        {"no PRIORITY", [](Request& r) { r.priority = false; }, 400, true},
        {"unknown comprehension-required attribute", [](Request& r) { r.unknown_attribute = 0x0042; }, 420, true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // Rows share one agent, so each starts from a fresh valid request, and the checks after
        // the loop cover the sum of them.
        Request r = valid();
        row.change(r);
        deliver(build(r), remote_);
        auto out = answers();
        if (!row.error) {
            EXPECT_TRUE(out.empty());
            continue;
        }
        ASSERT_EQ(out.size(), 1u);
        auto m = parse_stun(out[0]);
        EXPECT_EQ(m->cls(), StunClass::Error);
        EXPECT_EQ(m->error_code()->code, *row.error);
        EXPECT_EQ(m->has_integrity(), row.answer_has_integrity);
        if (*row.error == 420) {
            // Looks for the raw UNKNOWN-ATTRIBUTES attribute: type 0x000a, length 2, then the
            // offending 0x0042. The explicit length 6 is needed because the literal starts with a
            // zero byte; without it the view would be empty and `find` would succeed on anything.
            EXPECT_NE(std::string_view(reinterpret_cast<const char*>(out[0].data()), out[0].size()).find(
                          std::string_view("\x00\x0a\x00\x02\x00\x42", 6)),
                      std::string_view::npos);
        }
    }
    // None of them taught the agent an address.
    EXPECT_TRUE(agent_.remote_candidates().empty());
    EXPECT_FALSE(agent_.poll_event());
}

TEST_F(AgentStun, RoleConflictIsSettledByTheTieBreaker) {
    agent_.set_controlling(true);
    Request r = valid();
    // Zero and, further down, the largest 64-bit value are the ends of the range, so the test need
    // not know which tie-breaker the agent drew.
    r.controlling = 0;  // ours is larger: we stay controlling, they hear 487
    deliver(build(r), remote_);
    auto out = answers();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(parse_stun(out[0])->error_code()->code, 487);
    EXPECT_TRUE(agent_.controlling());

    r.controlling = ~std::uint64_t{0};  // theirs is larger: we give way and answer
    // The same request apart from the tie-breaker, sent under a new transaction id so it counts as
    // a new request and not a repeat of the refused one.
    deliver(build(r, {8}), remote_);
    out = answers();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(parse_stun(out[0])->cls(), StunClass::Success);
    EXPECT_FALSE(agent_.controlling());
}

// A buffer too short for a datagram costs that datagram, as a loss would:
// the others still come, and the check goes out again at its retransmission.
TEST_F(AgentStun, ADatagramLongerThanTheBufferIsDroppedLikeALostOne) {
    deliver(build(valid()), remote_);  // an answer, then a triggered check of our own
    // Just enough for the answer: 20 bytes of header, 12 of XOR-MAPPED-ADDRESS for IPv4, 24 of
    // MESSAGE-INTEGRITY and 8 of FINGERPRINT make 64. A check also carries USERNAME and PRIORITY
    // and goes over.
    std::array<std::uint8_t, 64> small{};
    auto answer = agent_.poll_transmit(now_, small);
    ASSERT_TRUE(answer);
    EXPECT_EQ(parse_stun(answer->contents)->cls(), StunClass::Success);
    EXPECT_EQ(answer->contents.data(), small.data());
    // A dropped datagram looks to the caller like an empty queue, so nothing here tells the two
    // apart.
    EXPECT_FALSE(agent_.poll_transmit(now_, small));  // the check did not fit

    now_ = *agent_.poll_timeout();
    agent_.handle_timeout(now_);
    auto again = agent_.poll_transmit(now_, buffer_);
    ASSERT_TRUE(again);
    EXPECT_EQ(parse_stun(again->contents)->cls(), StunClass::Request);
    // Shows that size was the reason the first attempt was dropped.
    EXPECT_GT(again->contents.size(), small.size());
}

TEST_F(AgentStun, ForgedResponsesChangeNothing) {
    // Signalling the candidate makes the pair without any request from the peer, so the only thing
    // outstanding is the agent's own check.
    agent_.add_remote_candidate(now_, *host_candidate(remote_, "udp"));
    agent_.handle_timeout(now_);
    std::optional<IceTransmit> check;
    while (auto t = agent_.poll_transmit(now_, buffer_)) check = std::move(t);
    ASSERT_TRUE(check);
    auto request = parse_stun(check->contents);
    ASSERT_TRUE(request);
    const auto before = agent_.pairs();
    ASSERT_EQ(before.size(), 1u);
    ASSERT_EQ(before[0].state, detail::PairState::InProgress);

    // Each row is wrong in one way: the right transaction with a wrong key, or the right key with
    // an id the agent never sent. The forged error matters as much as the forged success, since
    // believing it would fail the pair.
    const struct {
        const char* name;
        StunClass cls;
        std::string key;
        TransactionId tid;
    } rows[] = {
        {"wrong key", StunClass::Success, "not the peer's password", request->transaction_id()},
        {"unknown transaction", StunClass::Success, kPeer.pass, TransactionId{9, 9, 9}},
        {"error with the wrong key", StunClass::Error, "not the peer's password", request->transaction_id()},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        StunWriter w(kMethodBinding, row.cls, row.tid);
        if (row.cls == StunClass::Error) w.error_code(400, "Bad Request");
        w.xor_mapped_address(check->source).integrity(row.key);
        deliver(w.finish_with_fingerprint(), remote_);
        EXPECT_EQ(agent_.pairs()[0].state, detail::PairState::InProgress);
        EXPECT_EQ(agent_.state(), IceConnectionState::Checking);
    }
    // The genuine answer still works afterwards.
    StunWriter w(kMethodBinding, StunClass::Success, request->transaction_id());
    // Uses the same transaction id as two of the forgeries, so it is accepted only if they did not
    // use up the outstanding check.
    w.xor_mapped_address(check->source).integrity(kPeer.pass);
    deliver(w.finish_with_fingerprint(), remote_);
    EXPECT_EQ(agent_.pairs()[0].state, detail::PairState::Succeeded);
}

TEST_F(AgentStun, AFailedNominationLeavesNothingDue) {
    agent_.set_controlling(true);
    agent_.add_remote_candidate(now_, *host_candidate(remote_, "udp"));
    agent_.end_of_remote_candidates();
    agent_.handle_timeout(now_);
    // The ordinary check is answered; the nominating one that follows never is.
    auto check = agent_.poll_transmit(now_, buffer_);
    ASSERT_TRUE(check);
    StunWriter w(kMethodBinding, StunClass::Success, parse_stun(check->contents)->transaction_id());
    w.xor_mapped_address(local_).integrity(kPeer.pass);
    deliver(w.finish_with_fingerprint(), remote_);
    bool nominating_sent = false;
    // Jumps from one due instant to the next instead of waiting. The limit of 100 stops an agent
    // that never runs out of timeouts; in that case the `poll_timeout` check after the loop fails.
    for (int turn = 0; turn < 100; ++turn) {
        while (auto t = agent_.poll_transmit(now_, buffer_)) nominating_sent |= parse_stun(t->contents)->use_candidate();
        auto next = agent_.poll_timeout();
        if (!next) break;
        // An instant not later than the current one would make a real caller spin without time
        // passing.
        ASSERT_GT(*next, now_) << "asks again for an instant it has handled";
        now_ = *next;
        agent_.handle_timeout(now_);
    }
    EXPECT_TRUE(nominating_sent);
    EXPECT_FALSE(agent_.poll_timeout());
    EXPECT_FALSE(agent_.nominated_pair());
    // The pair had succeeded on its ordinary check; the unanswered nominating check alone brings
    // it down.
    EXPECT_EQ(agent_.pairs()[0].state, detail::PairState::Failed);
}

TEST_F(AgentStun, InvalidatingTheNominatedRemoteMovesToAnotherNominatedPair) {
    const SocketAddr second = addr("10.0.0.3:6000");
    // The peer nominates two pairs in turn; both have answered our checks.
    for (const SocketAddr& from : {second, remote_}) nominated_by_peer(from);
    ASSERT_TRUE(agent_.nominated_pair());
    // The later nomination is the one in use, which is why `remote_` comes second in the list.
    EXPECT_EQ(agent_.nominated_pair()->remote, remote_);
    const IceConnectionState up = agent_.state();
    EXPECT_TRUE(up == IceConnectionState::Connected || up == IceConnectionState::Completed);

    // Only the address is filled in, so the agent has to find the remote candidate by that alone.
    Candidate dead;
    dead.addr = remote_;
    EXPECT_TRUE(agent_.invalidate_remote_candidate(now_, dead));
    ASSERT_TRUE(agent_.nominated_pair());
    EXPECT_EQ(agent_.nominated_pair()->remote, second);
    // The switch must not be visible as a loss of connection: the state is the same one seen
    // before the invalidation.
    EXPECT_EQ(agent_.state(), up);

    dead.addr = second;
    EXPECT_TRUE(agent_.invalidate_remote_candidate(now_, dead));
    EXPECT_FALSE(agent_.nominated_pair());
    EXPECT_EQ(agent_.state(), IceConnectionState::Disconnected);
}

// The owner may leave the agent alone for a while and then act; the move to
// the other pair is stamped with the instant of the call, not with the last
// one the agent saw, so the new pair's consent is fresh.
struct IdleSpell {
    Duration idle;
    bool told_first;  // a timeout at the new instant comes before the call
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// `IdleSpell`. It prints, for example, "5 s idle, told the time first".
void PrintTo(const IdleSpell& s, std::ostream* os) {
    *os << std::chrono::duration_cast<std::chrono::seconds>(s.idle).count() << " s idle"
        << (s.told_first ? ", told the time first" : "");
}

class AgentStunIdle : public AgentStun, public ::testing::WithParamInterface<IdleSpell> {};

TEST_P(AgentStunIdle, InvalidationStampsTheMoveWithTheCallsInstant) {
    const SocketAddr second = addr("10.0.0.3:6000");
    for (const SocketAddr& from : {second, remote_}) nominated_by_peer(from);
    ASSERT_EQ(agent_.nominated_pair()->remote, remote_);

    now_ += GetParam().idle;
    // Without this the invalidation is the first call that shows the agent the new time, which is
    // the harder case.
    if (GetParam().told_first) agent_.handle_timeout(now_);
    Candidate dead;
    dead.addr = remote_;
    EXPECT_TRUE(agent_.invalidate_remote_candidate(now_, dead));
    // Runs at the same instant as the move. If the new pair had been stamped with a time from
    // before the idle spell, its consent could be found expired here.
    agent_.handle_timeout(now_);
    ASSERT_TRUE(agent_.nominated_pair());
    EXPECT_EQ(agent_.nominated_pair()->remote, second);
    EXPECT_TRUE(agent_.state() == IceConnectionState::Connected || agent_.state() == IceConnectionState::Completed)
        << to_debug(agent_.state());
}

INSTANTIATE_TEST_SUITE_P(Spells, AgentStunIdle,
                         ::testing::Values(IdleSpell{0s, false}, IdleSpell{5s, false}, IdleSpell{20s, false},
                                           IdleSpell{0s, true}, IdleSpell{5s, true}, IdleSpell{20s, true}));

TEST(AgentLog, LinesCarryTheSessionOnlyWhenOneIsNamed) {
    for (const std::string session : {"", "session-7"}) {
        SCOPED_TRACE(session);
        // Created before the agent, so that lines logged during its construction and set-up are
        // captured too.
        halvern::log::ScopedCapture capture;
        halvern::base::SeededRandom random(2);
        IceAgentConfig config;
        config.log_session = session;
        IceAgent agent(config, random);
        agent.add_local_candidate(*host_candidate(addr("10.0.0.1:5000"), "udp"));
        agent.set_remote_credentials(Instant{} + 1h, kPeer);
        const auto records = capture->records();
        // Keeps the loop below from passing merely because nothing was logged.
        ASSERT_FALSE(records.empty());
        for (const auto& r : records) {
            SCOPED_TRACE(r.message);
            EXPECT_EQ(r.target, "pelago::ice");
            if (session.empty()) {
                EXPECT_EQ(r.field("session"), nullptr);
            } else {
                EXPECT_EQ(r.field_text("session"), session);
            }
        }
    }
}

// An agent that has only ever been told the time by the caller's actions
// asks for its first check at that instant, not at some instant of its own.
TEST(AgentClock, TheFirstCheckIsDueAtTheInstantOfTheActionsThatMadeIt) {
    halvern::base::SeededRandom random(2);
    IceAgent agent({}, random);
    const Instant now = Instant{} + 1h;
    agent.add_local_candidate(*host_candidate(addr("10.0.0.1:5000"), "udp"));
    agent.set_remote_credentials(now, kPeer);
    agent.add_remote_candidate(now + 1s, *host_candidate(addr("10.0.0.2:6000"), "udp"));
    // The pair can form only once the remote candidate arrives, so the later instant counts, not
    // the one given with the credentials. `handle_timeout` is never called here.
    EXPECT_EQ(agent.poll_timeout(), now + 1s);
}

TEST_F(AgentStun, AForbiddenAnswerToAConsentCheckRevokesConsentAtOnce) {
    nominated_by_peer(remote_);
    ASSERT_TRUE(agent_.nominated_pair());
    // Empties the queue of events from the nomination, so that the first event read later belongs
    // to the refusal.
    while (agent_.poll_event()) {
    }
    // Up to the first consent check, which the peer refuses.
    int refused = 0;
    // Steps through due instants until a check actually goes out; a timeout that sends nothing
    // gives 0 and the loop goes on. The refusal is signed with the peer's password, so the agent
    // can authenticate it.
    while (refused == 0) {
        now_ = *agent_.poll_timeout();
        agent_.handle_timeout(now_);
        refused = answer_checks(403);
    }
    EXPECT_FALSE(agent_.nominated_pair());
    EXPECT_EQ(agent_.state(), IceConnectionState::Disconnected);
    std::vector<IceEvent> events;
    while (auto e = agent_.poll_event()) events.push_back(*e);
    ASSERT_FALSE(events.empty());
    auto* lost = std::get_if<event::ConsentLost>(&events[0]);
    ASSERT_NE(lost, nullptr);
    EXPECT_EQ(lost->remote, remote_);

    // The pair is not checked or nominated again in this generation.
    nominated_by_peer(remote_);
    // The local credentials are unchanged, so the new request is still a valid nomination; it is
    // the revoked consent that keeps the pair failed.
    EXPECT_FALSE(agent_.nominated_pair());
    EXPECT_EQ(agent_.pairs()[0].state, detail::PairState::Failed);
}

TEST_F(AgentStun, AFloodOfAuthenticatedRequestsFromNewAddressesStaysBounded) {
    for (std::uint32_t i = 0; i < 2000; ++i) {
        const SocketAddr from{IpAddr::v4(0x0a010000u + i), static_cast<std::uint16_t>(1000 + i % 50000)};
        TransactionId tid{};
        // The low two bytes of the counter give distinct ids: round 300 yields 44 and 1.
        tid[0] = static_cast<std::uint8_t>(i);
        tid[1] = static_cast<std::uint8_t>(i >> 8);
        deliver(build(valid(), tid), from);
        // Draining only now and then lets the queue build up between polls. The last drain is at
        // round 1995, so the count below comes after four more requests.
        if (i % 7 == 0) {
            while (agent_.poll_transmit(now_, buffer_)) {
            }
        }
    }
    // An exact figure, because 2000 distinct sources are far more than enough to reach the cap.
    EXPECT_EQ(agent_.remote_candidates().size(), 64u);
    EXPECT_LE(agent_.pairs().size(), 100u);
    std::size_t queued = 0;
    while (agent_.poll_transmit(now_, buffer_)) ++queued;
    EXPECT_LE(queued, 256u);
    // Events were not polled during the flood, so this bound is tested against the whole of it.
    std::size_t events = 0;
    while (agent_.poll_event()) ++events;
    EXPECT_LE(events, 256u);
}

}  // namespace
}  // namespace pelago::ice
