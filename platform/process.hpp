#pragma once
// Other processes as start-up needs them: opened by id, their program file,
// and whether two paths name the same program file. An opened process is a
// pidfd here.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "base/error.hpp"

namespace halvern::platform {

struct ProcessHandle {
    int fd = -1;
    std::uint32_t pid = 0;
};

// The process; none when it is gone or the id is 0; otherwise the error
// "open process {pid}: {error}".
[[nodiscard]] std::expected<std::optional<ProcessHandle>, std::string> open_process(std::uint32_t pid);
// Its program file, or "process {pid}: its image not read: {error}".
[[nodiscard]] std::expected<std::string, std::string> process_image_path(const ProcessHandle& process);
// Closes it; a failure is logged at debug and otherwise ignored.
void close_process_handle(ProcessHandle& process);
// Both resolve to one final path; when either cannot be resolved, the two
// texts equal ignoring ASCII case.
[[nodiscard]] bool same_program_file(const std::filesystem::path& a, const std::filesystem::path& b);
// This program's own file.
[[nodiscard]] base::Result<std::filesystem::path> this_program_path();

}  // namespace halvern::platform
