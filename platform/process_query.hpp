#pragma once
// Which process owns a window, its program's image path and whether it
// runs elevated, and whether this agent does. Over Linux: the window's
// _NET_WM_PID, /proc/{pid}/exe, and "elevated" is an effective user id of 0
// (the agent's own: geteuid() == 0). Every read is bounded.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/error.hpp"
#include "platform/windows.hpp"

namespace halvern::platform {

class ProcessQuery {
public:
    virtual ~ProcessQuery() = default;
    // The window's process id, 0 when the window is gone or names none.
    [[nodiscard]] virtual std::uint32_t window_process_id(WindowId window) = 0;
    // Opening the process for queries; the error is the system's message.
    [[nodiscard]] virtual base::Result<std::uint64_t> open_process(std::uint32_t pid) = 0;
    [[nodiscard]] virtual base::Result<std::string> image_path(std::uint64_t process) = 0;
    [[nodiscard]] virtual base::Result<bool> elevated(std::uint64_t process) = 0;
    [[nodiscard]] virtual base::Result<bool> own_elevated() = 0;
    // A failure to close, if any.
    [[nodiscard]] virtual std::optional<std::string> close(std::uint64_t process) = 0;
};

// Windows through `windows` (the X11 layer), processes through /proc.
[[nodiscard]] std::unique_ptr<ProcessQuery> linux_process_query(WindowSystem& windows);

struct SimProcess {
    base::Result<std::string> path = std::string("C:\\Games\\game.exe");
    base::Result<bool> elevated = false;
    std::optional<std::string> open_error;
};

class SimProcessQuery final : public ProcessQuery {
public:
    std::map<WindowId, std::uint32_t> windows;
    std::map<std::uint32_t, SimProcess> processes;
    base::Result<bool> own = false;
    std::optional<std::string> close_error;
    int open_handles = 0;

    std::uint32_t window_process_id(WindowId window) override;
    base::Result<std::uint64_t> open_process(std::uint32_t pid) override;
    base::Result<std::string> image_path(std::uint64_t process) override;
    base::Result<bool> elevated(std::uint64_t process) override;
    base::Result<bool> own_elevated() override { return own; }
    std::optional<std::string> close(std::uint64_t process) override;
};

}  // namespace halvern::platform
