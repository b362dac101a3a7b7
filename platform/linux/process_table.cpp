// The process list and a process's facts over /proc. A process's facts are
// read while a pidfd holds it, and the pidfd is asked afterwards whether
// that process still exists: so its id cannot have passed to a later
// process while it was read.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <mutex>
#include <span>

#include <fmt/format.h>

#include "platform/process.hpp"
#include "base/ascii.hpp"
#include "platform/linux/errno_text.hpp"
#include "platform/linux/proc_stat.hpp"

namespace halvern::platform {

namespace {

constexpr std::uint64_t kUnixEpochAsFiletime = 116'444'736'000'000'000ULL;

// The whole of a small /proc file, or errno.
std::expected<std::string, int> read_proc_file(const char* path) {
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    std::string out;
    char buf[1024];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return std::unexpected(err);
        }
        if (n == 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return out;
}

std::expected<std::string, int> read_link(const char* path) {
    char buf[4096];
    ssize_t n = ::readlink(path, buf, sizeof buf);
    if (n < 0) return std::unexpected(errno);
    std::string out(buf, static_cast<std::size_t>(n));
    constexpr std::string_view deleted = " (deleted)";
    if (out.ends_with(deleted)) out.resize(out.size() - deleted.size());
    return out;
}

// When the system started, in Unix seconds, from /proc/stat's "btime".
std::expected<std::uint64_t, std::string> boot_time_s() {
    static std::once_flag once;
    static std::expected<std::uint64_t, std::string> boot = std::unexpected(std::string("no btime in /proc/stat"));
    std::call_once(once, [] {
        auto text = read_proc_file("/proc/stat");
        if (!text) {
            boot = std::unexpected(errno_text(text.error()));
            return;
        }
        auto at = text->find("\nbtime ");
        if (at == std::string::npos) return;
        std::uint64_t v = 0;
        const char* first = text->data() + at + 7;
        if (std::from_chars(first, text->data() + text->size(), v).ec == std::errc()) boot = v;
    });
    return boot;
}

// The kernel keeps the first 15 bytes of the name a program was started
// under.
constexpr std::size_t kCommBytes = 15;

const std::string* named_by(std::span<const std::string> names, std::string_view name, std::size_t cut) {
    for (const auto& n : names) {
        if (base::iequals_ascii(name, std::string_view(n).substr(0, cut))) return &n;
    }
    return nullptr;
}

class LinuxProcessTable final : public ProcessTable {
public:
    std::expected<std::vector<ProcessEntry>, std::string> list() override { return list_processes(); }
    std::expected<std::vector<ProcessEntry>, std::string> list_named(std::span<const std::string> names) override {
        return list_processes_named(names);
    }
    std::expected<ProcessIdentity, std::string> identity(std::uint32_t pid) override { return read_process_identity(pid); }
    std::expected<std::uint32_t, std::string> own_session() override { return own_session_id(); }
};

std::expected<std::uint32_t, std::string> parse_session(const std::string& text) {
    std::uint32_t v = 0;
    auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || p == text.data()) return std::unexpected(std::string("not a session number"));
    return v;
}

}  // namespace

namespace {

// Calls `each(proc_fd, pid)` for every process /proc shows, in its order.
template <class Each>
std::expected<void, std::string> walk_proc(Each&& each) {
    DIR* dir = ::opendir("/proc");
    if (!dir) return std::unexpected(fmt::format("process snapshot: {}", errno_text(errno)));
    const int proc = ::dirfd(dir);
    while (true) {
        errno = 0;
        dirent* entry = ::readdir(dir);
        if (!entry) {
            int err = errno;
            ::closedir(dir);
            if (err != 0) return std::unexpected(fmt::format("process list: {}", errno_text(err)));
            return {};
        }
        std::uint32_t pid = 0;
        const char* name = entry->d_name;
        auto len = std::strlen(name);
        auto [p, ec] = std::from_chars(name, name + len, pid);
        if (ec != std::errc() || p != name + len || pid == 0) continue;
        each(proc, pid);
    }
}

// A small file of the process, read relative to /proc's own descriptor
// (one lookup less a file); 0 bytes when it is gone.
std::string_view read_small(int proc, std::uint32_t pid, const char* file, std::span<char> into) {
    char path[48];
    std::snprintf(path, sizeof path, "%u/%s", pid, file);
    int fd = ::openat(proc, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    ssize_t n = ::read(fd, into.data(), into.size());
    ::close(fd);
    return n > 0 ? std::string_view(into.data(), static_cast<std::size_t>(n)) : std::string_view{};
}

// The image's file name, or empty when the link cannot be read.
std::string_view image_name(int proc, std::uint32_t pid, std::span<char> into) {
    char path[48];
    std::snprintf(path, sizeof path, "%u/exe", pid);
    ssize_t got = ::readlinkat(proc, path, into.data(), into.size());
    if (got <= 0) return {};
    std::string_view image(into.data(), static_cast<std::size_t>(got));
    if (image.ends_with(" (deleted)")) image.remove_suffix(10);
    auto slash = image.rfind('/');
    return slash == std::string_view::npos ? image : image.substr(slash + 1);
}

}  // namespace

std::expected<std::vector<ProcessEntry>, std::string> list_processes() {
    std::vector<ProcessEntry> out;
    out.reserve(512);
    char stat[1024];
    char exe[4096];
    auto walked = walk_proc([&](int proc, std::uint32_t pid) {
        auto line = parse_proc_stat(read_small(proc, pid, "stat", stat));
        if (!line) return;  // gone mid-walk
        auto image = image_name(proc, pid, exe);
        out.push_back(ProcessEntry{image.empty() ? std::move(line->comm) : std::string(image), pid, line->parent});
    });
    if (!walked) return std::unexpected(walked.error());
    return out;
}

std::expected<std::vector<ProcessEntry>, std::string> list_processes_named(std::span<const std::string> names) {
    std::vector<ProcessEntry> out;
    char comm[64];
    char stat[1024];
    char exe[4096];
    auto walked = walk_proc([&](int proc, std::uint32_t pid) {
        // The short name is the one small read every process costs; the
        // rest is read for the few that match it.
        auto short_name = read_small(proc, pid, "comm", comm);
        if (short_name.ends_with('\n')) short_name.remove_suffix(1);
        const std::string* matched = short_name.empty() ? nullptr : named_by(names, short_name, kCommBytes);
        if (!matched) return;
        auto line = parse_proc_stat(read_small(proc, pid, "stat", stat));
        if (!line) return;
        if (auto image = image_name(proc, pid, exe); !image.empty()) {
            matched = named_by(names, image, std::string::npos);
            if (!matched) return;
        }
        out.push_back(ProcessEntry{*matched, pid, line->parent});
    });
    if (!walked) return std::unexpected(walked.error());
    return out;
}

std::expected<ProcessIdentity, std::string> read_process_identity(std::uint32_t pid) {
    long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
    if (fd < 0) return std::unexpected(fmt::format("pid {} not opened: {}", pid, errno_text(errno)));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{static_cast<int>(fd)};

    char path[64];
    ProcessIdentity id;
    std::snprintf(path, sizeof path, "/proc/%u/sessionid", pid);
    auto session = read_proc_file(path);
    if (!session) return std::unexpected(fmt::format("pid {}: its session not read: {}", pid, errno_text(session.error())));
    auto number = parse_session(*session);
    if (!number) return std::unexpected(fmt::format("pid {}: its session not read: {}", pid, number.error()));
    id.session_id = *number;

    // A process that has ended but is not yet collected has no image link
    // any more; it is known by its id and start, and does not run.
    std::snprintf(path, sizeof path, "/proc/%u/stat", pid);
    auto stat = read_proc_file(path);
    std::optional<ProcStat> line;
    if (stat) line = parse_proc_stat(*stat);
    bool ended = line && (line->state == 'Z' || line->state == 'X');
    std::snprintf(path, sizeof path, "/proc/%u/exe", pid);
    auto exe = read_link(path);
    if (!exe && !ended) return std::unexpected(fmt::format("pid {}: its path not read: {}", pid, errno_text(exe.error())));
    if (exe) id.image_path = std::move(*exe);

    if (!stat) return std::unexpected(fmt::format("pid {}: its start not read: {}", pid, errno_text(stat.error())));
    if (!line) return std::unexpected(fmt::format("pid {}: its start not read: {}", pid, "stat not understood"));
    auto boot = boot_time_s();
    if (!boot) return std::unexpected(fmt::format("pid {}: its start not read: {}", pid, boot.error()));
    static const long ticks_per_s = ::sysconf(_SC_CLK_TCK);
    std::uint64_t start_ms = *boot * 1000 + line->start_ticks * 1000 / static_cast<std::uint64_t>(ticks_per_s > 0 ? ticks_per_s : 100);
    id.started = kUnixEpochAsFiletime + start_ms * 10'000;

    // Still the process the pidfd holds: what was read above is its own.
    if (!ended && ::syscall(SYS_pidfd_send_signal, static_cast<int>(fd), 0, nullptr, 0) != 0 && errno == ESRCH) {
        return std::unexpected(fmt::format("pid {}: whether it runs not read: {}", pid, "it ended while it was read"));
    }
    id.running = !ended;
    return id;
}

std::expected<std::uint32_t, std::string> own_session_id() {
    auto text = read_proc_file("/proc/self/sessionid");
    if (!text) return std::unexpected(errno_text(text.error()));
    return parse_session(*text);
}

std::shared_ptr<ProcessTable> linux_process_table() { return std::make_shared<LinuxProcessTable>(); }

}  // namespace halvern::platform
