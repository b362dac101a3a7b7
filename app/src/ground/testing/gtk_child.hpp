#pragma once
// A test of the GTK shell run in a child process under a private X server,
// so that GTK and WebKitGTK are set up afresh and torn down with the child:
// the child runs the body with DISPLAY and HALVERN_SHELL=gtk set, and its
// exit code is the body's verdict.

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "platform/testing/xvfb.hpp"

namespace halvern::app::testing {

// The body's verdicts every such test shares: passed, or no GTK shell here.
inline constexpr int kChildPassed = 0;
inline constexpr int kChildNoShell = 77;

struct ChildRun {
    // Why the test cannot run here (no Xvfb, no GTK shell); none when it ran.
    std::optional<std::string> skip;
    // The child's exit code; 128 + the signal when a signal ended it.
    int code = -1;
};

inline ChildRun run_gtk_child(const std::string& screen, int (*body)(const std::string& display)) {
    auto x = platform::Xvfb::start(screen);
    if (!x) return {"Xvfb is not available"};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv("DISPLAY", x->display().c_str(), 1);
        ::setenv("HALVERN_SHELL", "gtk", 1);
        ::_exit(body(x->display()));
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    ChildRun run;
    run.code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (WIFEXITED(status) && run.code == kChildNoShell) run.skip = "the GTK shell could not be built here";
    return run;
}

}  // namespace halvern::app::testing
