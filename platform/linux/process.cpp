#include "platform/process.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/ascii.hpp"
#include "base/log/log.hpp"
#include "base/time.hpp"
#include "platform/linux/errno_text.hpp"
#include "platform/linux/proc_stat.hpp"

namespace halvern::platform {

namespace fs = std::filesystem;

namespace {

constexpr const char* kProcessTarget = "halvern_app_lib::updater";

int pidfd_signal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

// Field 22 of a /proc/{pid}/stat text: the start time in ticks since boot.
std::expected<std::uint64_t, std::string> start_ticks(const std::string& stat_path) {
    std::ifstream in(stat_path);
    std::string text;
    if (!in || !std::getline(in, text)) return std::unexpected(errno_text(errno ? errno : ENOENT));
    auto line = parse_proc_stat(text);
    if (!line) return std::unexpected(std::string("its stat line cannot be read"));
    return line->start_ticks;
}

// Whether the handle's process is still the one under its id: what was
// read by id just before is then of it (an id is given again once its
// process ended and was reaped, open handles or not). A process that may
// not be signalled by this one still is there: only "gone" is an answer.
std::optional<int> gone_since(const WatchedProcess& process) {
    if (pidfd_signal(process.fd(), 0) == 0 || errno == EPERM) return std::nullopt;
    return errno;
}

}  // namespace

WatchedProcess& WatchedProcess::operator=(WatchedProcess&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        pid_ = other.pid_;
    }
    return *this;
}

WatchedProcess::~WatchedProcess() { close(); }

void WatchedProcess::close() {
    if (fd_ >= 0 && ::close(fd_) != 0) {
        HLOG_DEBUG(kProcessTarget, fmt::format("process handle not closed: {}", errno_text(errno)), {"pid", pid_});
    }
    fd_ = -1;
}

std::expected<std::optional<WatchedProcess>, std::string> open_process(std::uint32_t pid) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT32_MAX)) return std::optional<WatchedProcess>{};
    // pidfds are opened close-on-exec: a child never inherits one.
    long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
    if (fd < 0) {
        int err = errno;
        if (err == ESRCH || err == EINVAL) return std::optional<WatchedProcess>{};
        return std::unexpected(fmt::format("open process {}: {}", pid, errno_text(err)));
    }
    return std::optional<WatchedProcess>(WatchedProcess(static_cast<int>(fd), pid));
}

std::expected<std::string, std::string> process_image_path(const WatchedProcess& process) {
    std::error_code ec;
    fs::path exe = fs::read_symlink(fmt::format("/proc/{}/exe", process.pid()), ec);
    if (ec) return std::unexpected(fmt::format("process {}: its image not read: {}", process.pid(), ec.message()));
    if (auto gone = gone_since(process)) {
        return std::unexpected(fmt::format("process {}: its image not read: {}", process.pid(), errno_text(*gone)));
    }
    return exe.string();
}

std::expected<WaitResult, std::string> wait_for_process(const WatchedProcess& process,
                                                        std::chrono::milliseconds limit) {
    const base::Instant deadline = base::system_clock().now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - base::system_clock().now());
        int timeout = left.count() <= 0 ? 0 : static_cast<int>(std::min<std::int64_t>(left.count(), INT32_MAX));
        pollfd p{process.fd(), POLLIN, 0};
        int r = ::poll(&p, 1, timeout);
        if (r > 0) {
            if (p.revents & (POLLIN | POLLHUP)) return WaitResult::Exited;
            return std::unexpected(fmt::format("wait for process {}: the handle is not usable", process.pid()));
        }
        if (r == 0) {
            if (timeout == 0) return WaitResult::StillRuns;
            continue;  // woken early: wait for the rest
        }
        if (errno == EINTR) continue;
        return std::unexpected(fmt::format("wait for process {}: {}", process.pid(), errno_text(errno)));
    }
}

std::expected<void, std::string> end_process(const WatchedProcess& process, std::chrono::milliseconds limit) {
    return end_process(linux_process_control(), process, limit);
}

std::expected<std::uint64_t, std::string> process_creation_time(const WatchedProcess& process) {
    auto ticks = start_ticks(fmt::format("/proc/{}/stat", process.pid()));
    if (!ticks) return std::unexpected(fmt::format("its creation time not read: {}", ticks.error()));
    // The pidfd still names a live (or unreaped) process: the id was not
    // given to another process before the read, so the time is this one's.
    if (auto gone = gone_since(process)) {
        return std::unexpected(fmt::format("its creation time not read: {}", errno_text(*gone)));
    }
    return *ticks;
}

std::expected<std::uint64_t, std::string> own_creation_time() {
    auto ticks = start_ticks("/proc/self/stat");
    if (!ticks) return std::unexpected(fmt::format("its creation time not read: {}", ticks.error()));
    return *ticks;
}

bool same_file(const fs::path& a, const fs::path& b) {
    struct stat sa {}, sb {};
    if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0) {
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    }
    std::error_code ea, eb;
    fs::path ca = fs::canonical(a, ea);
    fs::path cb = fs::canonical(b, eb);
    if (ea || eb) return base::iequals_ascii(a.string(), b.string());
    return ca == cb;
}

fs::path running_image_of(std::uint32_t pid) { return fmt::format("/proc/{}/exe", pid); }

base::Result<fs::path> current_folder() {
    std::error_code ec;
    fs::path here = fs::current_path(ec);
    if (ec) return base::fail(base::Error(ec));
    return here;
}

base::Result<fs::path> this_program_path() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return base::fail(base::Error(ec));
    return exe;
}

namespace {

class LinuxProcessControl final : public ProcessControl {
public:
    std::uint32_t own_pid() override { return static_cast<std::uint32_t>(::getpid()); }
    std::expected<std::uint64_t, std::string> own_creation_time() override { return platform::own_creation_time(); }
    std::expected<std::optional<WatchedProcess>, std::string> open(std::uint32_t pid) override {
        return open_process(pid);
    }
    std::expected<WaitResult, std::string> wait(const WatchedProcess& process, std::chrono::milliseconds limit) override {
        return wait_for_process(process, limit);
    }
    std::expected<void, std::string> kill(const WatchedProcess& process) override {
        if (pidfd_signal(process.fd(), SIGKILL) != 0) return std::unexpected(errno_text(errno));
        return {};
    }
    std::expected<std::uint64_t, std::string> creation_time(const WatchedProcess& process) override {
        return process_creation_time(process);
    }
    std::expected<std::string, std::string> image_path(const WatchedProcess& process) override {
        return process_image_path(process);
    }
    bool runs_own_image(const WatchedProcess& process) override {
        // The running images themselves: a path alone may name another file by now.
        return same_file(running_image_of(process.pid()), running_image_of(own_pid())) && !gone_since(process);
    }
};

}  // namespace

ProcessControl& linux_process_control() {
    static LinuxProcessControl control;
    return control;
}

}  // namespace halvern::platform
