#include "platform/wake_event.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace halvern::platform {

WakeEvent::WakeEvent() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_ < 0) failure_ = base::Error(std::error_code(errno, std::system_category())).context("eventfd");
}

WakeEvent::~WakeEvent() {
    if (fd_ >= 0) ::close(fd_);
}

// The counter only fails to take a wake when it is at its maximum, when it
// is readable already; a drain with nothing to read finds it empty.
void WakeEvent::wake() const {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
}

void WakeEvent::drain() const {
    std::uint64_t n = 0;
    [[maybe_unused]] auto r = ::read(fd_, &n, sizeof n);
}

}  // namespace halvern::platform
