#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "platform/process_query.hpp"

namespace halvern::platform {
namespace {

// The status file's lines we read are near its start.
constexpr std::size_t kStatusCap = 4096;

class LinuxProcessQuery final : public ProcessQuery {
public:
    explicit LinuxProcessQuery(WindowSystem& windows) : windows_(windows) {}

    std::uint32_t window_process_id(WindowId window) override { return windows_.window_pid(window); }

    base::Result<std::uint64_t> open_process(std::uint32_t pid) override {
        std::string dir = fmt::format("/proc/{}", pid);
        if (access(dir.c_str(), F_OK) != 0) return base::fail(std::strerror(errno));
        return pid;
    }

    base::Result<std::string> image_path(std::uint64_t process) override {
        return windows_.process_image_path(static_cast<std::uint32_t>(process));
    }

    base::Result<bool> elevated(std::uint64_t process) override {
        std::ifstream in(fmt::format("/proc/{}/status", process));
        if (!in) return base::fail(std::strerror(errno));
        std::string line;
        std::size_t read = 0;
        while (read < kStatusCap && std::getline(in, line)) {
            read += line.size() + 1;
            if (line.starts_with("Uid:")) {
                unsigned long real = 0, effective = 0;
                if (std::sscanf(line.c_str() + 4, "%lu %lu", &real, &effective) != 2) break;
                return effective == 0;
            }
        }
        return base::fail("the process status names no user id");
    }

    base::Result<bool> own_elevated() override { return geteuid() == 0; }

    std::optional<std::string> close(std::uint64_t) override { return std::nullopt; }

private:
    WindowSystem& windows_;
};

}  // namespace

std::unique_ptr<ProcessQuery> linux_process_query(WindowSystem& windows) {
    return std::make_unique<LinuxProcessQuery>(windows);
}

}  // namespace halvern::platform
