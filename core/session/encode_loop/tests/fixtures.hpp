/*
 * Lets a test run the encode loop and supervisor without devices or real waiting. A test sets
 * behaviour in the EncoderScript and CapturerScript held by Rig, and the encoders and capturers
 * built from them share those scripts, so a replacement carries on where its predecessor stopped
 * and the counts run across all of them. ScriptedQueue supplies the frames and is what moves the
 * clock as the loop receives. Rig::loop builds its own supervisor over the same handles, so a test
 * needs just a queue and a frame sender and can watch both through the Rig.
 */
#pragma once
// Scripted parts around the real loop and supervisor: a frame queue that
// moves a manual clock instead of waiting, an encoder with scripted
// outcomes, and a capturer with scripted status and hold answers.

#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "base/time.hpp"
#include "core/session/encode_loop/encode_loop.hpp"
#include "core/session/encode_loop/supervisor.hpp"

namespace halvern::core::pipeline::testing {

// The scripted encoder copies `ms` into its output, so a test can tell which frame came through.
inline capture::CapturedFrame frame_of(std::uint32_t w, std::uint32_t h, std::uint64_t ms = 0) {
    capture::CapturedFrame f;
    f.width = w;
    f.height = h;
    f.capture_ms = ms;
    f.data.assign(16, 0);  // the scripted encoder reads no pixels
    return f;
}

// Each turn takes the next batch; a turn without one waits out its deadline
// on the manual clock. `step` runs at the start of every receive.
class ScriptedQueue final : public FrameQueue {
public:
    // Keeps a reference, so the clock must outlive the queue.
    explicit ScriptedQueue(base::ManualClock& clock) : clock_(clock) {}
    std::deque<std::vector<capture::CapturedFrame>> batches;
    // What is left of the current batch. The next batch is not touched until this is empty.
    std::deque<capture::CapturedFrame> waiting;
    std::uint64_t evicted = 0;
    std::function<void(std::size_t turn)> step;
    std::size_t turns = 0;
    base::Duration frame_gap = std::chrono::milliseconds(16);

    std::optional<capture::CapturedFrame> recv_until(base::Instant deadline) override {
        // Runs before a batch is taken, so it can still change the controls or the eviction count
        // for this turn. The first call gets turn 0.
        if (step) step(turns);
        ++turns;
        if (waiting.empty() && !batches.empty()) {
            for (auto& f : batches.front()) waiting.push_back(std::move(f));
            // An empty batch is used up here as well and then counts as a turn without a frame.
            batches.pop_front();
        }
        if (waiting.empty()) {
            // A deadline already past leaves the clock alone, as the difference would be negative.
            if (deadline > clock_.now()) clock_.advance(deadline - clock_.now());
            return std::nullopt;
        }
        // One gap a receive, not a frame: a batch of three costs 16 ms in all, since try_recv
        // hands out the other two without moving the clock.
        clock_.advance(frame_gap);
        return pop();
    }
    std::optional<capture::CapturedFrame> try_recv() override {
        if (waiting.empty()) return std::nullopt;
        return pop();
    }
    // Reading resets the count, so each eviction is reported once.
    std::uint64_t take_evicted() override { return std::exchange(evicted, 0); }

private:
    // The queue must not be empty; both callers check first.
    capture::CapturedFrame pop() {
        auto f = std::move(waiting.front());
        waiting.pop_front();
        return f;
    }
    base::ManualClock& clock_;
};

// `skip` is a successful encode that gives no picture, `error` a failed result and `panic` a
// thrown exception.
enum class Outcome { key, delta, skip, error, panic };

struct EncoderScript {
    // A scripted outcome wins over a wanted keyframe, even on an encoder's first frame.
    std::deque<Outcome> outcomes;  // then delta frames, keyframes when asked
    std::vector<std::pair<std::uint32_t, std::uint32_t>> retargets;
    std::uint32_t keyframe_requests = 0;
    std::uint32_t encodes = 0;
    std::size_t frame_bytes = 1000;
};

class ScriptedEncoder final : public encode::VideoEncoder {
public:
    explicit ScriptedEncoder(std::shared_ptr<EncoderScript> s) : s_(std::move(s)) {}
    base::Result<std::optional<encode::EncoderOutput>> encode(const capture::CapturedFrame& f) override {
        ++s_->encodes;
        Outcome o = Outcome::delta;
        if (!s_->outcomes.empty()) {
            o = s_->outcomes.front();
            s_->outcomes.pop_front();
        } else if (wanted_ || first_) {
            o = Outcome::key;
        }
        // Cleared whatever the outcome: if a scripted error meets the first frame, the next one is
        // a delta unless a keyframe is asked for.
        first_ = false;
        if (o == Outcome::error) return base::fail("scripted failure");
        if (o == Outcome::panic) throw std::runtime_error("scripted panic");
        if (o == Outcome::skip) return std::nullopt;
        // Reached only when a picture is given. An error, skip or panic leaves the keyframe
        // request pending for the next frame, while a scripted delta uses it up.
        wanted_ = false;
        return encode::EncoderOutput{std::vector<std::uint8_t>(s_->frame_bytes, 1), f.capture_ms, o == Outcome::key};
    }
    void request_keyframe() override {
        ++s_->keyframe_requests;
        wanted_ = true;
    }
    void retarget(std::uint32_t kbps, std::uint32_t fps) override { s_->retargets.emplace_back(kbps, fps); }
    std::optional<std::uint32_t> stats() override { return 30; }
    std::optional<std::uint32_t> max_qp() const override { return 46; }

private:
    std::shared_ptr<EncoderScript> s_;
    bool wanted_ = false;
    bool first_ = true;
};

struct CapturerScript {
    std::deque<base::Result<void>> statuses;  // then success
    bool holds_in_place = false;
    std::deque<base::Result<void>> start_results;  // then success
    // Totals over every capturer that shares this script. A start that fails is counted too.
    std::uint32_t starts = 0, stops = 0, holds = 0, releases = 0;
    std::uint32_t made = 0;
    // True makes that creation fail; `made` counts the attempt all the same.
    std::deque<bool> make_fails;  // then success
};

class ScriptedCapturer final : public capture::Capturer {
public:
    explicit ScriptedCapturer(std::shared_ptr<CapturerScript> s) : s_(std::move(s)) {}
    // Ignores the sender: the frames in these tests come from ScriptedQueue, not from a capturer.
    base::Result<void> start(capture::CaptureSender, capture::ControlsHandle) override {
        ++s_->starts;
        if (!s_->start_results.empty()) {
            auto r = s_->start_results.front();
            s_->start_results.pop_front();
            return r;
        }
        return {};
    }
    void stop() override { ++s_->stops; }
    base::Result<void> status() override {
        if (s_->statuses.empty()) return {};
        auto r = s_->statuses.front();
        s_->statuses.pop_front();
        return r;
    }
    // False means the capture can't be held in place, and nothing is counted; the supervisor then
    // stops it instead.
    bool hold(bool held) override {
        if (!s_->holds_in_place) return false;
        ++(held ? s_->holds : s_->releases);
        return true;
    }

private:
    std::shared_ptr<CapturerScript> s_;
};

// A session's pipeline pieces, wired as the session start wires them.
struct Rig {
    base::ManualClock clock;
    // Must stay above `capturer`, whose initialiser uses it.
    std::shared_ptr<CapturerScript> capture = std::make_shared<CapturerScript>();
    std::shared_ptr<EncoderScript> encoder = std::make_shared<EncoderScript>();
    std::shared_ptr<game_access::CaptureTarget> cell = std::make_shared<game_access::CaptureTarget>("s1", game_access::Desktop{});
    // Built directly and not by the factory, so `made` covers only the capturers the supervisor
    // creates later.
    std::shared_ptr<CapturerCell> capturer = std::make_shared<CapturerCell>(std::make_unique<ScriptedCapturer>(capture));
    capture::ControlsHandle controls = std::make_shared<capture::PipelineControls>();
    std::shared_ptr<encode::PipelineGauges> gauges = std::make_shared<encode::PipelineGauges>();
    std::shared_ptr<encode::PipelineCounters> counters = std::make_shared<encode::PipelineCounters>();
    std::shared_ptr<std::atomic<bool>> keyframe_wanted = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<std::uint32_t>> in_flight = std::make_shared<std::atomic<std::uint32_t>>(0);
    std::shared_ptr<encode::KeyframeAskSlot> asks = std::make_shared<encode::KeyframeAskSlot>();
    std::pair<capture::CaptureSender, capture::CaptureReceiver> channel = capture::capture_channel();
    // Replacements only, as loop() builds the first encoder itself. A creation that fails isn't
    // counted, unlike CapturerScript::made.
    std::uint32_t encoders_made = 0;
    std::deque<bool> encoder_make_fails;

    Rig() {
        // Starts the gauges' time at the manual clock's present, so their milliseconds count from
        // the Rig's creation.
        gauges->origin = clock.now();
        controls->rung_frame_rate = 60;
        controls->rung_height_bound = 1080;
    }

    CaptureTarget target() {
        CapturerFactories f;
        // The factories hold the script by shared pointer and don't depend on the Rig's lifetime.
        auto s = capture;
        auto make = [s]() -> base::Result<std::unique_ptr<capture::Capturer>> {
            ++s->made;
            if (!s->make_fails.empty()) {
                bool fail = s->make_fails.front();
                s->make_fails.pop_front();
                if (fail) return base::fail("no capture device");
            }
            return std::unique_ptr<capture::Capturer>(std::make_unique<ScriptedCapturer>(s));
        };
        f.make_monitor_capturer = make;
        // The game target is ignored, so monitor and game capturers share one script and one set
        // of counts.
        f.make_game_capturer = [make](capture::GameCaptureTarget) { return make(); };
        // Mode and version come from the same snapshot, so the supervisor starts out level with
        // the cell.
        auto [mode, version] = cell->snapshot();
        return CaptureTarget{mode, f, cell, nullptr, version};
    }

    std::unique_ptr<PipelineSupervisor> supervisor() {
        SupervisorSetup s;
        s.target = target();
        s.capturer = capturer;
        // Captures the Rig itself, so the Rig must outlive the supervisor and must not be moved
        // meanwhile.
        s.make_encoder = [this]() -> base::Result<std::unique_ptr<encode::VideoEncoder>> {
            if (!encoder_make_fails.empty()) {
                bool fail = encoder_make_fails.front();
                encoder_make_fails.pop_front();
                if (fail) return base::fail("out of encoders");
            }
            ++encoders_made;
            return std::unique_ptr<encode::VideoEncoder>(std::make_unique<ScriptedEncoder>(encoder));
        };
        // A copy of the sender; the Rig keeps its own, so the channel stays open whatever the
        // supervisor does.
        s.frames = channel.first;
        s.controls = controls;
        s.gauges = gauges;
        s.keyframe_wanted = keyframe_wanted;
        // `secure_desktop` is left absent, as in a process without the watch.
        return std::make_unique<PipelineSupervisor>(std::move(s), clock);
    }

    EncodeLoopSetup loop(std::unique_ptr<ScriptedQueue> queue, encode::FrameSender sender) {
        EncodeLoopSetup s;
        s.encoder = std::make_unique<ScriptedEncoder>(encoder);
        s.frames = std::move(queue);
        s.frame_sender = std::move(sender);
        s.frames_in_flight = in_flight;
        s.transport_nacks = std::make_shared<std::atomic<std::uint64_t>>(0);
        s.stop = stop;
        s.controls = controls;
        s.counters = counters;
        // Shares the controls and the keyframe flag given to the loop above and below, so a change
        // a test makes through the Rig reaches both.
        s.supervisor = supervisor();
        s.asks = asks;
        s.keyframe_wanted = keyframe_wanted;
        s.clock = &clock;
        return s;
    }
};

}  // namespace halvern::core::pipeline::testing
