/*
 * Drives encode_loop from end to end on a manual clock and reads the results from counters,
 * gauges, captured logs and the frames that came out. Most tests go through LoopRun::run, which
 * queues the batches, lets a hook change the controls before a receive and ends the loop through
 * the stop flag. Hook, peer and loop share one thread there, so a control set at turn n is in
 * place before that turn's frame is handed over. Tests that need a different peer or frame gap
 * wire the Rig themselves, and two small helpers are called directly.
 */
#include "core/session/encode_loop/encode_loop.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "base/log/capture_sink.hpp"
#include "core/session/encode_loop/tests/fixtures.hpp"

namespace halvern::core::pipeline {
namespace {

using namespace std::chrono_literals;
using testing::frame_of;
using testing::Outcome;
using testing::Rig;
using testing::ScriptedQueue;

// Runs the loop over scripted batches (one a turn) with a peer that takes
// every frame at once; `each` runs before every receive.
struct LoopRun {
    Rig rig;
    std::vector<encode::EncodedFrame> sent;
    // What encode_loop returned: the reason when the pipeline was given up, none after a quiet
    // end.
    std::optional<std::string> reason;
    // Points at the queue that the loop's setup takes over, so it may be used from `each` while
    // the loop runs and dangles once run returns.
    ScriptedQueue* queue_seen = nullptr;
    bool calibrate = false;

    // A frame is encoded after the receive that returned it, so the peer can take it no earlier
    // than the next turn's step. The extra turns allow for that: with one batch the frame arrives
    // at turn 0, is taken at turn 1, and turn 2 raises the stop flag. With no extra turns the flag
    // goes up just before the last batch is handed over.
    void run(std::vector<std::vector<capture::CapturedFrame>> batches, std::function<void(std::size_t)> each = {},
             std::size_t extra_turns = 2) {
        auto queue = std::make_unique<ScriptedQueue>(rig.clock);
        queue_seen = queue.get();
        const std::size_t turns = batches.size() + extra_turns;
        for (auto& b : batches) queue->batches.push_back(std::move(b));
        auto [tx, rx] = encode::frame_channel();
        auto* peer = &rx;
        queue->step = [this, peer, turns, each](std::size_t turn) {
            // The peer lowers the in-flight count by the bytes it takes; otherwise the count would
            // grow over the whole run.
            while (auto f = peer->try_recv()) {
                rig.in_flight->fetch_sub(static_cast<std::uint32_t>(f->data.size()));
                sent.push_back(std::move(*f));
            }
            if (each) each(turn);
            // Turns count from 0, so 5 batches and 2 extra turns raise the flag at turn 6.
            if (turn + 1 >= turns) rig.stop->store(true);
        };
        EncodeLoopSetup setup = rig.loop(std::move(queue), std::move(tx));
        setup.calibrate = calibrate;
        // Frames sent after the last step are collected below too, but their bytes stay in the
        // in-flight count.
        reason = encode_loop(std::move(setup));
        while (auto f = rx.try_recv()) sent.push_back(std::move(*f));
    }
};

// One frame a batch, stamped 16 ms apart to match the queue's default gap, so frame i carries
// capture_ms i * 16 and can be recognised by it.
std::vector<std::vector<capture::CapturedFrame>> singles(std::size_t n, std::uint32_t w = 1280, std::uint32_t h = 720) {
    std::vector<std::vector<capture::CapturedFrame>> b;
    for (std::size_t i = 0; i < n; ++i) {
        std::vector<capture::CapturedFrame> one;
        one.push_back(frame_of(w, h, i * 16));
        b.push_back(std::move(one));
    }
    return b;
}

// All three frames arrive in one batch: the receive returns the one of 10 ms and the loop then
// drains the other two, keeping the last. The stale count is the 2 it passed over plus the 4 the
// channel reported.
TEST(EncodeLoop, NewestWaitingFrameWinsAndEvictionsCountAsStale) {
    LoopRun r;
    std::vector<capture::CapturedFrame> three;
    for (std::uint64_t ms : {10, 20, 30}) three.push_back(frame_of(640, 360, ms));
    // The capture channel itself threw four away before the loop woke.
    r.run({std::move(three)}, [&](std::size_t turn) {
        if (turn == 0) r.queue_seen->evicted = 4;
    });
    ASSERT_EQ(r.sent.size(), 1u);
    EXPECT_EQ(r.sent[0].capture_ms, 30u);
    EXPECT_TRUE(r.sent[0].keyframe);
    // The scripted encoder's stats() answers 30 for every frame.
    EXPECT_EQ(r.sent[0].qp, 30u);
    EXPECT_EQ(r.rig.counters->frames_received.load(), 3u);
    EXPECT_EQ(r.rig.counters->frames_dropped_stale.load(), 2u + 4u);
    EXPECT_EQ(r.rig.in_flight->load(), 0u);
    EXPECT_FALSE(r.reason);
}

// The encoder's call count is noted at the start of each turn, before that turn's frame. Row i was
// therefore encoded exactly when the count noted at turn i + 1 is higher, which the extra turns
// make available for the last row too.
TEST(EncodeLoop, QueueGuardHardHoldAndSoftCap) {
    // Each row: the send-queue age for this frame and whether it is encoded.
    struct Row {
        std::uint32_t q;
        bool encoded;
    };
    const std::vector<Row> rows = {
        {0, true},      {1001, false}, {400, false}, {150, true},  // hard hold, released at 150
        {151, false},   {151, false},  {151, false}, {151, false}, {151, false}, {151, false},
        {151, true},  // the soft guard withholds at most 6 in a row
        {151, false},   {0, true},  // released as drained
    };
    LoopRun r;
    r.rig.encoder->frame_bytes = 10;
    std::vector<std::uint32_t> encodes_before;
    r.run(singles(rows.size()), [&](std::size_t turn) {
        encodes_before.push_back(r.rig.encoder->encodes);
        if (turn < rows.size()) r.rig.controls->send_queue_age_ms = rows[turn].q;
    });
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const bool encoded = encodes_before[i + 1] > encodes_before[i];
        EXPECT_EQ(encoded, rows[i].encoded) << "row " << i << " q=" << rows[i].q;
    }
    // 2 rows in the hard hold (1001 and 400), 6 in the soft guard's full run, and the single 151
    // before the queue drains.
    EXPECT_EQ(r.rig.counters->frames_withheld_by_queue.load(), 9u);
}

// The gauge stays at 2000 ms throughout. At 16 ms a frame the one-second hold lasts for about 63
// of the 100 frames, which leaves enough for five soft-guard runs of 6 withheld and 1 let through.
TEST(EncodeLoop, HardHoldGivesUpAfterASecondAndKeyframesAreNeverWithheld) {
    log::ScopedCapture logs;
    LoopRun r;
    r.rig.controls->send_queue_age_ms = 2000;
    r.run(singles(100), [&](std::size_t turn) {
        if (turn == 90) r.rig.keyframe_wanted->store(true);
    });
    EXPECT_EQ(logs->count("queue guard: hard hold gave up with the gauge still past the limit (a stale gauge, or a "
                          "queue that is not draining); frames go to the transport's breaker until the gauge is back "
                          "under the resume level"),
              1u);
    // After giving up only the soft guard withholds: runs of 6, then one.
    EXPECT_GE(logs->count("queue guard released"), 5u);
    EXPECT_EQ(logs->count("queue guard: the gauge is back under the resume level; the hard hold is armed again"), 0u);
    bool forced_sent = false;
    // The keyframe is asked for at turn 90, whose frame is stamped 90 * 16 = 1440. The bound of
    // 1424 shuts out the encoder's opening keyframe, which would otherwise satisfy the check.
    for (const auto& f : r.sent) forced_sent |= f.keyframe && f.capture_ms >= 89 * 16;
    EXPECT_TRUE(forced_sent);
}

TEST(EncodeLoop, DrainWithholdsEveryFrameAndSaysSoOnceEachWay) {
    log::ScopedCapture logs;
    LoopRun r;
    // Turns 2 to 21 drain, which is 20 of the 25 frames; the other 5 are sent.
    r.run(singles(25), [&](std::size_t turn) { r.rig.controls->drain = turn >= 2 && turn < 22; });
    EXPECT_EQ(r.rig.counters->frames_withheld_by_drain.load(), 20u);
    EXPECT_EQ(logs->count("drain: withholding every frame before encoding while the network path drains"), 1u);
    EXPECT_EQ(logs->count("drain: frame withheld"), 20u);
    auto over = logs->find(log::Level::Debug, "drain: over; encoding again");
    ASSERT_EQ(over.size(), 1u);
    EXPECT_EQ(over[0].field_text("withheld"), "20");
    EXPECT_EQ(r.sent.size(), 5u);
}

TEST(EncodeLoop, BackgroundHoldDropsFramesBeforeAdmissionAndEncoder) {
    LoopRun r;
    // The scripted capturer refuses to hold in place by default, so the hold has to stop the
    // capture.
    r.rig.controls->background_hold->store(true);
    r.run(singles(5));
    EXPECT_EQ(r.rig.encoder->encodes, 0u);
    // The supervisor stopped the monitor capture for the hold, and again at
    // the loop's end.
    EXPECT_EQ(r.rig.capture->stops, 2u);
    // The gauge keeps its initial 0 because no frame was ever encoded.
    EXPECT_EQ(r.rig.gauges->last_frame_ms.load(), 0u);
}

TEST(EncodeLoop, EncoderErrorsToleratedThenReplacedThenGivenUp) {
    log::ScopedCapture logs;
    LoopRun r;
    // Two errors and a good frame replace nothing; three in a row do, at once.
    r.rig.encoder->outcomes = {Outcome::error, Outcome::error, Outcome::delta, Outcome::error, Outcome::error,
                               Outcome::error};
    r.run(singles(8));
    // The loop's first encoder isn't built by the factory, so 1 means one replacement.
    EXPECT_EQ(r.rig.encoders_made, 1u);
    auto failed = logs->containing("encoder failed: ");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].message, "encoder failed: scripted failure (3 in a row, panicked=false); making a new one");
    EXPECT_EQ(failed[0].field_text("retry_in_ms"), "0");
    EXPECT_EQ(logs->count("encoder restored: the new encoder is encoding"), 1u);
    // 2 tolerated errors and the 3 in a row; the good frame between them resets the row but not
    // this total.
    EXPECT_EQ(r.rig.counters->encode_errors.load(), 5u);
    EXPECT_FALSE(r.reason);

    // Panics replace at the first; the fourth failure gives up.
    LoopRun p;
    p.rig.encoder->outcomes = {Outcome::panic, Outcome::panic, Outcome::panic, Outcome::panic};
    // 400 frames are 6.4 s on the clock, room for the waits between replacements. The outcomes are
    // shared by successive encoders, so each of the four takes one panic: the first encoder and
    // three replacements.
    p.run(singles(400), {}, 0);
    EXPECT_EQ(p.reason, "encoder_error");
    EXPECT_EQ(p.rig.encoders_made, 3u);
    EXPECT_EQ(p.rig.gauges->state.load(), static_cast<std::uint8_t>(PipelineState::failed));
    EXPECT_EQ(logs->containing("encoder panicked: scripted panic").size() >= 1, true);
}

// The receiver is destroyed before the loop starts, so sending fails from the outset. Bytes added
// for a frame that could not be sent must come off again, or the in-flight count would stay too
// high for good.
TEST(EncodeLoop, APeerThatGoesAwayEndsTheLoopQuietlyAndTakesItsBytesBack) {
    log::ScopedCapture logs;
    Rig rig;
    auto queue = std::make_unique<ScriptedQueue>(rig.clock);
    for (auto& b : singles(10)) queue->batches.push_back(std::move(b));
    auto [tx, rx] = encode::frame_channel();
    auto setup = rig.loop(std::move(queue), std::move(tx));
    { auto gone = std::move(rx); }
    EXPECT_FALSE(encode_loop(std::move(setup)));
    EXPECT_EQ(logs->count("media channel closed: the peer is gone"), 1u);
    EXPECT_EQ(rig.in_flight->load(), 0u);
    EXPECT_EQ(rig.capture->stops, 1u);
}

// add_in_flight returns what it really added: 4294967295 - 4294967000 = 295, not 1000. Taking back
// the full 1000 would leave the count 705 below its earlier value.
TEST(EncodeLoop, InFlightAddIsHeldTo32BitsAndTakesBackOnlyWhatItAdded) {
    std::atomic<std::uint32_t> in_flight{4'294'967'000u};
    EXPECT_EQ(add_in_flight(in_flight, 1000), 295u);
    EXPECT_EQ(in_flight.load(), 4'294'967'295u);
    in_flight.fetch_sub(295);
    EXPECT_EQ(in_flight.load(), 4'294'967'000u);
}

// A bucket includes its upper bound: 1000 us still falls in bucket 0, 1001 us in bucket 1.
TEST(EncodeLoop, EncodeTimeBuckets) {
    const std::pair<std::uint64_t, std::size_t> cases[] = {
        {0, 0}, {1000, 0}, {1001, 1}, {10'000, 9}, {10'001, 10}, {5'000'000, 27}, {5'000'001, 28}};
    for (auto [us, bucket] : cases) EXPECT_EQ(encode_time_bucket(us), bucket) << us;
}

// A line for every frame when the program's switch is on, whatever the
// process's environment says.
TEST(EncodeLoop, CalibrationFollowsTheProgramsSwitch) {
    // The variable is set to the opposite of the switch in both rounds, so a loop that went by the
    // environment would fail each of them.
    for (const bool on : {false, true}) {
        log::ScopedCapture logs;
        if (on) {
            ::unsetenv("HALVERN_CALIBRATE");
        } else {
            ::setenv("HALVERN_CALIBRATE", "1", 1);
        }
        LoopRun r;
        r.calibrate = on;
        r.run(singles(3));
        EXPECT_EQ(logs->find("halvern_core::agent", "frame").size(), on ? 3u : 0u) << on;
    }
    ::unsetenv("HALVERN_CALIBRATE");
}

TEST(EncodeLoop, FirstFrameSetsTheRateAndNewSizesAreLogged) {
    log::ScopedCapture logs;
    LoopRun r;
    // Without a budget no retarget reaches the encoder, as the second run shows.
    r.rig.controls->budget_kbps = 2500;
    r.rig.controls->rung_frame_rate = 30;
    auto b = singles(2, 1280, 720);
    b.push_back({frame_of(854, 480, 99)});
    r.run(std::move(b));
    auto moved = logs->find(log::Level::Debug, "rate control's frame rate moved past the deadband");
    ASSERT_GE(moved.size(), 1u);
    EXPECT_EQ(moved[0].field_text("from"), "0");
    EXPECT_EQ(moved[0].field_text("to"), "30");
    auto sizes = logs->find(log::Level::Debug, "encoding at a new size");
    ASSERT_EQ(sizes.size(), 2u);
    EXPECT_EQ(sizes[0].field_text("from"), "0x0");
    // The rung is named from the controls, where Rig sets a height bound of 1080, and not from the
    // 720 lines of the frame.
    EXPECT_EQ(sizes[0].field_text("rung"), "1080p@30");
    EXPECT_EQ(sizes[1].field_text("to"), "854x480");
    ASSERT_FALSE(r.rig.encoder->retargets.empty());
    EXPECT_EQ(r.rig.encoder->retargets[0], (std::pair<std::uint32_t, std::uint32_t>{2500, 30}));
    EXPECT_EQ(r.rig.counters->encode_width.load(), 854u);

    LoopRun none;
    none.run(singles(3));
    EXPECT_TRUE(none.rig.encoder->retargets.empty()) << "budget 0: no retarget";
}

// Arrival every 25 ms is 40 a second, capped at the rung's 30; 100 ms is 10 a second, raised to
// half the rung, 15; 40 ms gives 25, which lies between the two and is used as it is. A rung of 1
// stays at 1.
TEST(EncodeLoop, OfferedRateFollowsTheMeasuredArrivalWithinHalfToAllOfTheRung) {
    struct Case {
        std::uint32_t rung;
        std::chrono::milliseconds gap;
        std::uint32_t want_fps;
    };
    const Case cases[] = {{30, 25ms, 30}, {30, 100ms, 15}, {30, 40ms, 25}, {1, 100ms, 1}};
    for (const Case& c : cases) {
        LoopRun r;
        r.rig.controls->budget_kbps = 3000;
        r.rig.controls->rung_frame_rate = c.rung;
        r.rig.encoder->frame_bytes = 10;
        // Three seconds of frames at the case's arrival gap.
        const auto frames = static_cast<std::size_t>(3000ms / c.gap);
        auto queue = std::make_unique<ScriptedQueue>(r.rig.clock);
        queue->frame_gap = c.gap;
        for (auto& b : singles(frames)) queue->batches.push_back(std::move(b));
        auto [tx, rx] = encode::frame_channel();
        auto* peer = &rx;
        auto* q = queue.get();
        q->step = [&r, peer, q](std::size_t) {
            while (auto f = peer->try_recv()) r.rig.in_flight->fetch_sub(static_cast<std::uint32_t>(f->data.size()));
            if (q->batches.empty()) r.rig.stop->store(true);
        };
        (void)encode_loop(r.rig.loop(std::move(queue), std::move(tx)));
        ASSERT_FALSE(r.rig.encoder->retargets.empty());
        // Only the last retarget counts here, since the first ones come before the arrival rate
        // has been measured.
        EXPECT_EQ(r.rig.encoder->retargets.back().second, c.want_fps) << c.rung << " fps rung, gap " << c.gap.count();
    }
}

// Turn 88 comes 18 * 16 = 288 ms after the logged change at turn 70, so it is only counted. Turn
// 140 comes 70 * 16 = 1120 ms after turn 70, so it is logged and reports the one held back. The
// first line is the opening move from 0 to 30.
TEST(EncodeLoop, DeadbandChangesWithinASecondAreMadeButCountedNotLogged) {
    log::ScopedCapture logs;
    LoopRun r;
    r.rig.controls->budget_kbps = 3000;
    r.rig.controls->rung_frame_rate = 30;
    // Frames every 16 ms: the rung moves 30 -> 20 -> 30 about 300 ms apart,
    // then once more over a second later.
    r.run(singles(150), [&](std::size_t turn) {
        if (turn == 70) r.rig.controls->rung_frame_rate = 20;
        if (turn == 88) r.rig.controls->rung_frame_rate = 30;
        if (turn == 140) r.rig.controls->rung_frame_rate = 20;
    });
    auto lines = logs->find(log::Level::Debug, "rate control's frame rate moved past the deadband");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1].field_text("changes_held_back"), "0");
    EXPECT_EQ(lines[2].field_text("changes_held_back"), "1");
}

TEST(EncodeLoop, ViewerRequestBeforeAnyKeyframeIsHonoured) {
    LoopRun r;
    // Scripting a delta first overrides the encoder's usual opening keyframe, so no keyframe has
    // been sent when the request arrives.
    r.rig.encoder->outcomes = {Outcome::delta};
    r.run(singles(3), [&](std::size_t turn) {
        if (turn == 1) r.rig.asks->record(r.rig.clock.now());
    });
    EXPECT_EQ(r.rig.encoder->keyframe_requests, 1u);
    ASSERT_EQ(r.sent.size(), 3u);
    EXPECT_FALSE(r.sent[0].keyframe);
    EXPECT_TRUE(r.sent[1].keyframe);
}

TEST(EncodeLoop, ThirtySecondsAt1080p60WithAStallingPeerStayBoundedAndEndQuietly) {
    log::ScopedCapture logs(log::Level::Info);
    Rig rig;
    rig.encoder->frame_bytes = 20'000;
    // 20,000 bytes * 8 bits * 60 a second is 9,600 kbit/s.
    rig.controls->budget_kbps = 12'000;  // 20 kB at 60 a second fits
    auto queue = std::make_unique<ScriptedQueue>(rig.clock);
    auto* q = queue.get();
    // 60 frames a second for 30 s; while the peer stalls, the capture channel
    // keeps only two and evicts the rest.
    for (std::uint32_t i = 0; i < 1800; ++i) queue->batches.push_back({frame_of(1920, 1080, i * 16)});
    auto [tx, rx] = encode::frame_channel();
    // Atomic because the peer's thread writes it while the loop's thread reads it in the step.
    std::atomic<std::size_t> taken{0};
    // The thread owns the receiver, so the channel closes when the function ends and that wakes
    // the blocked loop. The spin also watches the stop flag; without it join would hang if the
    // script ran out first.
    std::thread peer([&rig, &taken, rx = std::move(rx)]() mutable {
        while (taken < 900) {
            auto f = rx.blocking_recv();
            if (!f) return;
            rig.in_flight->fetch_sub(static_cast<std::uint32_t>(f->data.size()));
            ++taken;
        }
        // The stall: nothing read until the loop is blocked behind a full
        // channel, then the receiver goes.
        while (rx.len() < encode::kFrameChannelCapacity && !rig.stop->load()) std::this_thread::yield();
    });
    q->step = [&](std::size_t) {
        if (taken >= 900 && q->batches.size() > 2) {
            q->evicted += 1;  // what the full capture channel dropped
        }
        if (q->batches.empty()) rig.stop->store(true);  // the script ran out first: a fault
    };
    auto reason = encode_loop(rig.loop(std::move(queue), std::move(tx)));
    peer.join();
    EXPECT_FALSE(reason);
    EXPECT_FALSE(rig.stop->load()) << "the peer's going ended the loop";
    for (const auto& rec : logs->records()) {
        EXPECT_NE(rec.level, log::Level::Warn) << rec.message;
        EXPECT_NE(rec.level, log::Level::Error) << rec.message;
    }
    EXPECT_GE(taken.load(), 900u);
    // What is left in flight is at most the channel's two frames.
    EXPECT_LE(rig.in_flight->load(), 2u * 20'000u);
}

}  // namespace
}  // namespace halvern::core::pipeline
