#include "core/session/session/start.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "base/log/capture_sink.hpp"
#include "base/runtime/async.hpp"
#include "base/runtime/manual_runtime.hpp"
#include "base/testing/eventually.hpp"
#include "base/testing/gate.hpp"
#include "core/session/session/tests/reach_account.hpp"

namespace halvern::core::session {
namespace {

using namespace std::chrono_literals;
using base::testing::eventually;

// A neighbour's call waits at its gate only once the test shuts it.
struct Latch : base::testing::Gate {
    Latch() { shut = false; }
};

struct Counters {
    std::atomic<int> encoders_made{0}, encoders_gone{0}, capturers_made{0}, capture_stops{0};
    std::atomic<int> input_starts{0}, input_ends{0}, release_alls{0};
};

class FakeEncoder final : public encode::VideoEncoder {
public:
    explicit FakeEncoder(Counters& c) : c_(c) { ++c_.encoders_made; }
    ~FakeEncoder() override { ++c_.encoders_gone; }
    base::Result<std::optional<encode::EncoderOutput>> encode(const capture::CapturedFrame&) override {
        return std::nullopt;
    }
    void request_keyframe() override {}
    void retarget(std::uint32_t, std::uint32_t) override {}
    std::optional<std::uint32_t> stats() override { return std::nullopt; }
    std::optional<std::uint32_t> max_qp() const override { return 46; }

private:
    Counters& c_;
};

class FakeCapturer final : public capture::Capturer {
public:
    explicit FakeCapturer(Counters& c, bool fail_start) : c_(c), fail_start_(fail_start) { ++c_.capturers_made; }
    base::Result<void> start(capture::CaptureSender, capture::ControlsHandle) override {
        if (fail_start_) return base::fail("no display");
        return {};
    }
    void stop() override { ++c_.capture_stops; }
    base::Result<void> status() override { return {}; }
    bool hold(bool) override { return false; }

private:
    Counters& c_;
    bool fail_start_;
};

class FakeInjector final : public input_session::Injector {
public:
    FakeInjector(Counters& c, Latch& open) : c_(c), open_(open) {}
    base::Result<void> apply_input(const protocol::InputMessage&, const input_session::InputContext&) override {
        return {};
    }
    void backend_session_start() override {
        open_.wait();
        ++c_.input_starts;
    }
    void backend_session_end() override { ++c_.input_ends; }
    void release_all() override { ++c_.release_alls; }
    bool reads_cursor() override { return true; }
    bool classify_key_press(const protocol::InputMessage&, const input_session::InputContext&) override {
        return true;
    }

private:
    Counters& c_;
    Latch& open_;
};

struct Fixture {
    base::rt::ManualRuntime sim;
    std::shared_ptr<offload::OffloadBook> book = std::make_shared<offload::OffloadBook>();
    offload::Offload offload{book, base::detached_thread_starter(base::kDefaultThreadStack), &sim.timers()};
    log::ScopedCapture logs;
    Counters counts;
    Latch encoder_gate, capture_gate, input_gate;
    bool encoder_fails = false, capturer_init_fails = false, capture_start_fails = false;
    std::vector<offload::TeardownHandle> teardowns;
    base::rt::JoinHandle<StartResult> task;
    // The input reach account the input's open reads its baseline from.
    std::shared_ptr<testing::SetReach> readout = std::make_shared<testing::SetReach>();
    testing::ReachAccount account{readout, sim.timers().clock()};
    std::shared_ptr<input_reach::InputReach> reach = account.reach;

    StartNeighbours neighbours() {
        return StartNeighbours{
            [this]() -> base::Result<std::unique_ptr<encode::VideoEncoder>> {
                encoder_gate.wait();
                if (encoder_fails) return base::fail(base::Error("no encoder").context("openh264"));
                return std::make_unique<FakeEncoder>(counts);
            },
            [this](const game_access::CaptureMode&, std::shared_ptr<capture::GameStatus>) -> base::Result<std::unique_ptr<capture::Capturer>> {
                capture_gate.wait();
                if (capturer_init_fails) return base::fail("no monitor");
                return std::make_unique<FakeCapturer>(counts, capture_start_fails);
            },
            std::make_shared<FakeInjector>(counts, input_gate), nullptr, reach};
    }

    void start() {
        StartRequest request{"s1", std::make_shared<game_access::CaptureTarget>("s1", game_access::Desktop{}),
                             std::make_shared<capture::GameStatus>(), nullptr, nullptr};
        task = sim.spawn("start", run_session_start(offload, StartLimits{}, neighbours(), std::move(request),
                                                    [this](offload::TeardownHandle h) { teardowns.push_back(h); }));
        sim.run_until_idle();
    }
    std::optional<StartResult> result;
    bool finish() {
        return eventually([&] {
            sim.run_until_idle();
            if (!result) {
                if (auto end = task.try_join()) result = std::move(**end);
            }
            return result.has_value();
        });
    }
    std::string reason() { return result && !*result ? result->error() : std::string("launched"); }
};

TEST(SessionStart, TheStuckInputRefusal) {
    struct Row {
        std::size_t open_running, open_abandoned, end_abandoned;
        bool refused;
    };
    for (auto row : {Row{0, 0, 0, false}, Row{1, 1, 0, false}, Row{2, 1, 0, true}, Row{0, 1, 2, true}}) {
        SCOPED_TRACE(row.open_running * 100 + row.open_abandoned * 10 + row.end_abandoned);
        Fixture f;
        for (std::size_t i = 0; i < row.open_running; ++i) f.book->running_jobs.count("input-open", true);
        for (std::size_t i = 0; i < row.open_abandoned; ++i) f.book->count_abandoned("input-open");
        for (std::size_t i = 0; i < row.end_abandoned; ++i) f.book->count_abandoned("input-end");
        f.start();
        ASSERT_TRUE(f.finish());
        EXPECT_EQ(f.reason(), row.refused ? "internal_error" : "launched");
        EXPECT_EQ(f.counts.encoders_made.load(), row.refused ? 0 : 1);
        auto refusal = f.logs->containing("session start refused at once");
        EXPECT_EQ(refusal.size(), row.refused ? 1u : 0u);
        if (row.refused) {
            EXPECT_EQ(refusal[0].field_text("refuse_at"), "3");
        } else {
            EXPECT_EQ(f.logs->count("no stuck input jobs in the way of the start"), 1u);
        }
    }
}

TEST(SessionStart, EachStepsFailureEndsWithItsReasonAndStopsWhatRan) {
    Fixture f;
    f.encoder_fails = true;
    f.start();
    ASSERT_TRUE(f.finish());
    EXPECT_EQ(f.reason(), "encoder_error");
    EXPECT_EQ(f.logs->count("encoder init failed: openh264: no encoder"), 1u);
    EXPECT_EQ(f.counts.capturers_made.load(), 0);

    for (bool init : {true, false}) {
        Fixture g;
        (init ? g.capturer_init_fails : g.capture_start_fails) = true;
        g.start();
        ASSERT_TRUE(g.finish());
        EXPECT_EQ(g.reason(), "capture_error");
        EXPECT_EQ(g.logs->count(init ? "capturer init failed: no monitor" : "capture start failed: no display"), 1u);
        EXPECT_EQ(g.counts.encoders_gone.load(), 1);  // the encoder went with the start
    }
}

// The encoder takes all but 40 ms of the budget: the capture is skipped.
TEST(SessionStart, ASlowEncoderLeavesTheCaptureNoTime) {
    Fixture f;
    f.encoder_gate.shut = true;
    f.start();
    f.sim.advance(9960ms);
    f.encoder_gate.open();
    ASSERT_TRUE(f.finish());
    EXPECT_EQ(f.reason(), "capture_error");
    auto line = f.logs->containing("capture start did not come back; the session is given up");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].field_text("why"), "capture-start: no time left in the start's budget");
    EXPECT_EQ(line[0].field_text("limit_ms"), "10000");
    EXPECT_EQ(f.counts.capturers_made.load(), 0);
    EXPECT_EQ(f.counts.encoders_gone.load(), 1);
}

TEST(SessionStart, AGivenUpCaptureIsStoppedByItsThreadWhenItComes) {
    Fixture f;
    f.capture_gate.shut = true;
    f.start();
    ASSERT_TRUE(eventually([&] {
        f.sim.run_until_idle();
        return f.book->running_jobs.of("capture-start") == 1;
    }));
    f.sim.advance(10s);
    ASSERT_TRUE(f.finish());
    EXPECT_EQ(f.reason(), "capture_error");
    EXPECT_EQ(f.logs->containing("capture start did not come back")[0].field_text("why"), "timed out");
    f.capture_gate.open();
    ASSERT_TRUE(eventually([&] { return f.counts.capture_stops.load() == 1; }));
    EXPECT_TRUE(eventually([&] { return f.logs->count("capture came up after its session was given up; stopped") == 1; }));
}

// The input does not open in time: the capture that runs is stopped by a
// capture-stop job before the set-up is given up, and the input that opens
// late is closed by its own thread.
TEST(SessionStart, AnInputThatDoesNotOpenStopsTheCaptureAndIsClosedLate) {
    Fixture f;
    f.input_gate.shut = true;
    f.start();
    ASSERT_TRUE(eventually([&] {
        f.sim.run_until_idle();
        return f.book->running_jobs.of("input-open") == 1;
    }));
    f.sim.advance(10s);
    ASSERT_TRUE(f.finish());
    EXPECT_EQ(f.reason(), "internal_error");
    auto line = f.logs->containing("session input did not open (the input driver's lock is held)");
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].field_text("input_open_running"), "1");
    ASSERT_EQ(f.teardowns.size(), 1u);
    ASSERT_TRUE(eventually([&] { return f.teardowns[0].finished(); }));
    EXPECT_EQ(f.counts.capture_stops.load(), 1);
    f.input_gate.open();
    ASSERT_TRUE(eventually([&] { return f.book->running_jobs.of("input-open") == 0; }));
    EXPECT_EQ(f.logs->count("input opened after its session was given up; closed"), 1u);
    EXPECT_EQ(f.counts.input_ends.load(), 1);
    EXPECT_EQ(f.logs->count("input session refused: no event of it is injected from now on"), 1u);
    // Its baseline was read as it opened, but a session that never ran has
    // no account to report.
    EXPECT_EQ(f.logs->count("session input opened; reach baseline read"), 1u);
    EXPECT_EQ(f.logs->count("input reach: the session's account (driver: the one the session had; driver_now: read "
                            "at its end, after the last session's input may have closed it)"),
              0u);
}

TEST(SessionStart, AllThreeStepsHandTheSessionOver) {
    Fixture f;
    f.readout->state = {4, 9, 1, input_reach::Driver::missing, false};
    f.start();
    ASSERT_TRUE(f.finish());
    ASSERT_TRUE(*f.result);
    auto& started = **f.result;
    EXPECT_TRUE(started.encoder);
    EXPECT_FALSE(started.ending->load());
    EXPECT_TRUE(started.input->open.load());
    EXPECT_EQ(f.counts.input_starts.load(), 1);
    EXPECT_EQ(f.logs->find(log::Level::Debug, "capture mode at session start")[0].field_text("capture"),
              "the primary monitor (game-only off)");
    EXPECT_EQ(f.counts.capture_stops.load(), 0);
    // The input's open read the session's reach baseline into its input-end
    // record: the account counts from there.
    auto opened = f.logs->find(log::Level::Debug, "session input opened; reach baseline read");
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].field_text("driver"), "missing");
    ASSERT_TRUE(started.input_end);
    f.readout->state = {4, 13, 1, input_reach::Driver::missing, false};
    EXPECT_EQ(started.input_end->report(), std::optional<bool>(true));
    auto account = f.logs->containing("input reach: the session's account");
    ASSERT_EQ(account.size(), 1u);
    EXPECT_EQ(account[0].field_text("lost"), "0");
    EXPECT_EQ(account[0].field_text("delivered"), "4");
    EXPECT_EQ(account[0].field_text("verdict"), "got_through");
    EXPECT_EQ(f.counts.input_ends.load(), 1);
    EXPECT_FALSE(started.input->open.load());
}

}  // namespace
}  // namespace halvern::core::session
