// The launch command line: both readings as tables of argument lists, the
// watchdog's command line read back, and the hand-over waits against real
// processes (a sleeping child, a stopped older copy of this program, an
// older process of another program), with short limits.

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "app/src/updater/launch/command_line.hpp"
#include "base/log/capture_sink.hpp"
#include "platform/process.hpp"
#include "platform/testing/child_output.hpp"

// Declared by hand so that the spawned children can be given this process's own environment.
extern char** environ;

namespace halvern::app::updater {
namespace {

using Args = std::vector<std::string>;

// Dereferences the parse result unchecked, so it is only for literals known to be valid versions.
version::SemVer v(const char* text) { return *version::parse_semver(text); }

// EXPECT is used because ASSERT cannot return from a function with a result. If the reading is of
// the other kind, std::get throws and the test fails there.
LaunchRecord launch(const Args& args) {
    auto reading = read_command_line(args);
    EXPECT_TRUE(std::holds_alternative<LaunchRecord>(reading));
    return std::get<LaunchRecord>(std::move(reading));
}

// The outer variant only says that the line was meant for the watchdog; the reading inside still
// holds either the arguments or the problem found.
WatchdogReading watchdog(const Args& args) {
    auto reading = read_command_line(args);
    EXPECT_TRUE(std::holds_alternative<WatchdogReading>(reading));
    return std::get<WatchdogReading>(std::move(reading));
}

// An option takes the next argument as its value even if that looks like a flag: in
// "--relaunched-from --hidden" the flag is used up, and the start is not hidden. Bad values leave
// a note and never stop the start.
TEST(LaunchReading, EachRowGivesItsModeFlagsAndNotes) {
    struct Row {
        Args args;
        LaunchMode mode;
        std::vector<std::string> notes;
        std::vector<std::string> ignored = {};
        std::optional<std::uint32_t> relaunched_from = std::nullopt;
        bool paused = false;
        bool autostart = false;
    };
    // Process ids may have spaces and a plus sign around them, so " +42 " is 42, while 4294967296
    // is one more than 32 bits hold. A bad repeat keeps the earlier good value: 7 then x leaves 7
    // and a note. A rollback wins over an update. Flags match by exact case, so --Hidden lands
    // among the ignored arguments.
    const Row rows[] = {
        {{}, NormalLaunch{false}, {}},
        {{"--hidden", "--hidden", "--autostart", "-x", "--Hidden"}, NormalLaunch{true}, {}, {"-x", "--Hidden"}, {}, false, true},
        {{"--relaunched-from", "--hidden"}, NormalLaunch{false}, {"--relaunched-from --hidden: not a process id"}},
        {{"--relaunched-from", "0"}, NormalLaunch{false}, {"--relaunched-from 0: process id 0"}},
        {{"--relaunched-from", " +42 "}, NormalLaunch{false}, {}, {}, 42u},
        {{"--relaunched-from", "-4"}, NormalLaunch{false}, {"--relaunched-from -4: not a process id"}},
        {{"--relaunched-from", "4294967296"}, NormalLaunch{false}, {"--relaunched-from 4294967296: not a process id"}},
        {{"--relaunched-from", "7", "--relaunched-from", "x"}, NormalLaunch{false},
         {"--relaunched-from x: not a process id"}, {}, 7u},
        {{"--after-update"}, NormalLaunch{false}, {"--after-update without a process id"}},
        {{"--rolled-back-from"}, NormalLaunch{false}, {"--rolled-back-from without a version"}},
        {{"--rolled-back-from", "vv1.2.3"}, RolledBackLaunch{v("1.2.3"), false}, {}},
        {{"--after-update", "5", "--hidden"}, AfterUpdateLaunch{5, true}, {}},
        {{"--paused"}, NormalLaunch{false},
         {"--paused without --relaunched-from (only a relaunch passes it): ignored, the pause as config.json has it"}},
        {{"--paused", "--relaunched-from", "9"}, NormalLaunch{false}, {}, {}, 9u, true},
        {{"--after-update", "5", "--rolled-back-from", "1.0.0"}, RolledBackLaunch{v("1.0.0"), false},
         {"both --after-update 5 and --rolled-back-from 1.0.0: taken as a rollback"}},
        {{"--after-update", "5", "--relaunched-from", "6"}, AfterUpdateLaunch{5, false},
         {"both --after-update 5 and --relaunched-from 6 (never written together): both waited for"}, {}, 6u},
    };
    for (const Row& row : rows) {
        std::string joined;
        for (const auto& a : row.args) joined += a + " ";
        SCOPED_TRACE(joined);
        LaunchRecord r = launch(row.args);
        EXPECT_EQ(r.mode, row.mode);
        EXPECT_EQ(r.notes, row.notes);
        EXPECT_EQ(r.ignored, row.ignored);
        EXPECT_EQ(r.relaunched_from, row.relaunched_from);
        EXPECT_EQ(r.paused, row.paused);
        EXPECT_EQ(r.autostart, row.autostart);
        // Reading the line opens no process; both results stay empty until run_launch_waits fills
        // them.
        EXPECT_FALSE(r.update_wait);
        EXPECT_FALSE(r.relaunch_wait);
    }
    // An upper-case V is no version prefix.
    LaunchRecord upper = launch({"--rolled-back-from", "V1.2.3"});
    // Asserted, because the next line indexes the first note. Only its start is compared there,
    // which leaves the parser's own wording after the colon free.
    ASSERT_EQ(upper.notes.size(), 1u);
    EXPECT_TRUE(upper.notes[0].starts_with("--rolled-back-from V1.2.3: not a version: ")) << upper.notes[0];
}

// Unlike an ordinary launch, which goes on with notes, a watchdog line is refused at its first
// problem.
TEST(WatchdogReading, TheFirstProblemEndsItAndAWholeLineReadsBack) {
    const Args base = {"--update-watchdog", "--expect", "1.4.0", "--from", "1.3.0", "--exe", "/opt/h/halvern_app"};
    auto with = [&](Args more) {
        Args a = base;
        a.insert(a.end(), more.begin(), more.end());
        return a;
    };
    struct Row {
        Args args;
        std::string problem;  // empty: accepted
    };
    // The rows fix the order of the checks. A bad value is reported before missing options: a
    // relative --exe wins over the absent --expect. Then come --expect, --from, their equality,
    // --exe, and last --parent or --adopt. Timeouts of 30 and 1800 are both allowed, 29 and 1801
    // are not. A timeout is not trimmed, so " 60" fails and its space shows up as a double one in
    // the message.
    const Row rows[] = {
        {with({"--parent", "4242"}), ""},
        {with({"--adopt", "7", "--timeout", "30"}), ""},
        {with({"--parent", "1", "--timeout", "+1800"}), ""},
        {with({"--parent", "1", "--timeout", "29"}), "--timeout 29: outside 30..=1800 seconds"},
        {with({"--parent", "1", "--timeout", "1801"}), "--timeout 1801: outside 30..=1800 seconds"},
        {with({"--parent", "1", "--timeout", " 60"}), "--timeout  60: not a number of seconds"},
        {with({"--parent", "1", "--parent", "2"}), "--parent and --adopt are exclusive"},
        {with({"--adopt", "1", "--parent", "2"}), "--parent and --adopt are exclusive"},
        {with({"--parent", "1", "--autostart"}), "unexpected argument --autostart"},
        {with({"--parent"}), "--parent without a value"},
        {with({"--parent", "0"}), "--parent: process id 0"},
        {{"--autostart", "--update-watchdog"}, "unexpected argument --autostart"},
        {{"--update-watchdog", "--exe", "rel/halvern"}, "--exe rel/halvern: not an absolute path"},
        {{"--update-watchdog", "--from", "1.0.0"}, "--expect is missing"},
        {{"--update-watchdog", "--expect", "1.0.0"}, "--from is missing"},
        {{"--update-watchdog", "--expect", "1.2.3", "--from", "v1.2.3"}, "--expect and --from are the same version, 1.2.3"},
        {{"--update-watchdog", "--expect", "1.2.4", "--from", "1.2.3"}, "--exe is missing"},
        {base, "--parent or --adopt is missing"},
    };
    for (const Row& row : rows) {
        std::string joined;
        for (const auto& a : row.args) joined += a + " ";
        SCOPED_TRACE(joined);
        auto read = watchdog(row.args);
        if (row.problem.empty()) {
            ASSERT_TRUE(read) << read.error();
            // Round trip: the accepted arguments are written out as a command line and read again,
            // and must come back equal, so writer and reader cannot drift apart.
            EXPECT_EQ(watchdog(watchdog_command_line(*read)), read);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error(), row.problem);
        }
    }
    const WatchdogArgs args{"/opt/h/halvern_app", WatchdogLaunch{4242}, 180, v("1.4.0"), v("1.3.0"), false};
    // The writer puts the options in a fixed order and spells out the timeout.
    EXPECT_EQ(watchdog_command_line(args), (Args{"--update-watchdog", "--expect", "1.4.0", "--from", "1.3.0", "--exe",
                                                 "/opt/h/halvern_app", "--parent", "4242", "--timeout", "180"}));
    // No --timeout is given here, yet the result equals arguments holding 180, which pins the
    // default to 180 seconds.
    EXPECT_EQ(watchdog(with({"--parent", "4242"})), args);
}

// --- the waits, on real processes ---------------------------------------------------

pid_t spawn_sleep() {
    // The child lives up to 60 seconds unless signalled. The caller has to end it and reap it with
    // waitpid, or it stays behind as a zombie.
    pid_t pid = 0;
    const char* argv[] = {"/bin/sleep", "60", nullptr};
    EXPECT_EQ(::posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
    return pid;
}

// A copy of this program that stops itself at once (as a stuck older
// instance would hang on its way out).
pid_t fork_stopped_copy() {
    pid_t pid = ::fork();
    // The fork runs the same executable image, which is what the relaunch wait looks for. Should
    // it ever be continued, _exit leaves at once without running the test program's exit handlers
    // a second time.
    if (pid == 0) {
        ::raise(SIGSTOP);
        ::_exit(0);
    }
    int status = 0;
    // WUNTRACED makes waitpid return for a stopped child as well; without it the call would block,
    // as this child does not exit. Once it returns, the copy is known to be stopped.
    EXPECT_EQ(::waitpid(pid, &status, WUNTRACED), pid);
    return pid;
}

// Gives the time since boot, suspend included, in the ticks process creation times use. With 100
// ticks a second, 12.345 s is 1200 + 34 = 1234; the fraction of a tick is cut off.
std::uint64_t boot_ticks_now() {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    const long hz = ::sysconf(_SC_CLK_TCK);
    return static_cast<std::uint64_t>(ts.tv_sec) * static_cast<std::uint64_t>(hz) +
           static_cast<std::uint64_t>(ts.tv_nsec) * static_cast<std::uint64_t>(hz) / 1'000'000'000u;
}

// Creation times count in clock ticks: the next process is told apart from
// `pid` only once a tick has passed since it started.
void until_a_tick_after(pid_t pid) {
    auto opened = platform::open_process(static_cast<std::uint32_t>(pid));
    // Two checks, since opening can fail or can succeed and find no such process. A failed ASSERT
    // leaves only this helper, not the test that called it.
    ASSERT_TRUE(opened && *opened);
    auto created = platform::process_creation_time(**opened);
    // The loop below goes on until the clock is two ticks past the creation: for a process created
    // at tick 1000, it ends at 1002.
    ASSERT_TRUE(created) << created.error();
    while (boot_ticks_now() <= *created + 1) ::sched_yield();
}

// The relaunch wait run by a process younger than `older`: its outcome as
// text, from that process.
std::string relaunch_wait_in_younger(pid_t older, LaunchLimits limits) {
    // The wait treats an equal creation tick as created later, so a child forked within the same
    // tick would get CreatedLater instead of the outcome under test.
    until_a_tick_after(older);
    // The wait has to run in another process, because this test program is older than the children
    // it starts. The result comes back as text because the record lives in that child's memory.
    return platform::output_of_child([&] {
        LaunchRecord r;
        r.relaunched_from = static_cast<std::uint32_t>(older);
        run_launch_waits(r, limits);
        return std::visit(
            [](const auto& o) -> std::string {
                using T = std::decay_t<decltype(o)>;
                // The last branch reads reason and outcome, so a new alternative without those
                // members would not compile here.
                if constexpr (std::is_same_v<T, ThisProcess>) return "ThisProcess";
                else if constexpr (std::is_same_v<T, CreatedLater>) return "CreatedLater";
                else if constexpr (std::is_same_v<T, Waited>) return "Waited " + wait_outcome_text(o.outcome);
                else if constexpr (std::is_same_v<T, Ended>) return "Ended";
                else return "NotEnded " + o.reason + " " + wait_outcome_text(o.outcome);
            },
            r.relaunch_wait->outcome);
    });
}

// Follows the link the kernel keeps for the running program, giving the resolved path that the
// wait's message also names.
std::string exe_of_this_test() {
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/self/exe", ec).string();
}

TEST(LaunchWaits, TheUpdateWaitTellsGoneExitedAndStillRunning) {
    // A wait of 0 ms only looks at the state once, so a live process times out immediately.
    const LaunchLimits quick{std::chrono::milliseconds(0), std::chrono::seconds(10)};
    LaunchRecord gone;
    // The largest positive 32-bit id lies far above the highest process id Linux hands out, so no
    // process can hold it.
    gone.mode = AfterUpdateLaunch{2147483647u, false};
    run_launch_waits(gone, quick);
    ASSERT_TRUE(gone.update_wait);
    EXPECT_EQ(gone.update_wait->outcome, WaitOutcome{NotRunning{}});

    pid_t sleeper = spawn_sleep();
    LaunchRecord running;
    running.mode = AfterUpdateLaunch{static_cast<std::uint32_t>(sleeper), false};
    run_launch_waits(running, quick);
    EXPECT_EQ(running.update_wait->outcome, WaitOutcome{TimedOut{}});

    ::kill(sleeper, SIGTERM);  // it ends while the next wait runs, or before
    // The sleeper is not reaped until after this wait. Even if it has already ended, it remains as
    // a zombie under its id, so the outcome is Exited and not NotRunning.
    LaunchRecord ended;
    ended.mode = AfterUpdateLaunch{static_cast<std::uint32_t>(sleeper), false};
    run_launch_waits(ended, LaunchLimits{});
    EXPECT_TRUE(std::holds_alternative<Exited>(ended.update_wait->outcome)) << wait_outcome_text(ended.update_wait->outcome);
    ::waitpid(sleeper, nullptr, 0);

    // Capture starts after the waits, so it holds only what the report writes.
    log::ScopedCapture logs;
    report_launch(running);
    auto warned = logs->find("halvern_app_lib::updater",
                             "started by the update watchdog, but the replaced version may still be running");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field_text("outcome"), "TimedOut");
    // Reads 30 although this wait ran with 0 ms, because the report prints its constant.
    EXPECT_EQ(warned[0].field_text("wait_s"), "30");
}

TEST(LaunchWaits, TheRelaunchWaitEndsOnlyAStuckOlderCopyOfThisExe) {
    const LaunchLimits quick{std::chrono::milliseconds(100), std::chrono::seconds(10)};

    // Its own id: nothing opened.
    LaunchRecord self;
    // With its own id the wait would otherwise stand still until the limit, as a process cannot
    // see itself exit.
    self.relaunched_from = static_cast<std::uint32_t>(::getpid());
    run_launch_waits(self, quick);
    EXPECT_EQ(self.relaunch_wait->outcome, RelaunchOutcome{ThisProcess{}});

    // A process created after this one: neither waited for nor ended.
    pid_t younger = spawn_sleep();
    LaunchRecord later;
    // No tick has to pass here: a child created in the same tick as this process counts as later
    // too.
    later.relaunched_from = static_cast<std::uint32_t>(younger);
    run_launch_waits(later, quick);
    EXPECT_EQ(later.relaunch_wait->outcome, RelaunchOutcome{CreatedLater{}});
    ::kill(younger, SIGKILL);
    ::waitpid(younger, nullptr, 0);

    // A stuck older copy of this program: ended.
    pid_t stuck = fork_stopped_copy();
    // Being stopped, the copy cannot act on a polite signal, but SIGKILL ends a stopped process as
    // well.
    EXPECT_EQ(relaunch_wait_in_younger(stuck, quick), "Ended");
    int status = 0;
    ASSERT_EQ(::waitpid(stuck, &status, 0), stuck);
    // The status proves that the copy was killed: had it been continued instead, it would have
    // exited with 0.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

    // A stuck older process of another program: left running, and why.
    pid_t other = spawn_sleep();
    std::string left = relaunch_wait_in_younger(other, quick);
    // The child was started as /bin/sleep, but the message names the resolved image, so this
    // expects a system where /bin leads to /usr/bin.
    EXPECT_EQ(left, "NotEnded it runs /usr/bin/sleep, not " + exe_of_this_test() + " TimedOut") << left;
    // Signal 0 sends nothing and only asks whether the id still exists.
    EXPECT_EQ(::kill(other, 0), 0);
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);

    // One that goes by itself.
    pid_t going = spawn_sleep();
    // The tick is waited out before the signal goes out, so the same check inside the helper finds
    // it already past.
    until_a_tick_after(going);
    ::kill(going, SIGTERM);
    std::string waited = relaunch_wait_in_younger(going, LaunchLimits{});
    // Only the start is compared, as the milliseconds differ from run to run.
    EXPECT_TRUE(waited.starts_with("Waited ")) << waited;
    ::waitpid(going, nullptr, 0);
}

TEST(LaunchReport, LinesInOrderWithTheirTargets) {
    LaunchRecord r = launch({"--rolled-back-from", "1.0.0", "--paused", "--odd"});
    // The wait result is set by hand, so no process is involved. The note about --paused was made
    // while reading, when no relaunch was named, and it stays although the id is filled in now.
    r.relaunched_from = 7;
    r.relaunch_wait = RelaunchWait{7, NotEnded{"it runs /bin/x, not /opt/h", TimedOut{}}};
    log::ScopedCapture logs;
    report_launch(r);
    auto records = logs->records();
    // One line for the command line, one for the note, one for the relaunch and one for the
    // rollback. With no update wait its line is absent, and --odd shows only in the first line's
    // ignored field, without a warning of its own.
    ASSERT_EQ(records.size(), 4u);
    EXPECT_EQ(records[0].target, "halvern_app_lib::updater::launch");
    EXPECT_EQ(records[0].message, "command line read");
    EXPECT_EQ(records[0].field_text("launch"), "rolled-back");
    EXPECT_EQ(records[0].field_text("ignored"), "[\"--odd\"]");
    EXPECT_EQ(records[1].target, "halvern_app_lib::updater::launch");
    EXPECT_EQ(records[1].message,
              "command line: --paused without --relaunched-from (only a relaunch passes it): ignored, the pause as "
              "config.json has it; starting as usual");
    EXPECT_EQ(records[2].target, "halvern_app_lib::updater");
    EXPECT_EQ(records[2].message,
              "relaunched by the previous process, which may still be running and was not ended (it runs /bin/x, not "
              "/opt/h): the single-instance lock may hand this launch to it");
    EXPECT_EQ(records[3].message, "started by the update watchdog after a rollback");
    EXPECT_EQ(records[3].field_text("failed"), "1.0.0");
    // The inner quotes come out escaped, so the end of the failure text stays clear in a log line.
    EXPECT_EQ(wait_outcome_text(Failed{"no \"way\""}), "Failed(\"no \\\"way\\\"\")");
    EXPECT_EQ(wait_outcome_text(Exited{std::chrono::milliseconds(2001)}), "Exited { waited: 2001ms }");
}

}  // namespace
}  // namespace halvern::app::updater
