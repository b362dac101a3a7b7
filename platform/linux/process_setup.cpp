#include "platform/process_setup.hpp"

namespace halvern::platform {

namespace {

class LinuxProcessSetup final : public ProcessSetup {
public:
    // The dynamic loader takes its paths from the program's own run path and
    // the system's, never from the working folder: nothing to restrict.
    std::expected<void, std::string> restrict_dll_search() override { return {}; }
    // The kernel does not throttle timers of processes without a visible
    // window.
    std::expected<void, std::string> opt_out_of_timer_throttling() override { return {}; }
};

}  // namespace

ProcessSetup& linux_process_setup() {
    static auto* setup = new LinuxProcessSetup();
    return *setup;
}

}  // namespace halvern::platform
