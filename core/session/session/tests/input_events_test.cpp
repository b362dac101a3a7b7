/*
 * Runs the input event task on a manual clock and plays the peer to it. The fixture holds the far
 * end of each channel and the shared cells the task writes, sends one event at a time and lets the
 * task settle before a test looks at the results. Injection and the closing of the input happen on
 * real threads, which the manual clock does not drive. Tests that depend on those wait with
 * condition variables or by polling.
 */
#include "core/session/session/input_events.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/log/capture_sink.hpp"
#include "base/runtime/manual_runtime.hpp"
#include "base/testing/eventually.hpp"
#include "core/session/input_session/hotkeys.hpp"
#include "platform/system_input.hpp"
#include "core/session/session/tests/fakes.hpp"
#include "core/session/session/tests/recording_injector.hpp"

namespace halvern::core::session {
namespace {

using namespace std::chrono_literals;
using base::testing::eventually;
using transport::signaling::AgentToServer;
using transport::webrtc::PeerControl;
using transport::webrtc::PeerEvent;
namespace ev = transport::webrtc::event;
namespace in = protocol::input;

ev::InputData data(std::string_view text) { return {{text.begin(), text.end()}}; }

// Owns everything the input event task touches and starts that task in its constructor. The task's
// callbacks capture this object, so it must stay where it was built. The receiver of the peer's
// events is moved into the task, and the matching sender stays here for the tests to use or to
// drop.
struct Task {
    base::rt::ManualRuntime sim;
    log::ScopedCapture logs;
    std::shared_ptr<testing::RecordingInjector> injector = std::make_shared<testing::RecordingInjector>();
    input_session::SharedInputSession input =
        std::make_shared<input_session::InputSession>(injector, std::nullopt, nullptr, nullptr);
    std::pair<base::rt::Sender<PeerEvent>, base::rt::Receiver<PeerEvent>> peer_events =
        base::rt::channel<PeerEvent>(transport::webrtc::kPeerEventCapacity);
    std::pair<base::rt::Sender<PeerControl>, base::rt::Receiver<PeerControl>> peer =
        base::rt::channel<PeerControl>(transport::webrtc::kPeerControlCapacity);
    std::pair<base::rt::Sender<agent::SessionEvent>, base::rt::Receiver<agent::SessionEvent>> events =
        base::rt::unbounded_channel<agent::SessionEvent>();
    std::pair<base::rt::Sender<AgentToServer>, base::rt::Receiver<AgentToServer>> relay =
        base::rt::unbounded_channel<AgentToServer>();
    std::shared_ptr<summary::SummaryState> summary = std::make_shared<summary::SummaryState>("s1", sim.timers().now());
    std::shared_ptr<std::atomic<bool>> keyframe_owed = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<encode::KeyframeAskSlot> asks = std::make_shared<encode::KeyframeAskSlot>();
    std::shared_ptr<control::ControlInputs> inputs = std::make_shared<control::ControlInputs>();
    std::vector<agent::TeardownEntry> teardowns;
    int path_refreshes = 0;
    std::shared_ptr<offload::OffloadBook> book = std::make_shared<offload::OffloadBook>();
    base::rt::JoinHandle<void> handle;

    // The destructor's body runs before the members are destroyed, so the injector and the session
    // are still there while the last job threads finish.
    ~Task() { (void)testing::jobs_ended(*book); }

    // The default credentials name is the one the task takes as the last seen, so an answer that
    // carries u1 counts as a repeat and not as a restart.
    explicit Task(std::optional<std::string> ks = std::nullopt, std::optional<std::string> ufrag = "u1",
                  std::size_t lane_bound = 0) {
        InputPathParts path;
        path.lane_bound = lane_bound;
        path.session = "s1";
        path.input = input;
        path.keyframe_owed = keyframe_owed;
        path.peer = peer.first;
        path.reference = sim.timers().now();
        InputEventSetup setup{.path = std::move(path),
                              .ks_text = std::move(ks),
                              .last_ufrag = std::move(ufrag),
                              .peer_events = std::move(peer_events.second),
                              .events = events.first,
                              .relay = relay.first,
                              .summary = summary,
                              .viewer_keyframe_asks = asks,
                              .control_inputs = inputs,
                              .offload = offload::Offload{book,
                                                          base::detached_thread_starter(base::kDefaultThreadStack),
                                                          // Job threads may outlive the test's runtime.
                                                          nullptr},
                              .teardowns = [this](agent::TeardownEntry e) { teardowns.push_back(e); },
                              .refresh_path = [this] { ++path_refreshes; }};
        handle = sim.spawn("input-events", run_input_events(std::move(setup), sim.timers()));
        // Lets the task reach its first wait, so that a test starts from a settled state with the
        // silence timer's clock at a known time.
        sim.run_until_idle();
    }
    // The task takes the event before this returns, so the channel does not fill up even over
    // hundreds of sends. A failed assertion leaves this helper and not the calling test.
    void send(PeerEvent e) {
        ASSERT_TRUE(peer_events.first.try_send(std::move(e)));
        sim.run_until_idle();
    }
    bool ended() {
        sim.run_until_idle();
        return handle.try_join().has_value();
    }
    // The end the orchestrator was told of, once the close job finished.
    std::optional<agent::PeerEnd> peer_end() {
        // Reads the queue until it is empty and keeps the last end found. Events of other kinds
        // are thrown away, so a second call does not find them again.
        std::optional<agent::PeerEnd> end;
        while (auto e = events.second.try_recv()) {
            if (auto* p = std::get_if<agent::SessionEvent::PeerEnded>(&e->v)) end = p->end;
        }
        return end;
    }
    // Takes the injector's whole record and keeps the button releases. Whatever else was recorded
    // is lost to later checks.
    std::vector<in::Up> ups() {
        std::vector<in::Up> out;
        for (auto& m : injector->taken()) {
            if (auto* u = std::get_if<in::Up>(&m)) out.push_back(*u);
        }
        return out;
    }
};

// Pins the silence limit at 2 s from the last input: nothing at 1999 ms, a release one millisecond
// later. Another 10 s of silence brings no second release, because nothing is held any more. In
// the second half the viewer has already asked for a release of everything, so the timer finds
// nothing to do and logs nothing.
TEST(InputEvents, SilenceReleasesHeldInputOnceUnlessReleaseAllCameFirst) {
    {
        Task t;
        t.send(data(R"({"t":"d","b":0})"));
        (void)t.injector->taken();
        t.sim.advance(1999ms);
        EXPECT_TRUE(t.ups().empty());
        t.sim.advance(1ms);
        EXPECT_EQ(t.ups().size(), 1u);
        EXPECT_EQ(t.logs->count("input silence expired: releasing held input"), 1u);
        t.sim.advance(10s);
        EXPECT_EQ(t.logs->count("input silence expired: releasing held input"), 1u);
    }
    Task t;
    t.send(data(R"({"t":"d","b":0})"));
    t.send(data(R"({"t":"ra"})"));
    t.sim.advance(5s);
    EXPECT_EQ(t.logs->count("input silence expired: releasing held input"), 0u);
    EXPECT_EQ(t.logs->count("viewer asked to release everything held"), 1u);
}

// Two input sessions share one injector. The silence of the first must let go of what it holds
// itself, which is button 0, and must not release everything on the injector, since that would
// also lift the button 2 the other viewer still holds down.
TEST(InputEvents, OneViewersSilenceLeavesAnothersHeldButton) {
    Task a;
    auto b = std::make_shared<input_session::InputSession>(a.injector, std::nullopt, nullptr, nullptr);
    // Marks the button as held in the second session directly. That session has no task of its own
    // here, so no silence timer runs for it.
    ASSERT_TRUE(input_session::admit_key_press(*b, in::Down{2}));
    a.send(data(R"({"t":"d","b":0})"));
    (void)a.injector->taken();
    a.sim.advance(2s);
    auto ups = a.ups();
    ASSERT_EQ(ups.size(), 1u);
    EXPECT_EQ(ups[0].b, 0);
    EXPECT_EQ(a.injector->release_alls.load(), 0);
    EXPECT_TRUE(b->lock_gate()->held.buttons.contains(2));
}

// The key status goes out with the first opening of the channel and is used up by it. A second
// opening, as after a reconnect, finds none left and logs the same line as a session that had
// none.
TEST(InputEvents, KeyStatusIsOfferedOnceAtTheFirstOpen) {
    Task t(R"({"kid":"k","mode":"strict","t":"ks","verdict":"signed"})");
    t.send(ev::InputOpen{});
    auto sent = t.peer.second.try_recv();
    ASSERT_TRUE(sent);
    EXPECT_EQ(std::get<transport::webrtc::control::Reliable>(*sent).messages.at(0),
              R"({"kid":"k","mode":"strict","t":"ks","verdict":"signed"})");
    EXPECT_EQ(t.logs->count("device keys: ks sent on the input channel"), 1u);
    t.send(ev::InputOpen{});
    EXPECT_FALSE(t.peer.second.try_recv());
    EXPECT_EQ(t.logs->count("input channel open; no ks for this session"), 1u);
}

TEST(InputEvents, KeyframeAsksAndPathFigures) {
    Task t;
    t.send(ev::KeyframeRequest{transport::webrtc::KeyframeBy::Viewer});
    // A viewer's request goes into the slot for asks and leaves the owed flag alone; a restored
    // path does the reverse. Taking an ask empties the slot, which is why the later take returns
    // false.
    EXPECT_FALSE(t.keyframe_owed->load());
    EXPECT_TRUE(t.asks->take());
    t.send(ev::KeyframeRequest{transport::webrtc::KeyframeBy::PathRestored});
    EXPECT_TRUE(t.keyframe_owed->load());
    EXPECT_FALSE(t.asks->take());

    t.send(ev::BandwidthEstimate{2500});
    EXPECT_EQ(t.inputs->estimate_kbps.load(), 2500u);
    // The report crosses whole: its loss with the packets it was counted
    // over, and a report without loss carries no count.
    t.send(ev::EgressStats{40, 0.5f, 3, 4, 5, 120});
    // Loss is a fraction on the way in and hundredths of a percent here, so 0.5 becomes 5000. The
    // fifth figure of the event, 5, has no place in this report. The interval number goes up with
    // each report, which lets a reader tell a new one from one already seen.
    EXPECT_EQ(t.inputs->egress.latest(), (control::EgressReport{.interval = 1,
                                                                .rtt_ms = 40,
                                                                .loss_hundredths_pct = 5000,
                                                                .loss_packets = 120,
                                                                .plis = 3,
                                                                .nacks = 4}));
    t.send(ev::EgressStats{std::nullopt, std::nullopt, 0, 6, 0, 90});
    // With no loss figure the 90 packets mean nothing, so their count is stored as 0. Missing
    // figures get the none marker, which keeps them apart from a measured zero.
    EXPECT_EQ(t.inputs->egress.latest(), (control::EgressReport{.interval = 2,
                                                                .rtt_ms = control::kNoneCell,
                                                                .loss_hundredths_pct = control::kNoneCell,
                                                                .loss_packets = 0,
                                                                .plis = 0,
                                                                .nacks = 6}));

    // The viewer's latency report lands beside the peer's figures, where
    // the control task reads the jitter.
    t.send(data(R"({"t":"vl","frames":3,"jitter_ms":4.5,"jbuf_ms":20})"));
    // The cells hold tenths of a millisecond as whole numbers, so 4.5 becomes 45 and 20 becomes
    // 200.
    EXPECT_EQ(t.inputs->jitter_tenths_ms.load(), 45u);
    EXPECT_EQ(t.inputs->viewer_jbuf_tenths_ms.load(), 200u);
    EXPECT_EQ(t.inputs->viewer_frames.load(), 3u);
    // The orchestrator's copy of the path follows every peer event but the
    // viewer's messages.
    EXPECT_EQ(t.path_refreshes, 5);

    // Values outside 0 to 1 are clamped, so 1.7 reads as 10000 and a negative loss as 0. NaN must
    // be caught before the conversion, since casting it to an integer is undefined in C++.
    for (auto [loss, parts] : {std::pair{0.5f, 5000u}, {1.7f, 10000u}, {-0.1f, 0u}, {std::nanf(""), 0u}}) {
        EXPECT_EQ(loss_parts(loss), parts) << loss;
    }
}

// Each answer is compared with the credentials seen last, beginning with the fixture's u1. The
// first answer repeats them, the second brings u2 and counts as a restart, and the third repeats
// u2. That makes two repeats and one episode, while all three answers are still passed on to the
// relay.
TEST(InputEvents, ReofferAnswersRecordARestartOnlyForNewCredentials) {
    Task t;
    auto answer = [](std::string_view ufrag) { return ev::Answer{"v=0\r\na=ice-ufrag:" + std::string(ufrag) + "\r\n"}; };
    t.send(answer("u1"));
    t.send(answer("u2"));
    t.send(answer("u2"));
    EXPECT_EQ(t.logs->count("the re-offer's answer has the same ICE credentials: a repeated offer answered again, not a restart"),
              2u);
    auto episodes = t.summary->episodes();
    ASSERT_EQ(episodes.size(), 1u);
    EXPECT_EQ(episodes[0].kind, summary::EpisodeKind::IceRestart);
    std::size_t answers = 0;
    while (auto m = t.relay.second.try_recv()) answers += std::holds_alternative<AgentToServer::Sdp>(m->v);
    EXPECT_EQ(answers, 3u);
    EXPECT_EQ(t.logs->count("answer to the viewer's re-offer sent"), 3u);

    t.send(ev::LocalCandidate{"candidate:1 1 udp 1 127.0.0.1 9 typ host", "0", std::nullopt, 0});
    auto ice = t.relay.second.try_recv();
    ASSERT_TRUE(ice);
    EXPECT_EQ(std::get<AgentToServer::Ice>(ice->v).candidate.candidate, "candidate:1 1 udp 1 127.0.0.1 9 typ host");
    { auto gone = std::move(t.relay.second); }
    t.send(ev::LocalCandidate{"candidate:2", std::nullopt, std::nullopt, std::nullopt});
    // The receiver was destroyed just before, so the send fails. The task logs the lost candidate
    // and carries on.
    EXPECT_EQ(t.logs->count("local candidate not trickled: the signaling relay is gone"), 1u);
}

// Goes through four ways a session's input can end: the viewer's own close, the loss of the event
// channel, and a refusal or a full close made elsewhere. Each must end the task, report the peer's
// end, and list one teardown whose job runs on another thread. The viewer's close is the one that
// gives a different end.
TEST(InputEvents, EndsReportThePeersEndAndCloseTheInputOnAThreadOfItsOwn) {
    enum class How { viewer_closed, channel_closed, refused_elsewhere, closed_elsewhere };
    struct Case {
        How how;
        agent::PeerEnd end;
        int injector_ends;
    };
    for (const Case& c : {Case{How::viewer_closed, agent::PeerEnd::ViewerClosed, 1},
                          Case{How::channel_closed, agent::PeerEnd::Closed, 1},
                          Case{How::refused_elsewhere, agent::PeerEnd::Closed, 1},
                          Case{How::closed_elsewhere, agent::PeerEnd::Closed, 1}}) {
        SCOPED_TRACE(static_cast<int>(c.how));
        Task t;
        // Leaves a key down, so that the release at the end has something to show.
        t.send(data(R"({"t":"k","code":"KeyA","d":1})"));
        switch (c.how) {
            case How::viewer_closed: t.send(ev::PeerEnded{transport::webrtc::PeerEnd::ViewerClosed}); break;
            case How::channel_closed:
                { auto gone = std::move(t.peer_events.first); }
                // The block above destroyed the last sender. The task learns of that from the
                // closed channel, with no event and no time passing.
                t.sim.run_until_idle();
                break;
            case How::refused_elsewhere:
                input_session::mark_input_refused(*t.input, "the orchestrator ended it");
                // No peer event announces this end. The clock has to move for the task to find the
                // session refused.
                t.sim.advance(2s);
                break;
            case How::closed_elsewhere:
                // The input is already closed when the task ends and starts its own close job. The
                // expected count of 1 shows that the second close does not end the injector's
                // session again.
                ASSERT_TRUE(offload::close_session_input(*t.input));
                t.sim.advance(2s);
                break;
        }
        ASSERT_TRUE(t.ended());
        EXPECT_EQ(t.peer_end(), c.end);
        ASSERT_EQ(t.teardowns.size(), 1u);
        EXPECT_EQ(t.teardowns[0].info.what, "input-close");
        // The job's thread runs in real time and sets this flag when it is through, so the checks
        // below must wait for it.
        ASSERT_TRUE(eventually([&] { return t.teardowns[0].done->load(); }));
        EXPECT_TRUE(t.input->refused.load());
        EXPECT_FALSE(t.input->open.load());
        EXPECT_EQ(t.injector->ends.load(), c.injector_ends);
        // The held key was let go before the injector's session ended.
        bool released = t.injector->release_alls.load() > 0;
        // Either form of release will do: one call that lets go of everything, or a key-up for
        // KeyA in the record.
        for (auto& m : t.injector->taken()) {
            if (auto* k = std::get_if<in::Key>(&m); k && k->d == 0 && k->code == "KeyA") released = true;
        }
        EXPECT_TRUE(released);
        const bool by_viewer = c.how == How::viewer_closed;
        if (by_viewer) {
            EXPECT_EQ(t.logs->find(log::Level::Debug, "peer ended").at(0).field_text("by_viewer"), "true");
        }
    }
}

// The injector stalls on the first press: the task goes on taking the
// peer's events (the peer's sends never wait on it), its silence timer runs
// on the manual clock, a backlog past the lane's bound is drained as after a
// stall (releases pass), and once the injector is back what was queued is
// injected in order, the release last.
TEST(InputEvents, AStalledInjectorNeverHoldsUpThePeersEvents) {
    constexpr std::size_t kBound = 4;
    Task t(std::nullopt, "u1", kBound);
    std::mutex m;
    std::condition_variable cv;
    bool stalled = false, go = false;
    // Blocks whichever thread applies the input, from the first press until the test sets the
    // flag. After that it returns at once, so the queued input runs through.
    t.injector->before_apply = [&] {
        std::unique_lock lock(m);
        if (go) return;
        stalled = true;
        cv.notify_all();
        cv.wait(lock, [&] { return go; });
    };
    t.send(data(R"({"t":"d","b":0})"));
    {
        std::unique_lock lock(m);
        // The press must be inside the injector before the moves are sent. Otherwise it could
        // still be in the queue and take up room, and the count at the end would not be exact.
        ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return stalled; }));
    }
    // Far more than the peer's event channel holds: every one is taken.
    for (int i = 0; i < 500; ++i) {
        const std::string move = fmt::format(R"({{"t":"m","x":0.{:03},"y":0.5}})", i);
        t.send(ev::InputData{{move.begin(), move.end()}});
    }
    // The release comes after the queue is past its bound, and it must still be let in. If it were
    // dropped like the moves, the button would stay down.
    t.send(data(R"({"t":"u","b":0})"));
    t.send(ev::KeyframeRequest{transport::webrtc::KeyframeBy::Viewer});
    // An event that is not input is also handled while the injector is stuck.
    EXPECT_TRUE(t.asks->take());
    // Hundreds of moves were turned away, yet the backlog is logged once, when it begins.
    EXPECT_EQ(t.logs->count("input backlog: the viewer's input arrives faster than it can be injected; presses, "
                            "keys, text, wheel and moves are not injected until its reports arrive at their normal "
                            "rate again (releases pass)"),
              1u);
    t.sim.advance(2s);
    EXPECT_EQ(t.logs->count("input silence expired: releasing held input"), 1u);
    EXPECT_FALSE(t.ended());
    {
        std::lock_guard lock(m);
        go = true;
    }
    cv.notify_all();
    // Taking the record empties it, so the pieces found by the separate polls are gathered here.
    std::vector<protocol::InputMessage> got;
    ASSERT_TRUE(eventually([&] {
        for (auto& e : t.injector->taken()) got.push_back(std::move(e));
        return !got.empty() && std::holds_alternative<in::Up>(got.back());
    }));
    // The press, the bound's worth of moves, then the release.
    ASSERT_EQ(got.size(), kBound + 2);
    EXPECT_TRUE(std::holds_alternative<in::Down>(got.front()));
    for (std::size_t i = 1; i <= kBound; ++i) EXPECT_TRUE(std::holds_alternative<in::Move>(got[i])) << i;
}

// A move the gate let through waits in its batch's buffer until the batch
// ends and is flushed to the system. A session's end that closes the gate
// meanwhile must wait for that flush: else the move reaches the system after
// the session's release. The batch's flush here stalls until the close is
// done (or, as it must, a second passes without it).
struct FlushOrder {
    // Guards the flags and the list below, which the flushing thread, the closing thread and the
    // test all use.
    std::mutex m;
    std::condition_variable cv;
    bool flushing = false, closed = false;
    std::vector<std::string> seen;
};
// The deferred callback captures nothing, so it reaches the test's local state through this
// pointer. It must be set before any input is sent and stay valid until the flush has finished.
FlushOrder* g_flush_order = nullptr;

TEST(InputEvents, AMoveLetThroughBeforeTheEndReachesTheSystemBeforeTheGateCloses) {
    Task t(std::nullopt, "u1", 4);
    FlushOrder order;
    g_flush_order = &order;
    platform::SimInputInjection system;  // only names the flush the batch defers
    // Queues the flush in the current batch instead of running it, so it happens when the batch
    // ends, after the move has passed the gate.
    t.injector->before_apply = [&] {
        platform::InjectionBatch::defer(&system, [](platform::InputInjection*) {
            FlushOrder& o = *g_flush_order;
            std::unique_lock lock(o.m);
            o.flushing = true;
            o.cv.notify_all();
            // Waiting gives up the mutex, so a close that does not wait for the flush could record
            // itself first and the order would come out wrong. When the close does wait, this runs
            // out after one second and the flush is recorded first.
            o.cv.wait_for(lock, 1s, [&] { return o.closed; });
            o.seen.push_back("the move flushed to the system");
            o.cv.notify_all();
        });
    };
    t.send(data(R"({"t":"m","x":0.5,"y":0.5})"));
    {
        std::unique_lock lock(order.m);
        // The close may start only once the flush is under way, since otherwise there would be
        // nothing for it to wait for.
        ASSERT_TRUE(order.cv.wait_for(lock, 20s, [&] { return order.flushing; }));
    }
    std::thread end([&] {
        (void)input_session::refuse_input_session(*t.input);
        // Locked after the refusal has returned and not around it. The flush needs this mutex to
        // record itself, and the refusal waits for the flush, so holding it across that call would
        // leave both stuck.
        std::lock_guard lock(order.m);
        order.seen.push_back("the gate closed");
        order.closed = true;
        order.cv.notify_all();
    });
    end.join();
    {
        std::unique_lock lock(order.m);
        // Both entries must be in the list before the pointer is cleared and the order compared.
        ASSERT_TRUE(order.cv.wait_for(lock, 20s, [&] { return order.seen.size() == 2; }));
    }
    g_flush_order = nullptr;
    EXPECT_EQ(order.seen, (std::vector<std::string>{"the move flushed to the system", "the gate closed"}));
    // Refusing the session also released what was held, and did so once.
    EXPECT_EQ(t.injector->release_alls.load(), 1);
}

}  // namespace
}  // namespace halvern::core::session
