#pragma once
// What the secure-desktop watch asks the system: which desktop holds the
// input, and of this Windows session the raw process list and the lock
// state. Linux has no secure desktop: its answers are the ordinary desktop
// "Default" in session 1. The simulation scripts every answer.

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace halvern::platform {

struct InputDesktopAnswer {
    // The desktop could not be opened: the last error (HRESULT form).
    std::optional<std::uint32_t> open_error;
    // Its name, or why it could not be read.
    base::Result<std::string> name = std::string("Default");
    // A failed close, if any.
    std::optional<std::string> close_error;
};

// The process list query: fills `buffer` and gives the status (negative:
// failed; 0xC0000004 the buffer is too small), the bytes needed and the
// bytes returned. Entries point at their image names by address.
struct ProcessListAnswer {
    std::int32_t status = 0;
    std::uint32_t needed = 0;
    std::uint32_t returned = 0;
};

// The session's lock state: the session information's byte count, level
// and flags, or the call's failure.
struct SessionInfoAnswer {
    bool has_buffer = true;
    std::uint32_t bytes = 232;
    std::uint32_t level = 1;
    std::int32_t flags = 1;  // 0 locked, 1 unlocked
};

class DesktopSystem {
public:
    virtual ~DesktopSystem() = default;
    [[nodiscard]] virtual base::Result<std::uint32_t> process_session_id() = 0;
    [[nodiscard]] virtual InputDesktopAnswer input_desktop() = 0;
    [[nodiscard]] virtual ProcessListAnswer query_process_list(std::span<std::uint64_t> buffer) = 0;
    [[nodiscard]] virtual base::Result<SessionInfoAnswer> session_info(std::uint32_t session) = 0;
    // The session attached to the physical console (Linux: 1, the one session).
    [[nodiscard]] virtual std::uint32_t active_console_session() { return 1; }
};

// Linux: the ordinary desktop in session 1, no consent.exe, unlocked.
[[nodiscard]] DesktopSystem& linux_desktop_system();

class SimDesktopSystem final : public DesktopSystem {
public:
    base::Result<std::uint32_t> session = 1u;
    std::deque<InputDesktopAnswer> desktops;  // the last one repeats
    // The process list to return: bytes whose name pointers are offsets
    // from the start (the sim adds the buffer's address), and the status.
    std::vector<std::uint8_t> process_list;
    std::deque<std::int32_t> list_statuses;  // scripted statuses before success
    std::optional<std::uint32_t> claimed_need;
    base::Result<SessionInfoAnswer> info = SessionInfoAnswer{};
    int list_queries = 0;

    base::Result<std::uint32_t> process_session_id() override { return session; }
    InputDesktopAnswer input_desktop() override;
    ProcessListAnswer query_process_list(std::span<std::uint64_t> buffer) override;
    base::Result<SessionInfoAnswer> session_info(std::uint32_t) override { return info; }
    std::uint32_t console_session = 1;
    std::uint32_t active_console_session() override { return console_session; }
};

// Builds a process list of entries (session id, image name) as the system
// lays it out: 256-byte entries, names after them, names pointed at by
// their offset (the sim adds the buffer's address).
[[nodiscard]] std::vector<std::uint8_t> sim_process_list(
    const std::vector<std::pair<std::uint32_t, std::u16string>>& processes);

}  // namespace halvern::platform
