#pragma once

// A Unix socket's address holds at most 107 bytes of path, and a runtime or
// temporary folder of ordinary length with a socket's name under it can be
// longer (a TMPDIR of 50 bytes, a test's folder and the hand-over socket's
// 43-byte name). These bind and connect a socket to a path of any length: a
// path that fits is used as it is; a longer one is reached through a
// descriptor of its folder, as /proc/self/fd/N/NAME, which names the same
// socket file in a few bytes. The socket file is where the path says either
// way, so a peer reaches it by the same path. What cannot be reached
// (a name itself too long, a folder that cannot be opened) is a clear error.

#include <filesystem>

#include "base/error.hpp"

namespace halvern::platform {

// Binds the socket `fd` (AF_UNIX) to `path`.
[[nodiscard]] base::Result<void> bind_local_socket(int fd, const std::filesystem::path& path);

// Connects the socket `fd` (AF_UNIX) to the socket file at `path`.
[[nodiscard]] base::Result<void> connect_local_socket(int fd, const std::filesystem::path& path);

}  // namespace halvern::platform
