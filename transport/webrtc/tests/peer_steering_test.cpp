// What the session's control messages do to a running peer: the
// estimator's ceiling and re-anchors, the reliable queue on "input" and the
// cursor lane on "cursor", on a scripted session whose channels and
// estimator answer as each case needs (the real stack cannot be held at a
// buffered amount of exactly 16,383 bytes).

#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "base/runtime/oneshot.hpp"
#include "transport/webrtc/peer_bwe.hpp"
#include "transport/webrtc/peer_lanes.hpp"
#include "transport/webrtc/peer_steering.hpp"
#include "transport/webrtc/tests/scripted_peer.hpp"

namespace halvern::transport::webrtc::test {
namespace {

constexpr ChannelId kInput = 1;
constexpr ChannelId kCursor = 3;
constexpr std::uint16_t kInputStream = 1;
constexpr std::uint16_t kCursorStream = 3;

// A scripted peer with both channels open and an estimator.
struct Steered {
    explicit Steered(PeerHarness& h) : harness(h), p(h) {
        p.rtc->busy_for = 0;
        p.rtc->estimator = true;
        p.rtc->channels[kInput] = ChannelSettings{kInputStream};
        p.rtc->channels[kCursor] = ChannelSettings{kCursorStream, false, 2, 0};
        peer().link.input_channel = kInput;
        peer().link.cursor_channel = kCursor;
        peer().cursor.progress_at = h.now();
    }
    PeerState& peer() { return *p.state; }
    std::expected<void, RtcError> control(PeerControl c) {
        return harness.sim.run(handle_peer_control(peer(), *p.channels, std::move(c)));
    }
    std::vector<std::string> written_on(std::uint16_t stream) const {
        std::vector<std::string> out;
        for (const auto& [s, text] : p.rtc->written) {
            if (s == stream) out.push_back(text);
        }
        return out;
    }
    void set_buffered(std::uint16_t stream, std::size_t n) { p.rtc->buffered[stream] = n; }

    PeerHarness& harness;
    ScriptedPeer p;
};

std::string first_field(log::CaptureSink& sink, std::string_view message_start, std::string_view field) {
    for (const auto& r : sink.records()) {
        if (r.message.starts_with(message_start)) return r.field_text(field);
    }
    return "<no line>";
}

// ---- ceiling and re-anchors ----

TEST(PeerBwe, ReanchorsHoldTheCeilingAtHalfTheProbeCapForOneTimeout) {
    struct Row {
        const char* name;
        std::uint32_t desired_kbps;
        std::uint32_t kbps;
        std::optional<std::uint32_t> cap;
        double held_bps;
        double init_bps;
        const char* probe_cap_kbps;
        const char* bare_probes;
        const char* asked_cap;
    };
    const Row rows[] = {
        {"the worked example", 2500, 800, std::nullopt, 400'000, 800'000, "800", "2400/4800", "-"},
        {"twice the ceiling limits everything", 1000, 3000, std::nullopt, 1'000'000, 3'000'000, "2000",
         "2000/2000", "-"},
        {"a cap below the estimate still probes to it", 2500, 1000, 500, 500'000,
         1'000'000, "1000", "3000/5000", "500"},
        {"a cap above twice the ceiling is cut to it", 2500, 1000, 9000, 2'500'000,
         1'000'000, "5000", "3000/5000", "9000"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        PeerHarness h;
        Steered s(h);
        s.peer().media.desired_kbps = row.desired_kbps;
        s.peer().media.handed_kbps = row.desired_kbps;
        log::ScopedCapture logs;
        const std::size_t timeouts = s.p.rtc->timeouts;
        PeerControl message = control::Reanchor{row.kbps};
        if (row.cap) message = control::ReanchorCapped{row.kbps, *row.cap};
        ASSERT_TRUE(s.control(std::move(message)));
        EXPECT_EQ(s.p.rtc->timeouts, timeouts + 1);
        ASSERT_EQ(s.p.rtc->desired.size(), 2u);
        EXPECT_EQ(s.p.rtc->desired[0], row.held_bps);
        EXPECT_EQ(s.p.rtc->desired[1], row.desired_kbps * 1000.0);
        ASSERT_EQ(s.p.rtc->estimators.size(), 1u);
        EXPECT_EQ(s.p.rtc->estimators[0], row.init_bps);
        EXPECT_EQ(first_field(logs.sink(), "bwe re-anchored:", "probe_cap_kbps"), row.probe_cap_kbps);
        EXPECT_EQ(first_field(logs.sink(), "bwe re-anchored:", "bare_reset_probes_kbps"), row.bare_probes);
        EXPECT_EQ(first_field(logs.sink(), "bwe re-anchored:", "asked_probe_cap_kbps"), row.asked_cap);
        EXPECT_EQ(first_field(logs.sink(), "bwe re-anchored:", "applied"), "on-arrival");
    }
}

TEST(PeerBwe, ARefusedTimeoutStillRestoresTheCeilingAndEndsTheLoop) {
    PeerHarness h;
    Steered s(h);
    s.peer().media.handed_kbps = 1;  // a held ceiling goes with the re-anchor
    s.p.rtc->fail_timeouts = true;
    EXPECT_FALSE(s.control(control::Reanchor{800}));
    ASSERT_FALSE(s.p.rtc->desired.empty());
    EXPECT_EQ(s.p.rtc->desired.back(), 2'500'000.0);
    EXPECT_EQ(s.peer().media.handed_kbps, 2500u);
    // Armed for a frame, the failure is only logged: the frame goes on.
    log::ScopedCapture logs;
    ASSERT_TRUE(s.control(control::ReanchorBeforeFrame{700}));
    before_video_frame(s.peer(), h.now());
    EXPECT_EQ(logs->count("bwe re-anchor before the frame failed: pelago refused the timeout after the reset; the "
                          "frame is written all the same"),
              1u);
    EXPECT_FALSE(s.peer().media.armed_reanchor);
}

TEST(PeerBwe, ARisingCeilingWaitsForTheVideoUnlessAFrameWentOutWithin250ms) {
    for (auto [since, held] : {std::pair{250ms, false}, std::pair{251ms, true}}) {
        SCOPED_TRACE(since.count());
        PeerHarness h;
        Steered s(h);
        ASSERT_TRUE(s.control(control::SetBitrate{0}));  // silence the probes
        EXPECT_EQ(s.p.rtc->desired.back(), 0.0);
        s.peer().media.last_frame_written_at = h.now();
        h.sim.advance(since);
        ASSERT_TRUE(s.control(control::SetBitrate{1500}));
        EXPECT_EQ(s.peer().media.desired_kbps, 1500u);
        EXPECT_EQ(s.peer().media.handed_kbps, held ? 0u : 1500u);
        EXPECT_EQ(s.p.rtc->desired.back(), held ? 0.0 : 1'500'000.0);
        if (!held) continue;
        // Later rises only move the wish; the next frame hands it over.
        ASSERT_TRUE(s.control(control::SetBitrate{1800}));
        EXPECT_EQ(s.p.rtc->desired.back(), 0.0);
        log::ScopedCapture logs;
        before_video_frame(s.peer(), h.now());
        EXPECT_EQ(s.p.rtc->desired.back(), 1'800'000.0);
        EXPECT_EQ(first_field(logs.sink(), "bwe ceiling that waited for the video handed to pelago", "by"),
                  "before-frame");
    }
}

TEST(PeerBwe, AReanchorForTheNextFrameIsArmedReArmedAndAppliedBeforeIt) {
    PeerHarness h;
    Steered s(h);
    log::ScopedCapture logs;
    ASSERT_TRUE(s.control(control::ReanchorBeforeFrame{900}));
    EXPECT_EQ(first_field(logs.sink(), "bwe re-anchor armed:", "since_frame_ms"), "never");
    h.sim.advance(40ms);
    ASSERT_TRUE(s.control(control::ReanchorBeforeFrame{1100}));
    EXPECT_EQ(first_field(logs.sink(), "bwe re-anchor re-armed:", "replaced_kbps"), "900");
    EXPECT_EQ(first_field(logs.sink(), "bwe re-anchor re-armed:", "armed_ms"), "40");
    EXPECT_TRUE(s.p.rtc->estimators.empty());
    // An on-arrival re-anchor leaves the armed one waiting.
    ASSERT_TRUE(s.control(control::Reanchor{500}));
    ASSERT_TRUE(s.peer().media.armed_reanchor);
    h.sim.advance(10ms);
    before_video_frame(s.peer(), h.now());
    EXPECT_EQ(s.p.rtc->estimators.back(), 1'100'000.0);
    EXPECT_EQ(logs->containing("bwe re-anchored:").back().field_text("applied"), "before-frame");
    EXPECT_EQ(logs->containing("bwe re-anchored:").back().field_text("armed_ms"), "10");
    // A frame just out: the next one's re-anchor goes at once.
    s.peer().media.last_frame_written_at = h.now();
    ASSERT_TRUE(s.control(control::ReanchorBeforeFrame{1300}));
    EXPECT_FALSE(s.peer().media.armed_reanchor);
    EXPECT_EQ(logs->containing("bwe re-anchored:").back().field_text("applied"), "at-once");
}

// ---- the reliable queue on "input" ----

TEST(ReliableQueue, BoundedByBytesWhileTheChannelDoesNotDrain) {
    PeerHarness h;
    Steered s(h);
    s.set_buffered(kInputStream, 16'384);  // nothing is written meanwhile
    ASSERT_TRUE(s.control(control::Reliable{{std::string(524'000, 'a')}}));
    EXPECT_EQ(s.peer().reliable.queued_bytes, 524'000u);
    for (auto [extra, taken] : {std::pair{289u, false}, std::pair{288u, true}}) {
        auto [tx, rx] = base::rt::oneshot<bool>();
        ASSERT_TRUE(s.control(control::ReliableWithReceipt{std::string(extra, 'b'), std::move(tx)}));
        auto answer = rx.try_recv();
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, taken) << extra;
    }
    EXPECT_EQ(s.peer().reliable.queued_bytes, 524'288u);
    // A batch is dropped whole.
    EXPECT_FALSE(queue_reliable(s.peer(), {"x"}, false));
    EXPECT_EQ(s.peer().reliable.entries.size(), 2u);
    // A receipt nobody waits for ends nothing.
    auto [tx, rx] = base::rt::oneshot<bool>();
    { auto gone = std::move(rx); }
    EXPECT_TRUE(s.control(control::ReliableWithReceipt{"late", std::move(tx)}));
    // Without the channel nothing is queued.
    s.peer().link.input_channel.reset();
    EXPECT_FALSE(queue_reliable(s.peer(), {"x"}, false));
}

TEST(ReliableQueue, WritesWhileBufferedIsAtMost16383AndKeepsARefusedMessageFirst) {
    PeerHarness h;
    Steered s(h);
    s.set_buffered(kInputStream, 16'383);
    EXPECT_TRUE(queue_reliable(s.peer(), {"one", "two", "three"}, false));
    EXPECT_EQ(s.written_on(kInputStream), (std::vector<std::string>{"one"}));  // 16,386 buffered now
    s.set_buffered(kInputStream, 16'384);
    flush_reliable(s.peer());
    EXPECT_EQ(s.written_on(kInputStream).size(), 1u);
    // Refused for lack of room: it stays first.
    s.set_buffered(kInputStream, 0);
    s.p.rtc->write_script.push_back(false);
    flush_reliable(s.peer());
    EXPECT_EQ(s.written_on(kInputStream).size(), 1u);
    EXPECT_EQ(s.peer().reliable.queued_bytes, 8u);
    flush_reliable(s.peer());
    EXPECT_EQ(s.written_on(kInputStream), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_EQ(s.peer().reliable.queued_bytes, 0u);
    // Not writable yet: nothing written, nothing lost.
    s.p.rtc->channels.erase(kInput);
    EXPECT_TRUE(queue_reliable(s.peer(), {"later"}, false));
    EXPECT_EQ(s.peer().reliable.entries.size(), 1u);
    // The channel gone at a flush: the queue goes with it.
    s.peer().link.input_channel.reset();
    flush_reliable(s.peer());
    EXPECT_TRUE(s.peer().reliable.entries.empty());
    EXPECT_EQ(s.peer().reliable.queued_bytes, 0u);
}

TEST(ReliableQueue, RevokeTakesBackOnlyRevocableMessagesStillQueued) {
    PeerHarness h;
    Steered s(h);
    s.set_buffered(kInputStream, 20'000);
    ASSERT_TRUE(s.control(control::Reliable{{"keep1"}}));
    ASSERT_TRUE(s.control(control::RevocableReliable{{"clip1", "clip2"}}));
    ASSERT_TRUE(s.control(control::Reliable{{"keep2"}}));
    log::ScopedCapture logs;
    ASSERT_TRUE(s.control(control::RevokeReliable{}));
    ASSERT_EQ(s.peer().reliable.entries.size(), 2u);
    EXPECT_EQ(s.peer().reliable.entries[0].text, "keep1");
    EXPECT_EQ(s.peer().reliable.entries[1].text, "keep2");
    EXPECT_EQ(s.peer().reliable.queued_bytes, 10u);
    ASSERT_TRUE(s.control(control::RevokeReliable{}));
    EXPECT_EQ(logs->count("revocable reliable messages: none queued to take back (all already written)"), 1u);
}

struct FailingHooks final : HostHooks {
    int input_failed = 0;
    int cursor_failed = 0;
    bool accept_report = true;
    bool accept_datagram(const SocketAddr&) override { return true; }
    std::optional<std::string> on_viewer_candidate(const IceCandidate&, const SocketAddr&) override { return {}; }
    std::optional<std::string> on_viewer_offer(const std::string&) override { return {}; }
    bool accept_mdns_candidate(const IceCandidate&, std::string_view) override { return true; }
    base::Result<std::string> rewrite_answer(std::string a, const SocketAddr&) override { return a; }
    void on_path_lost() override {}
    void on_peer_end() override {}
    ChannelRole on_channel_open(const ChannelOffer&) override { return ChannelRole::Input; }
    void on_channel_close(ChannelRole) override {}
    bool on_channel_data(ChannelRole, std::vector<std::uint8_t>, bool, base::Instant) override { return false; }
    void on_input_channel_failed() override { ++input_failed; }
    bool accept_cursor_report(std::size_t, std::size_t) override { return accept_report; }
    void on_cursor_channel_failed() override { ++cursor_failed; }
};

TEST(ReliableQueue, AWriteErrorDropsOneMessageOrWithHooksTheWholeChannel) {
    const auto error = [] { return std::expected<bool, RtcError>(std::unexpected(RtcError::plain(RtcError::Kind::WriteWithoutPoll))); };
    {
        SCOPED_TRACE("no hooks");
        PeerHarness h;
        Steered s(h);
        s.p.rtc->write_script.push_back(error());
        EXPECT_TRUE(queue_reliable(s.peer(), {"bad", "good1", "good2"}, false));
        EXPECT_EQ(s.written_on(kInputStream), (std::vector<std::string>{"good1", "good2"}));
        EXPECT_EQ(s.peer().reliable.queued_bytes, 0u);
    }
    {
        SCOPED_TRACE("hooks");
        PeerHarness h;
        Steered s(h);
        auto hooks = std::make_unique<FailingHooks>();
        FailingHooks* seen = hooks.get();
        s.peer().hooks = std::move(hooks);
        s.p.rtc->write_script.push_back(error());
        EXPECT_FALSE(queue_reliable(s.peer(), {"bad", "good"}, false));
        EXPECT_EQ(seen->input_failed, 1);
        EXPECT_FALSE(s.peer().link.input_channel);
        EXPECT_EQ(s.p.rtc->closed, (std::vector<ChannelId>{kInput}));
        EXPECT_TRUE(s.peer().reliable.entries.empty());
        EXPECT_FALSE(queue_reliable(s.peer(), {"next"}, false));
    }
}

// ---- the cursor lane on "cursor" ----

void beat(Steered& s, std::string text = "hb") {
    ASSERT_TRUE(s.control(control::CursorMessage{std::move(text)}));
}
void report(Steered& s, std::string text) { ASSERT_TRUE(s.control(control::HostCursorReport{std::move(text)})); }

TEST(CursorLane, StallsOnlyAfter800msOfSilenceWhileTheViewerIsOutOfReach) {
    PeerHarness h;
    Steered s(h);
    beat(s, "a");  // 1 byte outstanding from here on
    set_viewer_reach(s.peer(), true, std::nullopt, "ice_lost");
    h.sim.advance(799ms);
    beat(s, "b");
    EXPECT_FALSE(s.peer().cursor.stall);
    EXPECT_EQ(s.written_on(kCursorStream).size(), 2u);
    // The per-turn look runs only while stalled: the stall waits for the
    // next message or gate change.
    h.sim.advance(1ms);
    beat(s, "c");
    ASSERT_TRUE(s.peer().cursor.stall);
    EXPECT_EQ(s.peer().cursor.stalls, 1u);
    EXPECT_EQ(s.written_on(kCursorStream).size(), 2u);
    // Held: the newest of each kind.
    beat(s, "d");
    beat(s, "e");
    report(s, "r1");
    report(s, "r2");
    EXPECT_EQ(s.peer().cursor.stall->superseded_heartbeats, 2u);
    EXPECT_EQ(s.peer().cursor.stall->superseded_cursor_reports, 1u);
    // The reliable queue waits while the lane is stalled.
    EXPECT_TRUE(queue_reliable(s.peer(), {"clip"}, false));
    EXPECT_TRUE(s.written_on(kInputStream).empty());
    // The viewer acknowledges: the stall ends, heartbeat before report.
    log::ScopedCapture logs;
    s.set_buffered(kCursorStream, 0);
    send_cursor_message(s.peer(), std::nullopt);
    EXPECT_FALSE(s.peer().cursor.stall);
    EXPECT_EQ(first_field(logs.sink(), "cursor channel stall over:", "how"), "nothing_outstanding");
    const auto w = s.written_on(kCursorStream);
    ASSERT_EQ(w.size(), 4u);
    EXPECT_EQ(w[2], "e");
    EXPECT_EQ(w[3], "r2");
    flush_reliable(s.peer());
    EXPECT_EQ(s.written_on(kInputStream), (std::vector<std::string>{"clip"}));
}

TEST(CursorLane, ASilenceWhileReachableIsWrittenThroughAndLoggedOnce) {
    PeerHarness h;
    Steered s(h);
    log::ScopedCapture logs;
    beat(s, "a");
    for (int i = 0; i < 5; ++i) {
        h.sim.advance(1s);
        beat(s);
    }
    EXPECT_FALSE(s.peer().cursor.stall);
    EXPECT_EQ(s.written_on(kCursorStream).size(), 6u);
    EXPECT_EQ(logs->containing("a slow path, not a sleeping viewer").size(), 1u);
    s.set_buffered(kCursorStream, 1);  // the viewer freed some
    beat(s);
    EXPECT_EQ(logs->containing("the acknowledgement silence written straight through is over: the viewer's SCTP "
                               "acknowledges again")
                  .size(),
              1u);
}

// Into a stall with one heartbeat and one report held, the path lost.
void stall(PeerHarness& h, Steered& s) {
    beat(s, "a");
    set_viewer_reach(s.peer(), true, std::nullopt, "ice_lost");
    h.sim.advance(1s);
    beat(s, "hb");
    report(s, "rep");
    ASSERT_TRUE(s.peer().cursor.stall);
}

TEST(CursorLane, KicksGoAtTheNextTurnWithGrowingGaps) {
    PeerHarness h;
    Steered s(h);
    stall(h, s);
    const std::size_t before = s.written_on(kCursorStream).size();
    arm_cursor_kick(s.peer(), "viewer_data");
    send_cursor_message(s.peer(), std::nullopt);
    // The report goes first; the heartbeat stays held.
    auto w = s.written_on(kCursorStream);
    ASSERT_EQ(w.size(), before + 1);
    EXPECT_EQ(w.back(), "rep");
    ASSERT_TRUE(s.peer().cursor.stall);
    EXPECT_TRUE(s.peer().cursor.stall->held_heartbeat);
    // Gaps: 1 s after the first kick, 2 s, 4 s, then 8 s each.
    const base::Duration gaps[] = {1s, 2s, 4s, 8s, 8s};
    for (base::Duration gap : gaps) {
        SCOPED_TRACE(gap.count());
        beat(s, "hb");
        arm_cursor_kick(s.peer(), "viewer_data");
        const std::size_t n = s.written_on(kCursorStream).size();
        h.sim.advance(gap - 1ms);
        send_cursor_message(s.peer(), std::nullopt);
        EXPECT_EQ(s.written_on(kCursorStream).size(), n);
        h.sim.advance(1ms);
        send_cursor_message(s.peer(), std::nullopt);
        EXPECT_EQ(s.written_on(kCursorStream).size(), n + 1);
    }
    EXPECT_EQ(s.peer().cursor.stall->kicks, 6u);
    // Without a new reason nothing more goes.
    beat(s, "hb");
    const std::size_t n = s.written_on(kCursorStream).size();
    h.sim.advance(10s);
    send_cursor_message(s.peer(), std::nullopt);
    EXPECT_EQ(s.written_on(kCursorStream).size(), n);
    // Kicks while nothing is held keep their reason.
    s.peer().cursor.stall->held_heartbeat.reset();
    s.peer().cursor.stall->held_cursor_report.reset();
    arm_cursor_kick(s.peer(), "path_restored");
    h.sim.advance(9s);
    send_cursor_message(s.peer(), std::nullopt);
    ASSERT_TRUE(s.peer().cursor.stall->kick_reason);
    EXPECT_EQ(*s.peer().cursor.stall->kick_reason, "path_restored");
}

TEST(CursorLane, TheGateOpeningEndsAStallReportFirstAndANewChannelDropsIt) {
    PeerHarness h;
    Steered s(h);
    stall(h, s);
    log::ScopedCapture logs;
    // Told again the same: only a trace line, nothing re-evaluated.
    set_viewer_reach(s.peer(), true, std::nullopt, "ice_lost");
    EXPECT_EQ(logs->count("cursor channel gate: told again what it already had"), 1u);
    const std::size_t before = s.written_on(kCursorStream).size();
    set_viewer_reach(s.peer(), false, std::nullopt, "ice_restored");
    EXPECT_FALSE(s.peer().cursor.stall);
    EXPECT_EQ(first_field(logs.sink(), "cursor channel stall over:", "how"), "viewer_reachable");
    auto w = s.written_on(kCursorStream);
    ASSERT_EQ(w.size(), before + 2);
    EXPECT_EQ(w[before], "rep");
    EXPECT_EQ(w[before + 1], "hb");
    EXPECT_TRUE(s.peer().cursor.silence_since);  // still silent, written straight through
    // A page hidden stalls again; a new cursor channel drops it unsent.
    ASSERT_TRUE(s.control(control::ViewerVisibility{true}));
    beat(s, "held");
    ASSERT_TRUE(s.peer().cursor.stall);
    const std::size_t n = s.written_on(kCursorStream).size();
    drop_cursor_stall(s.peer(), "cursor channel opened");
    EXPECT_FALSE(s.peer().cursor.stall);
    EXPECT_EQ(s.written_on(kCursorStream).size(), n);
}

TEST(CursorLane, TheHostsCursorReportsBypassTheLane) {
    PeerHarness h;
    Steered s(h);
    auto hooks = std::make_unique<FailingHooks>();
    FailingHooks* seen = hooks.get();
    s.peer().hooks = std::move(hooks);
    report(s, "r1");
    seen->accept_report = false;
    report(s, "r2");
    EXPECT_EQ(s.written_on(kCursorStream), (std::vector<std::string>{"r1"}));
    seen->accept_report = true;
    s.p.rtc->write_script.push_back(std::unexpected(RtcError::plain(RtcError::Kind::WriteWithoutPoll)));
    report(s, "r3");
    EXPECT_EQ(seen->cursor_failed, 1);
    EXPECT_FALSE(s.peer().link.cursor_channel);
    EXPECT_EQ(s.p.rtc->closed, (std::vector<ChannelId>{kCursor}));
}

// ---- visibility and the grace window ----

TEST(GraceWindow, ThePagesVisibilityMovesAnOpenWindow) {
    PeerHarness h;
    Steered s(h);
    auto& g = s.peer().grace;
    g.grace_visible = 20s;
    g.grace_hidden = 660s;
    // No window: only the page's state is kept.
    ASSERT_TRUE(s.control(control::ViewerVisibility{true}));
    EXPECT_TRUE(g.grace_page_hidden);
    EXPECT_FALSE(g.grace_ends_at);
    ASSERT_TRUE(s.control(control::ViewerVisibility{false}));
    const base::Instant opened = h.now();
    g.grace_opened_at = opened;
    g.outage_since = opened;
    h.sim.advance(100s);
    g.grace_ends_at = h.now() + 20s;
    ASSERT_TRUE(s.control(control::ViewerVisibility{true}));
    EXPECT_EQ(*g.grace_ends_at, opened + 660s);
    log::ScopedCapture logs;
    ASSERT_TRUE(s.control(control::ViewerVisibility{true}));
    EXPECT_EQ(logs->count("grace window: the viewer's page was already so; nothing to change"), 1u);
    h.sim.advance(5s);
    ASSERT_TRUE(s.control(control::ViewerVisibility{false}));
    EXPECT_EQ(*g.grace_ends_at, h.now() + 20s);
    // A window a restart pushed past the hidden length is kept.
    g.grace_ends_at = opened + 700s;
    ASSERT_TRUE(s.control(control::ViewerVisibility{true}));
    EXPECT_EQ(*g.grace_ends_at, opened + 700s);
    EXPECT_EQ(logs->containing("grace window kept:").size(), 1u);
    // The gate heard of it first.
    EXPECT_TRUE(s.peer().cursor.viewer_page_hidden);
}

}  // namespace
}  // namespace halvern::transport::webrtc::test
