#include <gtest/gtest.h>

#include <fmt/format.h>

#include "media/ice/tests/two_agents.hpp"

namespace pelago::ice::test {
namespace {

using namespace std::chrono_literals;
using S = IceConnectionState;
using States = std::vector<S>;

const States kUp = {S::Checking, S::Connected, S::Completed};

void expect_same_pair(const TwoAgents& net) {
    ASSERT_TRUE(net.a.nominated);
    ASSERT_TRUE(net.b.nominated);
    // What one side sends from, the other sees as the remote, unless a NAT
    // stands between them.
    EXPECT_EQ(net.a.nominated->remote.port % 10000, net.b.nominated->local.port % 10000);
    EXPECT_EQ(net.b.nominated->remote, net.a.nominated->local);
}

// One host each, a in control, both through to Completed.
void bring_up_one_pair(TwoAgents& net) {
    net.add_host(net.a, "10.0.0.1:5000");
    net.add_host(net.b, "10.0.0.2:6000");
    net.exchange();
    ASSERT_TRUE(net.run_until([&] { return net.both(S::Completed); }, 2s));
}

// The viewer (a) restarts ICE; b takes its new credentials and answers with
// new ones of its own; candidates go both ways again.
void restart_from_a(TwoAgents& net) {
    net.a.agent.restart();
    net.b.agent.set_remote_credentials(net.now(), net.a.agent.local_credentials());
    net.a.agent.set_remote_credentials(net.now(), net.b.agent.local_credentials());
    net.give_candidates(net.b, net.a);
    net.give_candidates(net.a, net.b);
}

TEST(AgentSim, HostOnly) {
    TwoAgents net;
    bring_up_one_pair(net);
    if (HasFatalFailure()) return;
    EXPECT_EQ(net.a.states, kUp);
    EXPECT_EQ(net.b.states, kUp);
    expect_same_pair(net);
    EXPECT_EQ(net.a.nominated->remote, addr("10.0.0.2:6000"));
    EXPECT_TRUE(net.a.agent.controlling());
    EXPECT_FALSE(net.b.agent.controlling());

    // The nominated pair's timings: every answered check took two delays.
    const PairTimings* t = net.a.agent.nominated_pair_timings();
    ASSERT_NE(t, nullptr);
    EXPECT_GE(t->responses_received, 1u);
    EXPECT_EQ(t->current_round_trip_time(), 10ms);
    EXPECT_EQ(t->total_round_trip_time, 10ms * t->responses_received);
}

TEST(AgentSim, BehindNatLearnsPeerReflexiveCandidates) {
    TwoAgents net;
    net.nat_b(IpAddr::v4(203, 0, 113, 9));
    net.add_host(net.a, "198.51.100.1:5000");
    net.add_host(net.b, "192.168.1.20:6000");
    net.exchange();
    // The pair toward b's private address never answers; its checks run out
    // before the check list completes.
    ASSERT_TRUE(net.run_until([&] { return net.both_up(); }, 1s));
    ASSERT_TRUE(net.run_until([&] { return net.both(S::Completed); }, 20s));
    EXPECT_EQ(net.a.states, kUp);
    EXPECT_EQ(net.b.states, kUp);
    // a only reaches b through the address its checks came from.
    ASSERT_TRUE(net.a.nominated);
    EXPECT_EQ(net.a.nominated->remote, addr("203.0.113.9:16000"));
    EXPECT_EQ(net.a.learned_remotes, std::vector<SocketAddr>{addr("203.0.113.9:16000")});
    // b still sends from its host address.
    ASSERT_TRUE(net.b.nominated);
    EXPECT_EQ(net.b.nominated->local, addr("192.168.1.20:6000"));
}

TEST(AgentSim, ConnectsWithTwentyPercentLoss) {
    for (std::uint64_t seed : {1u, 2u, 3u, 4u, 5u}) {
        SCOPED_TRACE(seed);
        TwoAgents net({}, {}, seed);
        net.set_loss(0.2);
        net.add_host(net.a, "10.0.0.1:5000");
        net.add_host(net.a, "10.0.1.1:5001");
        net.add_host(net.b, "10.0.0.2:6000");
        net.add_host(net.b, "10.0.1.2:6001");
        net.exchange();
        ASSERT_TRUE(net.run_until([&] { return net.both(S::Completed); }, 20s));
        EXPECT_EQ(net.a.states, kUp);
        EXPECT_EQ(net.b.states, kUp);
        expect_same_pair(net);
    }
}

TEST(AgentSim, DeadPairThatComesBackIsCheckedButNotNominated) {
    TwoAgents net;
    net.add_host(net.a, "10.0.0.1:5000");
    net.add_host(net.a, "10.0.1.1:5001");
    net.add_host(net.b, "10.0.0.2:6000");
    net.add_host(net.b, "10.0.1.2:6001");
    // The best pair (the first hosts of each side) is dead at first.
    const auto dead = std::make_pair(addr("10.0.0.1:5000"), addr("10.0.0.2:6000"));
    net.blocked.insert(dead);
    net.exchange();
    ASSERT_TRUE(net.run_until([&] { return net.both_up(); }, 2s));
    ASSERT_TRUE(net.a.nominated);
    EXPECT_NE(std::make_pair(net.a.nominated->local, net.a.nominated->remote), dead);
    expect_same_pair(net);

    net.blocked.clear();
    ASSERT_TRUE(net.run_until([&] { return net.both(S::Completed); }, 15s));
    EXPECT_EQ(net.a.states, kUp);
    EXPECT_EQ(net.b.states, kUp);
    bool dead_pair_succeeded = false;
    for (const auto& p : net.a.agent.pairs()) {
        if (p.local == dead.first && p.remote == dead.second) dead_pair_succeeded = p.state == detail::PairState::Succeeded;
    }
    EXPECT_TRUE(dead_pair_succeeded);
}

TEST(AgentSim, RoleConflictIsRepaired) {
    for (bool both_controlling : {true, false}) {
        SCOPED_TRACE(both_controlling);
        TwoAgents net;
        net.add_host(net.a, "10.0.0.1:5000");
        net.add_host(net.b, "10.0.0.2:6000");
        net.exchange();
        net.a.agent.set_controlling(both_controlling);
        net.b.agent.set_controlling(both_controlling);
        ASSERT_TRUE(net.run_until([&] { return net.both(S::Completed); }, 3s));
        EXPECT_NE(net.a.agent.controlling(), net.b.agent.controlling());
        EXPECT_EQ(net.a.states, kUp);
        EXPECT_EQ(net.b.states, kUp);
        expect_same_pair(net);
    }
}

TEST(AgentSim, RestartWhileConnectedReportsAFreshCheckingAndConnected) {
    TwoAgents net;
    bring_up_one_pair(net);
    if (HasFatalFailure()) return;
    const IceCreds b_before = net.b.agent.local_credentials();

    // The viewer restarts: new credentials of its own, and b follows with
    // new ones in its answer.
    net.a.agent.restart();
    net.b.agent.set_remote_credentials(net.now(), net.a.agent.local_credentials());
    ASSERT_EQ(net.b.new_credentials.size(), 0u);  // drained on the next run
    net.a.agent.set_remote_credentials(net.now(), net.b.agent.local_credentials());
    EXPECT_NE(net.b.agent.local_credentials(), b_before);
    EXPECT_TRUE(net.b.agent.remote_candidates().empty());
    net.give_candidates(net.b, net.a);
    net.give_candidates(net.a, net.b);
    ASSERT_TRUE(net.run_until([&] { return net.a.states.size() == 6 && net.b.states.size() == 6; }, 3s));
    const States twice = {S::Checking, S::Connected, S::Completed, S::Checking, S::Connected, S::Completed};
    EXPECT_EQ(net.a.states, twice);
    EXPECT_EQ(net.b.states, twice);
    EXPECT_EQ(net.b.new_credentials, std::vector<IceCreds>{net.b.agent.local_credentials()});
    expect_same_pair(net);
}

TEST(AgentSim, ConsentLossAndReturn) {
    TwoAgents net;
    bring_up_one_pair(net);
    if (HasFatalFailure()) return;
    net.cut = true;
    // Still up a little before the consent timeout.
    net.run_for(4s);
    EXPECT_EQ(net.a.states.back(), S::Completed);
    ASSERT_TRUE(net.run_until([&] { return net.both(S::Disconnected); }, 10s));
    net.cut = false;
    ASSERT_TRUE(net.run_until([&] { return net.both(S::Connected); }, 5s));
    const States seen = {S::Checking, S::Connected, S::Completed, S::Disconnected, S::Connected};
    EXPECT_EQ(net.a.states, seen);
    EXPECT_EQ(net.b.states, seen);
}

// An outage that ends before consent could lapse, wherever it falls between
// two regular checks: the path's return is confirmed before consent lapses,
// and neither side ever calls the path lost.
TEST(AgentSim, AShortOutageEndsBeforeConsentLapses) {
    for (auto offset : {0ms, 400ms, 800ms, 1200ms, 1600ms, 2000ms}) {
        for (auto outage : {2500ms, 3000ms}) {
            SCOPED_TRACE(testing::Message() << "offset " << offset.count() << " ms, outage " << outage.count() << " ms");
            TwoAgents net;
            bring_up_one_pair(net);
            if (HasFatalFailure()) return;
            net.run_for(offset);
            net.cut = true;
            net.run_for(outage);
            net.cut = false;
            net.run_for(8s);
            const States up = {S::Checking, S::Connected, S::Completed};
            EXPECT_EQ(net.a.states, up);
            EXPECT_EQ(net.b.states, up);
        }
    }
}

TEST(AgentSim, ConsentExpiresAfterThirtySecondsAndOnlyARestartBringsThePathBack) {
    TwoAgents net;
    bring_up_one_pair(net);
    if (HasFatalFailure()) return;
    net.cut = true;
    const Instant cut_at = net.now();
    ASSERT_TRUE(net.run_until([&] { return !net.a.consent_lost.empty() && !net.b.consent_lost.empty(); }, 40s));
    for (Side* s : {&net.a, &net.b}) {
        // Counted from the last answer, which came less than a consent
        // interval before the cut.
        EXPECT_GT(s->consent_lost[0].first, cut_at + 27s);
        EXPECT_LE(s->consent_lost[0].first, cut_at + 30s);
        EXPECT_EQ(s->consent_lost[0].second, s->nominated->remote);
        EXPECT_FALSE(s->agent.nominated_pair());
    }
    // Answers that come back now re-establish nothing.
    net.cut = false;
    net.run_for(10s);
    const States lost = {S::Checking, S::Connected, S::Completed, S::Disconnected};
    EXPECT_EQ(net.a.states, lost);
    EXPECT_EQ(net.b.states, lost);

    restart_from_a(net);
    ASSERT_TRUE(net.run_until([&] { return net.both(S::Completed); }, 3s));
    EXPECT_EQ(net.a.states.size(), 7u);
    EXPECT_EQ(net.a.consent_lost.size(), 1u);
    expect_same_pair(net);
}

TEST(AgentSim, IceLiteAnswersAndTheFullAgentControls) {
    IceAgentConfig lite;
    lite.ice_lite = true;
    TwoAgents net({}, lite);
    net.add_host(net.a, "10.0.0.1:5000");
    net.add_host(net.b, "10.0.0.2:6000");
    ASSERT_TRUE(net.a.agent.set_remote_ice_lite(true));
    EXPECT_TRUE(net.a.agent.controlling());
    net.a.agent.set_remote_credentials(net.now(), net.b.agent.local_credentials());
    net.b.agent.set_remote_credentials(net.now(), net.a.agent.local_credentials());
    net.give_candidates(net.b, net.a);
    ASSERT_TRUE(net.run_until([&] { return net.both(S::Completed); }, 2s));
    EXPECT_EQ(net.a.states, kUp);
    EXPECT_EQ(net.b.states, kUp);
    expect_same_pair(net);

    // Two lite agents cannot connect.
    halvern::base::SeededRandom random(4);
    IceAgent other(lite, random);
    auto refused = other.set_remote_ice_lite(true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "Both peers being ICE-Lite not supported");
}

TEST(AgentSim, TrickledCandidatesAfterTheFirstCheck) {
    TwoAgents net;
    net.add_host(net.a, "10.0.0.1:5000");
    net.add_host(net.b, "10.0.0.2:6000");
    net.add_host(net.b, "10.0.1.2:6001");
    net.exchange(/*candidates_to_a=*/false, /*candidates_to_b=*/true);
    // b checks first; a learns b's address from the check.
    ASSERT_TRUE(net.run_until([&] { return net.b.sent > 0; }, 1s));
    for (const auto& c : net.b.agent.local_candidates()) {
        EXPECT_NE(net.a.agent.add_remote_candidate(net.now(), c), RemoteCandidateOutcome::Refused);
    }
    net.a.agent.end_of_remote_candidates();
    ASSERT_TRUE(net.run_until([&] { return net.both(S::Completed); }, 3s));
    EXPECT_EQ(net.a.states, kUp);
    EXPECT_EQ(net.b.states, kUp);
    expect_same_pair(net);
    // The trickled candidate replaced the kind learned from the check.
    for (const auto& c : net.a.agent.remote_candidates()) EXPECT_EQ(c.kind, CandidateKind::Host);
}

TEST(AgentSim, RequestsBeforeTheRemoteCredentialsWait) {
    TwoAgents net;
    net.add_host(net.a, "10.0.0.1:5000");
    net.add_host(net.b, "10.0.0.2:6000");
    net.a.agent.set_controlling(true);
    net.a.agent.set_remote_credentials(net.now(), net.b.agent.local_credentials());
    net.give_candidates(net.b, net.a);
    net.run_for(300ms);
    EXPECT_TRUE(net.b.states.empty());
    EXPECT_EQ(net.a.states, States{S::Checking});
    EXPECT_EQ(net.b.sent, 0u);  // nothing answered yet
    net.b.agent.set_remote_credentials(net.now(), net.a.agent.local_credentials());
    ASSERT_TRUE(net.run_until([&] { return net.both_up(); }, 2s));
    expect_same_pair(net);
}

TEST(AgentSim, APeersCheckOnAPairWhoseCheckBacksOffTriggersOneAtOnce) {
    // A session that opens in an outage: b's own check of its only pair
    // backs off to seconds between sends, while a (the viewer) goes on
    // checking every half second. When the path returns, a's next check
    // makes b check at once instead of at its next retransmission, 2.9 s on.
    IceAgentConfig viewer;
    viewer.retransmits = 40;
    viewer.max_rto = 500ms;
    TwoAgents net(viewer, {});
    net.cut = true;
    net.add_host(net.a, "10.0.0.1:5000");
    net.add_host(net.b, "10.0.0.2:6000");
    net.exchange();
    // b sent at 0, 0.1, 0.3, 0.7, 1.5 and 3.1 s; its next send is at 6.1 s.
    net.run_for(3200ms);
    EXPECT_FALSE(net.both_up());
    const Instant back = net.now();
    net.cut = false;
    ASSERT_TRUE(net.run_until([&] { return net.both_up(); }, 5s));
    ASSERT_FALSE(net.b.state_times.empty());
    EXPECT_LT(net.b.state_times.back() - back, 700ms);
    expect_same_pair(net);
    // The cancelled check's silence fails nothing: the pair stays up.
    net.run_for(5s);
    EXPECT_TRUE(net.both_up());
    for (const auto& p : net.b.agent.pairs()) EXPECT_EQ(p.state, detail::PairState::Succeeded);
}

TEST(AgentSim, TimingOverridesShapeTheRetransmissions) {
    IceAgentConfig cfg;
    cfg.retransmits = 2;
    cfg.initial_rto = 50ms;
    cfg.max_rto = 80ms;
    halvern::base::SeededRandom random(3);
    IceAgent agent(cfg, random);
    agent.add_local_candidate(*host_candidate(addr("10.0.0.1:5000"), "udp"));
    Instant now = Instant{} + 1h;
    agent.set_remote_credentials(now, IceCreds{"peer", "peerpasswordpeerpassword"});
    agent.add_remote_candidate(now, *host_candidate(addr("10.0.0.2:6000"), "udp"));
    const Instant start = now;
    std::vector<Duration> sends;
    std::array<std::uint8_t, kIceTransmitBufferSize> buffer{};
    for (int i = 0; i < 20; ++i) {
        agent.handle_timeout(now);
        while (auto t = agent.poll_transmit(now, buffer)) sends.push_back(now - start);
        auto next = agent.poll_timeout();
        if (!next) break;
        // One tick before the deadline changes nothing.
        agent.handle_timeout(*next - 1ns);
        EXPECT_FALSE(agent.poll_transmit(*next - 1ns, buffer));
        now = *next;
    }
    // First send, then after 50 ms and 80 ms more (the doubling capped);
    // the check fails one timeout after its last send.
    ASSERT_EQ(sends.size(), 3u);
    EXPECT_EQ(sends[1] - sends[0], 50ms);
    EXPECT_EQ(sends[2] - sends[1], 80ms);
    ASSERT_EQ(agent.pairs().size(), 1u);
    EXPECT_EQ(agent.pairs()[0].state, detail::PairState::Failed);
    EXPECT_EQ(now - start, 210ms);
}

}  // namespace
}  // namespace pelago::ice::test

namespace pelago::ice::test {
namespace {

using namespace std::chrono_literals;
using S = IceConnectionState;

// What a run shows of one side: its states with their instants, and the
// pair it ended on.
struct Timeline {
    std::vector<S> states;
    std::vector<std::int64_t> times;  // microseconds from the start
    std::optional<event::PairNominated> nominated;
    std::size_t sent = 0;
};

struct Scenario {
    const char* name;
    std::function<void(TwoAgents&)> run;
};

std::pair<Timeline, Timeline> play(const Scenario& scenario, Driving driving) {
    TwoAgents net({}, {}, 3, driving);
    const Instant start = net.now();
    scenario.run(net);
    auto timeline = [start](const Side& s) {
        Timeline t{s.states, {}, s.nominated, s.sent};
        for (Instant i : s.state_times) {
            t.times.push_back(std::chrono::duration_cast<std::chrono::microseconds>(i - start).count());
        }
        return t;
    };
    return {timeline(net.a), timeline(net.b)};
}

void hosts(TwoAgents& net, int count) {
    for (int i = 0; i < count; ++i) {
        net.add_host(net.a, fmt::format("10.0.{}.1:{}", i, 5000 + i).c_str());
        net.add_host(net.b, fmt::format("10.0.{}.2:{}", i, 6000 + i).c_str());
    }
}

// An owner that hands the agent every datagram due and wakes it only at the
// instant it asks for sees the same states at the same instants as one that
// runs the agent's timers at every instant anything happens.
TEST(AgentSimDriving, WakingOnlyAtTheReportedDeadlineLosesNothing) {
    const Scenario scenarios[] = {
        {"one host pair",
         [](TwoAgents& net) {
             hosts(net, 1);
             net.exchange();
             net.run_until([&] { return net.both(S::Completed); }, 5s);
         }},
        {"eight by eight",
         [](TwoAgents& net) {
             hosts(net, 8);
             net.exchange();
             net.run_until([&] { return net.both(S::Completed); }, 20s);
         }},
        {"no end of candidates from the peer",
         [](TwoAgents& net) {
             hosts(net, 2);
             net.a.agent.set_controlling(true);
             net.a.agent.set_remote_credentials(net.now(), net.b.agent.local_credentials());
             net.b.agent.set_remote_credentials(net.now(), net.a.agent.local_credentials());
             for (const auto& c : net.b.agent.local_candidates()) net.a.agent.add_remote_candidate(net.now(), c);
             for (const auto& c : net.a.agent.local_candidates()) net.b.agent.add_remote_candidate(net.now(), c);
             net.run_until([&] { return net.both(S::Completed); }, 5s);
         }},
        {"behind a NAT",
         [](TwoAgents& net) {
             net.nat_b(IpAddr::v4(203, 0, 113, 9));
             net.add_host(net.a, "198.51.100.1:5000");
             net.add_host(net.b, "192.168.1.20:6000");
             net.exchange();
             net.run_until([&] { return net.both(S::Completed); }, 20s);
         }},
        {"twenty percent loss",
         [](TwoAgents& net) {
             net.set_loss(0.2);
             hosts(net, 2);
             net.exchange();
             net.run_until([&] { return net.both(S::Completed); }, 20s);
         }},
        {"consent lost and back, then expired",
         [](TwoAgents& net) {
             hosts(net, 1);
             net.exchange();
             net.run_until([&] { return net.both(S::Completed); }, 5s);
             net.cut = true;
             net.run_until([&] { return net.both(S::Disconnected); }, 10s);
             net.cut = false;
             net.run_until([&] { return net.both(S::Connected); }, 5s);
             net.cut = true;
             net.run_for(40s);
         }},
        {"nominated pair invalidated",
         [](TwoAgents& net) {
             hosts(net, 2);
             net.exchange();
             net.run_until([&] { return net.both(S::Completed); }, 5s);
             net.a.agent.invalidate_remote_candidate(net.now(), *host_candidate(net.a.nominated->remote, "udp"));
             net.run_for(10s);
         }},
        {"restart while connected",
         [](TwoAgents& net) {
             hosts(net, 1);
             net.exchange();
             net.run_until([&] { return net.both(S::Completed); }, 5s);
             net.run_for(1s);
             net.a.agent.restart();
             net.b.agent.set_remote_credentials(net.now(), net.a.agent.local_credentials());
             net.a.agent.set_remote_credentials(net.now(), net.b.agent.local_credentials());
             net.give_candidates(net.b, net.a);
             net.give_candidates(net.a, net.b);
             net.run_for(10s);
         }},
    };
    for (const auto& scenario : scenarios) {
        SCOPED_TRACE(scenario.name);
        const auto [a_step, b_step] = play(scenario, Driving::EachInput);
        const auto [a_deadline, b_deadline] = play(scenario, Driving::Batched);
        for (const auto* pair : {&a_step, &b_step}) ASSERT_FALSE(pair->states.empty());
        EXPECT_EQ(a_deadline.states, a_step.states);
        EXPECT_EQ(a_deadline.times, a_step.times);
        EXPECT_EQ(b_deadline.states, b_step.states);
        EXPECT_EQ(b_deadline.times, b_step.times);
        EXPECT_EQ(a_deadline.sent, a_step.sent);
        EXPECT_EQ(b_deadline.sent, b_step.sent);
        ASSERT_EQ(a_deadline.nominated.has_value(), a_step.nominated.has_value());
        if (a_step.nominated) {
            EXPECT_EQ(a_deadline.nominated->remote, a_step.nominated->remote);
        }
    }
}

}  // namespace
}  // namespace pelago::ice::test
