#include <sys/utsname.h>

#include <fmt/format.h>

#include "platform/capture_system.hpp"

namespace halvern::platform {
namespace {

class LinuxCaptureSystem final : public CaptureSystem {
public:
    [[nodiscard]] base::Result<std::uint32_t> os_build() const override {
        struct utsname u {};
        if (uname(&u) != 0) return base::fail(base::last_os_error().context("uname"));
        return base::fail(fmt::format("not Windows: Linux {}", u.release));
    }
    [[nodiscard]] base::Result<bool> property_present(std::string_view, std::string_view) const override {
        return true;
    }
};

}  // namespace

const CaptureSystem& linux_capture_system() {
    static const LinuxCaptureSystem* system = new LinuxCaptureSystem;  // never destroyed: used while exiting
    return *system;
}

}  // namespace halvern::platform
