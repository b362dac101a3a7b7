#pragma once
// coturn as a STUN server for tests, on 127.0.0.1 unless another local
// address is named: started on a port, ended by its process id.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdint>
#include <optional>
#include <string>

extern char** environ;

namespace halvern::transport::stun::test {

// The server's process, or none when coturn is not installed.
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
    return pid;
}

inline void stop_coturn(pid_t pid) {
    ::kill(pid, SIGTERM);
    ::waitpid(pid, nullptr, 0);
}

}  // namespace halvern::transport::stun::test
