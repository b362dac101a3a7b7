#include "platform/secure_desktop.hpp"

namespace halvern::platform {
namespace {

class LinuxDesktopSystem final : public DesktopSystem {
public:
    base::Result<std::uint32_t> process_session_id() override { return 1u; }
    InputDesktopAnswer input_desktop() override { return {}; }
    ProcessListAnswer query_process_list(std::span<std::uint64_t>) override { return {0, 0, 0}; }
    base::Result<SessionInfoAnswer> session_info(std::uint32_t) override { return SessionInfoAnswer{}; }
};

}  // namespace

DesktopSystem& linux_desktop_system() {
    static auto* system = new LinuxDesktopSystem;  // never destroyed: the watch thread outlives main
    return *system;
}

}  // namespace halvern::platform
