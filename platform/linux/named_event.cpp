#include "platform/named_event.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/linux/errno_text.hpp"

namespace halvern::platform {

namespace {

struct flock whole_file(short type) {
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return lock;
}

class FileEvent final : public NamedEvent {
public:
    explicit FileEvent(int fd) : fd_(fd) {}
    ~FileEvent() override { ::close(fd_); }
    std::expected<void, std::string> set(bool on) override {
        char byte = on ? '1' : '0';
        if (::pwrite(fd_, &byte, 1, 0) != 1) return std::unexpected(errno_text(errno));
        return {};
    }

private:
    int fd_;
};

// An existing event file: regular, ours, opened without following a link.
std::expected<int, std::string> open_existing(const std::filesystem::path& path, int flags) {
    int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno == ENOENT ? std::string() : errno_text(errno));
    struct stat st {};
    std::string refused;
    if (::fstat(fd, &st) != 0) refused = errno_text(errno);
    else if (!S_ISREG(st.st_mode)) refused = "not a regular file";
    else if (st.st_uid != ::geteuid()) refused = fmt::format("owned by another user (uid {})", st.st_uid);
    if (!refused.empty()) {
        ::close(fd);
        return std::unexpected(std::move(refused));
    }
    return fd;
}

class FileEvents final : public NamedEvents {
public:
    explicit FileEvents(std::filesystem::path dir) : dir_(std::move(dir)) {}

    std::expected<CreatedEvent, std::string> create(std::string_view name) override {
        auto path = dir_ / std::string(name);
        int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        bool existed = false;
        if (fd < 0) {
            if (errno != EEXIST) return std::unexpected(errno_text(errno));
            auto opened = open_existing(path, O_RDWR);
            if (!opened) return std::unexpected(opened.error().empty() ? std::string("the event vanished") : opened.error());
            fd = *opened;
        }
        auto lock = whole_file(F_WRLCK);
        if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
            if (errno != EAGAIN && errno != EACCES) {
                int err = errno;
                ::close(fd);
                return std::unexpected(errno_text(err));
            }
            // Held by a live process: the event is that process's too.
            existed = true;
        }
        return CreatedEvent{std::make_unique<FileEvent>(fd), existed};
    }

    std::expected<std::optional<bool>, std::string> test(std::string_view name) override {
        auto opened = open_existing(dir_ / std::string(name), O_RDONLY);
        if (!opened) {
            if (opened.error().empty()) return std::optional<bool>{};
            return std::unexpected(opened.error());
        }
        int fd = *opened;
        auto probe = whole_file(F_RDLCK);
        if (::fcntl(fd, F_OFD_GETLK, &probe) != 0) {
            int err = errno;
            ::close(fd);
            return std::unexpected(fmt::format("its lock not read: {}", errno_text(err)));
        }
        char byte = 0;
        auto n = ::pread(fd, &byte, 1, 0);
        int err = errno;
        ::close(fd);
        // No live maker: a crashed agent must not leave "set" behind.
        if (probe.l_type == F_UNLCK) return std::optional<bool>{};
        if (n < 0) return std::unexpected(fmt::format("not read: {}", errno_text(err)));
        if (n == 0) return std::unexpected(std::string("it is empty"));
        if (byte != '0' && byte != '1') {
            return std::unexpected(fmt::format("it holds 0x{:02x}, neither '0' nor '1'", static_cast<unsigned char>(byte)));
        }
        return std::optional<bool>(byte == '1');
    }

private:
    std::filesystem::path dir_;
};

}  // namespace

std::shared_ptr<NamedEvents> file_named_events(std::filesystem::path dir) {
    return std::make_shared<FileEvents>(std::move(dir));
}

}  // namespace halvern::platform
