// The driver as the program builds it, over the orchestrator's own state:
// installed where the serving loop calls it, and a first offer answered by
// the real peer set-up, its answer on the way to the backend, its session
// started once the viewer's peer has proven itself.

#include "app/src/start/wiring/program.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <functional>

#include <fmt/format.h>

#include "base/log/capture_sink.hpp"
#include "base/runtime/channel.hpp"
#include "base/runtime/runtime.hpp"
#include "base/testing/eventually.hpp"
#include "core/orchestrator/agent/session_events.hpp"
#include "core/orchestrator/agent/sessions.hpp"
#include "core/session/session/heartbeat.hpp"
#include "core/session/session/tests/fakes.hpp"
#include "core/session/session/tests/reach_account.hpp"
#include "core/session/session/tests/recording_injector.hpp"
#include "core/session/session/window_reader.hpp"
#include "media/ice/candidate_line.hpp"
#include "transport/webrtc/tests/fresh_netns.hpp"
#include "transport/webrtc/tests/peer_harness.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

namespace halvern::core::session {
namespace {

using namespace std::chrono_literals;
using transport::signaling::AgentToServer;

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

// Runs in a namespace of its own, the viewer on its own address of `lo`.
// With a shaper handle placed, the session's socket is wrapped through it;
// with a window reader, the own-window watch runs for the session.
struct ProgramCase {
    bool shaped = false;
    bool windows = false;
};

// The orchestrator's state as the program builds it, its outbox read as the
// backend reads it, and viewer 42's request for session "s1" pending.
struct ProgramAgent {
    agent::NewAgent state =
        agent::new_agent(agent::Settings{config::Config{}, std::nullopt}, nullptr, agent::InjectedObjects{});
    base::rt::Receiver<AgentToServer> backend = [this] {
        auto [outbox, backend] = base::rt::unbounded_channel<AgentToServer>();
        state.agent.outbox = outbox;
        state.agent.pending_requests.emplace("s1",
                                             agent::PendingRequest{42, "viewer", state.agent.timers->now(), {}});
        return std::move(backend);
    }();
};

std::shared_ptr<own_windows::WindowReader> sim_desk() {
    auto input = std::make_unique<platform::SimInputWindows>();
    input->foreground = 0x10;
    return std::make_shared<DesktopWindowReader>(std::make_unique<platform::SimCursorSystem>(), std::move(input),
                                                 std::make_unique<platform::SimWindowSystem>());
}

// A browser-like viewer (the stack's own ICE agent, DTLS client and SCTP
// client that opens "input" and "cursor") on a real UDP socket, moved on the
// system clock by the test's thread.
class SocketViewer {
public:
    static constexpr const char* kHost = "10.77.0.1";

    SocketViewer() : viewer_(11, base::system_clock()), machine_(viewer_) {
        fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        ::inet_pton(AF_INET, kHost, &a.sin_addr);
        socklen_t len = sizeof a;
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
            return;
        }
        local_ = pelago::ice::SocketAddr{*pelago::ice::IpAddr::parse(kHost), ntohs(a.sin_port)};
        viewer_.ice.add_local_candidate(*pelago::ice::host_candidate(*local_, "udp"));
        viewer_.ice.set_controlling(true);
    }
    ~SocketViewer() {
        if (fd_ >= 0) ::close(fd_);
    }
    SocketViewer(const SocketViewer&) = delete;
    SocketViewer& operator=(const SocketViewer&) = delete;

    [[nodiscard]] bool bound() const { return local_.has_value(); }
    [[nodiscard]] std::string offer() const { return transport::webrtc::test::viewer_offer(viewer_); }

    // The answer's credentials and candidates; false when it has none.
    bool take_answer(const std::string& answer) {
        return transport::webrtc::test::take_answer(viewer_, base::system_clock().now(), answer);
    }
    void add_candidate(const pelago::ice::Candidate& c) { viewer_.ice.add_remote_candidate(base::system_clock().now(), c); }

    // Datagrams both ways and the viewer's timers, until `done` holds or
    // `limit` of real time passed; whether it held.
    bool run_until(const std::function<bool()>& done, base::Duration limit) {
        const base::Instant end = base::system_clock().now() + limit;
        std::array<std::uint8_t, 2048> buffer{};
        while (!done()) {
            base::Instant now = base::system_clock().now();
            if (now >= end) return false;
            if (auto t = machine_.poll_timeout(); t && *t <= now) machine_.handle_timeout(now);
            machine_.poll_events(now);
            while (auto d = machine_.poll_transmit(now)) {
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_port = htons(d->destination.port);
                ::inet_pton(AF_INET, d->destination.host.c_str(), &to.sin_addr);
                (void)::sendto(fd_, d->bytes.data(), d->bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 5) <= 0) continue;
            sockaddr_in from{};
            socklen_t len = sizeof from;
            const ssize_t n = ::recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
            if (n <= 0) continue;
            char host[INET_ADDRSTRLEN] = {};
            ::inet_ntop(AF_INET, &from.sin_addr, host, sizeof host);
            machine_.handle_datagram(
                base::system_clock().now(),
                pelago::simnet::Datagram{{host, ntohs(from.sin_port)}, {kHost, local_->port},
                                         std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + n)});
        }
        return true;
    }

    pelago::test::BrowserPeer& peer() { return viewer_; }

private:
    pelago::test::BrowserPeer viewer_;
    pelago::test::PeerMachine machine_;
    int fd_ = -1;
    std::optional<pelago::ice::SocketAddr> local_;
};


// The way between the PC and the viewer during a first offer's set-up, as
// the backend and the orchestrator's serving loop make it: the answer and
// the PC's trickled candidates reach the viewer, and the peer's proof (DTLS
// checked the viewer's certificate) is handled as the serving loop handles
// it, which starts the session. What ends the session is kept.
class SetUpWay {
public:
    SetUpWay(base::rt::Runtime& runtime, agent::Agent& agent, base::rt::Receiver<AgentToServer>& backend,
             SocketViewer& viewer)
        : runtime_(runtime), agent_(agent), backend_(backend), viewer_(viewer) {}

    // Relays what the backend holds and handles a proof that came; whether
    // the set-up failed.
    bool step() {
        while (auto m = backend_.try_recv()) {
            if (auto* s = std::get_if<AgentToServer::Sdp>(&m->v)) {
                if (!viewer_.take_answer(s->sdp)) failed = "the answer has no ICE credentials";
                answer = s->sdp;
            }
            if (auto* c = std::get_if<AgentToServer::Ice>(&m->v)) {
                if (auto parsed = pelago::ice::read_candidate_line(c->candidate.candidate)) viewer_.add_candidate(*parsed);
            }
            if (auto* e = std::get_if<AgentToServer::SessionEnd>(&m->v)) failed = "session_end " + e->reason.value_or("");
        }
        // Only the proof is handled: the session's other events stay
        // unread, as they would be before the serving loop's next turn.
        while (auto event = agent_.session_events.try_recv()) {
            auto* proof = std::get_if<agent::SessionEvent::PeerProven>(&event->v);
            if (proof == nullptr) continue;
            if (proof->failed) failed = "peer not proven: " + std::string(*proof->failed);
            auto handled = runtime_.spawn("proven", agent::handle_session_event(agent_, std::move(*event), agent_.outbox))
                               .blocking_join(base::rt::system_timers().after(20s));
            if (!handled) failed = "the proven session's start did not end: " + handled.error().display();
            proven = true;
        }
        return !failed.empty();
    }

    // Runs the viewer until the proof was handled; "" when it was and the
    // session went on.
    std::string until_proven() {
        if (step()) return failed;
        if (!answer) return "no answer went to the backend";
        const bool done = viewer_.run_until([this] { return step() || proven; }, 20s);
        if (!failed.empty()) return failed;
        if (!done) {
            return fmt::format("the peer was not proven (candidates {}, ice {}, dtls {})",
                               viewer_.peer().ice.remote_candidates().size(), viewer_.peer().nominated.has_value(),
                               viewer_.peer().dtls_connected);
        }
        return "";
    }

    std::optional<std::string> answer;
    std::string failed;
    bool proven = false;

private:
    base::rt::Runtime& runtime_;
    agent::Agent& agent_;
    base::rt::Receiver<AgentToServer>& backend_;
    SocketViewer& viewer_;
};

// The peer offers no loopback address: `lo` holds one more, which the
// default route through `lo` makes the PC's outward address.
std::optional<std::string> in_viewer_netns(const std::function<std::string()>& body) {
    const std::string host = SocketViewer::kHost;
    return transport::webrtc::testing::in_fresh_netns(
        {"link set lo up", "addr add " + host + "/32 dev lo", "route add default dev lo src " + host}, body);
}

std::string answer_through_the_serving_loops_call(ProgramCase c) {
    log::ScopedCapture logs;
    base::rt::Runtime runtime({.workers = 2, .name = "session-test"});
    ProgramAgent made;
    agent::Agent& agent = made.state.agent;
    auto& backend = made.backend;
    auto injector = std::make_shared<testing::RecordingInjector>();
    auto stops = std::make_shared<std::atomic<int>>(0);
    std::vector<std::string> began;
    SessionExtras extras;
    extras.session_began = [&began](std::string_view kind, std::string_view session) {
        began.push_back(std::string(kind) + " " + std::string(session));
    };
    auto shaper = c.shaped ? std::make_shared<transport::shaper::LinkShaper>() : nullptr;
    extras.link_shaper = shaper;
    auto driver = make_session_driver(runtime, agent, fake_media(stops), SessionInput{injector, nullptr, nullptr, c.windows ? sim_desk() : nullptr, nullptr},
                                      std::move(extras));
    if (agent.driver != driver.get() || agent.live_sessions.driver != driver.get()) return "driver not installed";
    SocketViewer viewer;
    if (!viewer.bound()) return std::string("the viewer's socket: ") + std::strerror(errno);
    auto answered = runtime.spawn("answer", agent.driver->answer_offer(agent, "s1", viewer.offer()))
                        .blocking_join(base::rt::system_timers().after(20s));
    if (!answered) return "the answer did not end: " + answered.error().display();
    SetUpWay way(runtime, agent, backend, viewer);
    (void)way.step();
    if (!way.failed.empty()) return way.failed;
    if (!way.answer) return "no answer went to the backend";
    if (way.answer->find("a=setup:") == std::string::npos || way.answer->find("H264/90000") == std::string::npos) {
        return "not an answer: " + *way.answer;
    }
    // Nothing is opened for the session until its peer is proven.
    if (agent.live_sessions.map.contains("s1")) return "the session is live before its peer is proven";
    if (!began.empty()) return "the trusted-devices part was told before the peer was proven";
    if (stops->load() != 0 || injector->ends.load() != 0) return "capture or input went before the start";
    if (auto proven = way.until_proven(); !proven.empty()) return proven;
    auto live = agent.live_sessions.map.find("s1");
    if (live == agent.live_sessions.map.end()) return "the session is not live";
    if (!live->second.signals) return "the viewer's candidates have no way to the peer";
    if (began != std::vector<std::string>{"session s1"}) return "the trusted-devices part was not told once";
    if (shaper && shaper->sockets() != 1) return "the session's socket is not behind the shaper";
    {
        std::lock_guard lock(agent.status->mutex);
        const auto& rows = agent.status->status.live_sessions;
        if (rows.size() != 1 || rows[0].session_id != "s1" || rows[0].telegram_user_id != 42 ||
            rows[0].username != std::optional<std::string>("viewer") || rows[0].connected_since || rows[0].receiving) {
            return "the window's list of live viewers does not hold the session as it started";
        }
    }
    const auto watches = logs.sink().containing("own windows: watch started").size();
    if (watches != (c.windows ? 1u : 0u)) return fmt::format("{} own-window watches started", watches);

    agent::end_session(agent, "s1", true, "owner_ended", std::nullopt, agent.outbox);
    if (!base::testing::eventually([&] { return injector->ends.load() == 1 && stops->load() >= 1; }, 30s)) {
        return "the session's input and capture were not ended";
    }
    {
        std::lock_guard lock(agent.status->mutex);
        if (!agent.status->status.live_sessions.empty()) return "the ended session is still listed for the window";
    }
    (void)testing::jobs_ended(*offload::process_offload_book());
    return "";
}

TEST(SessionProgram, TheRealPeerAnswersAFirstOfferThroughTheServingLoopsCall) {
    for (const ProgramCase c : {ProgramCase{}, ProgramCase{.shaped = true, .windows = true}}) {
        SCOPED_TRACE(c.shaped ? "behind the link shaper, the desktop's windows read" : "plain socket, no windows");
        auto verdict = in_viewer_netns([c] { return answer_through_the_serving_loops_call(c); });
        if (!verdict) GTEST_SKIP() << "no network namespace can be made here";
        EXPECT_EQ(*verdict, "");
    }
}

// The admission's `ks` text of the session, as the orchestrator keeps it
// for an admitted first offer, reaches the viewer on its input channel once
// that opens: the real peer and driver over the orchestrator's state.
std::string key_status_reaches_the_viewer() {
    const std::string ks = R"({"admit":"endorse","kid":"Kq","mode":"strict","t":"ks","verdict":"signed"})";
    log::ScopedCapture logs;
    base::rt::Runtime runtime({.workers = 2, .name = "session-test"});
    ProgramAgent made;
    agent::Agent& agent = made.state.agent;
    auto& backend = made.backend;
    agent::AdmissionRecord record;
    record.verdict = agent::Verdict{"signed", std::nullopt};
    record.admit = "endorse";
    record.key_status = ks;
    agent.admission_records.emplace("s1", record);
    auto injector = std::make_shared<testing::RecordingInjector>();
    auto stops = std::make_shared<std::atomic<int>>(0);
    auto driver = make_session_driver(runtime, agent, fake_media(stops), SessionInput{injector, nullptr, nullptr, nullptr, nullptr},
                                      SessionExtras{});
    SocketViewer viewer;
    if (!viewer.bound()) return std::string("the viewer's socket: ") + std::strerror(errno);
    auto answered = runtime.spawn("answer", agent.driver->answer_offer(agent, "s1", viewer.offer()))
                        .blocking_join(base::rt::system_timers().after(20s));
    if (!answered) return "the answer did not end: " + answered.error().display();
    const std::string seen = [&]() -> std::string {
        SetUpWay way(runtime, agent, backend, viewer);
        if (auto proven = way.until_proven(); !proven.empty()) return proven;
        auto received = [&] {
            auto* input = viewer.peer().channel("input");
            return input ? input->received : std::vector<std::pair<base::Instant, std::string>>{};
        };
        const bool heard = viewer.run_until([&] { return way.step() || !received().empty(); }, 15s);
        if (!way.failed.empty()) return way.failed;
        if (!heard) {
            return fmt::format("no ks on the input channel (candidates {}, ice {}, dtls {}, sctp {}, input {})",
                               viewer.peer().ice.remote_candidates().size(), viewer.peer().nominated.has_value(),
                               viewer.peer().dtls_connected, viewer.peer().sctp_connected,
                               viewer.peer().channel("input") != nullptr);
        }
        // Offered once: nothing more comes on the input channel meanwhile.
        (void)viewer.run_until([] { return false; }, 300ms);
        const auto messages = received();
        if (messages.size() != 1 || messages[0].second != ks) {
            std::string got;
            for (const auto& [at, text] : messages) got += text + "\n";
            return "the input channel carried:\n" + got;
        }
        if (logs->count("device keys: ks sent on the input channel") != 1) return "no ks line in the log";
        return "";
    }();

    // The session ends whatever the viewer saw: nothing of it outlives the
    // runtime.
    agent::end_session(agent, "s1", true, "owner_ended", std::nullopt, agent.outbox);
    if (!base::testing::eventually([&] { return injector->ends.load() == 1 && stops->load() >= 1; }, 30s)) {
        return seen + "; the session's input and capture were not ended";
    }
    (void)testing::jobs_ended(*offload::process_offload_book());
    return seen;
}

TEST(SessionProgram, TheViewerHearsItsKeyStatusAtTheInputChannelsFirstOpen) {
    const auto verdict = in_viewer_netns(key_status_reaches_the_viewer);
    if (!verdict) GTEST_SKIP() << "no network namespace can be made here";
    EXPECT_EQ(*verdict, "");
}

TEST(SessionProgram, ABeatUpdatesTheDriversReachAccountAndTheAgentsStatus) {
    log::ScopedCapture logs;
    base::rt::Runtime runtime({.workers = 1, .name = "reach-test"});
    ProgramAgent made;
    agent::Agent& agent = made.state.agent;
    auto source = std::make_shared<testing::SetReach>();
    auto driver = make_session_driver(runtime, agent, fake_media(std::make_shared<std::atomic<int>>(0)),
                                      SessionInput{std::make_shared<testing::RecordingInjector>(), nullptr, nullptr,
                                                   nullptr, source});
    ASSERT_TRUE(driver->input_reach());

    auto [peer_tx, peer_rx] = base::rt::channel<transport::webrtc::PeerControl>(transport::webrtc::kPeerControlCapacity);
    auto [events_tx, events_rx] = base::rt::channel<agent::SessionEvent>(8);
    auto cell = std::make_shared<encode::PipelineGauges>();
    cell->origin = agent.timers->now();
    Heartbeat hb(HeartbeatSetup{.session = "s1",
                                .cell = cell,
                                .rung = std::make_shared<capture::PipelineControls>(),
                                .net_stall = std::make_shared<std::atomic<bool>>(false),
                                .game_status = std::make_shared<capture::GameStatus>(),
                                .helper_launching = nullptr,
                                .hold = nullptr,
                                .secure_desktop = nullptr,
                                .update_reach = reach_update(driver->input_reach()),
                                .reach_marks = std::make_shared<ReachMarks>(),
                                .peer = peer_tx,
                                .events = events_tx,
                                .ending = std::make_shared<std::atomic<bool>>(false)});
    auto last_beat = [&rx = peer_rx] {
        std::string text;
        while (auto m = rx.try_recv()) text = std::get<transport::webrtc::control::CursorMessage>(*m).message;
        return text;
    };
    auto status = [&agent] {
        std::lock_guard lock(agent.status->mutex);
        return std::pair{agent.status->status.input_blocked, agent.status->status.input_not_reaching};
    };
    auto saved_highlight = [&agent] {
        std::lock_guard lock(agent.settings->mutex);
        return agent.settings->settings.config.input_not_reaching;
    };

    // Presses dropped and no driver: blocked, and the highlight goes on.
    source->state = {5, 0, 1, input_reach::Driver::missing, true};
    (void)hb.beat(agent.timers->now());
    EXPECT_EQ(status(), std::pair(true, true));
    EXPECT_TRUE(saved_highlight());
    std::string beat = last_beat();
    EXPECT_NE(beat.find(R"("input_blocked":true)"), std::string::npos) << beat;
    EXPECT_NE(beat.find(R"("no_driver":true)"), std::string::npos) << beat;

    // Dropped presses with the driver open are not blocked; the open driver
    // clears the highlight.
    source->state = {6, 3, 1, input_reach::Driver::open, true};
    (void)hb.beat(agent.timers->now() + 1s);
    EXPECT_EQ(status(), std::pair(false, false));
    EXPECT_FALSE(saved_highlight());
    beat = last_beat();
    EXPECT_EQ(beat.find("input_blocked"), std::string::npos) << beat;
    EXPECT_EQ(beat.find("no_driver"), std::string::npos) << beat;
}

}  // namespace
}  // namespace halvern::core::session
