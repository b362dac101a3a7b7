// The watch, the rollback and the confirmation on a manual clock, with a
// scripted new version (its health record and its exit as functions of the
// time since the watch began) and real state.json files in a temp folder.

#include <fstream>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/src/updater/state/update_state.hpp"
#include "app/src/updater/watchdog/daily_log.hpp"
#include "app/src/updater/watchdog/watchdog.hpp"
#include "base/log/capture_sink.hpp"
#include "base/log/log.hpp"
#include "platform/testing/temp_dir.hpp"

namespace halvern::app::updater {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr std::uint32_t kPid = 4242;
// The wall time at which each rig starts; tests subtract it from recorded times to get
// milliseconds since the start.
constexpr std::int64_t kWall0 = 1'800'000'000'000;

// One successful call of `world.start`, kept for the checks.
struct Start {
    fs::path program;
    std::vector<std::string> args;
    fs::path folder;
};

// A new version as the watch sees it; times in ms since the watch began.
struct Script {
    // Empty means that the version never reports itself healthy.
    std::optional<std::int64_t> report_at;
    // Beats every `beat_every` ms from the report on, except inside `pause`.
    std::int64_t beat_every = 5000;
    std::optional<std::pair<std::int64_t, std::int64_t>> pause;  // [from, to)
    // When false, the beat mark stays at the value it had in the report.
    bool beats_at_all = true;
    // The quit is only a mark in the record, while `exit_at` ends the process; a clean quit sets
    // both and a crash only the exit.
    std::optional<std::int64_t> quit_at;
    std::optional<std::int64_t> exit_at;
    // Another pid makes the record look like that of a different process.
    std::uint32_t record_pid = kPid;
};

// A watchdog context whose world is scripted and runs on a manual clock. The functions capture
// `this` and the context points at the clock, so a rig must stay where it was built.
struct Rig {
    platform::TempDir tmp;
    base::ManualClock clock{kWall0};
    // Reads `clock`, which therefore has to be declared before it.
    base::Instant t0 = clock.now();
    Script script;
    std::optional<std::string> restore_fails;
    std::set<fs::path> will_not_start;
    std::vector<Start> starts;
    bool ended = false;
    WatchdogContext ctx;

    Rig() {
        ctx.args.exe = tmp.path() / "app" / "halvern_app";
        ctx.args.target = WatchdogLaunch{1};
        ctx.args.timeout_s = 180;
        ctx.args.expect = *version::parse_semver("1.1.0");
        ctx.args.from = *version::parse_semver("1.0.0");
        ctx.updates_dir = tmp.path() / "updates";
        ctx.backup = ctx.updates_dir / "previous" / "halvern_app";
        ctx.backup_sha256 = std::string(64, 'A');
        auto& w = ctx.world;
        w.clock = &clock;
        // Sleeping is the only thing in the rig that moves time, so the watch advances exactly as
        // far as it sleeps.
        w.sleep = [this](base::Duration d) { clock.advance(d); };
        // Ignores the limit and answers at once from the script, without moving the clock.
        w.wait = [this](const platform::WatchedProcess&, base::Duration) -> std::expected<platform::WaitResult, std::string> {
            return gone() ? platform::WaitResult::Exited : platform::WaitResult::StillRuns;
        };
        w.exit_code = [](const platform::WatchedProcess&) -> std::optional<std::uint32_t> { return 139u; };
        // Only notes that the end was asked for; `gone` still goes by the script.
        w.end = [this](const platform::WatchedProcess&) -> std::expected<void, std::string> {
            ended = true;
            return {};
        };
        w.read_health = [this](const fs::path&) { return health(); };
        // Empty unless the test sets an error, and empty means that the restore succeeded.
        w.restore = [this](const fs::path&, const fs::path&, std::string_view) { return restore_fails; };
        w.start = [this](const fs::path& program, const std::vector<std::string>& args,
                         const fs::path& folder) -> std::expected<std::uint32_t, std::string> {
            // A refused start is not recorded, so `starts` holds only the programs that came up.
            if (will_not_start.contains(program)) return std::unexpected("start " + program.string() + ": refused");
            starts.push_back({program, args, folder});
            return 77u;
        };
    }

    [[nodiscard]] std::int64_t now_ms() const { return base::to_ms(clock.now() - t0); }
    [[nodiscard]] bool gone() const { return script.exit_at && now_ms() >= *script.exit_at; }

    [[nodiscard]] HealthRead health() const {
        const auto t = now_ms();
        const auto& s = script;
        if (!s.report_at || t < *s.report_at) {
            // A quit before the report leaves a record with the quit mark alone, without health or
            // beat.
            if (s.quit_at && t >= *s.quit_at) return Health{"1.1.0", s.record_pid, {}, {}, 1};
            return HealthMissing{};
        }
        Health h{"1.1.0", s.record_pid, 1000, 1000, {}};
        if (s.beats_at_all) {
            // The integer division rounds down to the latest beat: with a report at 5000 and a
            // beat every 5000, time 12000 gives 5000 + 1 * 5000 = 10000.
            std::int64_t last = *s.report_at + (t - *s.report_at) / s.beat_every * s.beat_every;
            if (s.pause && last >= s.pause->first && last < s.pause->second) {
                // A beat that would fall inside the pause is replaced by the last one before it:
                // with a report at 5000, a beat every 500 and a pause from 10000, that is 5000 + 9
                // * 500 = 9500.
                last = *s.report_at + (s.pause->first - 1 - *s.report_at) / s.beat_every * s.beat_every;
            }
            // Offset by the report's own mark of 1000, so even the first beat, 6000 for a report
            // at 5000, differs from the mark seen in the report.
            h.beat_at_ms = 1000 + static_cast<std::uint64_t>(last);
        }
        if (s.quit_at && t >= *s.quit_at) h.quit_at_ms = 2;
        return h;
    }

    // A failed ASSERT leaves only this helper; the calling test goes on.
    void write_state(const UpdateState& state) { ASSERT_TRUE(write_update_state(ctx.updates_dir, state)); }
    // Needs a readable state.json: the result is dereferenced without a check.
    [[nodiscard]] UpdateState state() const { return *read_update_state(ctx.updates_dir); }
};

// The attempt leads to 1.1.0, the version that the rig's context expects.
UpdateState with_attempt() {
    UpdateState s;
    s.attempt = Attempt{"1.0.0", "1.1.0", "/x/halvern_app", "/x/previous", std::string(64, 'A'), std::string(64, 'B'), 5};
    return s;
}

// Scripts in one line each: S().report(5000).exit(12000).
struct S {
    Script s;
    S& report(std::int64_t at) { s.report_at = at; return *this; }
    S& beats(std::int64_t every) { s.beat_every = every; return *this; }
    S& no_beats() { s.beats_at_all = false; return *this; }
    S& pause(std::int64_t from, std::int64_t to) { s.pause = std::pair(from, to); return *this; }
    S& quit(std::int64_t at) { s.quit_at = at; return *this; }
    S& exit(std::int64_t at) { s.exit_at = at; return *this; }
    S& pid(std::uint32_t p) { s.record_pid = p; return *this; }
    operator Script() const { return s; }  // NOLINT: reads as a table
};

struct WatchCase {
    const char* name;
    Script script;
    std::uint64_t timeout_s;
    int code;
    // The exit code is 0 in all rows of the table, so this reason is what tells a rollback from a
    // confirmation.
    std::optional<const char*> reason;  // none: confirmed or stepped aside
    std::int64_t decided_at_ms;         // clock when the judgement fell
    // Set for the row where the watch steps aside and must leave state.json as it was, attempt
    // included.
    bool state_untouched = false;
};

// The times follow from a 60 s probation and a 20 s limit between beats. A report at 5000 confirms
// at 65000, and one at 179000, just inside the 180 s timeout, at 239000. With a pause from 10000
// the last beat is at 9500, so the verdict falls at 29500; if the beats return at 29000, the gap
// is 19.5 s and the version survives.
TEST(WatchHealth, JudgesByTheRecordAndTheProcessAsTheTableSays) {
    const WatchCase cases[] = {
        {"healthy, beating: confirmed 60 s after the report was seen", S().report(5000), 180, 0, {}, 65000},
        {"reported, then never a new beat: hung 20 s after the report", S().report(5000).no_beats(), 180, 0, "hung",
         25000},
        {"a 19 s pause of the heartbeat is survived", S().report(5000).beats(500).pause(10000, 29000), 180, 0, {},
         65000},
        {"a 20 s pause is not", S().report(5000).beats(500).pause(10000, 40000), 180, 0, "hung", 29500},
        {"a report 1 s before the timeout starts the probation", S().report(179000), 180, 0, {}, 239000},
        {"another process's record never counts", S().report(1000).pid(7), 180, 0, "no_health", 180000},
        {"no report within a short timeout", S(), 30, 0, "no_health", 30000},
        {"clean quit after the report: confirmed at once", S().report(5000).quit(9000).exit(9000), 180, 0, {}, 9000},
        {"clean quit before the report: stepped aside", S().quit(3000).exit(3000), 180, 0, {}, 3000, true},
        {"crash after the report", S().report(5000).exit(12000), 180, 0, "exited_on_probation", 12000},
        {"crash before the report", S().exit(4000), 180, 0, "exited", 4000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.script = c.script;
        rig.ctx.args.timeout_s = c.timeout_s;
        rig.write_state(with_attempt());
        // No real process stands behind it: the rig's functions ignore the object and go by the
        // script.
        platform::WatchedProcess process(-1, kPid);
        int code = watch_health(rig.ctx, process);
        EXPECT_EQ(code, c.code);
        auto state = rig.state();
        if (c.state_untouched) {
            // Compares the whole state, so a changed field fails the row as much as a lost
            // attempt.
            EXPECT_EQ(state, with_attempt());
            EXPECT_EQ(rig.now_ms(), c.decided_at_ms);
            continue;
        }
        EXPECT_FALSE(state.attempt);
        if (!c.reason) {
            // A confirmation comes without the rollback's pause, so the clock still stands at the
            // moment of the decision.
            EXPECT_EQ(rig.now_ms(), c.decided_at_ms);
            EXPECT_TRUE(state.failures.empty());
            EXPECT_TRUE(rig.starts.empty());
            continue;
        }
        // The strike is dated when it was taken; the 2 s pause follows.
        ASSERT_TRUE(state.failures.contains("1.1.0"));
        const Failure& f = state.failures.at("1.1.0");
        EXPECT_EQ(f.reason, *c.reason);
        EXPECT_EQ(f.strikes, 1u);
        EXPECT_EQ(f.unverified, std::string_view(*c.reason) == "no_health");
        // Dated at the decision and not after the pause, which shows that the strike is recorded
        // before the rollback sleeps.
        EXPECT_EQ(static_cast<std::int64_t>(f.last_at_ms) - kWall0, c.decided_at_ms);
        EXPECT_EQ(rig.now_ms(), c.decided_at_ms + 2000);
        // The rollback ends only a process that still runs; in the rows with an exit there is
        // nothing left to end.
        EXPECT_EQ(rig.ended, !c.script.exit_at);
        ASSERT_EQ(rig.starts.size(), 1u);
        EXPECT_EQ(rig.starts[0].program, rig.ctx.args.exe);
        // No "--hidden" here, because the rig leaves that option unset.
        EXPECT_EQ(rig.starts[0].args, (std::vector<std::string>{"--rolled-back-from", "1.1.0"}));
    }
}

// The process is gone, so the record alone decides. Health with a quit confirms, health without
// one is a crash on probation, and a quit without health changes nothing. A record of version
// 1.0.0 counts as no record, even with all its marks set.
TEST(JudgeGoneVersion, GoesByTheRecordAlone) {
    struct Case {
        const char* name;
        HealthRead read;
        int code;
        std::optional<const char*> reason;
        bool touched;
    };
    const Case cases[] = {
        {"both marks: confirmed", Health{"1.1.0", kPid, 1, 2, 3}, 0, {}, true},
        {"health without quit", Health{"1.1.0", kPid, 1, 2, {}}, 0, "exited_on_probation", true},
        {"quit without health: nothing done", Health{"1.1.0", kPid, {}, {}, 3}, 0, {}, false},
        {"no file", HealthMissing{}, 0, "exited", true},
        {"another version's", Health{"1.0.0", kPid, 1, 2, 3}, 0, "exited", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        rig.write_state(with_attempt());
        // Replaces the scripted record with the fixed one of the row.
        rig.ctx.world.read_health = [&](const fs::path&) { return c.read; };
        EXPECT_EQ(judge_gone_version(rig.ctx, kPid), c.code);
        auto state = rig.state();
        // A judgement clears the attempt, whether it confirms or rolls back; only the row where
        // nothing is done keeps it.
        EXPECT_EQ(state.attempt.has_value(), !c.touched);
        EXPECT_EQ(state.failures.contains("1.1.0"), c.reason.has_value());
        if (c.reason) {
            EXPECT_EQ(state.failures.at("1.1.0").reason, *c.reason);
        }
    }
}

// The code depends on the restore and on whether anything starts, so the backup running after a
// good restore gives 0 and after a failed one gives 4.
TEST(RollBack, StartsTheExeThenTheBackupAndAnswersByTheRestore) {
    struct Case {
        const char* name;
        std::optional<std::string> restore_fails;
        bool exe_refuses;
        bool backup_refuses;
        int code;
        std::vector<const char*> started;  // "exe" or "backup"
        bool backup_is_exe = false;        // the backup's path names the exe's file, written another way
    };
    const Case cases[] = {
        {"restored: the exe runs", {}, false, false, 0, {"exe"}},
        {"restored, the exe refuses: the backup as last resort, still 0", {}, true, false, 0, {"backup"}},
        {"not restored: only the backup, and 4", std::string("held"), false, false, 4, {"backup"}},
        {"nothing starts: 4", {}, true, true, 4, {}},
        {"the backup is the exe, which refuses: it is not tried twice", {}, true, false, 4, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        // Writes the exe's path with an extra "." in it. Only the exe's own spelling is refused
        // below, so a second try under this spelling would start and be seen in `starts`.
        if (c.backup_is_exe) rig.ctx.backup = rig.ctx.args.exe.parent_path() / "." / rig.ctx.args.exe.filename();
        rig.ctx.args.hidden = true;
        rig.restore_fails = c.restore_fails;
        if (c.exe_refuses) rig.will_not_start.insert(rig.ctx.args.exe);
        if (c.backup_refuses) rig.will_not_start.insert(rig.ctx.backup);
        // A damaged state.json is started over with the strike alone.
        std::filesystem::create_directories(rig.ctx.updates_dir);
        { std::ofstream(rig.ctx.updates_dir / "state.json") << "{ not json"; }
        // No process is passed, as when the mismatch is found before the launch.
        EXPECT_EQ(roll_back(rig.ctx, nullptr, RollbackReason::ExeMismatch), c.code);
        // Checked with ASSERT because the loop below indexes both lists.
        ASSERT_EQ(rig.starts.size(), c.started.size());
        for (std::size_t i = 0; i < c.started.size(); ++i) {
            EXPECT_EQ(rig.starts[i].program, std::string_view(c.started[i]) == "exe" ? rig.ctx.args.exe : rig.ctx.backup);
            // The working folder is the exe's own, even when the backup is the program started.
            EXPECT_EQ(rig.starts[i].folder, rig.ctx.args.exe.parent_path());
            EXPECT_EQ(rig.starts[i].args, (std::vector<std::string>{"--rolled-back-from", "1.1.0", "--hidden"}));
        }
        // Readable again although the file was damaged before: the rollback wrote a fresh one.
        auto state = rig.state();
        EXPECT_FALSE(state.attempt);
        ASSERT_TRUE(state.failures.contains("1.1.0"));
        EXPECT_EQ(state.failures.at("1.1.0").reason, "exe_mismatch");
        EXPECT_FALSE(state.failures.at("1.1.0").unverified);
    }
}

TEST(ConfirmByWatchdog, ClearsAnyAttemptAndTheFailuresUpToTheVersion) {
    Rig rig;
    UpdateState s = with_attempt();
    // An attempt to some other version is dropped as well.
    s.attempt->to = "9.9.9";
    // Four of the five keys go: the version itself, an older one, its release candidate, which
    // sorts before 1.1.0, and a key that is no version at all. Only the newer 1.2.0 stays.
    for (const char* key : {"1.1.0", "1.0.5", "not-a-version", "1.1.0-rc.1", "1.2.0"}) s.failures[key] = Failure{1, 5, "hung", false};
    rig.write_state(s);
    confirm_by_watchdog(rig.ctx, Observation{});
    auto state = rig.state();
    EXPECT_FALSE(state.attempt);
    ASSERT_EQ(state.failures.size(), 1u);
    EXPECT_TRUE(state.failures.contains("1.2.0"));
}

// Nine old logs and the new one make ten. The seven newest are the 14th and the 9th down to the
// 4th, so the first three days are removed.
TEST(WatchdogDailyLog, NamesByUtcDayAndKeepsTheNewestSeven) {
    platform::TempDir tmp;
    EXPECT_EQ(watchdog_log_name(1'797'206'400'000), "halvern-watchdog.2026-12-14.log");
    for (int day = 1; day <= 9; ++day) {
        std::ofstream(tmp.path() / fmt::format("halvern-watchdog.2026-12-0{}.log", day)) << "old\n";
    }
    // As old as the oldest watchdog log but with another prefix, so the clean-up must leave it
    // alone.
    std::ofstream(tmp.path() / "halvern-app.2026-12-01.log") << "other\n";
    WatchdogDailyLog sink(tmp.path());
    log::Record r;
    r.message = "watchdog started";
    r.target = "t";
    r.wall_unix_ms = 1'797'206'400'000;
    // The constructor opens nothing; this first write creates the day's file and removes the old
    // ones.
    sink.write(r);
    sink.flush();
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path())) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"halvern-app.2026-12-01.log", "halvern-watchdog.2026-12-04.log",
                                            "halvern-watchdog.2026-12-05.log", "halvern-watchdog.2026-12-06.log",
                                            "halvern-watchdog.2026-12-07.log", "halvern-watchdog.2026-12-08.log",
                                            "halvern-watchdog.2026-12-09.log", "halvern-watchdog.2026-12-14.log"}));
    std::ifstream in(tmp.path() / "halvern-watchdog.2026-12-14.log");
    std::string line;
    // The record is the first line because the file is new: a note would come before it only if a
    // file at that name had been replaced.
    std::getline(in, line);
    EXPECT_NE(line.find("watchdog started"), std::string::npos);
    // The new log may be read and written by its owner only.
    EXPECT_EQ(std::filesystem::status(tmp.path() / "halvern-watchdog.2026-12-14.log").permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

}  // namespace
}  // namespace halvern::app::updater
