#include "platform/process.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/log/log.hpp"

namespace halvern::platform {

namespace fs = std::filesystem;

std::expected<std::optional<ProcessHandle>, std::string> open_process(std::uint32_t pid) {
    if (pid == 0) return std::optional<ProcessHandle>{};
    long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0);
    if (fd < 0) {
        int err = errno;
        if (err == ESRCH || err == EINVAL) return std::optional<ProcessHandle>{};
        return std::unexpected(fmt::format("open process {}: {}", pid, std::strerror(err)));
    }
    return std::optional<ProcessHandle>(ProcessHandle{static_cast<int>(fd), pid});
}

std::expected<std::string, std::string> process_image_path(const ProcessHandle& process) {
    std::error_code ec;
    fs::path exe = fs::read_symlink(fmt::format("/proc/{}/exe", process.pid), ec);
    if (ec) return std::unexpected(fmt::format("process {}: its image not read: {}", process.pid, ec.message()));
    return exe.string();
}

void close_process_handle(ProcessHandle& process) {
    if (process.fd >= 0 && ::close(process.fd) != 0) {
        HLOG_DEBUG("halvern_app_lib::updater", fmt::format("process handle not closed: {}", std::strerror(errno)));
    }
    process.fd = -1;
}

namespace {

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

bool same_program_file(const fs::path& a, const fs::path& b) {
    std::error_code ea, eb;
    fs::path ca = fs::canonical(a, ea);
    fs::path cb = fs::canonical(b, eb);
    if (ea || eb) return equal_ignoring_ascii_case(a.string(), b.string());
    return ca == cb;
}

base::Result<fs::path> this_program_path() {
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return base::fail(base::Error(ec));
    return exe;
}

}  // namespace halvern::platform
