// Real processes: a child claims its run state and then exits in order,
// panics, or is killed with SIGKILL; the test, a later process, judges what
// it left.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/eventually.hpp"
#include "core/state/records/run_state/run_state.hpp"
#include "platform/testing/temp_dir.hpp"

extern char** environ;

namespace halvern::core::run_state {
namespace {

using namespace std::chrono_literals;

constexpr const char* kModeVar = "HALVERN_RUN_STATE_CHILD";
constexpr const char* kDirVar = "HALVERN_RUN_STATE_DIR";
constexpr const char* kThrowFile = "core/state/records/tests/run_state_process_test.cpp";
constexpr std::uint32_t kThrowLine = 42;

build_info::BuildInfo child_build() {
    build_info::BuildInfo b;
    b.version = "1.4.0";
    return b;
}

// The child's side; runs only when the parent starts this program for it.
TEST(RunStateChild, DISABLED_Child) {
    const char* mode = std::getenv(kModeVar);
    const char* dir = std::getenv(kDirVar);
    ASSERT_TRUE(mode && dir);
    auto state = open_run_state(std::filesystem::path(dir), child_build());
    ASSERT_TRUE(state);
    claim_run_state(state);
    const std::string m = mode;
    if (m == "exit") {
        record_exit(ExitKind::AppExit, "exit");
        // The process then ends as the program's exit does: the run-state
        // thread still runs, so statics are not torn down under it.
        std::_Exit(0);
    }
    if (m == "panic") {
        // Start-up's fatal path: the hook hears the escaping exception,
        // records it and ends the process with the panic's code.
        base::set_panic_hook([](const base::PanicInfo& info) {
            record_panic_from_hook(info, PanicPlace{kThrowFile, kThrowLine, 9});
            std::_Exit(101);
        });
        base::run_guarded([] { throw std::runtime_error("the main thread's work failed"); });
        FAIL() << "the panic hook did not end the process";
    }
    if (m == "kill") {
        std::ofstream(std::filesystem::path(dir) / "ready") << "ready";
        for (;;) ::pause();
    }
    FAIL() << "unknown mode " << m;
}

class RunStateProcessTest : public ::testing::Test {
protected:
    pid_t spawn(const std::string& mode) {
        std::vector<std::string> env_text;
        for (char** e = environ; *e; ++e) env_text.emplace_back(*e);
        env_text.push_back(std::string(kModeVar) + "=" + mode);
        env_text.push_back(std::string(kDirVar) + "=" + dir_.path().string());
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
        std::string filter = "--gtest_filter=RunStateChild.DISABLED_Child";
        std::string disabled = "--gtest_also_run_disabled_tests";
        char* argv[] = {exe.data(), filter.data(), disabled.data(), nullptr};

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
        pid_t pid = -1;
        int rc = posix_spawn(&pid, exe.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        EXPECT_EQ(rc, 0);
        return pid;
    }

    int wait_status(pid_t pid) {
        int status = 0;
        EXPECT_EQ(::waitpid(pid, &status, 0), pid);
        return status;
    }

    RunStateHandle judge() { return open_run_state(dir_.path(), child_build()); }

    platform::TempDir dir_;
};

TEST_F(RunStateProcessTest, AnOrderlyExitIsWhatTheNextStartSees) {
    int status = wait_status(spawn("exit"));
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
    auto state = judge();
    EXPECT_EQ(state->previous.last_exit, ExitKind::AppExit);
    EXPECT_TRUE(state->previous.last_exit_at);
    EXPECT_EQ(state->previous.why, "the previous process recorded its exit");
    EXPECT_FALSE(crash_summary(*state));
    const Record* r = state->previous.found();
    ASSERT_NE(r, nullptr);
    EXPECT_NE(r->boot_id, state->boot_id);
    EXPECT_EQ(r->version, "1.4.0");
}

TEST_F(RunStateProcessTest, APanicIsReportedWithItsPlace) {
    int status = wait_status(spawn("panic"));
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 101);
    auto state = judge();
    EXPECT_EQ(state->previous.last_exit, ExitKind::Panic);
    auto summary = crash_summary(*state);
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->place_hash, panic_place_hash(kThrowFile, kThrowLine, 9));
    EXPECT_EQ(summary->thread, "main");
    EXPECT_EQ(summary->version, "1.4.0");
    EXPECT_EQ(summary->boot_id, state->previous.found()->boot_id);
}

TEST_F(RunStateProcessTest, AKilledProcessIsACrashDatedByItsLastSignOfLife) {
    pid_t pid = spawn("kill");
    ASSERT_TRUE(base::testing::eventually([&] { return std::filesystem::exists(dir_.path() / "ready"); }, 30s));
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    int status = wait_status(pid);
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    auto state = judge();
    EXPECT_EQ(state->previous.last_exit, ExitKind::Crash);
    const Record* r = state->previous.found();
    ASSERT_NE(r, nullptr);
    EXPECT_FALSE(r->exit);
    EXPECT_EQ(state->previous.last_exit_at, r->alive_at);
    EXPECT_TRUE(state->previous.why.starts_with("the previous process said it was running and recorded no exit"));
}

}  // namespace
}  // namespace halvern::core::run_state
