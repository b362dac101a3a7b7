#pragma once
// Other processes by id: opened (a pidfd here), waited for with a limit,
// ended, their creation time and program file, whether two paths name one
// file; and the system's process list with each process's facts.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.hpp"
#include "base/time.hpp"

namespace halvern::platform {

// An opened process (a pidfd here, never inherited by a child), closed
// when dropped. Signals and waits through it reach this process only; once
// it ended and was reaped its id may name another, so what is read by id
// (creation time, image) is confirmed through the handle afterwards.
class WatchedProcess {
public:
    WatchedProcess() = default;
    WatchedProcess(int fd, std::uint32_t pid) : fd_(fd), pid_(pid) {}
    WatchedProcess(WatchedProcess&& other) noexcept : fd_(std::exchange(other.fd_, -1)), pid_(other.pid_) {}
    WatchedProcess& operator=(WatchedProcess&& other) noexcept;
    WatchedProcess(const WatchedProcess&) = delete;
    WatchedProcess& operator=(const WatchedProcess&) = delete;
    ~WatchedProcess();

    [[nodiscard]] int fd() const { return fd_; }
    [[nodiscard]] std::uint32_t pid() const { return pid_; }
    // Closes it now; a failure is logged at debug ("process handle not
    // closed: {}") and otherwise ignored.
    void close();

private:
    int fd_ = -1;
    std::uint32_t pid_ = 0;
};

// The process; none when no process has the id (or it is 0: it is gone);
// otherwise "open process {pid}: {error}".
[[nodiscard]] std::expected<std::optional<WatchedProcess>, std::string> open_process(std::uint32_t pid);
// Its program file, or "process {pid}: its image not read: {error}".
[[nodiscard]] std::expected<std::string, std::string> process_image_path(const WatchedProcess& process);
inline void close_process_handle(WatchedProcess& process) { process.close(); }

enum class WaitResult { Exited, StillRuns };
// Waits up to `limit` for the process to end (0 only looks); "wait for
// process {pid}: {error}" when the wait fails.
[[nodiscard]] std::expected<WaitResult, std::string> wait_for_process(const WatchedProcess& process,
                                                                      std::chrono::milliseconds limit);
// Ends the process (SIGKILL: the exit is by that signal, there is no exit
// code to choose) and waits up to `limit` for it to go: nothing, "process
// {pid} still running {s} s after it was ended", or the wait's text. A
// refused signal is logged at debug and left to the wait to judge.
[[nodiscard]] std::expected<void, std::string> end_process(const WatchedProcess& process,
                                                           std::chrono::milliseconds limit = std::chrono::seconds(10));
// When the process was created, in clock ticks since boot (comparable as
// numbers), or "its creation time not read: {error}".
[[nodiscard]] std::expected<std::uint64_t, std::string> process_creation_time(const WatchedProcess& process);
// This process's own creation time on the same scale, or why not.
[[nodiscard]] std::expected<std::uint64_t, std::string> own_creation_time();
// Whether two paths name one file: by device and inode when both stat (a
// `/proc/{pid}/exe` stats the running image even after its name was
// replaced), else by their canonical forms, else by their texts ignoring
// ASCII case.
[[nodiscard]] bool same_file(const std::filesystem::path& a, const std::filesystem::path& b);
// The running image of a process by id, as `same_file` takes it.
[[nodiscard]] std::filesystem::path running_image_of(std::uint32_t pid);
// The read end of a child's output pipe, held: closed when it goes (or by
// `close`), after which the child's writes to it fail.
class ChildOutput {
public:
    ChildOutput() = default;
    explicit ChildOutput(int fd) : fd_(fd) {}
    ChildOutput(ChildOutput&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    ChildOutput& operator=(ChildOutput&& other) noexcept;
    ChildOutput(const ChildOutput&) = delete;
    ChildOutput& operator=(const ChildOutput&) = delete;
    ~ChildOutput() { close(); }

    // One read of up to `into.size()` bytes (an interrupted one retried):
    // how many came, 0 once the child's output has ended; the system's text
    // when it failed. Waits until the child writes or ends.
    [[nodiscard]] std::expected<std::size_t, std::string> read_some(std::span<char> into);
    void close();

private:
    int fd_ = -1;
};
// A child started with its standard output on a pipe the starter reads.
struct PipedChild {
    WatchedProcess process;
    ChildOutput output;
};
// Starts `program` with `args` in `folder`, in a session of its own (it
// outlives the starter and gets no terminal signals), standard input and
// error on /dev/null, standard output on a pipe; of this process's
// descriptors only 0 to 2 reach it (never a lock this process holds).
// "start {program}: {error}" when it cannot be started.
[[nodiscard]] std::expected<PipedChild, std::string> start_piped_process(const std::filesystem::path& program,
                                                                         const std::vector<std::string>& args,
                                                                         const std::filesystem::path& folder);
// Whether a started child stays in the starter's session (and gets its
// terminal's signals) or leads one of its own.
enum class ChildSession { Starters, OwnSession };
// Starts `program` (a bare name: the first on PATH) with `args` in
// `folder` as an ordinary child: its standard input, output and error are
// this process's; of the other descriptors none reaches it (an inherited
// lock would outlive the starter); its signals are at their defaults and
// none is blocked, whatever this process ignores. "start {program}:
// {error}" when it cannot be started.
[[nodiscard]] std::expected<WatchedProcess, std::string> start_process(
    const std::filesystem::path& program, const std::vector<std::string>& args, const std::filesystem::path& folder,
    ChildSession session = ChildSession::Starters);
// The process helpers a hand-over wait uses, behind one object so that
// tests can script what this system never does (an end refused or not
// taking effect, a creation time that cannot be read).
class ProcessControl {
public:
    virtual ~ProcessControl() = default;
    [[nodiscard]] virtual std::uint32_t own_pid() = 0;
    [[nodiscard]] virtual std::expected<std::uint64_t, std::string> own_creation_time() = 0;
    // As `open_process`.
    [[nodiscard]] virtual std::expected<std::optional<WatchedProcess>, std::string> open(std::uint32_t pid) = 0;
    // As `wait_for_process`.
    [[nodiscard]] virtual std::expected<WaitResult, std::string> wait(const WatchedProcess& process,
                                                                    std::chrono::milliseconds limit) = 0;
    // Asks the process to end at once, or why that was refused.
    [[nodiscard]] virtual std::expected<void, std::string> kill(const WatchedProcess& process) = 0;
    // As `process_creation_time`.
    [[nodiscard]] virtual std::expected<std::uint64_t, std::string> creation_time(const WatchedProcess& process) = 0;
    // As `process_image_path`.
    [[nodiscard]] virtual std::expected<std::string, std::string> image_path(const WatchedProcess& process) = 0;
    // Whether the process runs the very file this process runs.
    [[nodiscard]] virtual bool runs_own_image(const WatchedProcess& process) = 0;
};

// This system's processes.
[[nodiscard]] ProcessControl& linux_process_control();
// `end_process` over `control`.
[[nodiscard]] std::expected<void, std::string> end_process(ProcessControl& control, const WatchedProcess& process,
                                                           std::chrono::milliseconds limit);

// Scripted processes by id, on a manual clock: a wait that the process
// outlives moves the clock by its whole limit, one it does not outlive to
// the moment it ends. An id not in `processes` is gone.
struct ScriptedProcess {
    std::optional<std::string> open_error;
    std::optional<std::string> wait_error;
    // When it ends by itself, from the moment it is scripted; none: never.
    std::optional<std::chrono::milliseconds> exits_after;
    std::optional<std::string> kill_refused;  // the end is refused with this text
    bool outlives_its_end = false;            // ended, and still there
    std::expected<std::uint64_t, std::string> created = 0u;
    std::expected<std::string, std::string> image = std::string("/opt/halvern/halvern.exe");
    bool runs_own_image = true;
};
class SimProcessControl final : public ProcessControl {
public:
    explicit SimProcessControl(base::ManualClock& clock) : clock_(clock) {}
    std::uint32_t pid = 100;
    std::expected<std::uint64_t, std::string> created = 50u;
    // Scripts (or rescripts) process `id` from the clock's present moment.
    void script(std::uint32_t id, ScriptedProcess process);
    int kills = 0;

    std::uint32_t own_pid() override { return pid; }
    std::expected<std::uint64_t, std::string> own_creation_time() override { return created; }
    std::expected<std::optional<WatchedProcess>, std::string> open(std::uint32_t id) override;
    std::expected<WaitResult, std::string> wait(const WatchedProcess& process, std::chrono::milliseconds limit) override;
    std::expected<void, std::string> kill(const WatchedProcess& process) override;
    std::expected<std::uint64_t, std::string> creation_time(const WatchedProcess& process) override;
    std::expected<std::string, std::string> image_path(const WatchedProcess& process) override;
    bool runs_own_image(const WatchedProcess& process) override;

private:
    struct Scripted {
        ScriptedProcess script;
        std::optional<base::Instant> exits_at;
    };
    const Scripted& of(const WatchedProcess& process) const;
    base::ManualClock& clock_;
    std::map<std::uint32_t, Scripted> processes_;
};

// How a child of this process ended: none while it runs; its exit code, or
// the signal that ended it as 128 + the signal's number. Reaps it. "its
// state not read: {error}" when it cannot be asked (it is no child of ours).
struct ChildExit {
    int code = 0;
    bool by_signal = false;
};
[[nodiscard]] std::expected<std::optional<ChildExit>, std::string> child_exit(const WatchedProcess& child);
// Hands a child that outlives the call to a thread of its own that reaps
// it when it ends, so it is never left a zombie of this process for as
// long as this process runs. Its exit is not reported: nobody here waits
// for it. A child already reaped, or none of ours, just closes the handle.
void reap_when_it_ends(WatchedProcess child);

// This program's own file.
[[nodiscard]] base::Result<std::filesystem::path> this_program_path();
// The folder this process runs in, against which its relative paths are
// read.
[[nodiscard]] base::Result<std::filesystem::path> current_folder();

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
// Only the processes that may run one of `names` (file names, ASCII case
// aside), each entry named by the one of `names` it matched. A process is
// first matched by the name the system keeps for it (its first 15 bytes);
// only then is its image read, so a pass over many processes reads one
// small file of each. A process whose image cannot be read matches by
// those 15 bytes alone. Errors as `list_processes`.
[[nodiscard]] std::expected<std::vector<ProcessEntry>, std::string> list_processes_named(
    std::span<const std::string> names);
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
    // As `list_processes_named`; by default `list` with names compared in
    // ASCII lower case.
    [[nodiscard]] virtual std::expected<std::vector<ProcessEntry>, std::string> list_named(
        std::span<const std::string> names);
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
