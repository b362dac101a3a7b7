#pragma once
// Real D-Bus peers for tests: a private session bus (dbus-daemon on a
// socket in a folder of the test's), programs started on it, and gdbus's
// answers read back as text. Every wait is bounded.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/testing/temp_dir.hpp"

namespace halvern::app::testing {

// A command's standard output (through /bin/sh); its exit status in `status`.
inline std::string run_command(const std::string& command, int* status = nullptr) {
    std::string out;
    std::FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return out;
    std::array<char, 4096> buffer{};
    std::size_t n = 0;
    while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
    const int s = ::pclose(pipe);
    if (status) *status = s;
    return out;
}

// Starts `argv` (an absolute path first) with the variables added to the environment.
inline pid_t spawn_program(std::vector<std::string> argv, const std::map<std::string, std::string>& env = {}) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        ::execv(args[0], args.data());
        ::_exit(127);
    }
    return pid;
}

// Ends the program (let go first, if it was stopped) and reaps it.
inline void end_program(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGCONT);
    ::kill(pid, SIGTERM);
    int status = 0;
    ::waitpid(pid, &status, 0);
}

inline constexpr const char* kGdbus = "/usr/bin/gdbus";

// gdbus on the bus at `address` with `args`, its output and errors.
inline std::string gdbus_on(const std::string& address, const std::string& args) {
    return run_command("DBUS_SESSION_BUS_ADDRESS='" + address + "' " + kGdbus + " " + args + " 2>&1");
}

// The text of `text` after `opening` up to the next `closing`; empty when absent.
inline std::string text_between(const std::string& text, const std::string& opening, char closing = '\'') {
    auto at = text.find(opening);
    if (at == std::string::npos) return {};
    at += opening.size();
    auto end = text.find(closing, at);
    return end == std::string::npos ? std::string() : text.substr(at, end - at);
}

// Every signal that a bus's peers send, as dbus-monitor prints them: a
// test reads a peer's state, and reads again only when a peer has sent a
// signal since, so that it waits on the peers' own news rather than on the
// clock. The bus daemon's own signals (NameOwnerChanged, NameAcquired,
// NameLost) are no peer's news: each connection made to read a peer, as
// every gdbus call makes one, causes them, so a read woken by them would
// wake the next read in turn and never give up.
class SignalWatch {
public:
    // None when dbus-monitor is missing or cannot watch the bus.
    static std::unique_ptr<SignalWatch> start(const std::string& address) {
        if (::access("/usr/bin/dbus-monitor", X_OK) != 0) return nullptr;
        int fds[2];
        if (::pipe(fds) != 0) return nullptr;
        std::unique_ptr<SignalWatch> watch(new SignalWatch());
        watch->pid_ = ::fork();
        if (watch->pid_ == 0) {
            ::dup2(fds[1], 1);
            ::close(fds[0]);
            ::close(fds[1]);
            ::execl("/usr/bin/dbus-monitor", "dbus-monitor", "--address", address.c_str(), "type='signal'",
                    static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(fds[1]);
        watch->fd_ = fds[0];
        // The bus's signal of the monitor's own name comes first: from then on nothing is missed.
        if (!watch->wait(std::chrono::steady_clock::now() + std::chrono::seconds(20), Senders::AnyOne)) return nullptr;
        return watch;
    }
    ~SignalWatch() {
        if (fd_ >= 0) ::close(fd_);
        end_program(pid_);
    }
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

    // Waits until `give_up` for a signal that a peer sent since the last
    // call; false when none came (or the monitor ended).
    bool wait_for_signal(std::chrono::steady_clock::time_point give_up) { return wait(give_up, Senders::Peers); }

private:
    enum class Senders { Peers, AnyOne };
    SignalWatch() = default;
    bool wait(std::chrono::steady_clock::time_point give_up, Senders senders) {
        for (;;) {
            if (take_signal(senders)) return true;
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(give_up - std::chrono::steady_clock::now());
            if (left.count() <= 0) return false;
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
            std::array<char, 4096> buffer{};
            const auto n = ::read(fd_, buffer.data(), buffer.size());
            if (n <= 0) return false;
            seen_.append(buffer.data(), static_cast<std::size_t>(n));
        }
    }
    // Drops the whole lines read up to and including the first header line
    // of a signal from `senders`; false when no such line has come yet.
    bool take_signal(Senders senders) {
        std::size_t line = 0;
        for (std::size_t end; (end = seen_.find('\n', line)) != std::string::npos; line = end + 1) {
            const std::string_view text(seen_.data() + line, end - line);
            if (!text.starts_with("signal ")) continue;
            const bool from_bus = text.find(" sender=org.freedesktop.DBus ") != std::string_view::npos;
            if (from_bus && senders == Senders::Peers) continue;
            seen_.erase(0, end + 1);
            return true;
        }
        seen_.erase(0, line);
        return false;
    }
    pid_t pid_ = -1;
    int fd_ = -1;
    std::string seen_;
};

// A session bus of the test's own; none when dbus-daemon or gdbus is missing.
class SessionBus {
public:
    // `env` is added to the daemon's environment, which the services it
    // starts on demand inherit (a home of the test's own, for one).
    static std::unique_ptr<SessionBus> start(const std::map<std::string, std::string>& env = {}) {
        if (::access("/usr/bin/dbus-daemon", X_OK) != 0 || ::access(kGdbus, X_OK) != 0) return nullptr;
        std::unique_ptr<SessionBus> bus(new SessionBus());
        bus->address_ = "unix:path=" + (bus->dir_.path() / "bus").string();
        bus->pid_ = spawn_program({"/usr/bin/dbus-daemon", "--session", "--nofork", "--address=" + bus->address_}, env);
        for (int i = 0; i < 1000 && !bus->name_owned("org.freedesktop.DBus"); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return bus;
    }
    ~SessionBus() { end_program(pid_); }
    SessionBus(const SessionBus&) = delete;
    SessionBus& operator=(const SessionBus&) = delete;

    [[nodiscard]] const std::string& address() const { return address_; }
    // gdbus on this bus with `args` ("call --dest … --method …"), its output and errors.
    [[nodiscard]] std::string gdbus(const std::string& args) const { return gdbus_on(address_, args); }
    [[nodiscard]] bool name_owned(const std::string& name) const {
        return gdbus("call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus --method "
                     "org.freedesktop.DBus.NameHasOwner " +
                     name)
                   .find("(true,)") != std::string::npos;
    }
    // Waits up to `limit` for the name to have an owner.
    bool wait_for_name(const std::string& name, std::chrono::milliseconds limit) const {
        const auto give_up = std::chrono::steady_clock::now() + limit;
        while (!name_owned(name)) {
            if (std::chrono::steady_clock::now() > give_up) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

private:
    SessionBus() = default;
    platform::TempDir dir_{"halvern-bus"};
    std::string address_;
    pid_t pid_ = -1;
};

}  // namespace halvern::app::testing
