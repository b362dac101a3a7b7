#include "platform/testing/named_process.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace halvern::platform {

NamedProcess::NamedProcess(const std::filesystem::path& dir, const std::string& name) : exe_(dir / name) {
    std::filesystem::copy_file("/bin/sleep", exe_, std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(exe_, std::filesystem::perms::owner_all);
    pid_ = fork();
    if (pid_ == 0) {
        execl(exe_.c_str(), name.c_str(), "600", static_cast<char*>(nullptr));
        _exit(127);
    }
    // Until the exec, the child still runs this program.
    for (int i = 0; i < 5000; ++i) {
        std::error_code ec;
        if (std::filesystem::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ec) == exe_) break;
        usleep(1000);
    }
}

void NamedProcess::end() {
    if (pid_ <= 0 || !running_) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    running_ = false;
}

NamedProcess::~NamedProcess() { end(); }

}  // namespace halvern::platform
