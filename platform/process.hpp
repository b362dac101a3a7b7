#pragma once
// Other processes as start-up needs them: opened by id, their program file,
// and whether two paths name the same program file. An opened process is a
// pidfd here.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <map>
#include <memory>
#include <string>
#include <vector>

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

// One entry of the process list: the program's file name (no folders; any
// bytes), its id and its parent's id.
struct ProcessEntry {
    std::string name;
    std::uint32_t pid = 0;
    std::uint32_t parent_pid = 0;
};

// The facts of one process, all of the same process: its image, when it
// started (a FILETIME; /proc counts in ticks of 10 ms, so two processes
// started in one tick have the same time), its session, and whether it
// still runs (here: is not a zombie).
struct ProcessIdentity {
    std::string image_path;
    std::uint64_t started = 0;
    std::uint32_t session_id = 0;
    bool running = false;
};

// The system's processes as /proc shows them, in its order; a process gone
// mid-walk is left out. "process snapshot: {}" when /proc cannot be opened,
// "process list: {}" when walking it fails.
[[nodiscard]] std::expected<std::vector<ProcessEntry>, std::string> list_processes();
// "pid {} not opened: {}", "pid {}: its session not read: {}",
// "pid {}: its path not read: {}", "pid {}: its start not read: {}",
// "pid {}: whether it runs not read: {}".
[[nodiscard]] std::expected<ProcessIdentity, std::string> read_process_identity(std::uint32_t pid);
// This process's own session (the kernel's audit session id).
[[nodiscard]] std::expected<std::uint32_t, std::string> own_session_id();

// The three above behind one object, so that tests can script them.
class ProcessTable {
public:
    virtual ~ProcessTable() = default;
    [[nodiscard]] virtual std::expected<std::vector<ProcessEntry>, std::string> list() = 0;
    [[nodiscard]] virtual std::expected<ProcessIdentity, std::string> identity(std::uint32_t pid) = 0;
    [[nodiscard]] virtual std::expected<std::uint32_t, std::string> own_session() = 0;
};

[[nodiscard]] std::shared_ptr<ProcessTable> linux_process_table();

// Scripted: the list is answered from `lists` in turn (the last one stays),
// or `list_error` when set; identities from `identities` (a missing id is
// "pid {} not opened: no such process").
class SimProcessTable final : public ProcessTable {
public:
    std::vector<std::vector<ProcessEntry>> lists;
    std::optional<std::string> list_error;
    std::map<std::uint32_t, std::expected<ProcessIdentity, std::string>> identities;
    std::expected<std::uint32_t, std::string> session = 1u;
    int list_calls = 0;
    int identity_calls = 0;
    int session_calls = 0;

    std::expected<std::vector<ProcessEntry>, std::string> list() override;
    std::expected<ProcessIdentity, std::string> identity(std::uint32_t pid) override;
    std::expected<std::uint32_t, std::string> own_session() override;
};

}  // namespace halvern::platform
