#pragma once
// A test of the GTK shell run in a child process under a private X server,
// so that GTK and WebKitGTK are set up afresh and torn down with the child:
// the child runs the body with DISPLAY and HALVERN_SHELL=gtk set, and its
// exit code is the body's verdict. The child has a home, XDG folders and a
// session bus of its own, removed with it: what the desktop libraries keep
// (WebKit's caches and storage, dconf's and the accessibility bus's files,
// the address of a bus started through X11) never lands in the user's home.

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>

#include "app/src/ground/testing/bus_peers.hpp"
#include "app/src/ground/testing/private_home.hpp"
#include "platform/testing/temp_dir.hpp"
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
    const platform::TempDir home("halvern-gtk-home");
    std::map<std::string, std::string> env = private_home_env(home.path());
    // Without a session bus the libraries would start one through X11 and
    // leave its address in the home; the services this one starts on demand
    // (dconf's, the accessibility bus) get the same home.
    const auto bus = SessionBus::start(env);
    if (bus) env["DBUS_SESSION_BUS_ADDRESS"] = bus->address();
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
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
