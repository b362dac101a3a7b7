#pragma once
// Which program owns a window: its process id, the program's file name and
// whether it runs elevated, beside the agent's own elevation (read once per
// process). The window functions never fail their caller: a failure
// becomes the error text of its field, or a line beginning "unknown".

#include <cstdint>
#include <string>
#include <expected>

#include "platform/process_query.hpp"

namespace halvern::input {

template <class T>
using OrErrorText = std::expected<T, std::string>;

struct WindowProcessFacts {
    OrErrorText<std::string> exe;
    OrErrorText<bool> elevated;
    OrErrorText<bool> agent_elevated;
    std::uint32_t process_id = 0;
};

// The part of an image path after its last backslash or slash.
[[nodiscard]] std::string exe_name_of_path(std::string_view path);

[[nodiscard]] OrErrorText<std::string> exe_file_name(platform::ProcessQuery& q, std::uint64_t process);
[[nodiscard]] WindowProcessFacts window_process_info(platform::ProcessQuery& q, platform::WindowId window);
[[nodiscard]] std::string window_owner_text(platform::ProcessQuery& q, platform::WindowId window);
// The agent's own elevation, read once for the process.
[[nodiscard]] OrErrorText<bool> own_elevation(platform::ProcessQuery& q);

}  // namespace halvern::input
