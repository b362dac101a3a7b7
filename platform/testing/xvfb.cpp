/*
 * Runs Xvfb as a child process and learns from a pipe which display it took. `start` forks, waits
 * up to 20 seconds for the number and hands out an object that owns the child's pid. `stop`,
 * `resume` and `kill` work by signals to that pid, and the destructor ends the server through
 * `kill`. Once `kill` has reaped the child, the pid is -1 and these calls do nothing.
 */
#include "platform/testing/xvfb.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

namespace halvern::platform {

std::unique_ptr<Xvfb> Xvfb::start(const std::string& screen) {
    if (access("/usr/bin/Xvfb", X_OK) != 0) return nullptr;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return nullptr;
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return nullptr;
    }
    if (pid == 0) {
        int fd = dup(fds[1]);  // without close-on-exec
        std::string fd_text = std::to_string(fd);
        int devnull = open("/dev/null", O_WRONLY);
        if (devnull >= 0) {
            dup2(devnull, 1);
            dup2(devnull, 2);
        }
        execl("/usr/bin/Xvfb", "Xvfb", "-displayfd", fd_text.c_str(), "-screen", "0", screen.c_str(), "-nolisten",
              "tcp", "-noreset", "-br", static_cast<char*>(nullptr));
        _exit(127);
    }
    // With the parent's write end closed, a child that ends without answering shows as end of file
    // at once, not after the full wait.
    close(fds[1]);
    std::string number;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fds[0], POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char c = 0;
        if (read(fds[0], &c, 1) != 1) break;
        if (c == '\n') break;
        number += c;
    }
    close(fds[0]);
    if (number.empty()) {
        ::kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        return nullptr;
    }
    // The server writes its number and a newline: "99\n" becomes ":99".
    return std::unique_ptr<Xvfb>(new Xvfb(pid, ":" + number));
}

void Xvfb::stop() {
    if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void Xvfb::resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
}

void Xvfb::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::kill(pid_, SIGCONT);  // a stopped server takes its end only once it goes on
    // A server busy starting up or shutting down on a loaded machine can
    // let the request pass; it is then killed outright, so no test waits on it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // 0 means the child still runs; its pid, now reaped, or -1 for an error ends the loop.
    while (waitpid(pid_, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            break;
        }
        poll(nullptr, 0, 20);
    }
    pid_ = -1;
}

Xvfb::~Xvfb() { kill(); }

}  // namespace halvern::platform
