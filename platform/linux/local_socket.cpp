/*
 * Binds or connects a Unix socket by its file path, also when the path is too long for a socket
 * address. Both entry points share one routine, which tries the path as given and otherwise goes
 * through a descriptor of the folder. The socket descriptor stays the caller's and is not closed
 * here, even on failure.
 */
#include "platform/local_socket.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace halvern::platform {

namespace fs = std::filesystem;

namespace {

enum class Use { bind, connect };

// Refuses a path that leaves no room for the ending zero byte: with Linux's 108-byte field, 107
// bytes fit and 108 do not. The zero fill ends the string, which lets use_address pass the whole
// structure's size.
bool fill(sockaddr_un& addr, const std::string& path) {
    std::memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return false;
    std::memcpy(addr.sun_path, path.data(), path.size());
    return true;
}

int use_address(int fd, Use use, const sockaddr_un& addr) {
    const auto* a = reinterpret_cast<const sockaddr*>(&addr);
    return use == Use::bind ? ::bind(fd, a, sizeof addr) : ::connect(fd, a, sizeof addr);
}

base::Result<void> reach(int fd, const fs::path& path, Use use) {
    const char* verb = use == Use::bind ? "bind" : "connect";
    sockaddr_un addr{};
    if (fill(addr, path.native())) {
        if (use_address(fd, use, addr) == 0) return {};
        return base::fail(base::last_os_error().context(fmt::format("{} {}", verb, path.string())));
    }
    // Too long for the address: the folder by a descriptor of its own,
    // held only for the call (the socket file stays in the folder itself).
    const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
    // O_PATH gives a handle for finding names only, so the folder need not be readable.
    const int dir = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) {
        return base::fail(base::last_os_error().context(
            fmt::format("{} {}: the path is longer than a socket address holds, and its folder cannot be opened",
                        verb, path.string())));
    }
    // With descriptor 7 and the name app.sock this is /proc/self/fd/7/app.sock. That prefix takes
    // 16 bytes, which leaves 91 for the name.
    const std::string short_path = fmt::format("/proc/self/fd/{}/{}", dir, path.filename().string());
    if (!fill(addr, short_path)) {
        ::close(dir);
        return base::fail(fmt::format("{} {}: the socket's name alone is longer than a socket address holds", verb,
                                      path.string()));
    }
    const int rc = use_address(fd, use, addr);
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(dir);
    if (rc == 0) return {};
    return base::fail(base::Error(std::error_code(err, std::generic_category()))
                          .context(fmt::format("{} {}", verb, path.string())));
}

}  // namespace

base::Result<void> bind_local_socket(int fd, const fs::path& path) { return reach(fd, path, Use::bind); }

base::Result<void> connect_local_socket(int fd, const fs::path& path) { return reach(fd, path, Use::connect); }

}  // namespace halvern::platform
