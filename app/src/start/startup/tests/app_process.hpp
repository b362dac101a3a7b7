#pragma once
// halvern_app run as a whole process for tests: in a fresh network
// namespace with only `lo` (the build's server address must never resolve
// out), with its own temporary data and runtime folders, its output kept in
// a file the test reads.

#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "platform/testing/temp_dir.hpp"
#include "platform/testing/text_files.hpp"

namespace halvern::app::testing {

// The folders one or more launches share, and the network namespace they
// all run in (held by a sleeping process), so that they see one another as
// processes of one user.
struct AppFolders {
    // Where another user of one of the tests reaches the runtime folder.
    platform::TempDir root{"halvern-app", platform::TempDir::for_other_users()};
    std::string runtime_name;
    pid_t holder = -1;
    std::filesystem::path appdata() const { return root.path() / "appdata"; }
    std::filesystem::path runtime() const { return root.path() / runtime_name; }
    std::filesystem::path data() const { return appdata() / "Halvern"; }
    // The runtime folder's name under the root (a long one makes a runtime
    // folder of the length a user's may have).
    explicit AppFolders(std::string runtime_folder = "runtime") : runtime_name(std::move(runtime_folder)) {
        std::filesystem::create_directories(appdata());
        std::filesystem::create_directories(runtime());
        std::filesystem::permissions(runtime(), std::filesystem::perms::owner_all);
        holder = ::fork();
        if (holder == 0) {
            // `lo` up, for the stand-in backend on 127.0.0.1; nothing else.
            ::execl("/usr/bin/unshare", "unshare", "-rn", "/bin/sh", "-c",
                    "/usr/sbin/ip link set lo up 2>/dev/null; exec /bin/sleep 600", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        // The namespace exists once the holder runs sleep.
        for (int i = 0; i < 500 && !available; ++i) {
            std::string exe = std::filesystem::read_symlink("/proc/" + std::to_string(holder) + "/exe", ec_).string();
            available = exe.ends_with("/sleep");
            int status = 0;
            if (!available && ::waitpid(holder, &status, WNOHANG) == holder) {
                holder = -1;  // unshare failed: no user namespaces here
                break;
            }
            if (!available) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    // Whether a namespace with only `lo` could be made.
    bool available = false;
    ~AppFolders() {
        if (holder <= 0) return;
        ::kill(holder, SIGKILL);
        int status = 0;
        ::waitpid(holder, &status, 0);
    }
    AppFolders(const AppFolders&) = delete;
    AppFolders& operator=(const AppFolders&) = delete;

private:
    std::error_code ec_;
};

// Skips the test where no fresh network namespace can be made: the program
// must never run where the build's server address could resolve out.
#define HALVERN_NEED_NAMESPACE(folders) \
    if (!(folders).available) GTEST_SKIP() << "unshare -rn is not available (no user namespaces)"

class AppProcess {
public:
    AppProcess(const AppFolders& folders, std::vector<std::string> args, std::map<std::string, std::string> env = {},
               std::string name = "run")
        : output_(folders.root.path() / (name + ".log")) {
        std::string target = std::to_string(folders.holder);
        std::map<std::string, std::string> vars = {
            {"APPDATA", folders.appdata().string()},
            {"XDG_RUNTIME_DIR", folders.runtime().string()},
            {"XDG_CONFIG_HOME", (folders.root.path() / "config").string()},
            {"HOME", folders.root.path().string()},
            // HOME's own default, given outright: Mesa, under the window's
            // webview, finds its shader cache by this or else by the
            // password database's home (the developer's), never by HOME.
            {"XDG_CACHE_HOME", (folders.root.path() / ".cache").string()},
            {"PATH", "/usr/bin:/bin"},
            {"HALVERN_SHELL", "headless"},
            {"LANG", "C"},
        };
        for (auto& [k, v] : env) {
            if (v.empty() && k != "NO_COLOR") {
                vars.erase(k);
            } else {
                vars[k] = v;
            }
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            std::FILE* out = std::fopen(output_.c_str(), "wb");
            if (out) {
                ::dup2(::fileno(out), 1);
                ::dup2(::fileno(out), 2);
            }
            std::vector<std::string> env_texts;
            for (auto& [k, v] : vars) env_texts.push_back(k + "=" + v);
            std::vector<char*> envp;
            for (auto& e : env_texts) envp.push_back(e.data());
            envp.push_back(nullptr);
            auto exe = vars.find("HALVERN_APP_EXE_OVERRIDE");
            std::string program = exe == vars.end() ? std::string(HALVERN_APP_EXE) : exe->second;
            std::vector<std::string> argv_texts = {"/usr/bin/nsenter", "-t", target, "-U", "-n",
                                                   "--preserve-credentials", program};
            for (auto& a : args) argv_texts.push_back(a);
            std::vector<char*> argv;
            for (auto& a : argv_texts) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
    }
    ~AppProcess() {
        if (!done_) {
            ::kill(-pid_, SIGKILL);
            ::kill(-pid_, SIGCONT);
            int status = 0;
            ::waitpid(pid_, &status, 0);
        }
    }
    AppProcess(const AppProcess&) = delete;
    AppProcess& operator=(const AppProcess&) = delete;

    // The exit code, or none when it did not end within `limit`.
    std::optional<int> wait(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        if (done_) return code_;
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                done_ = true;
                code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                return code_;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return std::nullopt;
    }

    // Waits until the output holds `text`.
    bool wait_for_output(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (output().find(text) != std::string::npos) return true;
            if (done_ || wait(std::chrono::milliseconds(0))) return output().find(text) != std::string::npos;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

    // nsenter execs the program in its own place: this is the program's id.
    pid_t pid() const { return pid_; }
    void signal(int sig) const { ::kill(-pid_, sig); }

    std::string output() const { return platform::read_text(output_); }

private:
    std::filesystem::path output_;
    pid_t pid_ = -1;
    bool done_ = false;
    int code_ = -1;
};

// One connection to the program's command socket: a line out, a line back.
class CommandClient {
public:
    explicit CommandClient(const std::filesystem::path& path) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
        for (int i = 0; i < 500; ++i) {
            fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) return;
            ::close(fd_);
            fd_ = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    ~CommandClient() {
        if (fd_ >= 0) ::close(fd_);
    }
    [[nodiscard]] bool connected() const { return fd_ >= 0; }
    std::string call(const std::string& line) {
        std::string out = line + "\n";
        if (::send(fd_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size())) return {};
        std::string answer;
        char c;
        while (::recv(fd_, &c, 1, 0) == 1) {
            if (c == '\n') return answer;
            answer.push_back(c);
        }
        return answer;
    }

private:
    int fd_ = -1;
};

// The stand-in backend in live mode, and the address it listens at.
struct LiveBackend {
    explicit LiveBackend(const AppFolders& folders)
        : ca(folders.root.path() / "backend-ca.pem"),
          process(folders, {"--live", "--ca-out", ca.string()}, {{"HALVERN_APP_EXE_OVERRIDE", HALVERN_DEVBACKEND_EXE}},
                  "backend") {
        if (!process.wait_for_output("listening wss://", std::chrono::seconds(10))) return;
        std::smatch m;
        const std::string out = process.output();
        if (std::regex_search(out, m, std::regex("listening (wss://\\S+)"))) url = m[1];
    }
    std::filesystem::path ca;
    AppProcess process;
    std::string url;
};

// Where a program run against the backend serves the page's commands.
inline std::filesystem::path command_socket(const AppFolders& folders) { return folders.runtime() / "commands.sock"; }

// The environment of a program run against `backend`: its address and CA,
// the command socket, no colours; `more` added (or overriding).
inline std::map<std::string, std::string> backend_env(const AppFolders& folders, const LiveBackend& backend,
                                                      std::map<std::string, std::string> more = {}) {
    std::map<std::string, std::string> env = {{"HALVERN_TEST_BACKEND_URL", backend.url},
                                              {"HALVERN_TEST_CA_FILE", backend.ca.string()},
                                              {"HALVERN_TEST_COMMAND_SOCKET", command_socket(folders).string()},
                                              {"NO_COLOR", "1"}};
    for (auto& [k, v] : more) env[k] = std::move(v);
    return env;
}

}  // namespace halvern::app::testing
