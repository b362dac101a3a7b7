#include "platform/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "platform/folder_security.hpp"
#include "platform/linux/errno_text.hpp"
#include "platform/local_socket.hpp"

namespace halvern::platform {

namespace fs = std::filesystem;

InstanceNames instance_names(std::string_view app_id) {
    std::string id(app_id);
    return {id + "-sim", id + "-sic", id + "-siw"};
}

base::Result<fs::path> instance_dir(const Environment& env) {
    // The runtime folder holds the lock and the hand-over socket a later
    // launch connects to: one that another user made, or may write in, could
    // hold that user's socket under our name. Checked as our /tmp folder is.
    const auto runtime = env.get("XDG_RUNTIME_DIR");
    const bool given = runtime && !runtime->empty() && fs::path(*runtime).is_absolute();
    const fs::path dir = given ? fs::path(*runtime) : fs::path("/tmp") / fmt::format("halvern-{}", ::getuid());
    auto own = own_folder(dir, !given);
    if (!own) return base::fail(own.error());
    if (!*own) return base::fail(fmt::format("{} (XDG_RUNTIME_DIR) does not exist", dir.string()));
    return dir;
}

InstanceLock::~InstanceLock() {
    if (fd_ >= 0) ::close(fd_);
}

namespace {

constexpr std::string_view kInstanceTarget = "halvern::platform::single_instance";

// What makes the entry at `path` not this user's own of that type (a
// regular file, or a socket); none when it is ours or there is none. A
// runtime folder that was open to others may hold another user's lock
// file or socket under our names: such a lock is not ours to wait behind,
// and such a socket not ours to hand a launch to.
std::optional<std::string> not_ours(const fs::path& path, mode_t type) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    if (st.st_uid != ::geteuid() && st.st_uid != ::getuid()) {
        return fmt::format("owned by another user (uid {})", st.st_uid);
    }
    if ((st.st_mode & S_IFMT) != type) return std::string(type == S_IFSOCK ? "not a socket" : "not a regular file");
    return std::nullopt;
}

// Another user's entry under one of our names is not trusted: it is
// removed (the folder is ours, so it can be), with a line that names it,
// and the caller goes on as though it had never been there.
base::Result<void> remove_if_not_ours(const fs::path& path, mode_t type, std::string_view what) {
    auto why = not_ours(path, type);
    if (!why) return {};
    if (::unlink(path.c_str()) != 0) {
        return base::fail(fmt::format("{} {} is {} and could not be removed: {}", what, path.string(), *why,
                                      errno_text(errno)));
    }
    HLOG_WARN(kInstanceTarget, fmt::format("single instance: the {} {} is {}: not trusted, removed; this launch goes on without it",
                                   what, path.string(), *why));
    return {};
}

struct flock whole_file_write_lock() {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = 0;
    fl.l_len = 0;
    return fl;
}

}  // namespace

base::Result<std::optional<InstanceLock>> take_instance_lock(const fs::path& dir, const InstanceNames& names) {
    return take_named_lock(dir, names.lock);
}

base::Result<std::optional<InstanceLock>> take_named_lock(const fs::path& dir, std::string_view name) {
    fs::path path = dir / std::string(name);
    if (auto removed = remove_if_not_ours(path, S_IFREG, "lock file"); !removed) return base::fail(removed.error());
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return base::fail(base::last_os_error().context(fmt::format("open {}", path.string())));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_uid != ::geteuid()) {
        ::close(fd);
        return base::fail(fmt::format("lock file {} is not this user's", path.string()));
    }
    struct flock fl = whole_file_write_lock();
    if (::fcntl(fd, F_OFD_SETLK, &fl) != 0) {
        int err = errno;
        ::close(fd);
        if (err == EAGAIN || err == EACCES) return std::optional<InstanceLock>{};
        return base::fail(base::Error(std::error_code(err, std::generic_category())).context("lock " + path.string()));
    }
    return std::optional<InstanceLock>(InstanceLock(fd));
}

base::Result<bool> instance_lock_held(const fs::path& dir, const InstanceNames& names) {
    fs::path path = dir / names.lock;
    if (auto removed = remove_if_not_ours(path, S_IFREG, "lock file"); !removed) return base::fail(removed.error());
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return base::fail(base::last_os_error());
    struct flock fl = whole_file_write_lock();
    int rc = ::fcntl(fd, F_OFD_GETLK, &fl);
    int err = errno;
    ::close(fd);
    if (rc != 0) return base::fail(base::Error(std::error_code(err, std::generic_category())));
    return fl.l_type != F_UNLCK;
}

fs::path instance_socket_path(const fs::path& dir, const InstanceNames& names) {
    return dir / (names.cls + "." + names.window);
}

namespace {

// Waits for `events` on `fd` until `deadline`; false when it passed.
bool wait_fd(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        auto left_exact = deadline - std::chrono::steady_clock::now();
        if (left_exact.count() <= 0) return false;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(left_exact);
        pollfd p{fd, events, 0};
        int rc = ::poll(&p, 1, static_cast<int>(left.count()));
        if (rc > 0) return true;
        if (rc < 0 && errno != EINTR) return false;
    }
}

}  // namespace

WindowConnection::~WindowConnection() {
    if (fd_ >= 0) ::close(fd_);
}

base::Result<void> WindowConnection::ask(std::uint8_t message, std::string_view payload, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string bytes(1, static_cast<char>(message));
    bytes.append(payload.substr(0, kHandOverLimit));
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        if (!wait_fd(fd_, POLLOUT, deadline)) return base::fail(base::Error(std::make_error_code(std::errc::timed_out)));
        ssize_t n = ::send(fd_, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR) continue;
            return base::fail(base::last_os_error());
        }
        sent += static_cast<std::size_t>(n);
    }
    ::shutdown(fd_, SHUT_WR);
    for (;;) {
        if (!wait_fd(fd_, POLLIN, deadline)) return base::fail(base::Error(std::make_error_code(std::errc::timed_out)));
        std::uint8_t answer = 0;
        ssize_t n = ::recv(fd_, &answer, 1, MSG_DONTWAIT);
        if (n == 1 && answer == kAnswer) return {};
        if (n == 0) return base::fail("the window closed without an answer");
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n < 0) return base::fail(base::last_os_error());
        return base::fail("the window answered something else");
    }
}

std::optional<WindowConnection> find_instance_window(const fs::path& dir, const InstanceNames& names) {
    const fs::path path = instance_socket_path(dir, names);
    // Not connected to at all: whoever listens there learns nothing of us.
    if (auto removed = remove_if_not_ours(path, S_IFSOCK, "hand-over socket"); !removed) {
        HLOG_WARN(kInstanceTarget, "single instance: " + removed.error().display() + "; not connected to");
        return std::nullopt;
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    if (!connect_local_socket(fd, path)) {
        ::close(fd);
        return std::nullopt;
    }
    ucred cred{};
    socklen_t len = sizeof cred;
    std::uint32_t pid = 0;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
        if (cred.uid != ::getuid()) {
            ::close(fd);
            return std::nullopt;
        }
        pid = static_cast<std::uint32_t>(cred.pid);
    }
    return WindowConnection(fd, pid);
}

base::Result<int> listen_instance_window(const fs::path& dir, const InstanceNames& names) {
    fs::path path = instance_socket_path(dir, names);
    // Only the lock's holder listens, so a socket file left there is stale;
    // another user's is said so first.
    if (auto removed = remove_if_not_ours(path, S_IFSOCK, "hand-over socket"); !removed) {
        return base::fail(removed.error());
    }
    ::unlink(path.c_str());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return base::fail(base::last_os_error());
    mode_t old = ::umask(0177);
    auto bound = bind_local_socket(fd, path);
    ::umask(old);
    if (!bound) {
        ::close(fd);
        return base::fail(bound.error());
    }
    if (::listen(fd, 8) != 0) {
        auto e = base::last_os_error();
        ::close(fd);
        return base::fail(e.context("listen " + path.string()));
    }
    return fd;
}

std::optional<WindowMessage> accept_window_message(int listen_fd, int* conn_fd) {
    *conn_fd = -1;
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return std::nullopt;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) {
        ::close(fd);
        return std::nullopt;
    }
    // A peer gets a short while to say its few bytes; the loop must not
    // stall behind a silent one.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    WindowMessage msg;
    std::string bytes;
    char buf[1024];
    while (bytes.size() <= kHandOverLimit) {
        if (!wait_fd(fd, POLLIN, deadline)) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) {
            bytes.append(buf, static_cast<std::size_t>(n));
            if (!bytes.empty() && bytes[0] == static_cast<char>(kNullMessage)) break;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        break;
    }
    if (bytes.empty()) {
        ::close(fd);
        return std::nullopt;
    }
    msg.kind = static_cast<std::uint8_t>(bytes[0]);
    msg.payload = bytes.substr(1, kHandOverLimit);
    *conn_fd = fd;
    return msg;
}

void answer_window_message(int conn_fd) {
    if (conn_fd < 0) return;
    std::uint8_t a = kAnswer;
    (void)::send(conn_fd, &a, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(conn_fd);
}

}  // namespace halvern::platform
