#pragma once
// What the system says of screen capture's optional session settings: the
// OS build and whether a capture session property is present. The settings
// a capture start may be refused for are told by these texts inside the
// start's error.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace halvern::platform {

inline constexpr std::string_view kCursorToggleUnsupported = "toggling cursor capture is not supported here";
inline constexpr std::string_view kBorderToggleUnsupported = "toggling the capture border is not supported here";
inline constexpr std::string_view kSecondaryWindowsUnsupported = "capturing secondary windows is not supported here";

class CaptureSystem {
public:
    virtual ~CaptureSystem() = default;
    // The Windows build number, or why it is unknown.
    [[nodiscard]] virtual base::Result<std::uint32_t> os_build() const = 0;
    // Whether the capture session type has the property.
    [[nodiscard]] virtual base::Result<bool> property_present(std::string_view type,
                                                              std::string_view property) const = 0;
};

// X11: the cursor is drawn with XFixes, there is no border and no other
// window is ever composed in, so every setting is present; no Windows build.
[[nodiscard]] const CaptureSystem& linux_capture_system();

// Scripted answers for tests. A property not listed is absent.
class SimCaptureSystem final : public CaptureSystem {
public:
    base::Result<std::uint32_t> build = 22631;
    std::map<std::string, base::Result<bool>, std::less<>> presence;

    [[nodiscard]] base::Result<std::uint32_t> os_build() const override { return build; }
    [[nodiscard]] base::Result<bool> property_present(std::string_view, std::string_view property) const override {
        auto it = presence.find(property);
        return it == presence.end() ? base::Result<bool>(false) : it->second;
    }
};

}  // namespace halvern::platform
