#pragma once
// Extra processes for the benchmarks that walk /proc: `count` sleeping
// children, ended with the program (they end by themselves, should it be
// killed).

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

extern char** environ;

namespace halvern::bench {

class Sleepers {
public:
    explicit Sleepers(int count) {
        char* argv[] = {const_cast<char*>("/bin/sleep"), const_cast<char*>("300"), nullptr};
        for (int i = 0; i < count; ++i) {
            pid_t pid = 0;
            if (::posix_spawn(&pid, "/bin/sleep", nullptr, nullptr, argv, environ) == 0) pids_.push_back(pid);
        }
    }
    ~Sleepers() {
        for (pid_t pid : pids_) ::kill(pid, SIGKILL);
        for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
    }
    Sleepers(const Sleepers&) = delete;
    Sleepers& operator=(const Sleepers&) = delete;

private:
    std::vector<pid_t> pids_;
};

}  // namespace halvern::bench
