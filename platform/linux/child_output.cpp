#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/process.hpp"

namespace halvern::platform {

ChildOutput& ChildOutput::operator=(ChildOutput&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

std::expected<std::size_t, std::string> ChildOutput::read_some(std::span<char> into) {
    for (;;) {
        const ssize_t n = ::read(fd_, into.data(), into.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(std::string(std::strerror(errno)));
    }
}

void ChildOutput::close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace halvern::platform
