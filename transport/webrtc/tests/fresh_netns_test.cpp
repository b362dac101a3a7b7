// The fresh-namespace runner tells a child's answer from a child that never
// answered: only a machine without namespaces makes a skip; a crash, an exit
// of the body's own or a failed set-up command is a text no test expects.

#include "transport/webrtc/tests/fresh_netns.hpp"

#include <gtest/gtest.h>

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>

#include <csignal>
#include <cstddef>

namespace halvern::transport::webrtc::testing {
namespace {

std::string crash_quietly() {
    const rlimit no_core{0, 0};
    ::setrlimit(RLIMIT_CORE, &no_core);
    // The default action, so the child dies of the signal even where a
    // sanitiser's handler would report it and exit instead.
    ::signal(SIGSEGV, SIG_DFL);
    ::raise(SIGSEGV);
    return "still alive";
}

TEST(FreshNetns, OnlyTheBodysOwnAnswerComesBackAsItsText) {
    if (!in_fresh_netns({}, [] { return std::string(); })) GTEST_SKIP() << "no network namespace can be made here";
    struct Row {
        const char* name;
        std::vector<std::string> commands;
        std::function<std::string()> body;
        std::string result;
    } rows[] = {
        {"the body's text, after the set-up", {"link set lo up"}, [] { return std::string("seen"); }, "seen"},
        {"an empty answer is an answer", {}, [] { return std::string(); }, ""},
        {"a crash", {}, crash_quietly, "the child in a fresh network namespace crashed: signal 11"},
        {"an exit of the body's own", {}, []() -> std::string { ::_exit(2); },
         "the child in a fresh network namespace exited with status 2 before it answered"},
        {"an exit with success but no answer", {}, []() -> std::string { ::_exit(0); },
         "the child in a fresh network namespace exited with status 0 before it answered"},
        {"a set-up command that fails", {"link set no-such-link up"}, [] { return std::string("ran"); },
         "`ip link set no-such-link up` failed in the fresh network namespace"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(in_fresh_netns(row.commands, row.body), std::optional<std::string>(row.result));
    }
}

// Denies unshare(2) to this process and its children, as a container's
// system-call filter does.
bool forbid_unshare() {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_unshare, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
           ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

TEST(FreshNetns, NoNamespaceHereIsASkip) {
    std::fflush(nullptr);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // 0: skipped as it should; 1: no filter here; 2: any answer.
        if (!forbid_unshare()) ::_exit(1);
        ::_exit(in_fresh_netns({"link set lo up"}, [] { return std::string("ran"); }) ? 2 : 0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 1) GTEST_SKIP() << "no system-call filter can be set here";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "a machine without namespaces gave an answer, not a skip";
}

}  // namespace
}  // namespace halvern::transport::webrtc::testing
