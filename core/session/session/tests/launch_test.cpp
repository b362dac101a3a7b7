#include "app/src/start/wiring/driver.hpp"
#include "core/session/session/answer.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include <fmt/format.h>
#include <thread>
#include <vector>

#include "base/log/capture_sink.hpp"
#include "base/overload.hpp"
#include "base/runtime/manual_runtime.hpp"
#include "base/testing/eventually.hpp"
#include "capture/wgc/monitor_capturer.hpp"
#include "core/orchestrator/agent/tests/fake_neighbours.hpp"
#include "core/session/session/encode_thread.hpp"
#include "core/session/session/live_session.hpp"
#include "core/session/session/neighbour_tasks.hpp"
#include "core/session/session/start_guard.hpp"
#include "core/session/session/tests/fakes.hpp"
#include "core/session/session/tests/reach_account.hpp"
#include "core/session/session/tests/recording_injector.hpp"
#include "encode/h264_encoder.hpp"
#include "encode/scale.hpp"
#include "platform/testing/xvfb.hpp"
#include "transport/udp/udp_socket.hpp"

namespace halvern::core::session {
namespace {

using namespace std::chrono_literals;
using base::testing::eventually;
using transport::signaling::AgentToServer;
using transport::webrtc::PeerControl;
using transport::webrtc::PeerEvent;

// The orchestrator's side, recording what the driver did in order.
class RecordingHost final : public SessionHost {
public:
    RecordingHost()
        : relay_(base::rt::unbounded_channel<AgentToServer>()),
          events_(base::rt::unbounded_channel<agent::SessionEvent>()) {}

    std::optional<RequestView> pending_request(std::string_view) override {
        if (!has_request) return std::nullopt;
        return RequestView{{"stun:stun.example:3478"}, "test.v1",
                           std::make_shared<quality::QualityPolicy>(quality::builtin_quality_policy()), 42, standing};
    }
    std::optional<ClaimedRequest> claim_request(std::string_view) override {
        calls.push_back("claim");
        if (!has_request || lose_request) return std::nullopt;
        has_request = false;
        return ClaimedRequest{42, "viewer"};
    }
    DroppedRequest drop_request(std::string_view) override {
        calls.push_back("drop");
        return {has_request, true};
    }
    std::optional<KeyRecordView> key_record(std::string_view) override { return key; }
    bool is_live(std::string_view s) override { return std::ranges::any_of(live, [&](auto& l) { return l.session == s; }); }
    std::size_t live_count() override { return live.size() + live_elsewhere; }
    std::optional<std::string> name_viewer(std::string_view, const ClaimedRequest&,
                                           const std::optional<KeyRecordView>&) override {
        calls.push_back("name");
        return std::nullopt;
    }
    void register_live(LiveParts parts) override {
        calls.push_back("register");
        live.push_back(std::move(parts));
    }
    void register_teardown(agent::TeardownEntry entry) override {
        calls.push_back("teardown " + entry.info.what);
        entries.push_back(std::move(entry));
    }
    void register_job(offload::TeardownHandle handle) override {
        calls.push_back("job " + std::string(handle.info->what));
        jobs.push_back(std::move(handle));
    }
    void give_up_setup(std::string_view, const std::shared_ptr<base::rt::Watch<bool>>& close, agent::SharedPathVerdict&,
                       std::string_view reason) override {
        calls.push_back("give up " + std::string(reason));
        close->send(true);
    }
    void journal_refused_start(std::string_view, std::string_view reason) override {
        calls.push_back("journal " + std::string(reason));
    }
    void register_proving(std::string_view, std::optional<transport::webrtc::SignalQueueHandle>,
                          std::shared_ptr<base::rt::Watch<bool>>) override {
        calls.push_back("proving");
    }
    bool take_proving(std::string_view) override {
        calls.push_back("take proving");
        return still_proving;
    }
    void emit_session_started(std::string_view, std::int64_t id) override {
        calls.push_back("started " + std::to_string(id));
    }
    void emit_session_ended(std::string_view, std::string_view reason) override {
        calls.push_back("ended " + std::string(reason));
    }
    void game_access_session_ended(std::string_view) override { calls.push_back("game access ended"); }
    std::shared_ptr<game_access::CaptureTarget> decide_access(std::string_view s, std::int64_t) override {
        return std::make_shared<game_access::CaptureTarget>(std::string(s), game_access::Desktop{});
    }
    std::shared_ptr<game_access::RoleCell> role_cell(std::string_view) override {
        return std::make_shared<game_access::RoleCell>(3);
    }
    void session_began(std::string_view) override { calls.push_back("began"); }
    std::shared_ptr<transport::shaper::LinkShaper> link_shaper() override { return nullptr; }
    agent::Outbox relay() override {
        if (!relay_gone) return relay_.first;
        // The relay's task has ended: its receiving end is gone.
        return base::rt::unbounded_channel<AgentToServer>().first;
    }
    base::rt::Sender<agent::SessionEvent> session_events() override { return events_.first; }

    // What went to the backend, as kind names.
    std::vector<std::string> sent() {
        std::vector<std::string> out;
        while (auto m = relay_.second.try_recv()) {
            std::visit(base::Overload{
                           [&](const AgentToServer::Sdp&) { out.push_back("sdp"); },
                           [&](const AgentToServer::Ice&) { out.push_back("ice"); },
                           [&](const AgentToServer::SessionEnd& e) { out.push_back("session_end " + e.reason.value_or("")); },
                           [&](const AgentToServer::SessionStats& s) {
                               out.push_back(s.final ? "session_stats final" : "session_stats");
                           },
                           [&](const auto&) { out.push_back("other"); },
                       },
                       m->v);
        }
        return out;
    }

    // The orchestrator's next session event, if one came.
    std::optional<agent::SessionEvent> next_event() {
        auto e = events_.second.try_recv();
        if (!e) return std::nullopt;
        return std::move(*e);
    }

    bool has_request = true;
    bool lose_request = false;
    bool relay_gone = false;
    // False: the session ended while its peer was proving itself.
    bool still_proving = true;
    // Live sessions the test does not hold, counted all the same.
    std::size_t live_elsewhere = 0;
    // Who the request is for: the owner's known device unless a test says.
    StartStanding standing{true, true};
    std::optional<KeyRecordView> key;
    std::vector<std::string> calls;
    std::vector<LiveParts> live;
    std::vector<agent::TeardownEntry> entries;
    std::vector<offload::TeardownHandle> jobs;

private:
    std::pair<base::rt::Sender<AgentToServer>, base::rt::Receiver<AgentToServer>> relay_;
    std::pair<base::rt::Sender<agent::SessionEvent>, base::rt::Receiver<agent::SessionEvent>> events_;
};

struct Driver {
    base::rt::ManualRuntime sim;
    log::ScopedCapture logs;
    RecordingHost host;
    std::shared_ptr<testing::RecordingInjector> injector = std::make_shared<testing::RecordingInjector>();
    // The input backend the session opens its input on; none: `injector`.
    input_session::InputBackendHandle backend;
    // The process's input reach account; none: the session has no input-end record.
    std::shared_ptr<input_reach::InputReach> reach;
    std::shared_ptr<std::atomic<int>> capture_stops = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<offload::OffloadBook> book = std::make_shared<offload::OffloadBook>();
    std::vector<std::string> launched;
    // The capture's way to the encode thread, as the capturer got it, and
    // the receiving end the encode thread got.
    std::shared_ptr<std::optional<capture::CaptureSender>> capture_out = std::make_shared<std::optional<capture::CaptureSender>>();
    std::shared_ptr<capture::CaptureReceiver> encode_in;
    bool refuse_encode_thread = false;
    bool program_neighbours = false;
    std::shared_ptr<cursor_report::CursorReadout> cursor_readout;
    // The X display whose primary monitor a real capturer takes, with the
    // real H.264 encoder; empty: the fakes.
    std::string real_display;
    // The program's encode thread on a thread of its own (on the system
    // clock), joined by the test.
    bool real_encode_thread = false;
    std::vector<std::thread> encode_threads;
    bool peer_hangs = false;
    // The peer's Connected proves the viewer (as the real peer's does).
    bool proves_viewer = false;
    // The program's calibration switch, and what the control task's and
    // the encode thread's context came with of it.
    bool calibrate = false;
    std::optional<bool> control_calibrated;
    std::optional<bool> encode_calibrated;
    std::shared_ptr<base::rt::Watch<bool>> peer_close = std::make_shared<base::rt::Watch<bool>>(false);
    // The peer task's side of its close signal.
    base::rt::WatchReceiver<bool> peer_close_rx = peer_close->subscribe();
    std::optional<base::rt::Sender<PeerEvent>> peer_events;
    std::optional<base::rt::Receiver<PeerControl>> peer_control;
    std::optional<encode::FrameReceiver> frames;
    int peers_started = 0;

    AnswerDeps deps() {
        LaunchSeams seams;
        seams.spawn = [this](std::string name, base::rt::Awaitable<void> task) {
            launched.push_back(name);
            (void)sim.spawn(std::move(name), std::move(task));
        };
        seams.start_thread = [this](std::string name, std::function<void()> body) -> base::Result<void> {
            launched.push_back(name);
            if (refuse_encode_thread) return base::fail("Resource temporarily unavailable");
            if (real_encode_thread) {
                encode_threads.emplace_back(std::move(body));
            } else {
                body();
            }
            return {};
        };
        auto named = [this](std::string_view) {
            return [](LaunchContext&) -> std::optional<base::rt::Awaitable<void>> {
                return []() -> base::rt::Awaitable<void> { co_return; }();
            };
        };
        seams.own_windows = named("own-windows");
        seams.clipboard = named("clipboard");
        seams.cursor_reports = named("cursor-reports");
        seams.game_focus = named("game-focus");
        seams.control = [this](LaunchContext& ctx) -> std::optional<base::rt::Awaitable<void>> {
            control_calibrated = ctx.calibration_start.has_value();
            return []() -> base::rt::Awaitable<void> { co_return; }();
        };
        seams.calibrate = calibrate;
        // An encode thread stuck before its first frame: it holds the frames'
        // receiving end and takes nothing.
        seams.encode_body = [this](LaunchContext& ctx) -> std::function<void()> {
            encode_in = ctx.started.frames;
            encode_calibrated = ctx.calibrate;
            return [] {};
        };
        if (real_encode_thread) {
            seams.encode_body = [](LaunchContext& ctx) {
                ctx.clock = &base::system_clock();
                return session_encode_body(ctx);
            };
        }
        if (program_neighbours) {
            add_program_neighbours(seams, ProgramNeighbours{nullptr, &sim.blocking(), &sim.timers()});
        }
        if (cursor_readout) add_input_neighbours(seams, InputNeighbours{cursor_readout, nullptr, &sim.timers()});
        auto stops = capture_stops;
        StartNeighbours neighbours{
            []() -> base::Result<std::unique_ptr<encode::VideoEncoder>> {
                return std::make_unique<testing::QuietEncoder>();
            },
            [stops, out = capture_out](const game_access::CaptureMode&, std::shared_ptr<capture::GameStatus>) -> base::Result<std::unique_ptr<capture::Capturer>> {
                return std::make_unique<testing::CountingCapturer>(stops, out);
            },
            backend ? backend : injector, nullptr, reach};
        if (!real_display.empty()) {
            neighbours.make_encoder = [] { return encode::make_encoder(); };
            neighbours.start_capture = [display = real_display](const game_access::CaptureMode&, std::shared_ptr<capture::GameStatus>)
                -> base::Result<std::unique_ptr<capture::Capturer>> {
                capture::MonitorCaptureDeps deps;
                deps.scalers = encode::box_filter_scalers();
                deps.display = display;
                return std::make_unique<capture::MonitorCapturer>(deps);
            };
        }
        return AnswerDeps{
            .start_peer = [this](std::string, PeerOptions, std::vector<std::string>, transport::socket::PeerSocket,
                                 std::uint16_t) -> base::rt::Awaitable<base::Result<PeerHandle>> {
                ++peers_started;
                if (peer_hangs) {
                    co_await base::rt::sleep_for(1h, sim.timers());
                    co_return base::fail("late");
                }
                auto [control_tx, control_rx] = base::rt::channel<PeerControl>(transport::webrtc::kPeerControlCapacity);
                auto [events_tx, events_rx] = base::rt::channel<PeerEvent>(transport::webrtc::kPeerEventCapacity);
                auto [frames_tx, frames_rx] = encode::frame_channel();
                peer_events = std::move(events_tx);
                peer_control = std::move(control_rx);
                frames = std::move(frames_rx);
                co_return PeerHandle{"v=0\r\na=ice-ufrag:abcd\r\n", std::move(control_tx), std::move(events_rx),
                                     std::move(frames_tx), peer_close, std::make_shared<agent::SharedPathVerdict>(),
                                     std::nullopt, std::make_shared<transport::webrtc::PeerGauges>(), {},
                                     proves_viewer};
            },
            .session = SessionDeps{.offload = offload::Offload{book,
                                                               base::detached_thread_starter(base::kDefaultThreadStack),
                                                               // Job threads may outlive the test's runtime.
                                                               nullptr},
                                   .limits = {},
                                   .neighbours = std::move(neighbours),
                                   .seams = std::move(seams),
                                   .timers = &sim.timers(),
                                   .own_pid = 1,
                                   .window_reader = nullptr},
            .peer_setup_limit = kPeerSetupLimit};
    }

    // The teardown jobs read the runtime's clock: they end before it goes.
    ~Driver() { (void)testing::jobs_ended(*book); }

    // One bound for every answer of this driver, as the program's driver keeps.
    std::shared_ptr<StartBound> bound = std::make_shared<StartBound>();
    std::shared_ptr<ProvingLot> proving = std::make_shared<ProvingLot>();
    AnswerDeps shared_deps() {
        AnswerDeps answer_deps = deps();
        answer_deps.bound = bound;
        answer_deps.proving = proving;
        return answer_deps;
    }
    base::rt::JoinHandle<void> answer(std::string session = "s1") {
        return sim.spawn("answer", answer_offer(std::move(session), "v=0\r\n", host, shared_deps()));
    }
    // The orchestrator's turn on a peer's proof: the outcome the proof's
    // task sent, handed to the driver as the orchestrator hands it.
    std::optional<std::optional<std::string_view>> take_proof() {
        sim.run_until_idle();
        auto event = host.next_event();
        if (!event) return std::nullopt;
        auto* proven = std::get_if<agent::SessionEvent::PeerProven>(&event->v);
        if (proven == nullptr) return std::nullopt;
        auto task = sim.spawn("start-proven", start_proven(proven->session, proven->failed, host, shared_deps()));
        if (!finish(task)) return std::nullopt;
        return proven->failed;
    }
    // Runs until the answer's call ended (its blocking steps run on threads).
    bool finish(base::rt::JoinHandle<void>& task) {
        return eventually([&] {
            sim.run_until_idle();
            return task.try_join().has_value();
        });
    }
    // The orchestrator's own state on the test's clock, viewer 42's request
    // for "s1" pending.
    agent::NewAgent agent_with_request() {
        agent::AgentDeps agent_deps;
        agent_deps.timers = &sim.timers();
        auto made = agent::new_agent(agent::Settings{config::Config{}, std::nullopt}, nullptr,
                                     agent::InjectedObjects{}, agent_deps);
        made.agent.pending_requests.emplace("s1", agent::PendingRequest{42, "viewer", sim.timers().now(), {}});
        return made;
    }
    std::size_t at(std::string_view call) {
        auto it = std::ranges::find(host.calls, call);
        return static_cast<std::size_t>(it - host.calls.begin());
    }
};

TEST(SessionLaunch, OneSessionFromTheAnswerToItsEnd) {
    Driver d;
    auto task = d.answer();
    ASSERT_TRUE(d.finish(task));
    EXPECT_EQ(d.launched, (std::vector<std::string>{"own-windows", "clipboard", "encode-s1", "heartbeat",
                                                   "cursor-reports", "game-focus", "telemetry", "input-events",
                                                   "control"}));
    EXPECT_EQ(d.host.calls, (std::vector<std::string>{"claim", "name", "started 42", "began", "register"}));
    EXPECT_EQ(d.host.sent().at(0), "sdp");
    auto started = d.logs->find(log::Level::Info, "session started: capture, encoder and peer running");
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0].field_text("live"), "1");
    EXPECT_EQ(started[0].field_text("telegram_user_id"), "42");
    auto answered = d.logs->find(log::Level::Info, "peer created; answer relayed");
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0].field_text("answered"), "true");
    // The opening rung reached the peer before anything else.
    ASSERT_TRUE(d.peer_control);
    auto first = d.peer_control->try_recv();
    ASSERT_TRUE(first);
    EXPECT_EQ(std::get<transport::webrtc::control::SetBitrate>(*first).kbps, 3500u);
    EXPECT_EQ(d.logs->count("session start stopped between its input's opening and its registration"), 0u);

    // The viewer leaves: the input-event task reports it and closes the input.
    ASSERT_TRUE(d.peer_events->try_send(transport::webrtc::event::PeerEnded{transport::webrtc::PeerEnd::ViewerClosed}));
    d.sim.run_until_idle();
    ASSERT_EQ(d.host.entries.size(), 1u);
    EXPECT_EQ(d.host.entries[0].info.what, "input-close");
    ASSERT_TRUE(eventually([&] { return d.host.entries[0].done->load(); }));
    EXPECT_EQ(d.injector->ends.load(), 1);
    // The orchestrator's end of the live session: the final report and the
    // capture stop.
    auto& live = d.host.live.at(0);
    EXPECT_EQ(live.driver->final_report(d.host.relay(), "s1"), agent::ReportOutcome::Sent);
    EXPECT_EQ(live.driver->final_report(d.host.relay(), "s1"), agent::ReportOutcome::AfterFinal);
    agent::RunningTeardowns jobs;
    live.driver->start_capture_stop("s1", jobs);
    ASSERT_TRUE(eventually([&] { return d.capture_stops->load() == 1; }));
    live.ending->store(true);
    d.sim.advance(20s);
}

TEST(SessionLaunch, AStuckEncoderHoldsNoMoreThanTwoFrames) {
    Driver d;
    auto task = d.answer();
    ASSERT_TRUE(d.finish(task));
    ASSERT_TRUE(d.capture_out->has_value());
    ASSERT_TRUE(d.encode_in);
    // 1080p BGRA, a second of 60 fps.
    for (int i = 0; i < 60; ++i) {
        capture::CapturedFrame frame;
        frame.data.assign(std::size_t{1920} * 1080 * 4, 0);
        frame.width = 1920;
        frame.height = 1080;
        EXPECT_NE((*d.capture_out)->send(std::move(frame)), capture::SendOutcome::consumer_gone);
    }
    EXPECT_EQ(d.encode_in->len(), capture::kCaptureChannelCapacity);
    EXPECT_EQ(d.encode_in->take_evicted(), 58u);
    d.host.live.at(0).ending->store(true);
    d.sim.advance(20s);
}

TEST(SessionLaunch, ARequestLostDuringTheStartIsTakenDownInOrder) {
    Driver d;
    d.host.lose_request = true;
    auto task = d.answer();
    ASSERT_TRUE(d.finish(task));
    EXPECT_EQ(d.logs->count("session s1 lost its request mid-setup; closing the peer"), 1u);
    EXPECT_LT(d.at("game access ended"), d.at("teardown input-close"));
    EXPECT_LT(d.at("teardown input-close"), d.at("job capture-stop"));
    EXPECT_LT(d.at("job capture-stop"), d.at("ended internal_error"));
    EXPECT_EQ(std::ranges::count(d.host.calls, "started 42"), 0);
    EXPECT_TRUE(d.host.live.empty());
    auto sent = d.host.sent();
    EXPECT_EQ(sent, (std::vector<std::string>{"sdp", "session_stats final", "session_end internal_error"}));
    EXPECT_TRUE(d.peer_close->get());
    EXPECT_TRUE(eventually([&] { return d.capture_stops->load() == 1 && d.injector->ends.load() == 1; }));
    EXPECT_EQ(d.logs->count("session start ended before its registration; its input was refused already and is "
                            "closed by that path"),
              1u);
}

TEST(SessionLaunch, AnEncodeThreadThatCannotBeMadeEndsOnlyThisSetUp) {
    Driver d;
    d.refuse_encode_thread = true;
    auto task = d.answer();
    ASSERT_TRUE(d.finish(task));
    EXPECT_EQ(d.logs->find(log::Level::Error, "spawn encode thread: Resource temporarily unavailable").size(), 1u);
    EXPECT_NE(std::ranges::find(d.host.calls, "give up internal_error"), d.host.calls.end());
    EXPECT_EQ(std::ranges::count(d.host.calls, "claim"), 0);
    EXPECT_TRUE(d.host.live.empty());
    // The guard refused the input and closed it on its own thread; the
    // capture stopped.
    EXPECT_TRUE(eventually([&] { return d.injector->ends.load() == 1 && d.capture_stops->load() == 1; }));
    EXPECT_EQ(d.logs->count("session start stopped between its input's opening and its registration (a panic, or "
                            "the orchestrator gone): input refused, threads told to stop, the input closed on a "
                            "thread of its own"),
              1u);
    EXPECT_EQ(std::ranges::count(d.launched, "heartbeat"), 0);
}

TEST(SessionLaunch, AHangingPeerSetUpEndsInPeerError) {
    Driver d;
    d.peer_hangs = true;
    auto task = d.answer();
    d.sim.advance(9999ms);
    EXPECT_FALSE(task.try_join());
    d.sim.advance(1ms);
    ASSERT_TRUE(d.finish(task));
    EXPECT_EQ(d.logs->containing("failed to create peer: peer set-up: no peer within 10 s").size(), 1u);
    EXPECT_EQ(d.host.calls, (std::vector<std::string>{"drop", "ended peer_error"}));
    EXPECT_EQ(d.host.sent(), (std::vector<std::string>{"session_end peer_error"}));
}

// A socket that cannot be bound ends the request as a failed peer, before
// any peer set-up is asked for.
TEST(SessionLaunch, ABindFailureEndsInPeerErrorWithNoPeerAsked) {
    Driver d;
    // The reactor exists before the limit: only the session's socket fails.
    (void)transport::udp::UdpSocket::bind(d.sim.executor(), pelago::ice::SocketAddr{pelago::ice::IpAddr::v4(0u), 0});
    rlimit was{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &was), 0);
    const int lowest_free = ::dup(0);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit tight = was;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
    auto task = d.answer();
    d.sim.run_until_idle();
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &was), 0);
    ASSERT_TRUE(d.finish(task));
    auto warned = d.logs->containing("failed to create peer: bind udp socket: bind udp 0.0.0.0:0: ");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, log::Level::Warn);
    EXPECT_EQ(d.peers_started, 0);
    EXPECT_EQ(d.host.calls, (std::vector<std::string>{"drop", "ended peer_error"}));
    EXPECT_EQ(d.host.sent(), (std::vector<std::string>{"session_end peer_error"}));
}

// An answer the relay can no longer take is told in the log line; the
// session starts all the same.
TEST(SessionLaunch, TheRelayGoneLeavesTheAnswerUnsentAndTheSessionStarted) {
    Driver d;
    d.host.relay_gone = true;
    auto task = d.answer();
    ASSERT_TRUE(d.finish(task));
    auto unsent = d.logs->find(log::Level::Debug, "the signaling relay is gone (the agent is stopping): message not sent");
    ASSERT_FALSE(unsent.empty());
    EXPECT_EQ(unsent[0].field_text("kind"), "sdp");
    auto answered = d.logs->find(log::Level::Info, "peer created; answer relayed");
    ASSERT_EQ(answered.size(), 1u);
    EXPECT_EQ(answered[0].field_text("answered"), "false");
    EXPECT_EQ(std::ranges::count(d.host.calls, "register"), 1);
    ASSERT_EQ(d.host.live.size(), 1u);
    d.host.live[0].ending->store(true);
    d.sim.advance(20s);
}

// Live and starting sessions together are bounded; the next start is refused
// busy before anything is made for it, and journaled once a burst.
TEST(SessionLaunch, AStartBeyondTheBoundIsRefusedBusyWithNothingMade) {
    Driver d;
    d.host.live_elsewhere = kMaxSessions;
    auto refused = [&](std::string session) {
        d.host.calls.clear();
        auto task = d.answer(std::move(session));
        EXPECT_TRUE(d.finish(task));
        return d.host.calls;
    };
    const std::vector<std::string> journaled{"journal busy", "drop", "ended busy"};
    const std::vector<std::string> quiet{"drop", "ended busy"};
    EXPECT_EQ(refused("b1"), journaled);
    EXPECT_EQ(refused("b2"), quiet);
    d.sim.advance(kBusyBurstGap - 1ms);
    EXPECT_EQ(refused("b3"), quiet);  // the gap counts from the last refusal
    d.sim.advance(kBusyBurstGap);
    EXPECT_EQ(refused("b4"), journaled);
    EXPECT_EQ(d.host.sent(), (std::vector<std::string>(4, "session_end busy")));
    EXPECT_EQ(d.peers_started, 0);
    EXPECT_TRUE(d.launched.empty());
    EXPECT_EQ(offload::tally_count(d.book->running_jobs, "make-encoder"), 0u);
    EXPECT_EQ(d.logs->count("session start refused: the PC runs as many sessions as it carries; busy (warned and "
                            "journaled once a burst)"),
              2u);

    // A start under way holds its place until it ends: with one place left,
    // a second start beside a hanging one is refused.
    d.host.live_elsewhere = kMaxSessions - 1;
    d.peer_hangs = true;
    auto hanging = d.answer("h1");
    d.sim.run_until_idle();
    EXPECT_EQ(d.bound->starting(), 1u);
    EXPECT_EQ(refused("h2"), quiet);
    d.sim.advance(kPeerSetupLimit);
    ASSERT_TRUE(d.finish(hanging));
    EXPECT_EQ(d.bound->starting(), 0u);
    // Its place is free again once it gave up.
    d.peer_hangs = false;
    d.host.calls.clear();
    d.host.has_request = true;
    auto admitted = d.answer("h3");
    ASSERT_TRUE(d.finish(admitted));
    EXPECT_EQ(d.host.live.size(), 1u);
    d.host.live[0].ending->store(true);
    d.sim.advance(20s);
}

// Starts whose offers never connect hold their places until the proof's
// limit. Those of requests the PC cannot tell apart (a key id it does not
// know, or none) leave two places, anyone's but the owner's leave one: a
// page of made-up ids, or other people, never lock out a known device or
// the owner's.
TEST(SessionLaunch, StartsThatNeverConnectLeaveRoomForKnownDevicesAndTheOwner) {
    struct Step {
        const char* who;
        StartStanding standing;
        bool admitted;
    };
    const StartStanding unknown{false, false};
    const StartStanding owners_unknown{false, true};
    const StartStanding guest{true, false};
    const StartStanding owner{true, true};
    struct Phase {
        std::size_t live;
        std::vector<Step> steps;
    };
    const std::vector<Phase> phases{
        {0,
         {{"a made-up id", unknown, true},
          {"the owner's request naming no key", owners_unknown, true},
          {"another made-up id", unknown, false},
          {"another of the owner's naming no key", owners_unknown, false},
          {"a guest's known device", guest, true},
          {"a guest's other known device", guest, false},
          {"the owner's known device", owner, true},
          {"the owner's other known device", owner, false}}},
        // Live sessions take places too.
        {2,
         {{"a made-up id", unknown, false},
          {"a guest's known device", guest, true},
          {"the owner's known device", owner, true},
          {"the owner's other known device", owner, false}}},
    };
    Driver d;
    d.proves_viewer = true;
    int n = 0;
    for (const Phase& phase : phases) {
        d.host.live_elsewhere = phase.live;
        std::size_t parked = 0;
        for (const Step& step : phase.steps) {
            SCOPED_TRACE(step.who);
            d.host.standing = step.standing;
            d.host.calls.clear();
            auto task = d.answer("s" + std::to_string(n++));
            ASSERT_TRUE(d.finish(task));
            if (step.admitted) {
                ++parked;
                EXPECT_EQ(d.host.calls, (std::vector<std::string>{"proving"}));
            } else {
                ASSERT_FALSE(d.host.calls.empty());
                EXPECT_EQ(d.host.calls.back(), "ended busy");
            }
            EXPECT_EQ(d.bound->starting(), parked);
        }
        // Each gives its place back once it failed to prove itself.
        d.sim.advance(kProofLimit);
        for (std::size_t i = 0; i < parked; ++i) ASSERT_TRUE(d.take_proof());
        EXPECT_EQ(d.bound->starting(), 0u);
    }
}

// What a session opens on the PC waits until DTLS has proven that the
// viewer holds the certificate its offer names. A relayed offer's peer ends
// before that (its fingerprint does not match) and opens nothing; meanwhile
// the PC's candidates still reach the viewer and the start holds its place.
TEST(SessionLaunch, NothingOpensBeforeThePeerProvesTheViewer) {
    namespace ev = transport::webrtc::event;
    struct Row {
        const char* name;
        std::optional<PeerEvent> event;  // none: the limit passes
        bool still_proving;
        std::optional<std::string_view> failed;
        std::vector<std::string> calls_after;
        std::vector<std::string> sent_after;
    };
    const std::vector<Row> rows{
        {"fingerprint_mismatch", PeerEvent{ev::PeerEnded{transport::webrtc::PeerEnd::Error}}, true, "peer_error",
         {"take proving", "drop", "ended peer_error"}, {"session_end peer_error"}},
        {"no_connection_in_time", std::nullopt, true, "ice_timeout",
         {"take proving", "drop", "ended ice_timeout"}, {"session_end ice_timeout"}},
        {"ended_meanwhile", PeerEvent{ev::Connected{}}, false, std::nullopt, {"take proving"}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Driver d;
        d.proves_viewer = true;
        d.host.still_proving = row.still_proving;
        auto task = d.answer();
        ASSERT_TRUE(d.finish(task));
        EXPECT_EQ(d.host.calls, (std::vector<std::string>{"proving"}));
        EXPECT_EQ(d.launched, (std::vector<std::string>{"peer-proof"}));
        EXPECT_EQ(d.bound->starting(), 1u);
        ASSERT_TRUE(d.peer_events);
        (void)d.peer_events->try_send(ev::LocalCandidate{"candidate:1 1 udp 1 127.0.0.1 9 typ host", "0", std::nullopt, 0});
        d.sim.run_until_idle();
        EXPECT_EQ(d.host.sent(), (std::vector<std::string>{"sdp", "ice"}));
        d.host.calls.clear();
        if (row.event) {
            (void)d.peer_events->try_send(*row.event);
        } else {
            d.sim.advance(kProofLimit);
        }
        auto failed = d.take_proof();
        ASSERT_TRUE(failed);
        EXPECT_EQ(*failed, row.failed);
        EXPECT_EQ(d.host.calls, row.calls_after);
        EXPECT_EQ(d.host.sent(), row.sent_after);
        // Nothing was made: no encoder, no capture, no input, no task, no thread.
        EXPECT_EQ(d.launched, (std::vector<std::string>{"peer-proof"}));
        EXPECT_FALSE(d.capture_out->has_value());
        EXPECT_EQ(offload::tally_count(d.book->running_jobs, "make-encoder"), 0u);
        EXPECT_TRUE(d.peer_close_rx.get());
        EXPECT_EQ(d.bound->starting(), 0u);
    }

    // Proven: everything opens then, and the orchestrator hears Connected
    // once the session is registered.
    Driver d;
    d.proves_viewer = true;
    auto task = d.answer();
    ASSERT_TRUE(d.finish(task));
    (void)d.peer_events->try_send(ev::Connected{});
    auto failed = d.take_proof();
    ASSERT_TRUE(failed);
    EXPECT_FALSE(*failed);
    ASSERT_EQ(d.host.live.size(), 1u);
    EXPECT_TRUE(d.capture_out->has_value());
    EXPECT_EQ(d.bound->starting(), 0u);
    auto connected = d.host.next_event();
    ASSERT_TRUE(connected);
    EXPECT_TRUE(std::holds_alternative<agent::SessionEvent::Connected>(connected->v));
    d.host.live[0].ending->store(true);
    d.sim.advance(20s);
}

TEST(SessionLaunch, ALiveIdIsNotStartedAgain) {
    Driver d;
    auto first = d.answer();
    ASSERT_TRUE(d.finish(first));
    ASSERT_EQ(d.host.live.size(), 1u);
    d.host.has_request = true;
    auto second = d.answer();
    ASSERT_TRUE(d.finish(second));
    EXPECT_EQ(d.peers_started, 1);
    EXPECT_EQ(d.host.live.size(), 1u);
    EXPECT_EQ(d.logs->count("offer: a session of this id is live already; its first offer is not answered again"), 1u);
    d.host.live[0].ending->store(true);
    d.sim.advance(20s);
}

TEST(SessionLaunch, AVanishedRequestFallsBackToTheBuiltInPolicy) {
    Driver d;
    d.host.has_request = false;
    auto task = d.answer();
    ASSERT_TRUE(d.finish(task));
    EXPECT_EQ(d.logs->count("offer: the request vanished from pending; quality policy falls back"), 1u);
    EXPECT_EQ(d.logs->count("session s1 lost its request mid-setup; closing the peer"), 1u);
}

TEST(SessionLaunch, TheProgramsClipboardAndControlTasksRunUntilTheSessionEnds) {
    Driver d;
    d.program_neighbours = true;
    auto task = d.answer();
    ASSERT_TRUE(d.finish(task));
    ASSERT_EQ(d.host.live.size(), 1u);
    d.sim.advance(3s);
    // The control task's messages reach the peer's own queue.
    std::size_t from_control = 0;
    while (auto m = d.peer_control->try_recv()) {
        from_control += !std::holds_alternative<transport::webrtc::control::CursorMessage>(*m);
    }
    EXPECT_GT(from_control, 0u);
    d.host.live[0].ending->store(true);
    d.sim.advance(3s);
    EXPECT_EQ(d.logs->count("control task stopped: the session is ending"), 1u);
}

// The PC's cursor at the middle of a 1920x1080 screen.
class StillCursor final : public cursor_report::CursorReadout {
public:
    bool reads_cursor() override { return true; }
    std::optional<cursor_report::CursorPoll> poll_cursor_report() override {
        ++polls;
        return cursor_report::CursorPoll{std::nullopt, 0, 960, 540, 1920, 1080, true};
    }
    std::optional<cursor_report::CursorShapeDescription> capture_cursor_shape(const cursor_report::CursorPoll&) override {
        return std::nullopt;
    }
    std::atomic<int> polls{0};
};

TEST(SessionLaunch, TheCursorReportsGoToThePeerUntilTheSessionEnds) {
    Driver d;
    auto cursor = std::make_shared<StillCursor>();
    d.cursor_readout = cursor;
    auto task = d.answer();
    ASSERT_TRUE(d.finish(task));
    ASSERT_EQ(d.host.live.size(), 1u);
    d.sim.advance(100ms);
    std::size_t reports = 0;
    while (auto m = d.peer_control->try_recv()) reports += std::holds_alternative<transport::webrtc::control::HostCursorReport>(*m);
    EXPECT_GE(reports, 1u);
    d.host.live[0].ending->store(true);
    d.sim.advance(200ms);
    const int polls = cursor->polls.load();
    d.sim.advance(1s);
    EXPECT_EQ(cursor->polls.load(), polls) << "the task ended with the session";
}

TEST(SessionLaunch, TheRealEncoderAndMonitorCaptureThroughTheStart) {
    auto server = platform::Xvfb::start("1280x720x24");
    if (!server) GTEST_SKIP() << "Xvfb is not available";
    Driver d;
    d.real_display = server->display();
    auto task = d.answer();
    ASSERT_TRUE(d.finish(task));
    ASSERT_EQ(d.host.live.size(), 1u);
    EXPECT_EQ(d.logs->find(log::Level::Debug, "session pipeline starting at the top of the ladder").at(0).field_text(
                  "qp_ceiling"),
              "46");
    // The capture runs into the session's channel.
    ASSERT_TRUE(d.encode_in);
    auto frame = d.encode_in->recv_until(std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->width, 1280u);
    EXPECT_EQ(frame->height, 720u);
    agent::RunningTeardowns jobs;
    d.host.live[0].ending->store(true);
    d.host.live[0].driver->start_capture_stop("s1", jobs);
    d.sim.advance(20s);
}

// Capture, encode and the peer's frame channel, for real: the first frame
// the peer gets is a keyframe of the screen, and the thread ends with the
// session. With the program's calibration switch on, the frame has its
// line.
TEST(SessionLaunch, TheRealEncodeThreadHandsThePeerEncodedFrames) {
    auto server = platform::Xvfb::start("640x360x24");
    if (!server) GTEST_SKIP() << "Xvfb is not available";
    Driver d;
    d.real_display = server->display();
    d.real_encode_thread = true;
    d.calibrate = true;
    auto task = d.answer();
    ASSERT_TRUE(d.finish(task));
    ASSERT_EQ(d.host.live.size(), 1u);
    ASSERT_EQ(d.encode_threads.size(), 1u);
    ASSERT_TRUE(d.frames);
    std::optional<encode::EncodedFrame> frame;
    ASSERT_TRUE(eventually([&] {
        if (auto got = d.frames->try_recv()) frame = std::move(*got);
        return frame.has_value();
    }, 10s));
    EXPECT_TRUE(frame->keyframe);
    EXPECT_FALSE(frame->data.empty());
    EXPECT_TRUE(eventually([&] { return !d.logs->find("halvern_core::agent", "frame").empty(); }, 10s));
    d.host.live[0].ending->store(true);
    // The loop ends at its next pass without the peer taking more.
    while (d.frames->try_recv()) {
    }
    d.encode_threads[0].join();
    EXPECT_EQ(d.logs->count("pipeline supervisor finished; capture stopped"), 1u);
    d.sim.advance(20s);
}

// The program's switch arms the sweep, whatever the process's environment
// says: its start reaches the control task with its line, and the encode
// thread's context carries the switch.
TEST(SessionLaunch, TheProgramsCalibrationSwitchArmsTheSweep) {
    for (const bool armed : {false, true}) {
        if (armed) {
            ::unsetenv("HALVERN_CALIBRATE");
        } else {
            ::setenv("HALVERN_CALIBRATE", "1", 1);
        }
        Driver d;
        d.calibrate = armed;
        auto task = d.answer();
        ASSERT_TRUE(d.finish(task));
        EXPECT_EQ(d.control_calibrated, armed);
        EXPECT_EQ(d.encode_calibrated, armed);
        EXPECT_EQ(d.logs->count("calibration sweep armed: the ladder will not move this session"), armed ? 1u : 0u);
        d.host.live.at(0).ending->store(true);
        d.sim.advance(20s);
    }
}

TEST(StartGuard, ReleasedArmedItRefusesAndClosesUnlessRefusedAlready) {
    for (bool refused_before : {false, true}) {
        log::ScopedCapture logs;
        base::rt::ManualRuntime sim;
        auto injector = std::make_shared<testing::RecordingInjector>();
        auto input = std::make_shared<input_session::InputSession>(injector, std::nullopt, nullptr, nullptr);
        auto ending = std::make_shared<std::atomic<bool>>(false);
        if (refused_before) input_session::mark_input_refused(*input, "elsewhere");
        auto book = std::make_shared<offload::OffloadBook>();
        {
            SessionStartGuard guard("s1", input, ending,
                                    offload::Offload{book,
                                                     base::detached_thread_starter(base::kDefaultThreadStack),
                                                     nullptr});
        }
        EXPECT_TRUE(ending->load());
        EXPECT_TRUE(input->refused.load());
        if (refused_before) {
            EXPECT_EQ(logs->count("session start ended before its registration; its input was refused already and is "
                                  "closed by that path"),
                      1u);
            EXPECT_TRUE(input->open.load());
        } else {
            EXPECT_EQ(logs->containing("session start stopped between its input's opening").size(), 1u);
            EXPECT_TRUE(eventually([&] { return injector->ends.load() == 1; }));
        }
        EXPECT_TRUE(testing::jobs_ended(*book));
    }
    // Disarmed: nothing.
    log::ScopedCapture logs;
    auto injector = std::make_shared<testing::RecordingInjector>();
    auto input = std::make_shared<input_session::InputSession>(injector, std::nullopt, nullptr, nullptr);
    auto ending = std::make_shared<std::atomic<bool>>(false);
    {
        SessionStartGuard guard("s1", input, ending, offload::Offload{});
        guard.disarm();
    }
    EXPECT_FALSE(ending->load());
    EXPECT_FALSE(input->refused.load());
}

}  // namespace
}  // namespace halvern::core::session

namespace halvern::core::session {
namespace {

// The driver over the orchestrator's own state: the session becomes a live
// entry the orchestrator's end takes down through the driver's part.
TEST(SessionDriverOverTheAgent, AnsweredSessionIsLiveAndEndsThroughTheOrchestrator) {
    Driver d;
    auto made = d.agent_with_request();
    agent::Agent& agent = made.agent;
    // The policy the request named is the one the session starts on.
    auto named_policy = std::make_shared<const quality::QualityPolicy>(quality::builtin_quality_policy());
    agent.pending_requests.at("s1").quality = quality::SessionPolicy{"studio-2.v7", named_policy,
                                                                     quality::PolicySource::Server, std::nullopt};
    {
        game_access::GameAccess access{game_access::GameOnlyPolicy{}};
        AgentHost host(agent, access);
        auto view = host.pending_request("s1");
        ASSERT_TRUE(view.has_value());
        EXPECT_EQ(view->profile_id, "studio-2.v7");
        EXPECT_EQ(view->policy, named_policy);
    }
    transport::signaling::BindingInfo binding;
    binding.telegram_user_id = 42;
    binding.first_name = "Ann";
    binding.username = "ann_b";
    agent.last_bindings = std::vector{binding};
    SessionDriverImpl driver({}, d.injector, d.deps());
    agent::install_neighbours(agent, &driver, nullptr);
    auto events = made.control.events.subscribe();

    auto task = d.sim.spawn("answer", driver.answer_offer(agent, "s1", "v=0\r\n"));
    ASSERT_TRUE(d.finish(task));
    ASSERT_TRUE(agent.live_sessions.map.contains("s1"));
    EXPECT_FALSE(agent.pending_requests.contains("s1"));
    // Named from the viewer's binding, the user name still the request's.
    EXPECT_EQ(agent.live_sessions.map.at("s1").first_name, "Ann");
    auto named = d.logs->find(log::Level::Debug, "viewer name for toasts and the window resolved");
    ASSERT_EQ(named.size(), 1u);
    EXPECT_EQ(named[0].field_text("username_from"), "request");
    EXPECT_EQ(named[0].field_text("name_source"), "first_name");
    bool started = false;
    while (auto e = events.try_recv()) {
        if (auto* s = std::get_if<agent::OrchestratorEvent::SessionStarted>(&e->v)) started = s->telegram_user_id == 42;
    }
    EXPECT_TRUE(started);
    EXPECT_EQ(driver.game_access().read([](const game_access::GameAccessState& s) { return s.sessions.size(); }), 1u);

    agent::end_session(agent, "s1", true, "owner_ended", std::nullopt, agent.outbox);
    EXPECT_FALSE(agent.live_sessions.map.contains("s1"));
    EXPECT_EQ(d.logs->find(log::Level::Debug, "final session report").at(0).field_text("outcome"), "Sent");
    ASSERT_TRUE(eventually([&] { return d.injector->ends.load() == 1 && d.capture_stops->load() == 1; }));

    // A session still live when the orchestrator's state goes: ended here,
    // its input closed and its capture stopped on threads of their own.
    agent.pending_requests.emplace("s2", agent::PendingRequest{43, "other", d.sim.timers().now(), {}});
    auto second = d.sim.spawn("answer", driver.answer_offer(agent, "s2", "v=0\r\n"));
    ASSERT_TRUE(d.finish(second));
    ASSERT_TRUE(agent.live_sessions.map.contains("s2"));
    auto ending = agent.live_sessions.map.at("s2").ending;
    agent::end_sessions_on_stop(agent.live_sessions);
    EXPECT_TRUE(ending->load());
    ASSERT_TRUE(eventually([&] { return d.injector->ends.load() == 2 && d.capture_stops->load() == 2; }));

    driver.release_all_input_detached(agent, "kill switch");
    ASSERT_TRUE(eventually([&] { return d.injector->release_alls.load() == 1; }));
    auto labels = [&] {
        d.sim.run_until_idle();
        return agent::running_job_labels(*agent.running_teardowns);
    };
    EXPECT_TRUE(eventually([&] { return labels().empty(); }));
    d.sim.advance(20s);
}

// A failed peer over the orchestrator's state: the request and the
// session's device-key record go, and the admission hears of the end only
// for a session it was told of.
TEST(SessionDriverOverTheAgent, AFailedPeerTellsTheAdmissionOnlyOfAnAdmittedSession) {
    for (bool admitted : {false, true}) {
        SCOPED_TRACE(admitted ? "admitted" : "not admitted");
        Driver d;
        d.peer_hangs = true;
        auto made = d.agent_with_request();
        agent::Agent& agent = made.agent;
        if (admitted) agent.admission_records.emplace("s1", agent::AdmissionRecord{});
        auto calls = std::make_shared<agent::testing::CallLog>();
        agent::testing::FakeAdmission admission(calls);
        SessionDriverImpl driver({}, d.injector, d.deps());
        agent::install_neighbours(agent, &driver, &admission);
        auto events = made.control.events.subscribe();

        auto task = d.sim.spawn("answer", driver.answer_offer(agent, "s1", "v=0\r\n"));
        d.sim.advance(kPeerSetupLimit);
        ASSERT_TRUE(d.finish(task));
        EXPECT_FALSE(agent.pending_requests.contains("s1"));
        EXPECT_FALSE(agent.admission_records.contains("s1"));
        EXPECT_EQ(calls->count("admission_session_ended s1"), admitted ? 1u : 0u);
        auto told = d.logs->find(log::Level::Debug, "offer: no peer; the request is dropped and the admission told");
        ASSERT_EQ(told.size(), 1u);
        EXPECT_EQ(told[0].field_text("had_request"), "true");
        EXPECT_EQ(told[0].field_text("admitted"), admitted ? "true" : "false");
        bool ended = false;
        while (auto e = events.try_recv()) {
            if (auto* s = std::get_if<agent::OrchestratorEvent::SessionEnded>(&e->v)) {
                ended = s->session_id == "s1" && s->reason == "peer_error";
            }
        }
        EXPECT_TRUE(ended);
    }
}

// The admission's record of the session reaches its start over the
// orchestrator's state: the summary's verdict line ("-" for the parts the
// verdict lacks) and the viewer's `ks` text, offered once at the input
// channel's first open.
TEST(SessionDriverOverTheAgent, TheAdmissionRecordReachesTheSummaryAndTheViewer) {
    const std::string ks_observe =
        R"({"detail":"bad_sig","kid":"Kq","mode":"observe","t":"ks","verdict":"proof_invalid"})";
    const std::string ks_ground = R"({"admit":"endorse","kid":"Kq","mode":"strict","t":"ks","verdict":"signed"})";
    const std::string ks_bare = R"({"kid":"Kq","mode":"strict","t":"ks","verdict":"signed"})";
    auto record = [](agent::Verdict v, std::optional<std::string> admit, protocol::AdmissionMode mode,
                     std::optional<std::string> ks) {
        agent::AdmissionRecord r;
        r.verdict = std::move(v);
        r.admit = std::move(admit);
        r.mode = mode;
        r.key_status = std::move(ks);
        return r;
    };
    struct Row {
        const char* what;
        std::optional<agent::AdmissionRecord> record;
        // The summary line's fields; none: the trace line of no verdict.
        std::optional<std::vector<std::string>> summary;
        std::optional<std::string> ks;
    };
    const Row rows[] = {
        {"observe, a detail and no ground",
         record({"proof_invalid", "bad_sig"}, std::nullopt, protocol::AdmissionMode::Observe, ks_observe),
         std::vector<std::string>{"proof_invalid", "bad_sig", "-", "observe"}, ks_observe},
        {"strict, a ground and no detail",
         record({"signed", std::nullopt}, "endorse", protocol::AdmissionMode::Strict, ks_ground),
         std::vector<std::string>{"signed", "-", "endorse", "strict"}, ks_ground},
        {"neither a detail nor a ground",
         record({"signed", std::nullopt}, std::nullopt, protocol::AdmissionMode::Strict, ks_bare),
         std::vector<std::string>{"signed", "-", "-", "strict"}, ks_bare},
        {"admitted without a key: a verdict, no key status",
         record({"unsigned", std::nullopt}, std::nullopt, protocol::AdmissionMode::Observe, std::nullopt),
         std::vector<std::string>{"unsigned", "-", "-", "observe"}, std::nullopt},
        {"no record", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Driver d;
        auto made = d.agent_with_request();
        agent::Agent& agent = made.agent;
        if (r.record) agent.admission_records.emplace("s1", *r.record);
        SessionDriverImpl driver({}, d.injector, d.deps());
        agent::install_neighbours(agent, &driver, nullptr);
        auto task = d.sim.spawn("answer", driver.answer_offer(agent, "s1", "v=0\r\n"));
        ASSERT_TRUE(d.finish(task));
        ASSERT_TRUE(agent.live_sessions.map.contains("s1"));

        auto verdicts = d.logs->find(log::Level::Debug, "session summary: the device-key verdict");
        if (r.summary) {
            ASSERT_EQ(verdicts.size(), 1u);
            EXPECT_EQ((std::vector<std::string>{verdicts[0].field_text("verdict"), verdicts[0].field_text("detail"),
                                                verdicts[0].field_text("admit"), verdicts[0].field_text("mode")}),
                      *r.summary);
        } else {
            EXPECT_TRUE(verdicts.empty());
            EXPECT_EQ(d.logs->count("session summary: no device-key verdict"), 1u);
        }

        // What the peer got before the input channel opened is not the key
        // status; the first open offers it, a second one nothing.
        while (d.peer_control->try_recv()) {
        }
        for (int open = 0; open < 2; ++open) {
            ASSERT_TRUE(d.peer_events->try_send(transport::webrtc::event::InputOpen{}));
            d.sim.run_until_idle();
        }
        std::vector<std::vector<std::string>> reliable;
        while (auto m = d.peer_control->try_recv()) {
            if (auto* rel = std::get_if<transport::webrtc::control::Reliable>(&*m)) reliable.push_back(rel->messages);
        }
        if (r.ks) {
            EXPECT_EQ(reliable, (std::vector<std::vector<std::string>>{{*r.ks}}));
            EXPECT_EQ(d.logs->count("device keys: ks sent on the input channel"), 1u);
            EXPECT_EQ(d.logs->count("input channel open; no ks for this session"), 1u);
        } else {
            EXPECT_TRUE(reliable.empty());
            EXPECT_EQ(d.logs->count("input channel open; no ks for this session"), 2u);
        }

        agent::end_session(agent, "s1", true, "owner_ended", std::nullopt, agent.outbox);
        ASSERT_TRUE(eventually([&] { return d.injector->ends.load() == 1 && d.capture_stops->load() == 1; }));
        EXPECT_TRUE(eventually([&] {
            d.sim.run_until_idle();
            return agent::running_job_labels(*agent.running_teardowns).empty();
        }));
        d.sim.advance(20s);
    }
}

constexpr std::string_view kAccountLine =
    "input reach: the session's account (driver: the one the session had; driver_now: read at its end, after the last "
    "session's input may have closed it)";
constexpr std::string_view kInputEndedLine =
    "session input ended (gate closed and released, reach account, injector session ended)";
constexpr std::string_view kOrphanLine = "orphaned session's input ended (gate closed and released)";

// A session's input ends on one of two roads: the orchestrator's end of the
// session, or the input-end job of a session still live when the
// orchestrator's state goes. Its record is reported once and the injector's
// session ended once, whichever road runs, also when the second road comes
// while the first is still in its report, or when the viewer's peer ended
// first and the input-event task closed the input already.
TEST(SessionInputEnd, ReportedOnceAndTheInjectorEndedOnceWhicheverRoadTakesIt) {
    enum class Road { session_end, orchestrator_gone };
    struct Row {
        const char* what;
        Road first;
        std::optional<Road> second;  // comes while the first is in its report
        bool peer_ended_first = false;
    };
    const Row rows[] = {
        {"the session's end", Road::session_end, std::nullopt},
        {"the orchestrator gone", Road::orchestrator_gone, std::nullopt},
        {"the orchestrator gone during the session's end", Road::session_end, Road::orchestrator_gone},
        {"the session's end during the orchestrator's", Road::orchestrator_gone, Road::session_end},
        {"the session's end after the viewer's peer ended", Road::session_end, std::nullopt, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        Driver d;
        auto made = d.agent_with_request();
        agent::Agent& agent = made.agent;
        auto readout = std::make_shared<testing::SetReach>();
        readout->state = {1, 10, 0, input_reach::Driver::open, false};
        d.reach = make_input_reach(readout, agent, d.sim.timers().clock());
        SessionDriverImpl driver({}, d.injector, d.deps());
        agent::install_neighbours(agent, &driver, nullptr);
        auto task = d.sim.spawn("answer", driver.answer_offer(agent, "s1", "v=0\r\n"));
        ASSERT_TRUE(d.finish(task));
        ASSERT_EQ(readout->reads.load(), 1);  // the baseline
        std::shared_ptr<agent::DriverSession> parts = agent.live_sessions.map.at("s1").driver;
        readout->state = {1, 15, 0, input_reach::Driver::open, false};
        if (r.peer_ended_first) {
            ASSERT_TRUE(d.peer_events->try_send(transport::webrtc::event::PeerEnded{transport::webrtc::PeerEnd::ViewerClosed}));
            ASSERT_TRUE(eventually([&] {
                d.sim.run_until_idle();
                return d.injector->ends.load() == 1 && d.book->running_jobs.of("input-close") == 0;
            }));
        }

        agent::RunningTeardowns orphan_jobs;
        auto take = [&](Road road) {
            if (road == Road::session_end) {
                agent::end_session(agent, "s1", true, "owner_ended", std::nullopt, agent.outbox);
            } else if (r.second) {
                // The orchestrator's end met the session before its own end took it.
                driver.offload_input_end("s1", 42, *parts, orphan_jobs);
            } else {
                agent::end_sessions_on_stop(agent.live_sessions);
            }
        };
        if (r.second) readout->gate.shut = true;
        take(r.first);
        if (r.second) {
            // The first road closed the gate and waits for the reach state.
            ASSERT_TRUE(eventually([&] { return readout->reads.load() == 2; }));
            take(*r.second);
            ASSERT_TRUE(eventually([&] {
                d.sim.run_until_idle();
                return d.book->running_jobs.of("input-end") == 1;  // the first road's
            }));
            readout->gate.open();
        }
        ASSERT_TRUE(eventually([&] {
            return d.book->running_jobs.of("input-end") == 0 && d.logs->count(kInputEndedLine) == 1;
        }));
        EXPECT_EQ(readout->reads.load(), 2);
        auto account = d.logs->containing(kAccountLine);
        ASSERT_EQ(account.size(), 1u);
        EXPECT_EQ(account[0].field_text("delivered"), "5");
        EXPECT_EQ(account[0].field_text("verdict"), "got_through");
        EXPECT_EQ(d.logs->containing(kInputEndedLine)[0].field_text("closed_here"),
                  r.peer_ended_first ? "false" : "true");
        EXPECT_EQ(d.injector->ends.load(), 1);
        // The orchestrator's road says how its job found the gate.
        const bool orphaned = r.first == Road::orchestrator_gone || r.second == Road::orchestrator_gone;
        auto orphan = d.logs->containing(kOrphanLine);
        ASSERT_EQ(orphan.size(), orphaned ? 1u : 0u);
        if (orphaned) {
            EXPECT_EQ(orphan[0].field_text("closed_here"), r.first == Road::orchestrator_gone ? "true" : "false");
        }
        EXPECT_TRUE(eventually([&] {
            d.sim.run_until_idle();
            return agent::running_job_labels(*agent.running_teardowns).empty() &&
                   d.book->running_jobs.of("capture-stop") == 0;
        }));
        d.sim.advance(20s);
    }
}

// The backend with a count of the events that reached it.
class CountedInjector final : public input_session::Injector {
public:
    explicit CountedInjector(input_session::InputBackendHandle inner) : inner_(std::move(inner)) {}
    base::Result<void> apply_input(const protocol::InputMessage& event, const input_session::InputContext& c) override {
        auto r = inner_->apply_input(event, c);
        applied.fetch_add(1);
        return r;
    }
    void backend_session_start() override { inner_->backend_session_start(); }
    void backend_session_end() override { inner_->backend_session_end(); }
    void release_all() override { inner_->release_all(); }
    bool reads_cursor() override { return inner_->reads_cursor(); }
    bool classify_key_press(const protocol::InputMessage& event, const input_session::InputContext& c) override {
        return inner_->classify_key_press(event, c);
    }
    std::atomic<int> applied{0};

private:
    input_session::InputBackendHandle inner_;
};

// The account over the real input backend on the simulated desktop: three
// presses the system path could not bring to an administrator's window
// without the driver, and three that the driver delivered.
TEST(SessionInputEnd, TheAccountOfDroppedAndOfDeliveredPresses) {
    struct Row {
        const char* what;
        bool driver;
        std::vector<std::string> account;  // lost, delivered, episodes, driver, verdict, highlight
        bool highlight_after;
    };
    const Row rows[] = {
        {"no driver, an administrator's window in front", false, {"3", "0", "1", "missing", "blocked", "true"}, true},
        {"the driver open", true, {"0", "3", "0", "open", "got_through", "false"}, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        testing::SimInput desk(r.driver);
        // config.json had the highlight on from an earlier run.
        testing::ReachAccount account(desk.ports, desk.clock, true);
        Driver d;
        auto counted = std::make_shared<CountedInjector>(desk.ports);
        d.backend = counted;
        d.reach = account.reach;
        auto task = d.answer();
        ASSERT_TRUE(d.finish(task));
        ASSERT_EQ(d.host.live.size(), 1u);
        if (!r.driver) desk.admin_in_front();
        desk.clock.advance(2s);
        int sent = 0;
        for (const char* code : {"KeyA", "KeyB", "KeyC"}) {
            for (int down : {1, 0}) {
                const std::string key = fmt::format(R"({{"t":"k","code":"{}","d":{}}})", code, down);
                ASSERT_TRUE(d.peer_events->try_send(transport::webrtc::event::InputData{{key.begin(), key.end()}}));
                d.sim.run_until_idle();
                // Injected on the session's lane before the clock moves on.
                ++sent;
                ASSERT_TRUE(eventually([&] { return counted->applied.load() == sent; }));
            }
            desk.clock.advance(100ms);
        }
        agent::TeardownEntry end = d.host.live[0].driver->start_input_end("s1");
        ASSERT_TRUE(eventually([&] { return end.done->load(); }));
        auto line = d.logs->containing(kAccountLine);
        ASSERT_EQ(line.size(), 1u);
        EXPECT_EQ((std::vector<std::string>{line[0].field_text("lost"), line[0].field_text("delivered"),
                                            line[0].field_text("episodes"), line[0].field_text("driver"),
                                            line[0].field_text("verdict"), line[0].field_text("highlight")}),
                  r.account);
        EXPECT_EQ(account.highlight(), r.highlight_after);
        EXPECT_EQ(d.logs->containing(kInputEndedLine).at(0).field_text("closed_here"), "true");
        d.host.live[0].ending->store(true);
        d.sim.advance(20s);
    }
}

}  // namespace
}  // namespace halvern::core::session
