// Trials of the whole apply on real files: this program, copied to a folder
// and run from there, applies its own bytes plus a trailer (another hash,
// still a runnable program) to the path it runs from, and is killed before
// each step of the swap in turn, until an apply completes; then, over a
// copy padded to 64 MiB, at seeded random times within one whole apply's
// span (the only waits here place a kill; no check depends on where it
// lands). After each kill
// the path holds the old file or the new one whole and it runs, `previous`
// holds a whole backup or none, every record reads or is absent, and the
// clean-up of the next start gives the verdict the state calls for and
// leaves no staging folder behind. The watchdog the swap starts is this
// program too: run with --update-watchdog it only says "ready". As root,
// the apply also runs on a small tmpfs of its own (a private mount
// namespace), sized so the disk fills at each step of the swap in turn.
// Last, an apply cut short right after the swap leaves the new version on
// the path; a process of it on probation, with the old version put back
// under it, confirms nothing at its clean exit.

#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/src/updater/apply/clean_up.hpp"
#include "app/src/updater/apply/restore.hpp"
#include "app/src/updater/apply/swap.hpp"
#include "app/src/updater/settle/exit_mark.hpp"
#include "app/src/updater/settle/steps.hpp"
#include "app/src/updater/staged_file/staged_file.hpp"
#include "app/src/updater/state/health.hpp"
#include "app/src/updater/state/last_check.hpp"
#include "app/src/updater/state/update_state.hpp"
#include "base/log/capture_sink.hpp"
#include "base/runtime/manual_runtime.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "platform/files.hpp"
#include "platform/testing/killing_files.hpp"
#include "platform/testing/temp_dir.hpp"

namespace halvern::app::updater {
namespace {

namespace services = setup::services;

// Run as the watchdog: the ready line and nothing else, before any test.
const bool kAnswersAsWatchdog = [] {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string args((std::istreambuf_iterator<char>(in)), {});
    if (args.find(std::string("\0--update-watchdog\0", 19)) == std::string::npos) return false;
    std::fputs("ready\n", stdout);
    std::fflush(stdout);
    std::_Exit(0);
}();

constexpr const char* kKillAt = "HALVERN_TRIAL_KILL_AT";
constexpr const char* kUpdates = "HALVERN_TRIAL_UPDATES";
// Where the child writes its package (outside a disk that fills) and, when
// set, the outcome's text (then a swap that is not applied is an answer).
constexpr const char* kPackage = "HALVERN_TRIAL_PACKAGE";
constexpr const char* kOutcome = "HALVERN_TRIAL_OUTCOME";
constexpr int kNotAppliedExit = 3;
constexpr std::string_view kTrailer = "\n-- halvern trial trailer --\n";

// In one read: the program is read whole several times a trial, and a
// sanitised build's is hundreds of megabytes.
std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary | std::ios::ate);
    if (!in) return {};
    std::string bytes(static_cast<std::size_t>(in.tellg()), '\0');
    in.seekg(0);
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    bytes.resize(static_cast<std::size_t>(in.gcount()));
    return bytes;
}

// The child's part: the swap of its own file, killed before step N (N > 0)
// or before its -N-th change of a file (N < 0).
TEST(UpdaterTrialChild, ApplyOwnBytes) {
    const char* at = std::getenv(kKillAt);
    const char* updates = std::getenv(kUpdates);
    if (!at || !updates) GTEST_SKIP() << "run by the trials only";
    const int kill_at = std::atoi(at);
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    std::string bytes = read_all(self) + std::string(kTrailer);
    fetch::DownloadedUpdate update;
    update.bytes.assign(bytes.begin(), bytes.end());
    const char* package_at = std::getenv(kPackage);
    const fs::path package = package_at ? fs::path(package_at) : fs::path(updates).parent_path() / "package.bin";
    std::ofstream(package, std::ios::binary) << bytes;
    update.sha256 = staged_file::hash_open_file(package)->sha256;
    base::rt::ManualRuntime sim;
    auto agent = core::agent::new_agent(core::agent::Settings{}, nullptr, core::agent::InjectedObjects{});
    SwapDeps deps = default_swap_deps();
    deps.before_step = [kill_at](int step) {
        if (kill_at > 0 && step >= kill_at) ::raise(SIGKILL);
    };
    platform::KillingFiles killing(kill_at < 0 ? -kill_at : INT_MAX);
    if (kill_at < 0) deps.restore.io.files = &killing;
    auto outcome = swap_exe(services::SwapRequest{std::move(update), self, updates, "1.0.0", "1.1.0", true,
                                                  std::chrono::seconds(180), agent.control},
                            deps);
    const bool handed = std::holds_alternative<services::SwapOutcome::HandedOver>(outcome.v);
    if (const char* noted = std::getenv(kOutcome)) {
        const auto* refused = std::get_if<services::SwapOutcome::NotApplied>(&outcome.v);
        std::ofstream(noted, std::ios::binary) << (refused ? refused->message : std::string(handed ? "" : "other"));
        if (refused) std::_Exit(kNotAppliedExit);
    }
    ASSERT_TRUE(handed);
}

// A process of the new version that an apply cut short left on the path:
// its start-up clean-up and health report on probation, then "on
// probation" on its standard output; at a line on its standard input, its
// clean exit. The outcomes it recorded for the server go to the file named
// by kOutcome, one "outcome from to" a line.
TEST(UpdaterTrialChild, OnProbationUntilItExits) {
    const char* updates = std::getenv(kUpdates);
    const char* noted = std::getenv(kOutcome);
    if (!updates || !noted || std::getenv(kKillAt)) GTEST_SKIP() << "run by the trials only";
    log::ScopedCapture logs;
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    CleanUpDeps deps{UpdatesIo{}, nullptr, [] { return false; },
                     [](const fs::path&, const WatchdogArgs&, const fs::path&)
                         -> std::expected<std::uint32_t, std::string> { return 1u; },
                     self};
    const CleanUpAnswer answer = clean_up_at_start(updates, "1.1.0", false, deps);
    ASSERT_TRUE(answer.on_probation) << start_verdict_text(answer.verdict);
    ProbationSlot slot;
    slot.facts = ProbationFacts{updates, "1.1.0", answer.from, answer.program};
    SettleWorld world;
    world.watchdog_running = [] { return true; };
    world.program = answer.program;
    report_health(updates, "1.1.0", answer.from, i18n::Locale::En, world);
    std::cout << "on probation" << std::endl;
    std::string line;
    std::getline(std::cin, line);
    report_probation_exit(false, slot, world);
    std::ofstream out(noted, std::ios::binary);
    for (const auto& r : logs->containing("updates: the update's outcome recorded for the server")) {
        out << r.field_text("outcome") << ' ' << r.field_text("from") << ' ' << r.field_text("to") << '\n';
    }
}

// Runs `exe` as the watchdog; whether it said ready.
bool runs(const fs::path& exe) {
    std::string cmd = "'" + exe.string() + "' --update-watchdog";
    FILE* p = ::popen(cmd.c_str(), "r");
    if (!p) return false;
    char buf[64] = {};
    std::string out;
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    return ::pclose(p) == 0 && out == "ready\n";
}

struct Noted final : OutcomeRecorder {
    int calls = 0;
    std::string said;  // "outcome from to" a line
    void record_update_outcome(std::string_view from, std::string_view to, UpdateOutcome outcome,
                               std::optional<std::string_view>, const OutcomeAt&, std::string_view) override {
        ++calls;
        said += std::string(outcome == UpdateOutcome::Confirmed ? "confirmed " : "rolled_back ") + std::string(from) +
                " " + std::string(to) + "\n";
    }
};

struct Run {
    int kill_at = 0;  // before this step (> 0) or this change of a file (< 0); 0: never
    std::optional<std::chrono::microseconds> kill_after{};
    std::size_t size = 0;                  // padded with zeros to this size
    std::chrono::microseconds* took = nullptr;
    const std::string* program = nullptr;  // these bytes instead of this program's
    const fs::path* disk = nullptr;        // the program and updates folder there
    std::function<void()> room_again{};    // after the apply, before the checks
    std::string* not_applied = nullptr;    // when set, a swap not applied is an answer: its text
};

// The apply of the program at `exe` to its own bytes plus the trailer, by
// that program, killed as `kill_at` says (see ApplyOwnBytes); its pid.
pid_t start_apply(const fs::path& exe, const fs::path& updates, const fs::path& package, int kill_at,
                  const fs::path* outcome) {
    pid_t child = ::fork();
    if (child == 0) {
        ::setenv(kKillAt, std::to_string(kill_at).c_str(), 1);
        ::setenv(kUpdates, updates.c_str(), 1);
        ::setenv(kPackage, package.c_str(), 1);
        if (outcome) ::setenv(kOutcome, outcome->c_str(), 1);
        ::execl(exe.c_str(), exe.c_str(), "--gtest_filter=UpdaterTrialChild.ApplyOwnBytes", nullptr);
        ::_exit(127);
    }
    return child;
}

// One apply in a fresh folder, from a copy of this program padded with
// zeros (still a runnable program), killed as `run` says; then the checks.
// Whether it completed.
bool trial(const Run& run) {
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    std::string old_bytes = run.program ? *run.program : read_all(self);
    if (old_bytes.size() < run.size) old_bytes.resize(run.size, '\0');
    const std::string new_bytes = old_bytes + std::string(kTrailer);
    platform::TempDir dir;
    const fs::path root = run.disk ? *run.disk : dir.path();
    const fs::path exe = root / "bin" / "halvern";
    const fs::path updates = root / "updates";
    const fs::path outcome = dir.path() / "outcome";
    fs::create_directories(exe.parent_path());
    fs::create_directories(updates);
    std::ofstream(exe, std::ios::binary) << old_bytes;
    ::chmod(exe.c_str(), 0755);

    const auto start = std::chrono::steady_clock::now();
    pid_t child = start_apply(exe, updates, dir.path() / "package.bin", run.kill_at,
                              run.not_applied ? &outcome : nullptr);
    if (run.kill_after) {
        std::this_thread::sleep_for(*run.kill_after);
        ::kill(child, SIGKILL);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    if (run.took) {
        *run.took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
    }
    const bool killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    const bool completed = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    const bool refused = run.not_applied && WIFEXITED(status) && WEXITSTATUS(status) == kNotAppliedExit;
    EXPECT_TRUE(killed || completed || refused) << status;
    if (run.not_applied) *run.not_applied = read_all(outcome);
    if (run.room_again) run.room_again();

    // The path holds one whole program, and it runs.
    const std::string now = read_all(exe);
    const bool is_new = now == new_bytes;
    EXPECT_TRUE(is_new || now == old_bytes);
    if (refused) {
        EXPECT_FALSE(is_new) << "a swap not applied left the new program";
    }
    EXPECT_TRUE(runs(exe));
    // Nothing beside it once the next start cleaned up (a replacement cut
    // short leaves its copy until then).
    auto nothing_beside = [&] {
        for (const auto& e : fs::directory_iterator(exe.parent_path())) {
            EXPECT_EQ(e.path().filename(), "halvern") << "left beside the program";
        }
    };
    // `previous` holds a whole backup or none.
    const fs::path backup = updates / "previous" / "Halvern-1.0.0.exe";
    if (fs::exists(backup)) {
        EXPECT_TRUE(read_all(backup) == old_bytes) << "the backup is not whole";
    }
    // Every record reads or is absent.
    auto state = read_update_state(updates);
    EXPECT_TRUE(state) << state.error();
    if (!state) return completed;
    EXPECT_FALSE(std::holds_alternative<HealthUnreadable>(read_health(updates)));
    EXPECT_TRUE(read_last_check(updates));
    if (completed) {
        EXPECT_TRUE(state->attempt);
        EXPECT_TRUE(is_new);
        nothing_beside();
        return true;
    }

    // The next start: the version the path holds.
    Noted outcomes;
    CleanUpDeps deps{UpdatesIo{}, &outcomes, [] { return false; },
                     [](const fs::path&, const WatchdogArgs&, const fs::path&)
                         -> std::expected<std::uint32_t, std::string> { return 1u; },
                     exe};
    auto answer = clean_up_at_start(updates, is_new ? "1.1.0" : "1.0.0", false, deps);
    using K = StartVerdict::Kind;
    if (!state->attempt) {
        EXPECT_EQ(answer.verdict.kind, K::Nothing);
    } else if (is_new) {
        EXPECT_EQ(answer.verdict, (StartVerdict{K::OnProbation, true}));
    } else {
        EXPECT_EQ(answer.verdict.kind, K::Interrupted);
        EXPECT_EQ(read_update_state(updates)->failures.at("1.1.0").reason, "interrupted");
    }
    for (const auto& e : fs::directory_iterator(updates)) {
        EXPECT_FALSE(e.path().filename().string().starts_with("staging-")) << e.path();
    }
    nothing_beside();
    return false;
}

// This program without its debug sections: the same code, far fewer bytes
// to copy in each of many runs. Empty when it cannot be made.
std::string stripped_program() {
    platform::TempDir dir;
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    const fs::path small = dir.path() / "stripped";
    const std::string strip = "strip --strip-debug -o '" + small.string() + "' '" + self.string() + "'";
    if (std::system(strip.c_str()) != 0) return {};
    return read_all(small);
}

TEST(UpdaterTrials, KilledBeforeEachStepTheProgramStaysWhole) {
    const std::string program = stripped_program();
    ASSERT_FALSE(program.empty());
    bool completed = false;
    for (int n = 1; n <= 20 && !completed; ++n) {
        SCOPED_TRACE("killed before step " + std::to_string(n));
        completed = trial({.kill_at = n, .program = &program});
    }
    EXPECT_TRUE(completed);
}

TEST(UpdaterTrials, KilledBeforeEachChangeOfAFileTheProgramStaysWhole) {
    const std::string program = stripped_program();
    ASSERT_FALSE(program.empty());
    bool completed = false;
    for (int n = 1; n <= 400 && !completed; ++n) {
        SCOPED_TRACE("killed before change " + std::to_string(n));
        completed = trial({.kill_at = -n, .program = &program});
    }
    EXPECT_TRUE(completed);
}

TEST(UpdaterTrials, KilledAtRandomTimesOverA64MiBProgramItStaysWhole) {
    constexpr std::size_t k64MiB = 64u << 20;
    // One whole apply gives the span the kills are drawn from; the draws are
    // seeded, and whenever a kill lands the checks are the same.
    std::chrono::microseconds whole{};
    ASSERT_TRUE(trial({.size = k64MiB, .took = &whole}));
    std::mt19937_64 draw(20261218);
    std::uniform_int_distribution<std::int64_t> when(0, whole.count());
    for (int i = 0; i < 6; ++i) {
        const std::chrono::microseconds at{when(draw)};
        SCOPED_TRACE("killed after " + std::to_string(at.count()) + " us of " + std::to_string(whole.count()));
        (void)trial({.kill_after = at, .size = k64MiB});
    }
}

// The new version's process on probation (OnProbationUntilItExits), its
// standard input and output on pipes.
struct ProbationProcess {
    pid_t pid = -1;
    FILE* in = nullptr;
    FILE* out = nullptr;
};
ProbationProcess start_on_probation(const fs::path& exe, const fs::path& updates, const fs::path& outcome) {
    int to_child[2], from_child[2];
    if (::pipe(to_child) != 0 || ::pipe(from_child) != 0) return {};
    pid_t child = ::fork();
    if (child == 0) {
        ::dup2(to_child[0], STDIN_FILENO);
        ::dup2(from_child[1], STDOUT_FILENO);
        for (int fd : {to_child[0], to_child[1], from_child[0], from_child[1]}) ::close(fd);
        ::unsetenv(kKillAt);
        ::setenv(kUpdates, updates.c_str(), 1);
        ::setenv(kOutcome, outcome.c_str(), 1);
        ::execl(exe.c_str(), exe.c_str(), "--gtest_filter=UpdaterTrialChild.OnProbationUntilItExits", nullptr);
        ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    return {child, ::fdopen(to_child[1], "w"), ::fdopen(from_child[0], "r")};
}

// An apply killed right after "update: the exe is now" leaves the new
// version on the path, and a process of it comes up on probation and
// reports health. When the old version is put back on the path under it (a
// rollback by a watchdog that was not watching this process), its clean
// exit confirms nothing, and the one outcome the server hears is the one
// the version on disk records at its start. Left alone, it confirms.
TEST(UpdaterTrials, AVersionWhoseProgramWasPutBackUnderItConfirmsNothingAtItsExit) {
    const std::string program = stripped_program();
    ASSERT_FALSE(program.empty());
    constexpr int kRightAfterTheSwap = 16;
    for (const bool put_back : {true, false}) {
        SCOPED_TRACE(put_back ? "the old version put back under it" : "left alone");
        platform::TempDir dir;
        const fs::path exe = dir.path() / "bin" / "halvern";
        const fs::path updates = dir.path() / "updates";
        const fs::path outcome = dir.path() / "outcome";
        fs::create_directories(exe.parent_path());
        fs::create_directories(updates);
        std::ofstream(exe, std::ios::binary) << program;
        ::chmod(exe.c_str(), 0755);
        pid_t apply = start_apply(exe, updates, dir.path() / "package.bin", kRightAfterTheSwap, nullptr);
        int status = 0;
        ASSERT_EQ(::waitpid(apply, &status, 0), apply);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        ASSERT_TRUE(read_all(exe) == program + std::string(kTrailer)) << "the new program is not on the path";
        const auto state = read_update_state(updates);
        ASSERT_TRUE(state && state->attempt);

        ProbationProcess next = start_on_probation(exe, updates, outcome);
        ASSERT_GT(next.pid, 0);
        // Past the test runner's own lines.
        char line[512] = {};
        bool up = false;
        while (!up && std::fgets(line, sizeof line, next.out)) up = std::string(line) == "on probation\n";
        ASSERT_TRUE(up) << "the new version did not come up on probation";
        if (put_back) {
            EXPECT_EQ(restore_old_exe(state->attempt->backup, exe, state->attempt->backup_sha256),
                      "the old exe is back in place");
            ASSERT_TRUE(read_all(exe) == program) << "the old program is not back on the path";
        }
        std::fputs("exit\n", next.in);
        std::fclose(next.in);
        ASSERT_EQ(::waitpid(next.pid, &status, 0), next.pid);
        std::fclose(next.out);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        if (!put_back) {
            EXPECT_EQ(read_all(outcome), "confirmed 1.0.0 1.1.0\n");
            continue;
        }
        EXPECT_EQ(read_all(outcome), "");
        // The version on disk starts: the update did not stay, and it says so.
        Noted outcomes;
        CleanUpDeps deps{UpdatesIo{}, &outcomes, [] { return false; },
                         [](const fs::path&, const WatchdogArgs&, const fs::path&)
                             -> std::expected<std::uint32_t, std::string> { return 1u; },
                         exe};
        (void)clean_up_at_start(updates, "1.0.0", false, deps);
        EXPECT_EQ(outcomes.said, "rolled_back 1.0.0 1.1.0\n");
    }
}

// A disk of its own that fills: the inner run (below) in a private mount
// namespace, where it may mount a small tmpfs. Where neither a plain one nor
// one in a user namespace is allowed, or the mount is refused, it says so
// and skips.
constexpr const char* kTmpfsNote = "HALVERN_TRIAL_TMPFS_NOTE";

TEST(UpdaterTrials, ASmallTmpfsFullAtEachStepOfTheSwapLeavesOneWholeProgram) {
    std::string wrapper;
    for (const char* w : {"unshare -m --propagation private", "unshare -rm --propagation private"}) {
        if (std::system((std::string(w) + " true 2>/dev/null").c_str()) == 0) {
            wrapper = w;
            break;
        }
    }
    if (wrapper.empty()) GTEST_SKIP() << "no private mount namespace here (unshare -m and -rm refused): no small tmpfs";
    platform::TempDir dir;
    const fs::path note = dir.path() / "note";
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    const std::string cmd = std::string(kTmpfsNote) + "='" + note.string() + "' " + wrapper + " '" + self.string() +
                            "' --gtest_filter=UpdaterTrialOnTmpfs.FullAtEachStep";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    const std::string said = read_all(note);
    if (said.starts_with("skip: ")) GTEST_SKIP() << said.substr(6);
    EXPECT_EQ(said, "ran");
}

TEST(UpdaterTrialOnTmpfs, FullAtEachStep) {
    const char* note = std::getenv(kTmpfsNote);
    if (!note) GTEST_SKIP() << "run by the trials only";
    auto say = [&](const std::string& text) { std::ofstream(note, std::ios::binary) << text; };
    const std::string program = stripped_program();
    ASSERT_FALSE(program.empty());
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    auto pages = [&](std::size_t bytes) { return (bytes + page - 1) / page; };
    // The disk holds the program (e pages); the swap then writes the backup
    // (e), the staged copy (n), state.json (one page) and the replacement
    // (n), which frees the old program's pages as it is renamed over it.
    const std::size_t e = pages(program.size());
    const std::size_t n = pages(program.size() + kTrailer.size());
    struct Row {
        const char* fills;
        std::size_t pages;
        const char* starts;    // the swap's text; "" for a swap that completes
        const char* mentions;  // the file it could not write
    };
    const Row rows[] = {
        {"the backup", e + e / 2, "backup not written: copy ", "/previous/.Halvern-1.0.0.exe."},
        {"the staged copy", 2 * e + n / 2, "write ", "/staging-"},
        {"state.json", 2 * e + n, "write ", "/.state.json."},
        {"the replacement", 2 * e + n + 1 + n / 2, "the exe not replaced: ", ".__temp__.exe"},
        {"nothing", 2 * e + 2 * n + 16, "", ""},
    };
    const std::string no_space = std::strerror(ENOSPC);
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string("the disk fills at ") + row.fills);
        platform::TempDir dir;
        const fs::path disk = dir.path() / "disk";
        fs::create_directories(disk);
        const std::string size = "size=" + std::to_string(row.pages * page) + ",mode=0700";
        if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, size.c_str()) != 0) {
            say(std::string("skip: mounting a tmpfs refused here: ") + std::strerror(errno));
            GTEST_SKIP() << "mounting a tmpfs refused here";
        }
        std::string text;
        // The next start has room again: a full disk is not what it settles.
        auto room_again = [&] {
            const std::string more = "size=" + std::to_string(4 * (e + n + 16) * page);
            EXPECT_EQ(::mount(nullptr, disk.c_str(), nullptr, MS_REMOUNT, more.c_str()), 0) << std::strerror(errno);
        };
        const bool completed =
            trial({.program = &program, .disk = &disk, .room_again = room_again, .not_applied = &text});
        const bool fills = *row.starts != '\0';
        EXPECT_EQ(completed, !fills) << text;
        if (fills) {
            EXPECT_TRUE(text.starts_with(row.starts)) << text;
            EXPECT_NE(text.find(row.mentions), std::string::npos) << text;
            EXPECT_NE(text.find(no_space), std::string::npos) << text;
        }
        EXPECT_EQ(::umount2(disk.c_str(), MNT_DETACH), 0) << std::strerror(errno);
    }
    say("ran");
}

}  // namespace
}  // namespace halvern::app::updater
