// The settling task on a manual runtime with real files: when the health
// report, the heartbeats, the confirmation look and the verdict happen, by
// the agent's events and the window thread's answers; then the steps'
// own edge lists.

#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "app/src/updater/settle/exit_mark.hpp"
#include "app/src/updater/settle/settle.hpp"
#include "app/src/updater/state/health.hpp"
#include "app/src/updater/state/update_state.hpp"
#include "app/src/updater/task/tests/run_all.hpp"
#include "base/log/capture_sink.hpp"
#include "base/runtime/manual_runtime.hpp"
#include "platform/testing/temp_dir.hpp"

namespace halvern::app::updater {
namespace {

using namespace std::chrono_literals;
using Event = core::agent::OrchestratorEvent;

constexpr std::uint32_t kPid = 555;

struct SettleRig {
    log::ScopedCapture logs;
    base::rt::ManualRuntime sim;
    platform::TempDir tmp;
    fs::path dir = tmp.path() / "updates";
    base::rt::Broadcast<Event> events{4};
    std::shared_ptr<core::agent::SharedStatus> status = std::make_shared<core::agent::SharedStatus>();
    ProbationSlot slot;
    std::atomic<bool> mark{false};
    core::agent_events::QueueSlot queue;
    CleanUpAnswer answer;
    bool window_answers = true;
    bool watchdog = true;
    int toasts = 0;
    base::Instant t0 = sim.timers().now();
    std::optional<base::rt::JoinHandle<void>> task;

    SettleRig() { std::filesystem::create_directories(dir); }

    void start(LaunchMode launch = NormalLaunch{}) {
        SettleInputs in;
        in.dir = dir;
        in.version = "1.1.0";
        in.launch = std::move(launch);
        in.events = events.subscribe();
        in.status = status;
        in.slot = &slot;
        in.pool = &sim.blocking();
        in.timers = &sim.timers();
        in.clean_up = [a = answer] { return a; };
        in.window_answers = [this]() -> base::rt::Awaitable<bool> { co_return window_answers; };
        in.world.clock = &sim.clock();
        in.world.pid = kPid;
        in.world.toast = [this](std::string, std::optional<std::string>) { ++toasts; };
        in.world.watchdog_running = [this] { return watchdog; };
        in.world.outcomes = OutcomeSink{&mark, &queue};
        task = sim.spawn("settle", settle_after_update(std::move(in)));
        settle();
    }
    // Runs until nothing is left to do, blocking work included.
    void settle() { updater::testing::run_all(sim); }
    // Moves the clock to `at` after the start, half a second at a time.
    void until(base::Duration at) {
        while (sim.timers().now() - t0 < at) {
            sim.advance(500ms);
            settle();
        }
    }
    void set_connected(bool on) {
        std::lock_guard lock(status->mutex);
        status->status.connected = on;
    }
    void connect() {
        set_connected(true);
        events.send(Event{Event::SignalingConnected{1}});
        settle();
    }
    [[nodiscard]] bool ended() { return task->try_join().has_value(); }
    [[nodiscard]] std::optional<Health> health() const {
        auto read = read_health(dir);
        if (auto* h = std::get_if<Health>(&read)) return *h;
        return std::nullopt;
    }
    [[nodiscard]] std::size_t count(std::string_view m) { return logs->count(m); }
};

constexpr const char* kStops = "updates: health reported and nothing to verify; the health watcher stops";

TEST(SettleAfterUpdate, AnOrdinaryStartOnlySaysThereIsNothingToDo) {
    SettleRig rig;
    rig.start();
    EXPECT_TRUE(rig.ended());
    EXPECT_EQ(rig.count("updates: no probation and nothing to verify; the health watcher stops"), 1u);
    EXPECT_FALSE(rig.slot.facts);
}

TEST(SettleAfterUpdate, OnProbationTheReportWaitsForTheConnectionThenBeatsFor150Seconds) {
    struct Case {
        const char* name;
        bool connected_at_start;
        base::Duration connect_at;      // when not at start
        base::Duration window_silent;   // the window thread answers from then on
        std::int64_t reported_at_s;
    };
    const Case cases[] = {
        {"connected at start", true, 0s, 0s, 0},
        {"connected at 40 s: reported at once", false, 40s, 0s, 40},
        {"the window thread silent for 20 s: one warning, then the report", true, 0s, 20s, 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SettleRig rig;
        rig.answer.on_probation = true;
        rig.answer.from = "1.0.0";
        rig.set_connected(c.connected_at_start);
        rig.window_answers = c.window_silent == 0s;
        rig.start();
        ASSERT_TRUE(rig.slot.facts);
        EXPECT_EQ(rig.slot.facts->version, "1.1.0");
        if (!c.connected_at_start) {
            rig.until(c.connect_at - 500ms);
            EXPECT_FALSE(std::filesystem::exists(rig.dir / "health.json"));
            rig.until(c.connect_at);
            rig.connect();
        }
        if (c.window_silent > 0s) {
            rig.until(c.window_silent - 500ms);
            EXPECT_FALSE(rig.health());
            rig.window_answers = true;
            rig.until(c.window_silent);
        }
        ASSERT_TRUE(rig.health());
        EXPECT_EQ(*rig.health()->healthy_at_ms / 1000 - 1'700'000'000, static_cast<std::uint64_t>(c.reported_at_s));
        EXPECT_EQ(rig.toasts, 1);
        const auto first_beat = rig.health()->beat_at_ms;
        rig.until(std::chrono::seconds(c.reported_at_s + 5));
        EXPECT_GT(rig.health()->beat_at_ms, first_beat);
        rig.until(std::chrono::seconds(c.reported_at_s + 149));
        EXPECT_FALSE(rig.ended());
        rig.until(std::chrono::seconds(c.reported_at_s + 151));
        EXPECT_EQ(rig.count("updates: probation heartbeat ends"), 1u);
        EXPECT_EQ(rig.count(kStops), 1u);
        EXPECT_TRUE(rig.ended());
        EXPECT_EQ(rig.count("updates: connected on probation, but the window thread does not answer; health not "
                            "reported yet"),
                  c.window_silent > 0s ? 1u : 0u);
        // The watchdog confirmed it meanwhile (no attempt on disk): the outcome, once.
        EXPECT_TRUE(rig.mark.load());
    }
}

TEST(SettleAfterUpdate, AHeartbeatStalledFor12SecondsIsWaitedForWithTwoWarningsThenTheNextFollowsAtOnce) {
    SettleRig rig;
    rig.answer.on_probation = true;
    rig.answer.from = "1.0.0";
    rig.set_connected(true);
    rig.start();
    ASSERT_TRUE(rig.health());
    const std::uint64_t reported = rig.health()->beat_at_ms.value_or(0);
    rig.until(4500ms);
    EXPECT_EQ(rig.count("updates: heartbeat"), 0u);
    {
        // The disk stalls: the beat due at 5 s waits on the writers' lock
        // while the clock runs 12 s on.
        std::unique_lock stalled(health_lock());
        while (rig.sim.timers().now() - rig.t0 < 17s) {
            rig.sim.advance(500ms);
            rig.sim.run_until_idle();
        }
        EXPECT_FALSE(rig.ended());
    }
    rig.settle();
    const auto waits = rig.logs->find(log::Level::Warn, "updates: still waiting for blocking work (the disk stalled?)");
    ASSERT_EQ(waits.size(), 2u);
    EXPECT_EQ(waits[0].field_text("what"), "write a heartbeat");
    EXPECT_EQ(waits[0].field_text("waited_ms"), "5000");
    EXPECT_EQ(waits[1].field_text("waited_ms"), "10000");
    // The next tick was 5 s after the stalled pass began: the next beat
    // comes at once, with the clock still at 17 s.
    EXPECT_EQ(rig.count("updates: heartbeat"), 2u);
    ASSERT_TRUE(rig.health());
    EXPECT_EQ(rig.health()->beat_at_ms, reported + 17'000);
    rig.until(22s);
    EXPECT_EQ(rig.count("updates: heartbeat"), 3u);
    // The beats keep their new phase (17 s, 22 s, … 147 s): the end at
    // 150 s is noticed at the tick of 152 s.
    rig.until(151s);
    EXPECT_FALSE(rig.ended());
    rig.until(152s);
    EXPECT_EQ(rig.count("updates: probation heartbeat ends"), 1u);
    EXPECT_TRUE(rig.ended());
}

TEST(SettleAfterUpdate, WithoutAConnectionNothingIsWrittenUntilTheEventsEnd) {
    SettleRig rig;
    rig.answer.on_probation = true;
    rig.start();
    rig.until(60s);
    EXPECT_FALSE(std::filesystem::exists(rig.dir / "health.json"));
    rig.events.close();
    rig.settle();
    EXPECT_EQ(rig.count("updates: agent events closed; the health watcher stops"), 1u);
    EXPECT_TRUE(rig.ended());
}

TEST(SettleAfterUpdate, MissedEventsLetTheAgentStateDecide) {
    SettleRig rig;
    rig.answer.on_probation = true;
    rig.start();
    rig.set_connected(true);
    for (int i = 0; i < 6; ++i) rig.events.send(Event{Event::SignalingDisconnected{}});
    rig.settle();
    ASSERT_EQ(rig.logs->find(log::Level::Debug, "updates: health watcher missed agent events; the state decides").size(),
              1u);
    EXPECT_TRUE(rig.health());
}

TEST(SettleAfterUpdate, AfterARollbackTheVerdictFallsOnceByTheConnectionOrAt120Seconds) {
    struct Case {
        const char* name;
        std::optional<base::Duration> connect_at;
        std::uint32_t strikes_after;
        std::int64_t judged_at_s;
    };
    const Case cases[] = {
        {"connected at 30 s: the failure stands", 30s, 1, -1},
        {"never connected: not blamed", std::nullopt, 0, 120},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SettleRig rig;
        UpdateState s;
        s.failures["1.2.0"] = Failure{1, 77, "no_health", true};
        ASSERT_TRUE(write_update_state(rig.dir, s));
        rig.start(RolledBackLaunch{*version::parse_semver("1.2.0"), false});
        EXPECT_EQ(rig.toasts, 1);
        EXPECT_TRUE(rig.mark.load());
        EXPECT_EQ(rig.count("updates: rolled back from 1.2.0; this is the previous version"), 1u);
        if (c.connect_at) {
            rig.until(*c.connect_at);
            rig.connect();
        } else {
            rig.until(119s);
            EXPECT_TRUE(read_update_state(rig.dir)->failures.at("1.2.0").unverified);
            rig.until(121s);
        }
        auto f = read_update_state(rig.dir)->failures.at("1.2.0");
        EXPECT_FALSE(f.unverified);
        EXPECT_EQ(f.strikes, c.strikes_after);
        if (c.judged_at_s >= 0) {
            EXPECT_EQ(static_cast<std::int64_t>(f.last_at_ms) / 1000 - 1'700'000'000, c.judged_at_s);
        }
        EXPECT_EQ(rig.count(kStops), 1u);
        EXPECT_TRUE(rig.ended());
    }
}

struct StepsRig {
    log::ScopedCapture logs;
    platform::TempDir tmp;
    fs::path dir = tmp.path();
    base::ManualClock clock{1'800'000'000'000};
    std::atomic<bool> mark{false};
    core::agent_events::QueueSlot queue;
    bool watchdog = false;
    SettleWorld world;
    StepsRig() {
        world.clock = &clock;
        world.pid = kPid;
        world.watchdog_running = [this] { return watchdog; };
        world.outcomes = OutcomeSink{&mark, &queue};
    }
};

TEST(ProbationSteps, HeartbeatAndReportKeepWhatIsTheirs) {
    StepsRig rig;
    report_health(rig.dir, "1.1.0", std::string("1.0.0"), i18n::Locale::En, rig.world);
    auto reported = std::get<Health>(read_health(rig.dir));
    rig.clock.advance(5s);
    write_heartbeat(rig.dir, "1.1.0", rig.world);
    auto beat = std::get<Health>(read_health(rig.dir));
    EXPECT_EQ(beat.healthy_at_ms, reported.healthy_at_ms);
    EXPECT_EQ(*beat.beat_at_ms, *reported.beat_at_ms + 5000);
    EXPECT_EQ(rig.logs->count("updates: health.json is not this process's; heartbeat rewrites it"), 0u);
    // Deleted meanwhile: one warning, a fresh record dated by this beat.
    std::filesystem::remove(rig.dir / "health.json");
    rig.clock.advance(5s);
    write_heartbeat(rig.dir, "1.1.0", rig.world);
    EXPECT_EQ(std::get<Health>(read_health(rig.dir)).healthy_at_ms, *reported.healthy_at_ms + 10000);
    EXPECT_EQ(rig.logs->count("updates: health.json is not this process's; heartbeat rewrites it"), 1u);
    // A clean-quit mark survives a report.
    ASSERT_TRUE(write_health(rig.dir, Health{"1.1.0", kPid, 1, 1, 9}));
    report_health(rig.dir, "1.1.0", std::nullopt, i18n::Locale::En, rig.world);
    EXPECT_EQ(std::get<Health>(read_health(rig.dir)).quit_at_ms, 9u);
}

TEST(ProbationSteps, TheReportConfirmsOnlyWithNoWatchdogAndItsOwnAttempt) {
    struct Case {
        const char* name;
        bool watchdog;
        std::optional<std::string> attempt_to;  // none: no attempt
        bool damaged;
        bool confirmed;
    };
    const Case cases[] = {
        {"a watchdog runs: state.json untouched", true, "1.1.0", false, false},
        {"no watchdog, its own attempt: confirmed here", false, "1.1.0", false, true},
        {"no watchdog, another version's attempt: rewritten unchanged", false, "2.0.0", false, false},
        {"no watchdog, a damaged state.json: started over, nothing recorded", false, std::nullopt, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StepsRig rig;
        rig.watchdog = c.watchdog;
        UpdateState s;
        if (c.attempt_to) s.attempt = Attempt{"1.0.0", *c.attempt_to, "e", "b", "", "", 1};
        s.failures["1.1.0"] = Failure{1, 1, "hung", false};
        ASSERT_TRUE(write_update_state(rig.dir, s));
        if (c.damaged) std::ofstream(rig.dir / "state.json") << "[";
        report_health(rig.dir, "1.1.0", std::string("1.0.0"), i18n::Locale::Ru, rig.world);
        auto after = read_update_state(rig.dir);
        ASSERT_TRUE(after);
        if (c.watchdog) {
            EXPECT_EQ(*after, s);
        }
        EXPECT_EQ(rig.logs->count("updates: no watchdog left; update confirmed here"), c.confirmed ? 1u : 0u);
        EXPECT_EQ(rig.mark.load(), c.confirmed);
        if (c.confirmed) {
            EXPECT_FALSE(after->attempt);
            EXPECT_TRUE(after->failures.empty());
        }
    }
}

// A version confirms an update only while its path still holds its image:
// once another program was put there (a rollback puts the old one back),
// neither its own confirmation with no watchdog left nor the record of the
// watchdog's confirmation is made in its name.
TEST(ProbationSteps, AConfirmationIsMadeOnlyWhileThePathHoldsThisImage) {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    ASSERT_FALSE(ec) << ec.message();
    struct Case {
        const char* name;
        bool watchdog_confirmed;  // false: the report confirms with no watchdog left
        bool path_holds_this_image;
    };
    const Case cases[] = {
        {"no watchdog left, the path holds this image: confirmed", false, true},
        {"no watchdog left, another program on the path: not confirmed", false, false},
        {"the watchdog confirmed, the path holds this image: recorded", true, true},
        {"the watchdog confirmed, another program on the path: not recorded", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StepsRig rig;
        rig.world.pid = static_cast<std::uint32_t>(::getpid());
        rig.world.program = self;
        if (!c.path_holds_this_image) {
            rig.world.program = rig.tmp.path() / self.filename();
            std::ofstream(*rig.world.program) << "the version a rollback put back";
        }
        UpdateState s;
        if (!c.watchdog_confirmed) s.attempt = Attempt{"1.0.0", "1.1.0", "e", "b", "", "", 1};
        ASSERT_TRUE(write_update_state(rig.dir, s));
        if (c.watchdog_confirmed) {
            confirm_update(rig.dir, std::string("1.0.0"), "1.1.0", rig.world);
        } else {
            report_health(rig.dir, "1.1.0", std::string("1.0.0"), i18n::Locale::En, rig.world);
        }
        EXPECT_EQ(rig.mark.load(), c.path_holds_this_image);
        auto after = read_update_state(rig.dir);
        ASSERT_TRUE(after);
        EXPECT_EQ(after->attempt.has_value(), !c.watchdog_confirmed && !c.path_holds_this_image);
        EXPECT_EQ(rig.logs->containing("not done — the program's path no longer holds this version").size(),
                  c.path_holds_this_image ? 0u : 1u);
    }
}

TEST(ProbationSteps, OneOutcomeAProcessWithItsReasonAsAShortId) {
    struct Case {
        const char* reason;
        const char* shown;
    };
    const Case cases[] = {{"Exited On-Probation.x:y", "exited_on_probation_x_y"}, {"ошибка", "-"}, {"", "-"},
                          {"a-very-long-reason-that-is-past-thirty-two", "-"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        StepsRig rig;
        record_update_outcome("1.0.0", "1.1.0", UpdateOutcome::RolledBack, std::string_view(c.reason),
                              OutcomeAt{5, "state_json_strike"}, "test", rig.world.outcomes);
        record_update_outcome("1.0.0", "1.1.0", UpdateOutcome::Confirmed, std::nullopt, OutcomeAt{6, "x"}, "again",
                              rig.world.outcomes);
        auto lines = rig.logs->find(log::Level::Info, "updates: the update's outcome recorded for the server (update_finished)");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].field_text("reason"), c.shown);
        EXPECT_EQ(lines[0].field_text("outcome"), "rolled_back");
        EXPECT_EQ(rig.logs->count("updates: the update's outcome was recorded by this process already"), 1u);
    }
}

TEST(Verdicts, AStrikeTakenBackNeverGoesBelowZero) {
    struct Case {
        const char* name;
        std::optional<Failure> before;
        bool reached;
        std::optional<Failure> after;  // at the clock's now for last_at_ms 0
    };
    const std::uint64_t now = 1'800'000'000'000;
    const Case cases[] = {
        {"unverified, offline: not blamed", Failure{1, 5, "no_health", true}, false, Failure{0, now, "no_health", false}},
        {"unverified, online: stands", Failure{1, 5, "no_health", true}, true, Failure{1, 5, "no_health", false}},
        {"no strikes left, offline: still 0", Failure{0, 5, "no_health", true}, false, Failure{0, now, "no_health", false}},
        {"a verified failure: nothing to settle", Failure{2, 5, "hung", false}, false, Failure{2, 5, "hung", false}},
        {"no record: an empty state.json written", std::nullopt, false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StepsRig rig;
        if (c.before) {
            UpdateState s;
            s.failures["1.2.0"] = *c.before;
            ASSERT_TRUE(write_update_state(rig.dir, s));
        }
        judge_failed_version(rig.dir, "1.2.0", c.reached, rig.world);
        auto state = read_update_state(rig.dir);
        ASSERT_TRUE(state);
        ASSERT_TRUE(std::filesystem::exists(rig.dir / "state.json"));
        if (c.after) {
            EXPECT_EQ(state->failures.at("1.2.0"), *c.after);
        } else {
            EXPECT_TRUE(state->failures.empty());
        }
    }
    // The rollback's outcome without state.json: no reason, dated now.
    StepsRig rig;
    start_after_rollback(rig.dir, "1.2.0", "1.1.0", rig.world);
    auto lines = rig.logs->find(log::Level::Info, "updates: the update's outcome recorded for the server (update_finished)");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].field_text("at_source"), "now_no_strike_on_disk");
    EXPECT_EQ(lines[0].field_text("reason"), "-");
}

TEST(ProbationExit, TheCleanQuitMarkOnlyForAQuitOnProbation) {
    struct Case {
        const char* name;
        bool facts;
        bool orchestrator_ended;
        bool busy;
        bool marked;
    };
    const Case cases[] = {
        {"not on probation", false, false, false, false},
        {"the orchestrator ended", true, true, false, false},
        {"the slot busy", true, false, true, false},
        {"a quit on probation", true, false, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StepsRig rig;
        ProbationSlot slot;
        if (c.facts) slot.facts = ProbationFacts{rig.dir, "1.1.0", std::string("1.0.0")};
        ASSERT_TRUE(write_health(rig.dir, Health{"1.1.0", kPid, 100, 200, {}}));
        std::unique_lock busy(slot.mutex, std::defer_lock);
        if (c.busy) busy.lock();
        // Another thread, as at a real exit (the lock may be this one's).
        std::thread([&] { report_probation_exit(c.orchestrator_ended, slot, rig.world); }).join();
        if (c.busy) busy.unlock();
        auto h = std::get<Health>(read_health(rig.dir));
        EXPECT_EQ(h.quit_at_ms.has_value(), c.marked);
        EXPECT_EQ(h.healthy_at_ms, 100u);
        EXPECT_EQ(rig.mark.load(), c.marked);
    }
}

}  // namespace
}  // namespace halvern::app::updater
