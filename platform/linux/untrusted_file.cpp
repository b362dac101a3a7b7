#include "platform/untrusted_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace halvern::platform {

std::expected<std::optional<UntrustedFile>, std::string> UntrustedFile::open(const std::filesystem::path& path) {
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        int err = errno;
        if (err == ENOENT || err == ENOTDIR) return std::optional<UntrustedFile>{};
        // O_NOFOLLOW's answer to a link at the name.
        if (err == ELOOP) return std::unexpected(std::string(kNotRegularFile));
        return std::unexpected(std::string(std::strerror(err)));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return std::unexpected(std::string(std::strerror(err)));
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::unexpected(std::string(kNotRegularFile));
    }
    return std::optional<UntrustedFile>(
        UntrustedFile(fd, static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec)));
}

UntrustedFile::UntrustedFile(UntrustedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), size_(other.size_), modified_s_(other.modified_s_) {}

UntrustedFile& UntrustedFile::operator=(UntrustedFile&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
        size_ = other.size_;
        modified_s_ = other.modified_s_;
    }
    return *this;
}

UntrustedFile::~UntrustedFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::expected<std::string, std::string> UntrustedFile::read_at(std::uint64_t offset, std::size_t length) const {
    std::string out(length, '\0');
    std::size_t got = 0;
    while (got < length) {
        ssize_t n = ::pread(fd_, out.data() + got, length - got, static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(std::string(std::strerror(errno)));
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out.resize(got);
    return out;
}

std::expected<std::size_t, std::string> UntrustedFile::read_into(std::uint64_t offset, std::span<char> into) const {
    for (;;) {
        const ssize_t n = ::pread(fd_, into.data(), into.size(), static_cast<off_t>(offset));
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(std::string(std::strerror(errno)));
    }
}

std::expected<std::optional<std::string>, std::string> read_untrusted_file(const std::filesystem::path& path,
                                                                           std::size_t cap) {
    auto file = UntrustedFile::open(path);
    if (!file) return std::unexpected(file.error());
    if (!*file) return std::optional<std::string>{};
    // One byte past the cap tells a file that grew since it was opened.
    auto bytes = (*file)->read_at(0, cap + 1);
    if (!bytes) return std::unexpected(bytes.error());
    if (bytes->size() > cap) {
        return std::unexpected(fmt::format("{} bytes, over {}", std::max<std::uint64_t>((*file)->size(), bytes->size()), cap));
    }
    return std::optional<std::string>(std::move(*bytes));
}

}  // namespace halvern::platform
