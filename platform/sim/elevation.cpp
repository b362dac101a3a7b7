#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/elevation.hpp"
#include "platform/linux/errno_text.hpp"
#include "platform/env.hpp"

namespace halvern::platform {

namespace {

class SpawnedProcess final : public ElevatedProcess {
public:
    SpawnedProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
    ~SpawnedProcess() override {
        ::close(pidfd_);
        // A run left going is collected by nobody here; it ends on its own.
    }
    std::expected<std::optional<std::uint32_t>, std::string> wait(base::Duration limit) override {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(limit).count();
        int timeout = ms > 0x7fffffff ? -1 : static_cast<int>(ms);
        pollfd p{pidfd_, POLLIN, 0};
        int ready = 0;
        while ((ready = ::poll(&p, 1, timeout)) < 0 && errno == EINTR) {
        }
        if (ready < 0) return std::unexpected(errno_text(errno));
        if (ready == 0) return std::optional<std::uint32_t>{};
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0) {
            if (errno != EINTR) return std::unexpected(errno_text(errno));
        }
        std::uint32_t code = WIFEXITED(status) ? static_cast<std::uint32_t>(WEXITSTATUS(status)) : 1u;
        return std::optional(code);
    }

private:
    pid_t pid_;
    int pidfd_;
};

class SimElevation final : public Elevation {
public:
    explicit SimElevation(SimElevationAnswer answer) : answer_(answer) {}
    std::expected<std::unique_ptr<ElevatedProcess>, ElevationRefusal> start(const std::filesystem::path& exe,
                                                                            std::string_view parameters,
                                                                            std::optional<std::uintptr_t>) override {
        switch (answer_) {
            case SimElevationAnswer::Decline: return std::unexpected(ElevationRefusal{true, "The operation was canceled by the user."});
            case SimElevationAnswer::Fail: return std::unexpected(ElevationRefusal{false, "The system cannot find the file specified. (0x80070002)"});
            case SimElevationAnswer::NoProcess: return std::unique_ptr<ElevatedProcess>{};
            case SimElevationAnswer::Accept: break;
        }
        auto words = split_windows_arguments(parameters);
        std::string program = exe.string();
        std::vector<char*> argv{program.data()};
        for (auto& w : words) argv.push_back(w.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        pid_t pid = 0;
        int err = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), inherited_environment());
        posix_spawn_file_actions_destroy(&actions);
        if (err != 0) return std::unexpected(ElevationRefusal{false, errno_text(err)});
        long fd = ::syscall(SYS_pidfd_open, pid, 0);
        if (fd < 0) {
            int e = errno;
            ::waitpid(pid, nullptr, 0);
            return std::unexpected(ElevationRefusal{false, errno_text(e)});
        }
        return std::make_unique<SpawnedProcess>(pid, static_cast<int>(fd));
    }

private:
    SimElevationAnswer answer_;
};

}  // namespace

std::optional<SimElevationAnswer> sim_elevation_answer(std::optional<std::string> word) {
    if (!word || *word == "accept") return SimElevationAnswer::Accept;
    if (*word == "decline") return SimElevationAnswer::Decline;
    if (*word == "fail") return SimElevationAnswer::Fail;
    if (*word == "no_process") return SimElevationAnswer::NoProcess;
    return std::nullopt;
}

std::shared_ptr<Elevation> sim_elevation(SimElevationAnswer answer) { return std::make_shared<SimElevation>(answer); }

}  // namespace halvern::platform
