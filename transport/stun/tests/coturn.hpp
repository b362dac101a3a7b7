#pragma once
// coturn as a STUN server for tests, on 127.0.0.1 unless another local
// address is named: started on a port, ended by its process id.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "base/testing/udp_bound.hpp"

extern char** environ;

namespace halvern::transport::stun::test {

// The server's process, or none when coturn is not installed. It returns
// once the server has bound its port (30 s at most), so a test's own
// deadlines do not count the server's start.
inline std::optional<pid_t> start_coturn(std::uint16_t port, const std::string& ip = "127.0.0.1") {
    const std::string port_arg = "--listening-port=" + std::to_string(port);
    const std::string ip_arg = "--listening-ip=" + ip;
    const char* argv[] = {"turnserver", "-n", ip_arg.c_str(), port_arg.c_str(), "--stun-only", "--no-cli",
                          "--no-tls", "--no-dtls", "--log-file=stdout", nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, "turnserver", &actions, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::nullopt;
    for (int i = 0; i < 3000 && !base::testing::udp_port_bound(ip, port); ++i) {
        if (::waitpid(pid, nullptr, WNOHANG) == pid) break;  // it ended: the test finds no server
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pid;
}

inline void stop_coturn(pid_t pid) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

}  // namespace halvern::transport::stun::test
