// Links users meet, each a row run on the closed session loop: what the
// quality controller does, when, and what the viewer sees.

#include <gtest/gtest.h>

#include <limits>

#include <fmt/format.h>

#include <iostream>
#include <mutex>

#include "base/log/log.hpp"
#include "core/session/quality_task/tests/scenarios/session_loop.hpp"

namespace halvern::core::control::scenarios {
namespace {

using namespace std::chrono_literals;
using transport::playout::PlayoutPair;
using transport::playout::ViewerEngine;

struct Line {
    base::Duration at{};
    log::Record record;
};

// Keeps the info lines of the control task, quality control and the
// playout controller with the loop's simulated time.
class TimedLines final : public log::Sink {
public:
    void write(const log::Record& r) override {
        if (r.target != "halvern_core::agent" && r.target != "halvern_core::quality" &&
            r.target != "halvern_transport::playout") {
            return;
        }
        if (r.message == "pipeline") return;
        std::lock_guard lock(mutex_);
        lines.push_back({loop ? loop->elapsed() : base::Duration::zero(), r});
    }
    // The lines whose message starts with `prefix`, from `from` on.
    std::vector<Line> starting(std::string_view prefix, base::Duration from = {}) const {
        std::vector<Line> out;
        for (const auto& l : lines) {
            if (l.at >= from && l.record.message.starts_with(prefix)) out.push_back(l);
        }
        return out;
    }
    const SessionLoop* loop = nullptr;
    std::vector<Line> lines;

private:
    std::mutex mutex_;
};

class Scenario {
public:
    Scenario(LinkScript link, ViewerScript viewer = {}) : sink_(std::make_shared<TimedLines>()) {
        previous_ = log::current_filter();
        log::set_filter(log::Filter(log::Level::Info));
        log::add_sink(sink_);
        loop_.emplace(std::move(link), std::move(viewer));
        sink_->loop = &*loop_;
    }
    ~Scenario() {
        loop_.reset();
        log::remove_sink(sink_);
        log::set_filter(previous_);
    }
    SessionLoop& loop() { return *loop_; }
    TimedLines& lines() { return *sink_; }

    // The loop's samples a second apart and its quality lines: printed when
    // a row fails.
    std::string story() const {
        std::string out;
        for (const Sample& x : loop_->samples()) {
            if (x.at % 1s != base::Duration::zero()) continue;
            out += fmt::format("{:>5}s {}p@{} budget {} est {} drain {} held {} age {} playout ({},{})\n",
                               base::to_ms(x.at) / 1000, x.height, x.fps, x.budget_kbps, x.estimate_kbps, x.drain,
                               x.held, x.picture_age ? base::to_ms(*x.picture_age) : -1, x.playout.min_ms,
                               x.playout.max_ms);
        }
        for (const auto& l : sink_->lines) {
            out += fmt::format("{:>8}ms {}", base::to_ms(l.at), l.record.message.substr(0, 120));
            for (const char* f : {"reason", "cause", "rung", "trigger", "kbps"}) {
                if (!l.record.field_text(f).empty()) out += fmt::format(" {}={}", f, l.record.field_text(f));
            }
            out += "\n";
        }
        return out;
    }

private:
    std::shared_ptr<TimedLines> sink_;
    log::Filter previous_;
    std::optional<SessionLoop> loop_;
};

std::vector<Line> quality_changes(const TimedLines& l, base::Duration from = {}) {
    return l.starting("quality changed", from);
}

LinkScript capacity(std::vector<std::pair<base::Duration, double>> steps) {
    LinkScript link;
    link.capacity = std::move(steps);
    return link;
}

TEST(QualityScenarios, AThinLinkJumpsOnceToAFittingRung) {
    // A link under the estimator's opening rate, so the start itself
    // overflows it and the link says it is thin.
    Scenario s(capacity({{0s, 400'000}}));
    s.loop().run_until(25s);
    const auto changes = quality_changes(s.lines());
    ASSERT_EQ(changes.size(), 1u) << s.story();
    const std::string reason = changes[0].record.field_text("reason");
    EXPECT_TRUE(reason == "startup-thin" || reason == "startup-queue") << s.story();
    if (reason == "startup-thin") {
        EXPECT_GE(changes[0].at, 8s) << s.story();
        EXPECT_LE(changes[0].at, 9s) << s.story();
    } else {
        EXPECT_LE(changes[0].at, 20s) << s.story();
    }
    // A rung the link carries: one of the 360-line rungs.
    EXPECT_EQ(changes[0].record.field_text("rung").substr(0, 4), "360p") << s.story();
}

TEST(QualityScenarios, RandomLossBrakesThenStepsDownAndReleasesWhenClean) {
    LinkScript link;
    // 20 % random loss: more than a path's own loss accounts for (that
    // counts at most the 8 % that cuts), so it tells of our sending.
    link.loss_steps = {{5s, 0.20}, {20s, 0.0}};
    Scenario s(link);
    s.loop().run_until(45s);
    const auto engaged = s.lines().starting("brake engaged", 5s);
    ASSERT_FALSE(engaged.empty()) << s.story();
    EXPECT_EQ(engaged[0].record.field_text("cause"), "loss") << s.story();
    // The second statistics interval whose receiver report shows the loss
    // engages it: one report alone could be a noisy one of a lossy path's
    // own loss (the reports of 5-6 s and 6-7 s reach the peer's intervals
    // of 7 s and 8 s).
    EXPECT_LE(engaged[0].at, 8s + 400ms) << s.story();
    const auto before = engaged[0].record.field_text("budget_before_kbps");
    const auto after = engaged[0].record.field_text("budget_after_kbps");
    EXPECT_LT(std::stoul(after), std::stoul(before)) << s.story();
    // One rung down about two seconds later.
    const auto down = quality_changes(s.lines(), engaged[0].at);
    ASSERT_FALSE(down.empty()) << s.story();
    EXPECT_EQ(down[0].record.field_text("reason"), "brake") << s.story();
    EXPECT_GE(down[0].at - engaged[0].at, 1800ms) << s.story();
    EXPECT_LE(down[0].at - engaged[0].at, 2600ms) << s.story();
    // Clean again: the brake lets go.
    EXPECT_FALSE(s.lines().starting("brake released", 20s).empty()) << s.story();
}

TEST(QualityScenarios, ACapacityStepDownAndBack) {
    Scenario s(capacity({{0s, 20'000'000}, {15s, 1'500'000}, {35s, 20'000'000}}));
    s.loop().run_until(60s);
    // Brake or drain within two report intervals of the step.
    const auto brake = s.lines().starting("brake engaged", 15s);
    const auto drain = s.lines().starting("drain mode entered", 15s);
    base::Duration first = 1h;
    if (!brake.empty()) first = std::min(first, brake[0].at);
    if (!drain.empty()) first = std::min(first, drain[0].at);
    EXPECT_LE(first, 17s + 200ms) << s.story();
    // No climb while the path is thin.
    for (const auto& c : quality_changes(s.lines(), 15s)) {
        if (c.at >= 35s) break;
        EXPECT_NE(c.record.field_text("reason"), "climb") << s.story();
    }
    // The estimate the control task is told stays near the step's capacity
    // from 2 s after it on instead of collapsing to a small share of it.
    std::uint32_t lowest = std::numeric_limits<std::uint32_t>::max();
    for (const Sample& x : s.loop().samples()) {
        if (x.at >= 17s && x.at < 35s) lowest = std::min(lowest, x.estimate_kbps);
    }
    std::cout << fmt::format("capacity step to 1.5 Mbit/s: the lowest estimate from 2 s after it {} kbit/s\n", lowest);
    EXPECT_GE(lowest, 750u) << s.story();
    const auto [p95, worst] = s.loop().picture_age(16s, 35s);
    std::cout << fmt::format("capacity step to 1.5 Mbit/s: picture age from 1 s after it p95 {} ms, max {} ms\n",
                             base::to_ms(p95), base::to_ms(worst));
    // What the encoder is given: from when on it stays within 15 % of the
    // step's capacity (the stack sends media as it comes, so this is the
    // rate the link is offered).
    // Milliseconds after the step, or -1 while the budget is above it.
    std::int64_t followed_ms = -1;
    for (const Sample& x : s.loop().samples()) {
        if (x.at < 15s || x.at >= 35s) continue;
        if (x.budget_kbps > 1725) {
            followed_ms = -1;
        } else if (followed_ms < 0) {
            followed_ms = base::to_ms(x.at - 15s);
        }
    }
    std::cout << fmt::format("capacity step to 1.5 Mbit/s: the budget within 15 % of it from {}\n",
                             followed_ms >= 0 ? fmt::format("{} ms after it", followed_ms) : std::string("never"));
    // Back to the start rung at a budget near its price once the path is back.
    std::optional<base::Duration> full;
    for (const Sample& x : s.loop().samples()) {
        if (x.at >= 35s && x.height == 720 && x.fps == 30 && x.budget_kbps >= 3150) {
            full = x.at - 35s;
            break;
        }
    }
    std::cout << fmt::format("recovery to full quality: {}\n",
                             full ? fmt::format("{} ms", base::to_ms(*full)) : std::string("not within 25 s"));
}

TEST(QualityScenarios, BlackoutsHoldTheRungWithoutDrain) {
    for (const base::Duration len : {3s, 12s}) {
        LinkScript link;
        link.blackouts = {{20s, 20s + len}};
        Scenario s(link);
        s.loop().run_until(20s + len + 30s);
        // Two silent statistics intervals (21 s and 22 s) engage the brake.
        const auto brake = s.lines().starting("brake engaged", 20s);
        ASSERT_FALSE(brake.empty()) << s.story();
        EXPECT_EQ(brake[0].record.field_text("cause"), "no-feedback") << s.story();
        EXPECT_LE(brake[0].at, 22s + 400ms) << s.story();
        EXPECT_TRUE(s.lines().starting("drain mode entered", 20s).empty()) << s.story();
        EXPECT_TRUE(quality_changes(s.lines(), 20s).empty()) << "the rung is held\n" << s.story();
        // The picture is back within 2 s of the link.
        for (const Sample& x : s.loop().samples()) {
            if (x.at == 20s + len + 2s) {
                EXPECT_LT(x.picture_age.value_or(1h), 500ms) << s.story();
            }
        }
        std::optional<base::Duration> full;
        for (const Sample& x : s.loop().samples()) {
            if (x.at >= 20s + len && x.budget_kbps >= 3150) {
                full = x.at - (20s + len);
                break;
            }
        }
        std::cout << fmt::format("blackout of {} s: the budget back at the rung's within {}\n",
                                 base::to_ms(len) / 1000,
                                 full ? fmt::format("{} ms", base::to_ms(*full)) : std::string("more than 30 s"));
    }
}

TEST(QualityScenarios, AHiddenPageIsHeldAndResumesOnTheSameRung) {
    for (const bool reports : {true, false}) {
        ViewerScript viewer;
        viewer.hidden = {{10s, 40s}};
        viewer.reports_while_hidden = reports;
        Scenario s(LinkScript{}, viewer);
        s.loop().run_until(55s);
        std::optional<base::Duration> held_at;
        for (const Sample& x : s.loop().samples()) {
            if (x.held) {
                held_at = x.at;
                break;
            }
        }
        ASSERT_TRUE(held_at) << s.story();
        if (reports) {
            EXPECT_GE(*held_at, 20s) << s.story();
            EXPECT_LE(*held_at, 21s) << s.story();
        } else {
            EXPECT_LE(*held_at, 13s) << s.story();
        }
        bool frames_while_held = false;
        for (const Sample& x : s.loop().samples()) {
            if (x.at >= *held_at + 1s && x.at < 40s && !x.held) frames_while_held = true;
        }
        EXPECT_FALSE(frames_while_held) << s.story();
        // Visible again: frames flow on the same rung.
        EXPECT_TRUE(quality_changes(s.lines(), 10s).empty()) << s.story();
        EXPECT_FALSE(s.loop().samples().back().held) << s.story();
    }
}

TEST(QualityScenarios, TheViewersPinTakesTheNextTick) {
    ViewerScript viewer;
    viewer.pins = {{10s, 1080}, {20s, 0}};
    Scenario s(LinkScript{}, viewer);
    s.loop().run_until(25s);
    const auto pinned = s.lines().starting("quality pinned");
    ASSERT_EQ(pinned.size(), 2u) << s.story();
    EXPECT_EQ(pinned[0].record.field_text("rung"), "1080p@30");
    EXPECT_LE(pinned[0].at, 10s + 200ms);
    EXPECT_EQ(pinned[1].record.field_text("rung"), "720p@30");
}

TEST(QualityScenarios, PlayoutHoldsOnRecurringLossAndComesBack) {
    for (const ViewerEngine engine : {ViewerEngine::chromium, ViewerEngine::webkit}) {
        LinkScript link;
        link.loss_steps = {{10s, 0.05}, {14s, 0.0}};
        ViewerScript viewer;
        viewer.engine = engine;
        Scenario s(link, viewer);
        s.loop().run_until(40s);
        const auto held = s.lines().starting("playout-delay changed: loss keeps recurring");
        ASSERT_EQ(held.size(), 1u) << s.story();
        // The reports of 10-11 s and 11-12 s reach the intervals of 12 s and
        // 13 s: the hold comes with the second.
        EXPECT_LE(held[0].at, 13s + 100ms) << s.story();
        const PlayoutPair end = s.loop().playout().written();
        if (engine == ViewerEngine::chromium) {
            EXPECT_EQ(end, (PlayoutPair{0, 50})) << s.story();
        } else {
            EXPECT_EQ(end.min_ms, 10u) << s.story();
            EXPECT_EQ(end.max_ms, 70u) << "the viewer's target of 20 + 50\n" << s.story();
        }
    }
}

TEST(QualityScenarios, ADeepQueueDrainsWithoutFrames) {
    LinkScript link = capacity({{0s, 20'000'000}, {15s, 800'000}, {40s, 20'000'000}});
    link.queue = 4s;
    Scenario s(link);
    s.loop().run_until(50s);
    const auto entered = s.lines().starting("drain mode entered", 15s);
    ASSERT_FALSE(entered.empty()) << s.story();
    const auto left = s.lines().starting("drain mode left", entered[0].at);
    ASSERT_FALSE(left.empty()) << s.story();
    // No frames while draining, and a brake at the resume.
    std::optional<std::uint64_t> at_entry;
    std::uint64_t at_exit = 0;
    for (const Sample& x : s.loop().samples()) {
        if (!at_entry && x.at >= entered[0].at + 200ms) at_entry = x.frames;
        if (x.at < left[0].at) at_exit = x.frames;
    }
    ASSERT_TRUE(at_entry);
    EXPECT_EQ(at_exit, *at_entry) << s.story();
    const auto resumed = s.lines().starting("brake engaged", left[0].at);
    ASSERT_FALSE(resumed.empty()) << s.story();
    EXPECT_EQ(resumed[0].record.field_text("cause"), "drain") << s.story();
}

TEST(QualityScenarios, SteadyLinksMakeNoRungChanges) {
    for (const double bps : {2'000'000.0, 20'000'000.0}) {
        Scenario s(capacity({{0s, bps}}));
        s.loop().run_until(90s);
        const std::size_t changes = s.loop().rung_changes(30s, 90s);
        std::cout << fmt::format("steady {} Mbit/s: {} rung changes a minute after the startup window\n", bps / 1e6,
                                 changes);
        EXPECT_EQ(changes, 0u) << s.story();
    }
}

}  // namespace
}  // namespace halvern::core::control::scenarios
