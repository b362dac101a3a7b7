#pragma once
// For tests and benchmarks that send on more than loopback addresses: a
// network namespace of the process's own whose only interface is `lo`,
// brought up (and able to multicast), so nothing can leave the machine.

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>

namespace halvern::platform::testing {

// Moves this process into a new network namespace with only `lo`, up. Needs
// root or unprivileged user namespaces; says whether it worked.
inline bool isolate_network() {
    if (unshare(CLONE_NEWNET) != 0 && unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return false;
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) return false;
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING | IFF_MULTICAST);
    ok = ok && ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
    close(fd);
    return ok;
}

// Runs `body` (giving "" on success or what went wrong) in a child process
// moved into such a namespace. None when the child could not make it and
// `need_isolation` (without it the body runs anyway).
template <class Body>
std::optional<std::string> in_isolated_child(Body body, bool need_isolation = true) {
    int fds[2];
    if (pipe(fds) != 0) return "pipe failed";
    const pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        const bool isolated = isolate_network();
        const std::string verdict = (isolated || !need_isolation) ? "=" + body() : std::string("!");
        (void)!write(fds[1], verdict.data(), verdict.size());
        close(fds[1]);
        _exit(0);
    }
    close(fds[1]);
    std::string verdict;
    char buf[512];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) verdict.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || verdict.empty()) return "the child crashed";
    if (verdict == "!") return std::nullopt;
    return verdict.substr(1);
}

}  // namespace halvern::platform::testing
