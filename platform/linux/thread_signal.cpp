#include "platform/thread_signal.hpp"

#include <signal.h>
#include <ucontext.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>

namespace halvern::platform {

namespace {

// One handler a signal number, read by the trampoline below.
std::array<std::atomic<InterruptHandler>, NSIG> g_handlers{};

void on_thread_signal(int signal, siginfo_t*, void* context) {
    const int saved_errno = errno;
    InterruptHandler handler =
        signal > 0 && signal < NSIG ? g_handlers[static_cast<std::size_t>(signal)].load() : nullptr;
    if (handler) {
        const auto* uc = static_cast<const ucontext_t*>(context);
        InterruptedAt at;
        at.instruction = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
        at.stack = static_cast<std::uintptr_t>(uc->uc_mcontext.gregs[REG_RSP]);
        handler(at);
    }
    errno = saved_errno;
}

}  // namespace

int realtime_signal(int offset) { return SIGRTMIN + offset; }

std::expected<void, std::string> handle_thread_signal(int signal, InterruptHandler handler) {
    if (signal <= 0 || signal >= NSIG) return std::unexpected(std::string(std::strerror(EINVAL)));
    g_handlers[static_cast<std::size_t>(signal)].store(handler);
    struct sigaction action {};
    action.sa_sigaction = on_thread_signal;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    if (::sigaction(signal, &action, nullptr) != 0) return std::unexpected(std::string(std::strerror(errno)));
    return {};
}

std::expected<void, int> signal_thread(std::uint32_t thread, int signal) {
    if (::tgkill(::getpid(), static_cast<pid_t>(thread), signal) != 0) return std::unexpected(errno);
    return {};
}

}  // namespace halvern::platform
