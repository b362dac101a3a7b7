/*
 * Runs the control task against hand-moved time and checks what it leaves behind: log lines,
 * shared atomics, messages to the peer, summary episodes and journal seconds. Session builds the
 * cells and the setup; a test either spawns the task on the manual runtime or owns a ControlTask
 * and calls start and then tick with its own instants. SecondBench adds an open journal entry and
 * groups five ticks into one pipeline second. Inputs are stored between ticks, so an effect can be
 * pinned to the tick that caused it.
 */
#include "core/session/quality_task/control_task.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "base/log/capture_sink.hpp"
#include "base/runtime/manual_runtime.hpp"
#include "core/session/summary/summary.hpp"

namespace halvern::core::control {
namespace {

using namespace std::chrono_literals;
// Log targets for the searches below. A find with a target misses the same sentence logged under
// another one, so these also check where a line goes; containing looks at the text alone.
constexpr std::string_view kAgent = "halvern_core::agent";
constexpr std::string_view kQuality = "halvern_core::quality";
constexpr std::string_view kHold = "halvern_core::bg_hold";

// One session's cells around a control task on the manual runtime; the
// peer's control channel of 16 is held by the test.
struct Session {
    // Declared first and so destroyed last, after the task's handle and the receiver that came
    // from this runtime.
    base::rt::ManualRuntime rt;
    std::shared_ptr<std::atomic<bool>> ending = std::make_shared<std::atomic<bool>>(false);
    // The test shares these cells with the task, so it can write inputs and read results after the
    // setup has been moved away.
    capture::ControlsHandle targets = std::make_shared<capture::PipelineControls>();
    std::shared_ptr<encode::PipelineCounters> counters = std::make_shared<encode::PipelineCounters>();
    std::shared_ptr<ControlInputs> inputs = std::make_shared<ControlInputs>();
    std::shared_ptr<bg_hold::BackgroundHold> hold =
        std::make_shared<bg_hold::BackgroundHold>("s1", std::make_shared<std::atomic<bool>>(false));
    std::shared_ptr<PeerGauges> gauges = std::make_shared<PeerGauges>();
    std::shared_ptr<encode::PipelineGauges> capture_record = std::make_shared<encode::PipelineGauges>();
    std::shared_ptr<std::atomic<bool>> keyframe = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<summary::SummaryState> summary;
    // -1 means that no pin is waiting, 0 gives the choice back to the controller, and a positive
    // value is the pinned height.
    std::shared_ptr<std::atomic<std::int32_t>> pin_slot = std::make_shared<std::atomic<std::int32_t>>(-1);
    // Empty until setup() makes the channel. A test can also reset it to close the channel from
    // the peer's side.
    std::optional<base::rt::Receiver<PeerControl>> peer_rx;
    std::optional<base::rt::JoinHandle<void>> handle;

    // Call it once per Session: a second call would replace the receiver and the summary, and a
    // task built from the first setup would then talk to a closed channel.
    ControlTaskSetup setup(quality::PathKind first_kind = quality::PathKind::Unknown) {
        auto [tx, rx] = base::rt::channel<PeerControl>(kPeerControlCapacity);
        peer_rx.emplace(std::move(rx));
        summary = std::make_shared<summary::SummaryState>("s1", rt.clock().now());
        // The peer already holds the opening's probe target, so that the
        // probe step sends nothing the test does not look for.
        quality::QualityController controller(quality::builtin_quality_policy(), 0, quality::QualityChoice{});
        controller.probe.probe_sent_kbps = quality::ladder_ceiling_kbps(controller.policy);
        // The journal, the calibration sweep and the quantiser limit are off here; a test that
        // needs one sets it on the returned setup before building the task. The delivery, viewer
        // figures and game status are made in place, so Session keeps no handle to them.
        return ControlTaskSetup{
            .session = "s1",
            .controller = std::move(controller),
            .hold_tracker = {},
            .session_ending = ending,
            .targets = targets,
            .counters = counters,
            .inputs = inputs,
            .viewer_delivery = std::make_shared<viewer_report::ViewerDelivery>(),
            .viewer_figures = std::make_shared<viewer_report::ViewerFigures>(),
            .hold = hold,
            .peer = std::move(tx),
            .pin_slot = pin_slot,
            .gauges = gauges,
            .capture_record = capture_record,
            .keyframe_wanted = keyframe,
            .game_status = std::make_shared<capture::GameStatus>(),
            .summary = summary,
            .journal = nullptr,
            .session_start = rt.clock().now(),
            .calibration_start = std::nullopt,
            .max_qp = std::nullopt,
            .first_desired_kbps = 2000,
            .first_path_kind = first_kind,
        };
    }
    // Running until idle lets the task reach its first wait before the test moves time, so the
    // first period is measured from here.
    void spawn(ControlTaskSetup s) {
        handle.emplace(rt.spawn("control", session_control_task(std::move(s), rt.timers())));
        rt.run_until_idle();
    }
    // Needs a spawned task; tests that own a ControlTask read the result of tick instead.
    bool ended() { return handle->try_join().has_value(); }
    // Takes what is queued now, in the order it was sent, without waiting. It also makes room for
    // the task's next send.
    std::vector<PeerControl> drain_peer() {
        std::vector<PeerControl> out;
        while (auto m = peer_rx->try_recv()) out.push_back(std::move(*m));
        return out;
    }
    // Sends until the channel refuses, which leaves it full. The fillers stay queued, so a test
    // must drain them before it looks at the task's own messages.
    void fill_peer(PeerControlSender& tx) {
        while (tx.try_send(SetBitrate{7})) {
        }
    }
};

TEST(ControlTask, FirstStepsComeAfter200msAndTheEndIsSeenAtTheNextTick) {
    log::ScopedCapture logs;
    Session s;
    s.spawn(s.setup());
    EXPECT_EQ(s.targets->budget_kbps.load(), 0u);
    s.rt.advance(199ms);
    // At 199 ms the budget is still untouched: the first tick comes a full period after the start,
    // not at once.
    EXPECT_EQ(s.targets->budget_kbps.load(), 0u);
    s.rt.advance(1ms);
    EXPECT_GE(s.targets->budget_kbps.load(), 120u);
    EXPECT_EQ(s.counters->lowest_height.load(), 720u);  // started at the start rung

    s.ending->store(true);
    // Cleared by hand so that any budget written by the ending tick would show up in the check
    // below.
    s.targets->budget_kbps.store(0);
    s.rt.advance(200ms);
    EXPECT_TRUE(s.ended());
    EXPECT_EQ(s.targets->budget_kbps.load(), 0u);  // nothing of the tick ran
    auto stopped = logs->find(kAgent, "control task stopped: the session is ending");
    ASSERT_EQ(stopped.size(), 1u);
    EXPECT_EQ(stopped[0].field_text("lowest_height"), "720");
    EXPECT_EQ(logs->find(kHold, "background hold: session totals").size(), 1u);
}

TEST(ControlTask, ASessionEndingInItsFirst200msRunsNoTickBody) {
    log::ScopedCapture logs;
    Session s;
    s.spawn(s.setup());
    // The flag is raised after the task started but before its first tick, so that tick must check
    // for the end before it does anything else.
    s.ending->store(true);
    s.rt.advance(200ms);
    EXPECT_TRUE(s.ended());
    EXPECT_EQ(s.targets->budget_kbps.load(), 0u);
    EXPECT_EQ(logs->find(kAgent, "control task stopped: the session is ending").size(), 1u);
}

TEST(ControlTask, ASessionEndingDuringAHoldCountsTheOpenHoldToNow) {
    log::ScopedCapture logs;
    Session s;
    ControlTask task(s.setup());
    base::Instant now = s.rt.clock().now();
    task.start(now);
    // The page is hidden at 0 s and the hold opens at 10 s. The hold and the tracker are both set
    // by hand, because the test skips the ticks that would open it.
    s.hold->apply_page_visibility(true, std::string("tab"), now);
    s.hold->begin_hold(now + 10s);
    task.hold_tracker().started_at = now + 10s;
    s.ending->store(true);
    // tick returns false once the session is over. At 12.5 s the hold opened at 10 s has lasted
    // 2,500 ms, and that open stretch must appear in the totals although no resume closed it.
    EXPECT_FALSE(task.tick(now + 12500ms));
    auto during = logs->find(kHold, "the session ends during a background hold: nothing to resume");
    ASSERT_EQ(during.size(), 1u);
    EXPECT_EQ(during[0].field_text("held_ms"), "2500");
    auto totals = logs->find(kHold, "background hold: session totals (the session ended during a hold; the open hold "
                                    "is counted to now)");
    ASSERT_EQ(totals.size(), 1u);
    EXPECT_EQ(totals[0].field_text("phase"), "held");
    EXPECT_EQ(totals[0].field_text("holds"), "1");
    EXPECT_EQ(totals[0].field_text("held_ms"), "2500");
    EXPECT_EQ(totals[0].field_text("vis_received"), "1");
}

TEST(ControlTask, ALateTickIsNotMadeUp) {
    Session s;
    ControlTaskSetup setup = s.setup();
    s.spawn(std::move(setup));
    s.rt.advance(200ms);
    // The runtime stalls for 700 ms: one late tick, and the next a period
    // after it.
    s.counters->encoded_bytes.store(0);
    // Time moves from 200 to 900 ms without a tick, and then the one late tick runs. The next is
    // due at 1,100 ms; a fixed grid would put it at 1,000.
    s.rt.clock().advance(700ms);
    s.rt.run_until_idle();
    s.rt.advance(199ms);
    const auto budget_before = s.targets->encoder_floor_kbps.load();
    // Set at 1,099 ms, after the late tick, so the floor can only take this estimate from the tick
    // under test.
    s.inputs->estimate_kbps.store(1000);
    s.rt.advance(0ms);
    EXPECT_EQ(s.targets->encoder_floor_kbps.load(), budget_before);
    s.rt.advance(1ms);
    // One more millisecond reaches 1,100 ms. The floor becomes 1,100 kbps, a tenth over the
    // estimate of 1,000, which proves that the tick ran; the number matches the time by chance.
    EXPECT_EQ(s.targets->encoder_floor_kbps.load(), 1100u);
}

TEST(ControlTask, EncoderFloorExamples) {
    struct Row {
        std::uint32_t estimate, peer_floor, floor;
    };
    // Without an estimate the floor is 120. An estimate of 1,000 gives 1,100, and a peer floor of
    // 2,000 wins over that. The last row expects the top 32-bit value, so a huge estimate must not
    // wrap round to a small floor.
    for (const Row& r : {Row{0, 0, 120}, Row{1000, 0, 1100}, Row{1000, 2000, 2000}, Row{400'000'000, 0, UINT32_MAX}}) {
        // A fresh session for each row keeps one row's floor from passing for the next one's.
        Session s;
        s.spawn(s.setup());
        s.inputs->estimate_kbps.store(r.estimate);
        s.gauges->peer_floor_kbps.store(r.peer_floor);
        s.rt.advance(200ms);
        EXPECT_EQ(s.targets->encoder_floor_kbps.load(), r.floor) << r.estimate;
    }
}

TEST(ControlTask, TheVisibilityRefusalIsLoggedOnceUntilAnAcceptance) {
    log::ScopedCapture logs;
    Session s;
    ControlTaskSetup setup = s.setup();
    // Copied before the setup is moved into the task, so the test can fill the same channel the
    // task sends on.
    PeerControlSender tx = setup.peer;
    s.spawn(std::move(setup));
    s.fill_peer(tx);
    s.hold->apply_page_visibility(true, std::nullopt, s.rt.clock().now());
    const char* refused = "viewer page state refused by the peer (its control queue is full); offered again every tick";
    // Three ticks are refused but one line is logged; the state is kept and offered again on each
    // tick.
    s.rt.advance(600ms);
    auto lines = logs->find(kHold, refused);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].field_text("error"), "no available capacity");

    (void)s.drain_peer();
    // With room in the queue, a single tick delivers the kept state. Its acceptance also re-arms
    // the refusal line.
    s.rt.advance(200ms);
    auto sent = s.drain_peer();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0], PeerControl{ViewerVisibility{true}});
    EXPECT_EQ(logs->containing("viewer page hidden told to the transport").size(), 1u);

    s.fill_peer(tx);
    s.hold->apply_page_visibility(false, std::nullopt, s.rt.clock().now());
    // Two more refused ticks add one line, so the count goes from 1 to 2.
    s.rt.advance(400ms);
    EXPECT_EQ(logs->find(kHold, refused).size(), 2u);
}

TEST(ControlTask, ReanchorsWaitForTheHoldsBitrateAndTakeTheirKind) {
    using quality::ReanchorTrigger;
    struct Row {
        ReanchorTrigger trigger;
        std::optional<std::uint32_t> cap;
        PeerControl expected;
        const char* sentence_part;
    };
    // The trigger and the cap choose the message. A resume after a hold uses the form sent before
    // a frame, a cap of 3,000 travels with the rate, and a plain collapse sends the rate alone.
    const Row rows[] = {
        {ReanchorTrigger::HoldResume, std::nullopt, ReanchorBeforeFrame{900}, "a background hold is over"},
        {ReanchorTrigger::PathChange, 3000u, ReanchorCapped{900, 3000}, "the media moved to a more direct path"},
        {ReanchorTrigger::CleanCollapse, std::nullopt, Reanchor{900}, "the estimate collapsed"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(quality::trigger_name(row.trigger));
        log::ScopedCapture logs;
        Session s;
        ControlTaskSetup setup = s.setup();
        PeerControlSender tx = setup.peer;
        // The hold's bitrate has been asked for but not yet accepted by the peer. While this stage
        // stands, the pending re-anchor has to wait behind it.
        setup.hold_tracker.hold_bitrate.stage = bg_hold::HoldBitrateNote::Stage::asked;
        // The pending rate says that a re-anchor is due and at what rate; the record below
        // supplies its trigger and cap.
        setup.controller.recovery.pending_reanchor_kbps = 900;
        setup.controller.recovery.last_reanchor =
            quality::ReanchorRecord{std::nullopt, std::nullopt, std::nullopt, row.cap, 900, 300, 2000, row.trigger};
        ControlTask task(std::move(setup));
        base::Instant now = s.rt.clock().now();
        task.start(now);
        s.fill_peer(tx);
        // Both ticks meet a full channel. The bitrate is offered twice and logged once, and the
        // re-anchor must survive both.
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(task.tick(now += 200ms));
        EXPECT_EQ(logs->count("background hold: the peer refused the desired bitrate; offered again every tick"), 1u);
        (void)s.drain_peer();
        ASSERT_TRUE(task.tick(now += 200ms));
        auto sent = s.drain_peer();
        ASSERT_EQ(sent.size(), 1u);  // the hold's bitrate, and no re-anchor yet
        EXPECT_EQ(sent[0], PeerControl{SetBitrate{1}});
        EXPECT_EQ(task.hold_tracker().hold_bitrate.stage, bg_hold::HoldBitrateNote::Stage::in_force);
        // Accepting the hold's bitrate does not release the re-anchor, so nothing more is sent
        // while that bitrate is in force.
        ASSERT_TRUE(task.tick(now += 200ms));
        EXPECT_TRUE(s.drain_peer().empty());
        // The hold is over and its bitrate handed back: the re-anchor goes
        // out, once.
        task.hold_tracker().hold_bitrate.stage = bg_hold::HoldBitrateNote::Stage::none;
        ASSERT_TRUE(task.tick(now += 200ms));
        sent = s.drain_peer();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0], row.expected);
        EXPECT_EQ(logs->containing(row.sentence_part).size(), 1u);
        // The send used up the pending rate, so the following tick sends nothing.
        ASSERT_TRUE(task.tick(now += 200ms));
        EXPECT_TRUE(s.drain_peer().empty());
    }
}

TEST(ControlTask, ARefusedReanchorIsDroppedWithAWarningEachTime) {
    log::ScopedCapture logs;
    Session s;
    ControlTaskSetup setup = s.setup();
    PeerControlSender tx = setup.peer;
    ControlTask task(std::move(setup));
    base::Instant now = s.rt.clock().now();
    task.start(now);
    // Dropping the receiver closes the channel, which gives a different error from a full one.
    s.peer_rx.reset();  // the peer has ended
    for (int i = 0; i < 2; ++i) {
        // The rate has to be set again on each pass, because a refused re-anchor is cleared. That
        // differs from the page state and the hold's bitrate, which are kept and offered again.
        task.controller().recovery.pending_reanchor_kbps = 800;
        ASSERT_TRUE(task.tick(now += 200ms));
    }
    auto warns = logs->find(kAgent, "bwe re-anchor dropped: the peer's control channel refused it");
    ASSERT_EQ(warns.size(), 2u);
    EXPECT_EQ(warns[0].field_text("error"), "channel closed");
    // No re-anchor record was set in this test, so there is no trigger to name.
    EXPECT_EQ(warns[0].field_text("trigger"), "-");
    EXPECT_FALSE(task.controller().recovery.pending_reanchor_kbps);
}

TEST(ControlTask, MediaPathChanges) {
    using quality::PathKind;
    struct Row {
        PathKind from;
        std::uint8_t to_gauge;
        // The record waits for a round-trip verdict; a more direct pair is
        // re-probed on the same tick (its opening probes capped).
        bool record;
        bool reprobed;
        const char* line;
    };
    // Three outcomes: a more direct pair is probed again, a less direct one keeps its estimate,
    // and a change from an unknown kind leaves a record until the round trip can decide.
    const Row rows[] = {
        {PathKind::Relay, 3, false, true,
         "media path change to a more direct pair: pelago's opening probes are run again on it on the next tick"},
        {PathKind::Host, 1, false, false,
         "media path change to a less direct pair: no re-probe, the estimate carries over as before"},
        {PathKind::Unknown, 1, true, false,
         "media path change: re-probed if the new path's round trip comes in at most half the old one's"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.line);
        log::ScopedCapture logs;
        Session s;
        ControlTask task(s.setup(row.from));
        base::Instant now = s.rt.clock().now();
        task.start(now);
        // A brake must already stand, so the test can see what the path change does to it.
        task.controller().receiver.brake = quality::Brake{90, 500, false, true, quality::BrakePhase::Holding};
        s.gauges->path_kind.store(row.to_gauge);
        // The change counter is what the task reacts to; the kind tells it where the path went.
        s.gauges->path_changes.store(1);
        ASSERT_TRUE(task.tick(now += 200ms));
        EXPECT_EQ(logs->find(kQuality, row.line).size(), 1u);
        EXPECT_EQ(logs->containing("the transport reports the media path changed").size(), 1u);
        auto reset = logs->containing("round-trip baseline reset");
        ASSERT_EQ(reset.size(), 1u);
        EXPECT_EQ(reset[0].field_text("why"), "transport");
        EXPECT_TRUE(task.controller().receiver.brake->silence_only);
        EXPECT_EQ(task.controller().recovery.path_change.has_value(), row.record);
        const auto sent = s.drain_peer();
        ASSERT_EQ(sent.size(), row.reprobed ? 1u : 0u);
        if (row.reprobed) {
            EXPECT_TRUE(std::holds_alternative<ReanchorCapped>(sent[0]));
        }
        const auto episodes = s.summary->episodes();
        ASSERT_EQ(episodes.size(), 1u);
        EXPECT_EQ(episodes[0].kind, summary::EpisodeKind::PathChange);
        // Only the kind changing handles nothing.
        s.gauges->path_kind.store(2);
        // The counter still reads 1, so a new kind alone brings no second report.
        ASSERT_TRUE(task.tick(now += 200ms));
        EXPECT_EQ(logs->containing("the transport reports the media path changed").size(), 1u);
    }
}

TEST(ControlTask, TheDropperWarningWaitsThreeSecondsAndRepeatsEveryTen) {
    // The limit itself is allowed: a ratio of 10 stays silent and 11 warns.
    for (const std::uint32_t ratio : {10u, 11u}) {
        log::ScopedCapture logs;
        Session s;
        ControlTask task(s.setup());
        base::Instant now = s.rt.clock().now();
        task.start(now);
        s.targets->drop_ratio.store(ratio);
        std::vector<int> warned_at;
        for (int i = 1; i <= 120; ++i) {  // 24 s
            // Comparing the count before and after one tick dates each warning to that tick.
            const std::size_t before = logs->count("rate control is not holding the rate: the frame dropper is, by "
                                                   "throwing frames away");
            ASSERT_TRUE(task.tick(now += 200ms));
            if (logs->count("rate control is not holding the rate: the frame dropper is, by throwing frames away") >
                before) {
                warned_at.push_back(i * 200);
            }
        }
        if (ratio == 10) {
            EXPECT_TRUE(warned_at.empty());
        } else {
            // Set at 200 ms: 3 s later, then every 10 s.
            EXPECT_EQ(warned_at, (std::vector<int>{3200, 13200, 23200}));
        }
    }
}

TEST(ControlTask, CaptureRestartsAndTheSourceSize) {
    log::ScopedCapture logs;
    Session s;
    ControlTask task(s.setup());
    base::Instant now = s.rt.clock().now();
    task.start(now);
    // Two restarts arrive between ticks with room for one cause. They become one line and one
    // summary episode, with the last cause as the reason.
    s.capture_record->restarts.store(2);
    s.capture_record->last_restart_cause.store(2);
    s.targets->source_width.store(1920);
    s.targets->source_height.store(1080);
    ASSERT_TRUE(task.tick(now += 200ms));
    auto merged = logs->containing("several capture restarts within one control tick");
    ASSERT_EQ(merged.size(), 1u);
    EXPECT_EQ(merged[0].field_text("merged"), "2");
    EXPECT_EQ(merged[0].field_text("cause"), "capture_stalled");
    EXPECT_EQ(s.summary->episodes().size(), 1u);
    // The first known size is a starting point and not a change, so it is not logged as a new
    // size; it does let the profile rule be judged.
    EXPECT_TRUE(logs->find(kQuality, "ladder priced against a new source size").empty());
    EXPECT_TRUE(task.controller().profile_rule_judged);

    s.targets->source_width.store(2560);
    s.targets->source_height.store(1440);
    ASSERT_TRUE(task.tick(now += 200ms));
    // A second tick with the same size must not log the change again.
    ASSERT_TRUE(task.tick(now += 200ms));
    auto priced = logs->find(kQuality, "ladder priced against a new source size");
    ASSERT_EQ(priced.size(), 1u);
    EXPECT_EQ(priced[0].field_text("from"), "1920x1080");
    EXPECT_EQ(priced[0].field_text("to"), "2560x1440");
    EXPECT_EQ(task.controller().source, (quality::PictureSize{2560, 1440}));
}

TEST(ControlTask, TheProfileRuleIsJudgedOnTheFirstSource) {
    log::ScopedCapture logs;
    Session s;
    ControlTaskSetup setup = s.setup();
    // The top rung's climb price (8 x its reference, with headroom) is past
    // what padding can lift the estimate to.
    setup.controller.policy.quality_ratio_balanced = 8;
    ControlTask task(std::move(setup));
    base::Instant now = s.rt.clock().now();
    task.start(now);
    ASSERT_TRUE(task.tick(now += 200ms));
    EXPECT_TRUE(logs->containing("quality profile: the probe ceiling").empty());  // no source yet
    s.targets->source_width.store(1920);
    s.targets->source_height.store(1080);
    // Three ticks with a source give one warning: the rule is judged once, on the first size seen,
    // and not again on each tick.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(task.tick(now += 200ms));
    auto broken = logs->containing("quality profile: the probe ceiling on this source is under the top rung's climb price");
    ASSERT_EQ(broken.size(), 1u);
    EXPECT_EQ(broken[0].field_text("rule"), "probe_ceiling_reaches_top_rung");
    EXPECT_EQ(broken[0].field_text("source"), "1920x1080");
}

TEST(ControlTask, AQualityChangeRetargetsTheEncoderAndLowersTheLowestHeight) {
    log::ScopedCapture logs;
    Session s;
    ControlTask task(s.setup());
    base::Instant now = s.rt.clock().now();
    task.start(now);
    // Descent arms standing: our queue late, with the receiver's evidence.
    auto& c = task.controller();
    c.evidence.media_flowing = true;
    c.evidence.since_loaded = quality::TickClock::zero();
    s.gauges->send_queue_age_ms.store(400);
    c.ladder.late_ms = 400;
    c.ladder.late_with_settle_ms = 400;
    c.receiver.since_real_loss = quality::TickClock::zero();
    std::optional<int> moved_at;
    // The loop stops at the first move, which keeps a further step down out of the counts below.
    // The limit of 12 leaves two ticks of slack past the expected one.
    for (int i = 1; i <= 12 && !moved_at; ++i) {
        ASSERT_TRUE(task.tick(now += 200ms));
        if (s.counters->quality_changes.load() != 0) moved_at = i;
    }
    ASSERT_TRUE(moved_at);
    // Ten ticks of 200 ms make the 2,000 ms for which the arms must stand before the controller
    // steps down from 720 to 540 lines.
    EXPECT_EQ(*moved_at, 10);  // the down dwell of 2,000 ms
    auto changed = logs->find(kAgent, "quality changed");
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].field_text("rung"), "540p@30");
    EXPECT_EQ(changed[0].field_text("reason"), "down");
    EXPECT_EQ(s.targets->rung_height_bound.load(), 540u);
    EXPECT_EQ(s.counters->lowest_height.load(), 540u);
    EXPECT_EQ(s.summary->episodes().back().kind, summary::EpisodeKind::RungChange);
}

}  // namespace
}  // namespace halvern::core::control

namespace halvern::core::control {
namespace {

TEST(ControlTask, TheProbeTargetReachesThePeerAndDrainModeQuietsIt) {
    Session s;
    ControlTaskSetup setup = s.setup();
    // Undoes what setup() put in place, so that the opening target is still owed to the peer.
    setup.controller.probe.probe_sent_kbps = 0;  // nothing told yet
    ControlTask task(std::move(setup));
    base::Instant now = s.rt.clock().now();
    task.start(now);
    ASSERT_TRUE(task.tick(now += 200ms));
    const std::uint32_t opening = quality::ladder_ceiling_kbps(task.controller().policy);
    const auto opened = s.drain_peer();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0], PeerControl{SetBitrate{opening}});
    EXPECT_EQ(task.controller().probe.probe_sent_kbps, opening);
    // The target has not moved since it was sent, so it is not repeated.
    ASSERT_TRUE(task.tick(now += 200ms));
    EXPECT_TRUE(s.drain_peer().empty());
    // Past the opening, drain mode tells pelago 1 kbps on the tick it is in force.
    task.controller().probe.probe_opening = false;
    quality::enter_drain(task.controller(), 1600, 1500, false, 3000, 3000);
    ASSERT_TRUE(task.tick(now += 200ms));
    const auto sent = s.drain_peer();
    // Searched for among the messages instead of compared as a whole, because the tick may send
    // others beside it.
    EXPECT_NE(std::find(sent.begin(), sent.end(), PeerControl{SetBitrate{1}}), sent.end());
}

}  // namespace
}  // namespace halvern::core::control

namespace halvern::core::control {
namespace {

TEST(ViewerPin, PinsAboveAndWithinTheLadderAndBack) {
    log::ScopedCapture logs;
    Session s;
    s.spawn(s.setup());
    s.rt.advance(200ms);
    // The built-in policy: top rung 720p@30, pinned frame rates 30, 15, 8.
    s.pin_slot->store(720);
    s.rt.advance(200ms);
    auto pinned = logs->find(kAgent, "quality pinned");
    ASSERT_EQ(pinned.size(), 1u);
    EXPECT_EQ(pinned[0].field_text("pinned"), "720");
    EXPECT_EQ(pinned[0].field_text("rung"), "720p@30");
    EXPECT_TRUE(logs->containing("viewer's pin is above the profile ladder's top").empty());
    EXPECT_EQ(s.targets->rung_height_bound.load(), 720u);

    s.pin_slot->store(720);
    s.rt.advance(200ms);
    // Storing the same pin again is still taken from the slot, but it changes nothing and is
    // logged as such.
    EXPECT_EQ(logs->find(kAgent, "quality pin unchanged; nothing to do").size(), 1u);

    // Two pins between two ticks: the later one is seen.
    s.pin_slot->store(480);
    // The slot holds one value, so 1080 overwrites 480 before a tick can see it. The count of two
    // pinned lines shows that 480 was not applied.
    s.pin_slot->store(1080);
    s.rt.advance(200ms);
    pinned = logs->find(kAgent, "quality pinned");
    ASSERT_EQ(pinned.size(), 2u);
    // 1080 lies above the ladder's top of 720 and is still honoured, at the first of the pinned
    // frame rates, 30.
    EXPECT_EQ(pinned[1].field_text("rung"), "1080p@30");
    auto above = logs->find(kQuality, "viewer's pin is above the profile ladder's top: honoured, at the profile's "
                                      "pinned frame rates");
    ASSERT_EQ(above.size(), 1u);
    EXPECT_EQ(above[0].field_text("ladder_top_h"), "720");
    EXPECT_EQ(above[0].field_text("pinned_fps"), "[30, 15, 8]");
    EXPECT_EQ(s.targets->rung_height_bound.load(), 1080u);
    EXPECT_EQ(s.targets->rung_frame_rate.load(), 30u);

    // Zero removes the pin. The controller is back on its own rung, and a second zero counts as
    // unchanged.
    s.pin_slot->store(0);
    s.rt.advance(200ms);
    pinned = logs->find(kAgent, "quality pinned");
    ASSERT_EQ(pinned.size(), 3u);
    EXPECT_EQ(pinned[2].field_text("pinned"), "-");
    EXPECT_EQ(pinned[2].field_text("rung"), "720p@30");
    s.pin_slot->store(0);
    s.rt.advance(200ms);
    EXPECT_EQ(logs->find(kAgent, "quality pin unchanged; nothing to do").size(), 2u);
    // A pin is no move of the controller, and it lands in the summary.
    EXPECT_EQ(s.counters->quality_changes.load(), 0u);
    std::size_t viewer_episodes = 0;
    for (const auto& e : s.summary->episodes()) viewer_episodes += e.code == std::optional<std::string>("viewer");
    // The three are 720, 1080 and the removal; the two repeated values add no episode.
    EXPECT_EQ(viewer_episodes, 3u);
}

TEST(CalibrationSweep, WalksItsPointsEightSecondsApartAndIgnoresPins) {
    log::ScopedCapture logs;
    Session s;
    ControlTaskSetup setup = s.setup();
    setup.calibration_start = s.rt.clock().now();
    s.spawn(std::move(setup));
    s.rt.advance(200ms);
    auto points = logs->find(kAgent, "calibration point");
    ASSERT_EQ(points.size(), 1u);
    EXPECT_EQ(points[0].field_text("point"), "1");
    // The sweep has 24 points, and the first is set on the first tick.
    EXPECT_EQ(points[0].field_text("of"), "24");
    EXPECT_EQ(points[0].field_text("rung"), "1080p@30");
    EXPECT_EQ(points[0].field_text("kbps"), "300");
    EXPECT_EQ(s.targets->budget_kbps.load(), 300u) << "the sweep computes no encoder budget";

    s.pin_slot->store(480);
    s.rt.advance(200ms);
    EXPECT_EQ(logs->find(kAgent, "quality pin ignored: a calibration sweep is running").size(), 1u);
    // The slot is emptied although the pin was refused, so it does not take effect later when the
    // sweep is over.
    EXPECT_EQ(s.pin_slot->load(), -1) << "the pin is lost";

    // 200, 200 and 7,600 ms make 8.0 s, when the second point is due.
    s.rt.advance(7600ms);  // 8.0 s
    points = logs->find(kAgent, "calibration point");
    ASSERT_EQ(points.size(), 2u);
    EXPECT_EQ(points[1].field_text("kbps"), "600");
    // Point 24 comes 23 steps of 8 s after the first, at 184 s: the 8 s so far and these 176.
    s.rt.advance(176s);  // 184 s: point 24
    points = logs->find(kAgent, "calibration point");
    ASSERT_EQ(points.size(), 24u);
    EXPECT_EQ(points[23].field_text("rung"), "540p@10");
    EXPECT_EQ(points[23].field_text("kbps"), "1200");
    EXPECT_EQ(logs->count("calibration sweep complete"), 0u);
    s.rt.advance(200ms);
    // Completion is logged on the tick after the last point is set, and once: ten more seconds add
    // no second line. The last point's rung stays in force.
    EXPECT_EQ(logs->count("calibration sweep complete"), 1u);
    s.rt.advance(10s);
    EXPECT_EQ(logs->count("calibration sweep complete"), 1u);
    EXPECT_EQ(s.targets->rung_height_bound.load(), 540u);
    EXPECT_EQ(s.targets->rung_frame_rate.load(), 10u);
    EXPECT_EQ(s.counters->quality_changes.load(), 0u);
}

}  // namespace
}  // namespace halvern::core::control

#include "core/state/records/journal/journal.hpp"
#include "core/state/records/journal/sessions.hpp"

namespace halvern::core::control {
namespace {

// The control task driven tick by tick, with an in-memory journal whose
// session entry is open.
struct SecondBench {
    // Declared before the task, so these cells outlive it.
    Session s;
    std::shared_ptr<journal::Journal> journal =
        std::make_shared<journal::Journal>(std::nullopt, 0, journal::JournalOptions{});
    std::optional<ControlTask> task;
    base::Instant now;

    explicit SecondBench(std::uint32_t pin = 0) {
        ControlTaskSetup setup = s.setup();
        setup.journal = journal;
        // The entry is opened under "s1", the session name that setup() gives the task, because
        // the journal is told a second by that name.
        journal::open_session_entry(*journal, "s1", journal::Person{"Ann", 1, std::nullopt}, false, 0);
        task.emplace(std::move(setup));
        now = s.rt.clock().now();
        task->start(now);
        // A zero is not stored, since the task would read it as a request to remove a pin. A real
        // pin is picked up on the first tick, before the first pipeline second ends.
        if (pin != 0) s.pin_slot->store(static_cast<std::int32_t>(pin));
    }
    // Five ticks 200 ms apart: one pipeline second; `encoded` frames in it.
    void second(std::uint64_t encoded, base::Duration last_gap = 200ms) {
        // The frames are added just before the fifth tick, so they fall in the second that this
        // tick closes. A longer last gap makes the second late: 4 x 200 + 1,200 gives 2,000 ms.
        for (int i = 0; i < 5; ++i) {
            now += i == 4 ? last_gap : 200ms;
            if (i == 4) s.counters->frames_encoded.fetch_add(encoded);
            ASSERT_TRUE(task->tick(now));
        }
    }
    std::pair<std::uint32_t, std::uint32_t> seconds() {
        // The guard is held while the entry is read, and the two counts are returned as a copy.
        // at(0) throws if no session entry is open.
        auto held = journal->lock();
        const auto& open = held.state().open_sessions.at(0);
        return {open.seconds, open.weak_seconds};
    }
};

TEST(PipelineSecond, TheLineCarriesItsFieldsInOrder) {
    log::ScopedCapture logs;
    SecondBench b;
    // Stored before the first tick, so they are counted in full against baselines of zero.
    b.s.targets->frames_offered.store(31);
    b.s.targets->source_width.store(1920);
    b.s.targets->source_height.store(1080);
    b.s.counters->frames_received.store(30);
    b.s.counters->encoded_bytes.store(250'000);
    b.s.inputs->egress.publish({.rtt_ms = 42, .loss_hundredths_pct = 125, .loss_packets = 400});
    b.second(30);
    const auto lines = logs->find(kAgent, "pipeline");
    ASSERT_EQ(lines.size(), 1u);
    const auto& l = lines[0];
    // A guard on the line's layout: adding or removing a field in the pipeline line has to change
    // this number.
    ASSERT_EQ(l.fields.size(), 51u);
    EXPECT_EQ(l.fields.front().name, "offered_fps");
    EXPECT_EQ(l.fields.back().name, "game_retain");
    EXPECT_EQ(l.field_text("offered_fps"), "31.0");
    EXPECT_EQ(l.field_text("capture_fps"), "30.0");
    EXPECT_EQ(l.field_text("encode_fps"), "30.0");
    EXPECT_EQ(l.field_text("kbps"), "2000");
    EXPECT_EQ(l.field_text("rtt_ms"), "42");
    EXPECT_EQ(l.field_text("loss_pct"), "1.25");
    EXPECT_EQ(l.field_text("source"), "1920x1080");
    EXPECT_EQ(l.field_text("rung"), "720p@30");
    // No viewer report has come, so the viewer's figures are stale; the others are dashes because
    // there is no jitter buffer figure, game or hold.
    for (const char* f : {"v_dec", "v_pres", "v_drop", "v_kf", "v_frz", "v_wd", "jbuf_ms", "game", "bg_hold_ms"}) {
        EXPECT_EQ(l.field_text(f), "-") << f;
    }
    EXPECT_EQ(b.s.targets->frames_offered.load(), 0u) << "the second's offered frames are taken";
    // One second counted and none of them weak, at 720p@30 without drain.
    EXPECT_EQ(b.seconds(), (std::pair<std::uint32_t, std::uint32_t>{1, 0}));
}

// The brake judges a report's loss over the path's own against a line
// raised to the path's noise on the report's own packets: a report over
// fewer packets is noisier, so its line stands higher. Loss past the
// brake's line whose excess is within that noise does not cut.
TEST(ControlTask, TheLossLineReadsTheReportsOwnPackets) {
    for (const std::uint32_t packets : {10u, 30u}) {
        SCOPED_TRACE(packets);
        log::ScopedCapture logs;
        SecondBench b;
        auto& c = b.task->controller();
        const float own = c.policy.brake_loss / 2;
        // Fills the whole window with the same loss, so the path's own loss comes out as exactly
        // half the brake's line.
        for (std::size_t i = 0; i < quality::LossRing::kSize; ++i) c.receiver.loss_window.push(own, 1000);
        const float line = quality::loss_line_over_noise(c.policy.brake_loss, own, packets);
        ASSERT_GT(line, c.policy.brake_loss) << "the excess below is within the noise";
        // The total is one and a half times the brake's line, so it would cut on the plain line.
        // The excess over the path's own loss equals that line and stays under the raised one.
        const float loss = own + c.policy.brake_loss;
        // The loss is a fraction and the report holds hundredths of a percent, so 0.03 becomes
        // 300.
        b.s.inputs->egress.publish({.rtt_ms = 40,
                                    .loss_hundredths_pct = static_cast<std::uint32_t>(std::lround(loss * 10000.0f)),
                                    .loss_packets = packets});
        b.second(30);
        const auto within = logs->find(kQuality,
                                       "report's loss within the path's own: the path loses this much whatever we "
                                       "send, so it does not cut the brake");
        ASSERT_EQ(within.size(), 1u);
        // The raised line is worked out from this row's packet count, so a task that used a fixed
        // count would fail in at least one of the two rows.
        EXPECT_NEAR(std::stod(within[0].field_text("cut_pct")), line * 100.0, 0.01);
        EXPECT_FALSE(c.receiver.brake.has_value());
    }
}

TEST(PipelineSecond, ViewerFiguresShowTheirGrowthOnlyWithAFreshReport) {
    log::ScopedCapture logs;
    SecondBench b;
    // Reached through the task, because setup() makes these figures itself and Session has no
    // handle to them.
    auto& v = *b.task->setup().viewer_figures;
    v.frames_decoded.store(100);
    v.presented.store(90);
    v.reports.store(1);
    v.watchdog_step.store(6);
    b.second(30);
    v.frames_decoded.store(160);
    v.presented.store(150);
    v.reports.store(2);
    b.second(30);
    // No store comes before this second, so the report count stays at 2 and the figures are stale,
    // although their values are still there.
    b.second(30);
    const auto lines = logs->find(kAgent, "pipeline");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].field_text("v_dec"), "100") << "from the start's zero";
    EXPECT_EQ(lines[0].field_text("v_wd"), "stalled");
    EXPECT_EQ(lines[1].field_text("v_dec"), "60");
    EXPECT_EQ(lines[1].field_text("v_pres"), "60");
    EXPECT_EQ(lines[1].field_text("v_frz"), "-") << "the figure is absent";
    EXPECT_EQ(lines[2].field_text("v_dec"), "-") << "no report during the second";
    // The watchdog step is still 6, but a stale report hides it as well.
    EXPECT_EQ(lines[2].field_text("v_wd"), "-");
}

TEST(PipelineSecond, WeakSecondsByRungDrainAndPin) {
    struct Row {
        const char* name;
        std::uint32_t pin;
        bool drain;
        std::optional<std::uint32_t> fps;
        bool weak;
    };
    // The two 360-line rows differ in the pin alone, which shows that a low picture is weak unless
    // the viewer chose it.
    for (const Row& r : {Row{"720p@30", 0, false, std::nullopt, false}, Row{"drain flag", 0, true, std::nullopt, true},
                         Row{"360 lines, no pin", 0, false, std::nullopt, true},
                         Row{"360 lines under a pin", 360, false, std::nullopt, false}}) {
        SecondBench b(r.pin);
        // The row's name selects this set-up, so renaming the row without changing this text would
        // leave the ladder at 720 lines.
        if (std::string_view(r.name) == "360 lines, no pin") {
            // A ladder of one rung, so the controller has nowhere to step during the five ticks.
            b.task->controller().ladder_in_force = {quality::Rung{360, 30}};
            b.task->controller().ladder.rung_index = 0;
        }
        // Set on the controller and not on the targets: the tick has to publish it before the
        // pipeline second reads it.
        if (r.drain) b.task->controller().drain.in_drain = true;
        b.second(30);
        EXPECT_EQ(b.seconds().second, r.weak ? 1u : 0u) << r.name;
    }
    SecondBench b;
    // At 720 lines the height is fine, so the frame rate of 15, just under 16, is the one cause
    // left.
    b.task->controller().ladder_in_force = {quality::Rung{720, 15}};
    b.second(30);
    EXPECT_EQ(b.seconds().second, 1u) << "a rung under 16 fps";
}

TEST(PipelineSecond, ALateSecondIsClampedForTheSummary) {
    log::ScopedCapture logs;
    SecondBench b;
    // A gap of 2.0 s is at the limit and passes in full.
    b.second(30, 1200ms);  // 2.0 s after the start: not late
    EXPECT_TRUE(logs->containing("pipeline lines further apart").empty());
    // 4 x 200 + 2,700 gives 3,500 ms, of which 2,000 are counted and 1,500 cut. The summary's time
    // at 720 lines is then 4,000 ms and not 5,500.
    b.second(30, 2700ms);  // 3.5 s
    const auto clamp = logs->containing("pipeline lines further apart");
    ASSERT_EQ(clamp.size(), 1u);
    EXPECT_EQ(clamp[0].field_text("last_gap_ms"), "3500");
    EXPECT_EQ(clamp[0].field_text("clamped"), "1");
    EXPECT_EQ(clamp[0].field_text("cut_ms"), "1500");
    EXPECT_EQ(b.s.summary->rung_ms().at(720), 4000u) << "2.0 s and the clamped 2.0 s";
}

TEST(PipelineSecond, KindsOfSeconds) {
    struct Row {
        std::uint64_t encoded;
        bool hidden;
        std::string_view kind;
    };
    // Four frames in a second are still and five are motion. A hidden page comes before the frame
    // count, so 30 frames do not make that second motion.
    for (const Row& r : {Row{4, false, "still"}, Row{5, false, "motion"}, Row{30, true, "hidden"}}) {
        // A new capture and bench for each row, since the line is logged for the first second of a
        // kind in a session.
        log::ScopedCapture logs;
        SecondBench b;
        if (r.hidden) b.s.hold->apply_page_visibility(true, std::string("tab"), b.now);
        b.second(r.encoded);
        const auto first = logs->find(log::Level::Debug, "summary: the session's first second of this kind");
        ASSERT_EQ(first.size(), 1u) << r.kind;
        EXPECT_EQ(first[0].field_text("kind"), r.kind);
    }
}

}  // namespace
}  // namespace halvern::core::control

namespace halvern::core::control {
namespace {

TEST(PipelineSecond, AFrozenControllerCountsNoJournalSecond) {
    log::ScopedCapture logs;
    SecondBench b;
    // The page was hidden 20 s ago and the hold began 10 s ago, so the controller is already
    // frozen on the first tick.
    b.s.hold->apply_page_visibility(true, std::string("tab"), b.now - 20s);
    b.s.hold->begin_hold(b.now - 10s);
    b.task->hold_tracker().started_at = b.now - 10s;
    b.second(30);
    // The journal gets no second, while the summary still files it as held and the pipeline line
    // is still logged.
    EXPECT_EQ(b.seconds().first, 0u);
    const auto first = logs->find(log::Level::Debug, "summary: the session's first second of this kind");
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].field_text("kind"), "held");
    const auto lines = logs->find(kAgent, "pipeline");
    ASSERT_EQ(lines.size(), 1u);
    // The 10 s before the start and the one second of ticks.
    EXPECT_EQ(lines[0].field_text("bg_hold_ms"), "11000");
}

}  // namespace
}  // namespace halvern::core::control
