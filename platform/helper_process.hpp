#pragma once
// What the game helper settles about its own process at start-up: whether
// its token is elevated, its priority class (and lifting a lowered one),
// the component runtime of its thread, its session and the UI Automation
// object. Here elevated means an effective uid of 0, the priority class is
// read from the scheduling policy and the nice value, the component runtime
// needs nothing, the session is the kernel's audit session and there is no
// UI Automation.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "platform/ui_automation.hpp"

namespace halvern::platform {

// The priority classes by their numbers.
inline constexpr std::uint32_t kIdlePriorityClass = 0x40;
inline constexpr std::uint32_t kBelowNormalPriorityClass = 0x4000;
inline constexpr std::uint32_t kNormalPriorityClass = 0x20;
inline constexpr std::uint32_t kAboveNormalPriorityClass = 0x8000;
inline constexpr std::uint32_t kHighPriorityClass = 0x80;
inline constexpr std::uint32_t kRealtimePriorityClass = 0x100;

class HelperProcess {
public:
    virtual ~HelperProcess() = default;
    // The token's elevation, or "open the process token: {}" / "read the
    // token's elevation: {}".
    [[nodiscard]] virtual std::expected<bool, std::string> token_elevated() = 0;
    // The priority class, or the system's text.
    [[nodiscard]] virtual std::expected<std::uint32_t, std::string> priority_class() = 0;
    // Lifts the process to the normal class, or the system's text.
    [[nodiscard]] virtual std::expected<void, std::string> raise_to_normal() = 0;
    // The component runtime of this thread, or the system's text.
    [[nodiscard]] virtual std::expected<void, std::string> init_com() = 0;
    virtual void uninit_com() = 0;
    // This process's session, or the system's text.
    [[nodiscard]] virtual std::expected<std::uint32_t, std::string> session_id() = 0;
    // The UI Automation object with its time-outs set, or why none.
    [[nodiscard]] virtual std::expected<std::shared_ptr<UiAutomation>, std::string> make_ui_automation() = 0;
};

[[nodiscard]] std::shared_ptr<HelperProcess> linux_helper_process();

// The class for a scheduling policy and a nice value (SCHED_* numbers).
[[nodiscard]] std::uint32_t priority_class_of(int policy, int nice);

// Scripted: each answer as set; by default the token cannot be read, COM
// and the session fail, and a UI Automation object is offered.
class SimHelperProcess final : public HelperProcess {
public:
    std::expected<bool, std::string> elevated =
        std::unexpected(std::string("open the process token: no token on this system"));
    std::expected<std::uint32_t, std::string> priority = kNormalPriorityClass;
    std::expected<void, std::string> raise;
    std::expected<void, std::string> com = std::unexpected(std::string("no component runtime on this system"));
    std::expected<std::uint32_t, std::string> session = std::unexpected(std::string("no session on this system"));
    std::expected<std::shared_ptr<UiAutomation>, std::string> uia = std::make_shared<UiAutomation>();
    int raise_calls = 0;
    int uninit_calls = 0;

    std::expected<bool, std::string> token_elevated() override { return elevated; }
    std::expected<std::uint32_t, std::string> priority_class() override { return priority; }
    std::expected<void, std::string> raise_to_normal() override {
        ++raise_calls;
        if (raise) priority = kNormalPriorityClass;
        return raise;
    }
    std::expected<void, std::string> init_com() override { return com; }
    void uninit_com() override { ++uninit_calls; }
    std::expected<std::uint32_t, std::string> session_id() override { return session; }
    std::expected<std::shared_ptr<UiAutomation>, std::string> make_ui_automation() override { return uia; }
};

}  // namespace halvern::platform
