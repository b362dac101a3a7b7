#pragma once
// A process under a chosen executable name for tests: a copy of /bin/sleep
// named so, running until the object goes.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>

namespace halvern::platform {

class NamedProcess {
public:
    // Copies /bin/sleep to `dir/name` and runs it.
    NamedProcess(const std::filesystem::path& dir, const std::string& name);
    ~NamedProcess();
    NamedProcess(const NamedProcess&) = delete;
    NamedProcess& operator=(const NamedProcess&) = delete;

    [[nodiscard]] std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
    [[nodiscard]] const std::filesystem::path& exe() const { return exe_; }
    // Ends it now; its pid then names no process.
    void end();

private:
    std::filesystem::path exe_;
    pid_t pid_ = -1;
    bool running_ = true;
};

}  // namespace halvern::platform
