#pragma once
// Runs a function in a child process inside a fresh network namespace (a
// new user namespace too, so no privilege is needed) where only `lo`
// exists, after the given `ip` commands set it up. The function's text comes
// back; none when namespaces are not available here (a skip). A set-up
// command that fails, or a child that crashes or exits on its own, gives a
// text saying so, which no test takes for its body's answer.

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace halvern::transport::webrtc::testing {

inline bool write_file(const char* path, const std::string& text) {
    int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

inline std::optional<std::string> in_fresh_netns(const std::vector<std::string>& ip_commands,
                                                 const std::function<std::string()>& body) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return "no pipe to the child in a fresh network namespace";
    std::fflush(nullptr);
    uid_t uid = ::getuid();
    gid_t gid = ::getgid();
    pid_t pid = ::fork();
    if (pid < 0) {
        ::close(pipe_fds[0]);
        ::close(pipe_fds[1]);
        return "no child for a fresh network namespace";
    }
    if (pid == 0) {
        // One mark first: '!' no namespace can be made here, '=' the body's
        // text follows, '?' a set-up step failed and says which.
        ::close(pipe_fds[0]);
        auto answer = [&](char mark, const std::string& text) {
            const std::string out = mark + text;
            (void)!::write(pipe_fds[1], out.data(), out.size());
            ::_exit(0);
        };
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) answer('!', "");
        write_file("/proc/self/setgroups", "deny");
        if (!write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
            answer('!', "");
        }
        for (const std::string& cmd : ip_commands) {
            std::string line = "ip " + cmd + " >/dev/null 2>&1";
            if (std::system(line.c_str()) != 0) answer('?', "`ip " + cmd + "` failed in the fresh network namespace");
        }
        answer('=', body());
    }
    ::close(pipe_fds[1]);
    std::string out;
    char buf[512];
    ssize_t n;
    while ((n = ::read(pipe_fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) {
        return "the child in a fresh network namespace crashed: signal " + std::to_string(WTERMSIG(status));
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || out.empty()) {
        return "the child in a fresh network namespace exited with status " + std::to_string(WEXITSTATUS(status)) +
               " before it answered";
    }
    if (out == "!") return std::nullopt;
    return out.substr(1);
}

}  // namespace halvern::transport::webrtc::testing
