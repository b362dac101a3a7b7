#pragma once
// What the network tests share: stand-in update servers on 127.0.0.1 for
// the service's two API hosts (curl's CONNECT_TO routes each host to its
// server), their CAs in one file, short limits, and a child process helper
// for the programs the tests run beside them (tinyproxy, the stand-in
// program).

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/src/updater/fetch/settings.hpp"
#include "core/state/config/server_hosts.hpp"
#include "platform/testing/temp_dir.hpp"
#include "tools/devbackend/update_server.hpp"

extern char** environ;

namespace halvern::app::updater::fetch::testing {

inline std::string primary_host() { return std::string(core::production_host()); }
inline std::string ru_host() { return std::string(core::ru_entry_host()); }
inline std::string manifest_address() { return "https://" + primary_host() + "/download/latest.json"; }

// An answer of only a status.
inline devbackend::UpdateAnswer status_answer(unsigned code) {
    devbackend::UpdateAnswer a;
    a.status = code;
    return a;
}

struct Stand {
    explicit Stand(devbackend::UpdateServerOptions primary_options = {})
        : primary(std::move(primary_options)), ru() {
        ca_file = (dir.path() / "ca.pem").string();
        std::ofstream out(ca_file);
        out << primary.ca_pem() << ru.ca_pem();
        out.close();
        settings.connect_timeout = std::chrono::milliseconds(2000);
        settings.read_timeout = std::chrono::milliseconds(2000);
        settings.total_timeout = std::chrono::milliseconds(2000);
        settings.transport.extra_ca_file = ca_file;
        settings.transport.connect_to = {
            fmt::format("{}:443:127.0.0.1:{}", primary_host(), primary.port()),
            fmt::format("{}:443:127.0.0.1:{}", ru_host(), ru.port()),
            fmt::format("{}:443:127.0.0.1:{}", devbackend::kOtherUpdateHost, primary.port()),
        };
    }

    // The address of `path` on a host.
    static std::string on_primary(const std::string& path) { return "https://" + primary_host() + path; }
    static std::string on_ru(const std::string& path) { return "https://" + ru_host() + path; }

    platform::TempDir dir;
    devbackend::UpdateServer primary;
    devbackend::UpdateServer ru;
    std::string ca_file;
    FetchSettings settings;
};

// A child process with its standard output on a pipe; ended (SIGTERM, then
// waited for) when the object goes.
class Child {
public:
    explicit Child(const std::vector<std::string>& argv) {
        int fds[2];
        if (pipe(fds) != 0) return;
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, fds[0]);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawnp(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
        close(fds[1]);
        out_ = fds[0];
    }
    ~Child() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
        if (out_ >= 0) close(out_);
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    [[nodiscard]] bool started() const { return pid_ > 0; }
    // The next line of its output, waiting at most `limit` (a guard against
    // a hang, not a timing).
    std::optional<std::string> line(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto nl = pending_.find('\n');
            if (nl != std::string::npos) {
                std::string l = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                return l;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{out_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
            char buf[512];
            auto n = read(out_, buf, sizeof buf);
            if (n <= 0) return std::nullopt;
            pending_.append(buf, static_cast<std::size_t>(n));
        }
    }

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string pending_;
};

}  // namespace halvern::app::updater::fetch::testing
