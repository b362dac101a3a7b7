#pragma once
// Tests only: what a test needs to let a real browser talk to the stack on
// loopback alone. A forked child enters a network namespace of its own with
// only lo up (as `unshare -rn`), serves the browser's page and posts over a
// small HTTP server on 127.0.0.1, and reports "name\tverdict" lines through
// a pipe to the test, which reads them once the child is done.

#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace pelago::testing::browser {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

inline std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline bool write_file(const fs::path& p, std::string_view text) {
    std::ofstream out(p, std::ios::binary);
    out << text;
    return static_cast<bool>(out);
}

// As `unshare -rn`: a user namespace mapping us to root, a network namespace
// of our own, and lo up in it. Nothing else is reachable from here.
inline std::optional<std::string> enter_loopback_namespace() {
    const uid_t uid = getuid();
    const gid_t gid = getgid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) return std::string("unshare: ") + std::strerror(errno);
    write_file("/proc/self/setgroups", "deny");
    if (!write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
        return std::string("writing the id maps failed");
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    if (s < 0) return std::string("socket: ") + std::strerror(errno);
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    up = up && ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    close(s);
    if (!up) return std::string("bringing lo up: ") + std::strerror(errno);
    return std::nullopt;
}

struct Request {
    std::string method, path, body;
};

inline std::optional<Request> read_request(int fd, Clock::time_point deadline) {
    std::string data;
    std::size_t head_end = std::string::npos, length = 0;
    char buf[65536];
    while (Clock::now() < deadline) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) continue;
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return std::nullopt;
        data.append(buf, static_cast<std::size_t>(n));
        if (head_end == std::string::npos && (head_end = data.find("\r\n\r\n")) != std::string::npos) {
            auto cl = data.find("Content-Length: ");
            if (cl == std::string::npos) cl = data.find("content-length: ");
            if (cl != std::string::npos && cl < head_end) length = std::stoul(data.substr(cl + 16));
        }
        if (head_end != std::string::npos && data.size() >= head_end + 4 + length) {
            Request r;
            std::istringstream line(data.substr(0, data.find("\r\n")));
            line >> r.method >> r.path;
            r.body = data.substr(head_end + 4, length);
            return r;
        }
    }
    return std::nullopt;
}

inline void respond(int fd, int status, std::string_view type, std::string_view body) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Not Found") +
                      "\r\nContent-Type: " + std::string(type) + "\r\nContent-Length: " +
                      std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + std::string(body);
    for (std::size_t sent = 0; sent < out.size();) {
        ssize_t n = write(fd, out.data() + sent, out.size() - sent);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
    }
}

// A listening TCP socket on 127.0.0.1 and its page URL; -1 on failure.
inline int listen_loopback(const std::string& page, std::string& url) {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener, reinterpret_cast<sockaddr*>(&addr), len) != 0 || listen(listener, 16) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        close(listener);
        return -1;
    }
    url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/" + page;
    return listener;
}

// Starts the browser in a session of its own with its output in
// `home`/browser.log.
inline pid_t start_browser(const std::vector<std::string>& args, const fs::path& home) {
    pid_t child = fork();
    if (child == 0) {
        setsid();
        int log = open((home / "browser.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(log, 1);
        dup2(log, 2);
        setenv("HOME", home.c_str(), 1);
        std::vector<std::string> copy = args;
        std::vector<char*> argv;
        for (auto& a : copy) argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    return child;
}

// Headless Chromium with a fresh profile, WebRTC on loopback and fake
// capture devices, loading `url`.
inline std::vector<std::string> chromium_args(const fs::path& browser, const fs::path& home, const std::string& url) {
    return {browser.string(), "--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking",
            "--disable-component-update", "--disable-sync", "--no-first-run",
            "--allow-loopback-in-peer-connection", "--use-fake-ui-for-media-stream",
            "--use-fake-device-for-media-stream", "--user-data-dir=" + (home / "profile").string(), url};
}

inline void stop_browser(pid_t child) {
    kill(-child, SIGKILL);
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
}

struct Verdicts {
    std::optional<std::string> skipped;
    std::map<std::string, std::string> cases;
};

// Runs `serve` in a forked child that writes "name\tverdict" lines to the
// descriptor it gets; a line named "skip" makes the run skipped.
inline Verdicts run_reporting(const std::function<void(int)>& serve) {
    Verdicts v;
    int fds[2];
    if (pipe(fds) != 0) return v;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        serve(fds[1]);
        _exit(0);
    }
    close(fds[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        auto tab = line.find('\t');
        std::string name = line.substr(0, tab), verdict = tab == std::string::npos ? "" : line.substr(tab + 1);
        if (name == "skip") {
            v.skipped = verdict;
        } else {
            v.cases[name] += verdict;
        }
    }
    return v;
}

inline void report(int out, const std::string& name, const std::string& text) {
    std::string line = name + "\t" + text + "\n";
    (void)!write(out, line.data(), line.size());
}

// The browsers run under CTest entries of their own.
inline std::optional<std::string> not_here() {
    if (std::getenv("HALVERN_BROWSER_TESTS")) return std::nullopt;
    return "browser tests run as their own CTest entries (HALVERN_BROWSER_TESTS=1)";
}

}  // namespace pelago::testing::browser
