// What this system itself answers when a process cannot be ended (another
// user's, signalled from an unprivileged uid) and when an id names another
// process than the one opened (its process ended and the id was given
// again): the texts the hand-over waits log and act on.

#include <linux/sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "platform/process.hpp"
#include "platform/testing/child_output.hpp"

namespace halvern::platform {
namespace {

using namespace std::chrono_literals;

// A child that waits for a signal; killed and reaped by the caller.
pid_t fork_waiting_child() {
    pid_t pid = ::fork();
    if (pid == 0) {
        for (;;) ::pause();
    }
    return pid;
}

void kill_and_reap(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

TEST(ProcessRefusals, AnEndTheSystemRefusesIsLoggedAndTheWaitJudges) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to drop to another uid than the process's";
    const pid_t target = fork_waiting_child();
    // Another uid may not signal root's process: the system's own refusal.
    const std::string seen = output_of_child([&] {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
            return std::string("no other uid: ") + std::strerror(errno);
        }
        log::ScopedCapture logs;
        ProcessControl& control = linux_process_control();
        auto opened = control.open(static_cast<std::uint32_t>(target));
        if (!opened || !*opened) return std::string("not opened");
        // Not ours to signal, yet there: dated.
        auto created = control.creation_time(**opened);
        auto killed = control.kill(**opened);
        auto ended = end_process(control, **opened, 0ms);
        std::string lines = (created ? std::string("dated") : created.error()) + "\n" +
                            (killed ? std::string("killed") : killed.error()) + "\n" +
                            (ended ? std::string("ended") : ended.error()) + "\n";
        for (const auto& r : logs->find(log::Level::Debug, "TerminateProcess: " + std::string(std::strerror(EPERM)))) {
            lines += r.target + "\n";
        }
        return lines;
    });
    EXPECT_EQ(seen, fmt::format("dated\n{}\nprocess {} still running 0 s after it was ended\nhalvern_app_lib::updater\n",
                                std::strerror(EPERM), target));
    EXPECT_EQ(::kill(target, 0), 0) << "the refused end took effect";
    kill_and_reap(target);
}

// Starts a child under the id `pid` (free just now), or why not.
std::expected<pid_t, int> fork_with_id(pid_t pid) {
    clone_args args{};
    args.exit_signal = SIGCHLD;
    args.set_tid = reinterpret_cast<std::uint64_t>(&pid);
    args.set_tid_size = 1;
    long child = ::syscall(SYS_clone3, &args, sizeof args);
    if (child == 0) {
        for (;;) ::pause();
    }
    if (child < 0) return std::unexpected(errno);
    return static_cast<pid_t>(child);
}

TEST(ProcessRefusals, AReusedIdIsNeitherDatedNorEndedThroughTheOldHandle) {
    ProcessControl& control = linux_process_control();
    const pid_t first = fork_waiting_child();
    auto opened = control.open(static_cast<std::uint32_t>(first));
    ASSERT_TRUE(opened && *opened);
    const WatchedProcess& old = **opened;
    ASSERT_TRUE(control.creation_time(old));
    kill_and_reap(first);
    // The id names another process now (this program again, started later).
    auto second = fork_with_id(first);
    if (!second && (second.error() == EPERM || second.error() == ENOSYS)) {
        GTEST_SKIP() << "no process may be given a chosen id here: " << std::strerror(second.error());
    }
    ASSERT_TRUE(second) << std::strerror(second.error());
    ASSERT_EQ(*second, first);

    const std::string gone = std::strerror(ESRCH);
    auto created = control.creation_time(old);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), "its creation time not read: " + gone);
    auto image = control.image_path(old);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error(), fmt::format("process {}: its image not read: {}", first, gone));
    EXPECT_FALSE(control.runs_own_image(old));
    auto killed = control.kill(old);
    ASSERT_FALSE(killed);
    EXPECT_EQ(killed.error(), gone);
    EXPECT_EQ(control.wait(old, 0ms), WaitResult::Exited);
    EXPECT_TRUE(end_process(control, old, 0ms));
    EXPECT_EQ(::kill(*second, 0), 0) << "the process now under the id was ended";

    // Opened afresh, the id is the new process, dated and running this program.
    auto fresh = control.open(static_cast<std::uint32_t>(first));
    ASSERT_TRUE(fresh && *fresh);
    EXPECT_TRUE(control.creation_time(**fresh));
    EXPECT_TRUE(control.runs_own_image(**fresh));
    kill_and_reap(*second);
}

}  // namespace
}  // namespace halvern::platform
