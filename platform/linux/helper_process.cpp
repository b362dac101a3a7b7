/*
 * Answers for the current process, through Linux calls, the questions a helper asks about its own
 * rights, scheduling and session, and can put it back to normal scheduling. The policy and nice
 * value the kernel reports are turned into a Windows-style priority class by a separate pure
 * function. The object keeps no state, so its calls depend on no order among themselves.
 */
#include "platform/helper_process.hpp"

#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "platform/linux/errno_text.hpp"
#include "platform/process.hpp"

namespace halvern::platform {

namespace {

class LinuxHelperProcess final : public HelperProcess {
public:
    // Goes by the effective uid alone: a process with some capabilities but another uid counts as
    // not elevated.
    std::expected<bool, std::string> token_elevated() override { return ::geteuid() == 0; }

    std::expected<std::uint32_t, std::string> priority_class() override {
        int policy = ::sched_getscheduler(0);
        if (policy < 0) return std::unexpected(errno_text(errno));
        // -1 is also a valid nice value, so only errno, cleared first, tells it from a failure.
        errno = 0;
        int nice = ::getpriority(PRIO_PROCESS, 0);
        if (nice == -1 && errno != 0) return std::unexpected(errno_text(errno));
        return priority_class_of(policy, nice);
    }

    std::expected<void, std::string> raise_to_normal() override {
        // SCHED_OTHER accepts only a static priority of 0, which the empty braces give. The policy
        // change stays in force even when the nice value below cannot be set.
        struct sched_param param {};
        if (::sched_setscheduler(0, SCHED_OTHER, &param) != 0) {
            return std::unexpected(fmt::format("{} (os error {})", errno_text(errno), errno));
        }
        // Lowering the nice value needs CAP_SYS_NICE: without it this fails.
        if (::setpriority(PRIO_PROCESS, 0, 0) != 0) {
            return std::unexpected(fmt::format("{} (os error {})", errno_text(errno), errno));
        }
        return {};
    }

    std::expected<void, std::string> init_com() override { return {}; }
    void uninit_com() override {}

    std::expected<std::uint32_t, std::string> session_id() override {
        auto id = own_session_id();
        if (!id) return std::unexpected(id.error());
        return *id;
    }

    std::expected<std::shared_ptr<UiAutomation>, std::string> make_ui_automation() override {
        return std::unexpected(std::string("no UI Automation on this system"));
    }
};

}  // namespace

// The policy decides before nice, which real-time policies ignore. For the rest, nice 5 gives
// below normal, 0 normal, -10 above normal and -11 high.
std::uint32_t priority_class_of(int policy, int nice) {
    if (policy == SCHED_IDLE) return kIdlePriorityClass;
    if (policy == SCHED_FIFO || policy == SCHED_RR) return kRealtimePriorityClass;
    if (nice > 0) return kBelowNormalPriorityClass;
    if (nice == 0) return kNormalPriorityClass;
    if (nice >= -10) return kAboveNormalPriorityClass;
    return kHighPriorityClass;
}

std::shared_ptr<HelperProcess> linux_helper_process() { return std::make_shared<LinuxHelperProcess>(); }

}  // namespace halvern::platform
