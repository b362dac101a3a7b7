#include "platform/process_setup.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include "platform/linux/errno_text.hpp"

namespace halvern::platform {

namespace {

class LinuxProcessSetup final : public ProcessSetup {
public:
    // The dynamic loader takes its paths from the program's own run path and
    // the system's, never from the working folder: nothing to restrict.
    std::expected<void, std::string> restrict_dll_search() override { return {}; }
    // The kernel does not throttle timers of processes without a visible
    // window.
    std::expected<void, std::string> opt_out_of_timer_throttling() override { return {}; }
};

}  // namespace

ProcessSetup& linux_process_setup() {
    static auto* setup = new LinuxProcessSetup();
    return *setup;
}

void send_standard_output_nowhere() {
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0) return;
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
}

void ignore_broken_pipes() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);
}

std::expected<DescriptorLimit, std::string> raise_descriptor_limit() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(errno_text(errno));
    const auto number = [](rlim_t v) { return v == RLIM_INFINITY ? UINT64_MAX : static_cast<std::uint64_t>(v); };
    DescriptorLimit out{number(limit.rlim_cur), number(limit.rlim_cur), number(limit.rlim_max)};
    if (limit.rlim_cur == limit.rlim_max) return out;
    limit.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::unexpected(errno_text(errno));
    out.now = out.hard;
    return out;
}

}  // namespace halvern::platform
