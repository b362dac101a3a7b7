// Launch to event loop, as a whole process: halvern_app with the headless
// shell, and with the GTK shell under Xvfb beside the least GTK + WebKitGTK
// program of ours opening the same page in the same run. Each launch runs in
// a fresh network namespace with fresh folders; the time is from the fork to
// the line that says the loop runs.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/testing/temp_dir.hpp"
#include "platform/testing/xvfb.hpp"

namespace {

// Runs `argv` with `env` until its output holds `marker`; the seconds it took.
double launch(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& marker) {
    int fds[2];
    // Close-on-exec keeps both original ends out of the launched program. The copy that dup2 puts
    // on descriptor 1 does not inherit the flag, so standard output stays open across the exec.
    if (pipe2(fds, O_CLOEXEC) != 0) return -1;
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        dup2(fds[1], 1);
        // Standard error is thrown away, so the marker has to appear on standard output to be
        // seen.
        int devnull = open("/dev/null", O_WRONLY);
        dup2(devnull, 2);
        std::vector<char*> a, e;
        for (auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
        a.push_back(nullptr);
        for (auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
        e.push_back(nullptr);
        // execve does not search PATH, so the first argument must be the path of an executable.
        execve(a[0], a.data(), e.data());
        // Reached only when the exec fails. _exit skips the exit handlers and stdio buffers copied
        // from the benchmark process; the parent then reads end of file and returns -1.
        _exit(127);
    }
    // With the parent's write end still open, a child that died early would never give end of
    // file, and the loop would run to its 30 s deadline.
    close(fds[1]);
    std::string seen;
    char buf[65536];
    double took = -1;
    auto deadline = start + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        pollfd p{fds[0], POLLIN, 0};
        // The 100 ms limit only makes the loop look at the deadline again; output wakes the poll
        // at once, so it adds nothing to the measured time.
        if (poll(&p, 1, 100) <= 0) continue;
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n <= 0) break;
        // Output is gathered because a marker may arrive split over two reads.
        seen.append(buf, static_cast<std::size_t>(n));
        if (seen.find(marker) != std::string::npos) {
            took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            break;
        }
    }
    kill(pid, SIGKILL);
    int status = 0;
    // Waits for the killed process to be gone, which leaves no zombie behind and lets the caller
    // remove its folder afterwards.
    waitpid(pid, &status, 0);
    close(fds[0]);
    return took;
}

std::vector<std::string> app_env(const halvern::platform::TempDir& dir, const std::string& display, bool headless) {
    std::filesystem::create_directories(dir.path() / "runtime");
    // The XDG base directory rules ask for a runtime folder that only its owner can access, mode
    // 0700.
    std::filesystem::permissions(dir.path() / "runtime", std::filesystem::perms::owner_all);
    std::vector<std::string> env = {"APPDATA=" + (dir.path() / "appdata").string(),
                                    "XDG_RUNTIME_DIR=" + (dir.path() / "runtime").string(),
                                    "HOME=" + dir.path().string(), "PATH=/usr/bin:/bin", "LANG=C"};
    if (headless) env.push_back("HALVERN_SHELL=headless");
    if (!display.empty()) env.push_back("DISPLAY=" + display);
    return env;
}

void run(benchmark::State& state, const std::vector<std::string>& program, const std::string& marker, bool headless,
         bool display) {
    std::unique_ptr<halvern::platform::Xvfb> x;
    if (display) {
        x = halvern::platform::Xvfb::start("1280x800x24");
        if (!x) {
            state.SkipWithError("Xvfb is not available");
            return;
        }
    }
    // -r maps the user to root in a new user namespace, which is what lets -n make a network
    // namespace without privileges. Without a fork option unshare execs the program in its own
    // process, so the pid that launch kills is the program's.
    std::vector<std::string> argv = {"/usr/bin/unshare", "-rn"};
    argv.insert(argv.end(), program.begin(), program.end());
    for (auto _ : state) {
        // Made anew for each launch and removed at the end of the iteration, while the X server is
        // shared by the whole run.
        halvern::platform::TempDir dir("halvern-bench-launch");
        double s = launch(argv, app_env(dir, x ? x->display() : "", headless), marker);
        if (s < 0) {
            state.SkipWithError("the program did not reach its loop");
            return;
        }
        // Only the time launch returns is counted, not the folder set-up or the kill; this relies
        // on UseManualTime in the registrations.
        state.SetIterationTime(s);
    }
}

void BM_LaunchHeadless(benchmark::State& state) {
    run(state, {HALVERN_APP_EXE, "--hidden"}, "set-up hook done: the window side runs", true, false);
}
void BM_LaunchGtk(benchmark::State& state) {
    run(state, {HALVERN_APP_EXE}, "set-up hook done: the window side runs", false, true);
}
void BM_LaunchMinimalWebKitGtk(benchmark::State& state) { run(state, {MINIMAL_WEBVIEW_EXE}, "ready", false, true); }

BENCHMARK(BM_LaunchHeadless)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LaunchGtk)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LaunchMinimalWebKitGtk)->UseManualTime()->Iterations(8)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
