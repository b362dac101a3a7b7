// A child's output read through what the platform holds of it, and a
// write to a pipe nobody reads once broken pipes are ignored.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "platform/process.hpp"
#include "platform/process_setup.hpp"
#include "platform/testing/temp_dir.hpp"

namespace halvern::platform {
namespace {

std::string read_all(ChildOutput& output) {
    std::string out;
    char buf[4];  // less than a line, so one line takes several reads
    for (;;) {
        auto n = output.read_some(buf);
        EXPECT_TRUE(n) << n.error();
        if (!n || *n == 0) return out;
        out.append(buf, *n);
    }
}

TEST(ChildOutput, ReadsTheChildsOutputToItsEnd) {
    TempDir dir;
    auto started = start_piped_process("/bin/sh", {"-c", "echo ready; echo second line"}, dir.path());
    ASSERT_TRUE(started) << started.error();
    EXPECT_EQ(read_all(started->output), "ready\nsecond line\n");
    ASSERT_EQ(wait_for_process(started->process, std::chrono::seconds(60)), WaitResult::Exited);
    auto exit = child_exit(started->process);
    ASSERT_TRUE(exit && *exit);
    EXPECT_EQ((*exit)->code, 0);
}

TEST(ChildOutput, OnceClosedTheChildsWritesFail) {
    TempDir dir;
    // The child writes on until a write fails: once the pipe is closed
    // (the shell ends by the signal then, or by its exit code).
    auto started = start_piped_process("/bin/sh", {"-c", "echo ready; while echo more; do :; done; exit 3"},
                                       dir.path());
    ASSERT_TRUE(started) << started.error();
    char buf[6];
    auto n = started->output.read_some(buf);
    ASSERT_TRUE(n && *n > 0);
    started->output.close();
    ASSERT_EQ(wait_for_process(started->process, std::chrono::seconds(60)), WaitResult::Exited);
    auto exit = child_exit(started->process);
    ASSERT_TRUE(exit && *exit);
    EXPECT_NE((*exit)->code, 0);
    // A closed output reads as failed, never as a descriptor of someone else's.
    EXPECT_FALSE(started->output.read_some(buf));
}

// In a child of the test, so that the test program's own disposition stays.
int write_to_a_pipe_nobody_reads(bool ignore) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (ignore) ignore_broken_pipes();
        int fds[2];
        if (::pipe(fds) != 0) ::_exit(2);
        ::close(fds[0]);
        const char byte = 'x';
        const bool failed = ::write(fds[1], &byte, 1) < 0 && errno == EPIPE;
        ::_exit(failed ? 0 : 1);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : WEXITSTATUS(status);
}

TEST(ProcessSetup, AWriteToAPipeNobodyReadsFailsInsteadOfEndingTheProcess) {
    EXPECT_EQ(write_to_a_pipe_nobody_reads(false), 128 + SIGPIPE);
    EXPECT_EQ(write_to_a_pipe_nobody_reads(true), 0);
}

}  // namespace
}  // namespace halvern::platform
