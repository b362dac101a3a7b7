#include <fmt/format.h>

#include "base/log/log.hpp"
#include "platform/process.hpp"

namespace halvern::platform {

std::expected<void, std::string> end_process(ProcessControl& control, const WatchedProcess& process,
                                             std::chrono::milliseconds limit) {
    // A refused end is not the verdict: the process may be ending anyway,
    // and the wait tells.
    if (auto killed = control.kill(process); !killed) {
        HLOG_DEBUG("halvern_app_lib::updater", fmt::format("TerminateProcess: {}", killed.error()), {"pid", process.pid()});
    }
    auto waited = control.wait(process, limit);
    if (!waited) return std::unexpected(waited.error());
    if (*waited == WaitResult::StillRuns) {
        return std::unexpected(fmt::format("process {} still running {} s after it was ended", process.pid(),
                                           std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    }
    return {};
}

}  // namespace halvern::platform
