#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/thread.hpp"
#include "platform/linux/errno_text.hpp"
#include "platform/process.hpp"
#include "platform/env.hpp"

namespace halvern::platform {

namespace {

// waitid's id type for a pidfd (Linux 5.4); glibc's headers do not name it.
constexpr int kPidfdIdType = 3;
constexpr const char* kReapTarget = "halvern_app_lib::updater";

struct FileActions {
    posix_spawn_file_actions_t actions{};
    FileActions() { ::posix_spawn_file_actions_init(&actions); }
    ~FileActions() { ::posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttributes {
    posix_spawnattr_t attributes{};
    SpawnAttributes() { ::posix_spawnattr_init(&attributes); }
    ~SpawnAttributes() { ::posix_spawnattr_destroy(&attributes); }
};

// A bare name's program, looked up in this process's folder (before the
// child changes to its own) in PATH's absolute entries only: an empty
// entry or "." would name the working folder, which for the child is a
// folder others may have put a program of that name in. ENOENT when none
// has it; a name with a folder in it is taken as it is.
std::expected<std::filesystem::path, int> program_on_path(const std::filesystem::path& program) {
    if (program.has_parent_path()) return program;
    if (program.empty()) return std::unexpected(ENOENT);
    auto path = system_environment().get("PATH");
    std::string entries = path ? *path : "/bin:/usr/bin";
    int last = ENOENT;
    std::size_t start = 0;
    while (start <= entries.size()) {
        std::size_t end = entries.find(':', start);
        if (end == std::string::npos) end = entries.size();
        const std::string entry = entries.substr(start, end - start);
        start = end + 1;
        if (entry.empty() || entry.front() != '/') continue;
        const std::filesystem::path candidate = std::filesystem::path(entry) / program;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        last = EACCES;
    }
    return std::unexpected(last);
}

// Spawns `program` with the actions and flags given, its signal mask
// cleared and every signal at its default; only descriptors 0 to 2 (as the
// actions leave them) reach it. A bare name is looked for on PATH
// (`program_on_path`). The
// child's pidfd, or the error number.
std::expected<WatchedProcess, int> spawn_watched(const std::filesystem::path& program,
                                                 const std::vector<std::string>& args, FileActions& fa, short flags) {
    SpawnAttributes sa;
    ::posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3);
    ::posix_spawnattr_setflags(&sa.attributes, static_cast<short>(flags | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    ::posix_spawnattr_setsigmask(&sa.attributes, &none);
    ::posix_spawnattr_setsigdefault(&sa.attributes, &all);

    std::vector<std::string> words;
    words.push_back(program.string());
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    auto found = program_on_path(program);
    if (!found) return std::unexpected(found.error());
    pid_t pid = 0;
    int err = ::posix_spawn(&pid, found->c_str(), &fa.actions, &sa.attributes, argv.data(), inherited_environment());
    if (err != 0) return std::unexpected(err);
    // Our unreaped child: its id stays its own until we reap it.
    long fd = ::syscall(SYS_pidfd_open, pid, 0);
    if (fd < 0) {
        int open_err = errno;
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return std::unexpected(open_err);
    }
    return WatchedProcess(static_cast<int>(fd), static_cast<std::uint32_t>(pid));
}

}  // namespace

std::expected<PipedChild, std::string> start_piped_process(const std::filesystem::path& program,
                                                           const std::vector<std::string>& args,
                                                           const std::filesystem::path& folder) {
    auto failed = [&](int err) { return std::unexpected(fmt::format("start {}: {}", program.string(), errno_text(err))); };
    int pipe_fds[2];
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return failed(errno);
    FileActions fa;
    ::posix_spawn_file_actions_addopen(&fa.actions, 0, "/dev/null", O_RDONLY, 0);
    ::posix_spawn_file_actions_adddup2(&fa.actions, pipe_fds[1], 1);
    ::posix_spawn_file_actions_addopen(&fa.actions, 2, "/dev/null", O_WRONLY, 0);
    ::posix_spawn_file_actions_addchdir_np(&fa.actions, folder.c_str());
    auto child = spawn_watched(program, args, fa, POSIX_SPAWN_SETSID);
    ::close(pipe_fds[1]);
    if (!child) {
        ::close(pipe_fds[0]);
        return failed(child.error());
    }
    return PipedChild{std::move(*child), ChildOutput(pipe_fds[0])};
}

std::expected<WatchedProcess, std::string> start_process(const std::filesystem::path& program,
                                                        const std::vector<std::string>& args,
                                                        const std::filesystem::path& folder, ChildSession session) {
    FileActions fa;
    ::posix_spawn_file_actions_addchdir_np(&fa.actions, folder.c_str());
    auto child = spawn_watched(program, args, fa, session == ChildSession::OwnSession ? POSIX_SPAWN_SETSID : 0);
    if (!child) return std::unexpected(fmt::format("start {}: {}", program.string(), errno_text(child.error())));
    return std::move(*child);
}

std::expected<std::optional<ChildExit>, std::string> child_exit(const WatchedProcess& child) {
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(kPidfdIdType), static_cast<id_t>(child.fd()), &info, WEXITED | WNOHANG) != 0) {
        return std::unexpected(fmt::format("its state not read: {}", errno_text(errno)));
    }
    if (info.si_pid == 0) return std::optional<ChildExit>{};
    if (info.si_code == CLD_EXITED) return std::optional<ChildExit>(ChildExit{info.si_status, false});
    return std::optional<ChildExit>(ChildExit{128 + info.si_status, true});
}

void reap_when_it_ends(WatchedProcess child) {
    auto held = std::make_shared<WatchedProcess>(std::move(child));
    // The thread touches nothing but the handle, so it may still be blocked
    // when this process exits.
    try {
        base::spawn_thread("halvern-reap-child", [held] {
            siginfo_t info{};
            while (::waitid(static_cast<idtype_t>(kPidfdIdType), static_cast<id_t>(held->fd()), &info, WEXITED) != 0 &&
                   errno == EINTR) {
            }
            held->close();
        }).detach();
    } catch (const std::system_error& e) {
        // No thread to spare: the child stays a zombie until this process ends.
        HLOG_WARN(kReapTarget, fmt::format("child not watched for its end: {}", e.what()), {"pid", held->pid()});
    }
}

}  // namespace halvern::platform
