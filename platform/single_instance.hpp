#pragma once
// One running instance per user: the single-instance lock and the message
// window a later launch hands itself over through. Here the lock is an
// open-file-description lock on a file in the user's runtime folder, held
// for the life of the process, and the message window is a Unix socket
// beside it, served by the main loop. A peer of another user is dropped,
// and a lock file or socket under these names that another user put in the
// folder (one that was open to others) is not trusted: it is removed with a
// line that names it, never waited behind nor connected to.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/env.hpp"

namespace halvern::platform {

// The three names made from the application identifier.
struct InstanceNames {
    std::string lock;    // "{id}-sim"
    std::string cls;     // "{id}-sic"
    std::string window;  // "{id}-siw"
};
[[nodiscard]] InstanceNames instance_names(std::string_view app_id);

// The folder that holds the lock and the socket: $XDG_RUNTIME_DIR, else a
// 0700 folder of ours under /tmp; either refused when it is a link or
// another user's, and closed to others when it is ours (folder_security.hpp).
[[nodiscard]] base::Result<std::filesystem::path> instance_dir(const Environment& env = system_environment());

// The held lock; released when the process ends.
class InstanceLock {
public:
    InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    InstanceLock& operator=(InstanceLock&&) = delete;
    ~InstanceLock();
    [[nodiscard]] int fd() const { return fd_; }

private:
    friend base::Result<std::optional<InstanceLock>> take_named_lock(const std::filesystem::path&, std::string_view);
    explicit InstanceLock(int fd) : fd_(fd) {}
    int fd_;
};

// Takes the lock file `name` in `dir`: none when another process holds it.
// Its descriptor is never inherited: a child that kept it would keep the
// lock held after this process ended.
[[nodiscard]] base::Result<std::optional<InstanceLock>> take_named_lock(const std::filesystem::path& dir,
                                                                       std::string_view name);
// Takes the lock: none when another process holds it.
[[nodiscard]] base::Result<std::optional<InstanceLock>> take_instance_lock(const std::filesystem::path& dir,
                                                                          const InstanceNames& names);
// Whether another process holds the lock, without taking it; an error when
// the lock file cannot be opened (no instance ever made it, among others).
[[nodiscard]] base::Result<bool> instance_lock_held(const std::filesystem::path& dir, const InstanceNames& names);

// The message window's socket path.
[[nodiscard]] std::filesystem::path instance_socket_path(const std::filesystem::path& dir, const InstanceNames& names);

// What goes over the message window: one byte naming the message, then for
// a hand-over the working folder and the arguments (NUL-separated, a few
// KiB at most). The window answers each with one byte.
inline constexpr std::uint8_t kNullMessage = 0;
inline constexpr std::uint8_t kHandOverMessage = 1;
inline constexpr std::uint8_t kAnswer = 0x06;
inline constexpr std::size_t kHandOverLimit = 4096;

// A connection to a running instance's message window.
class WindowConnection {
public:
    WindowConnection(WindowConnection&& other) noexcept : fd_(other.fd_), pid_(other.pid_) { other.fd_ = -1; }
    WindowConnection& operator=(WindowConnection&&) = delete;
    ~WindowConnection();

    // The process serving the window (0 when it cannot be had).
    [[nodiscard]] std::uint32_t pid() const { return pid_; }
    // Sends one message and waits at most `limit` for the answer.
    [[nodiscard]] base::Result<void> ask(std::uint8_t message, std::string_view payload,
                                         std::chrono::milliseconds limit);

private:
    friend std::optional<WindowConnection> find_instance_window(const std::filesystem::path&, const InstanceNames&);
    WindowConnection(int fd, std::uint32_t pid) : fd_(fd), pid_(pid) {}
    int fd_;
    std::uint32_t pid_;
};

// Connects to the message window; none when no window answers to the names.
[[nodiscard]] std::optional<WindowConnection> find_instance_window(const std::filesystem::path& dir,
                                                                   const InstanceNames& names);

// The serving side: a listening socket at the window's path (a stale one
// replaced), to be watched by the main loop.
[[nodiscard]] base::Result<int> listen_instance_window(const std::filesystem::path& dir, const InstanceNames& names);

// One accepted connection's message.
struct WindowMessage {
    std::uint8_t kind = kNullMessage;
    std::string payload;  // at most kHandOverLimit bytes kept
};
// Accepts one connection and reads its message; none for a peer of another
// user or a connection that sent nothing. The connection is left open in
// `*conn_fd` for the answer.
[[nodiscard]] std::optional<WindowMessage> accept_window_message(int listen_fd, int* conn_fd);
// Answers and closes an accepted connection.
void answer_window_message(int conn_fd);

}  // namespace halvern::platform
