#pragma once
// Where the input driver stands, from two facts read without sending any
// input: whether its device answers and whether Windows Installer holds a
// product of its family. Also the two process-wide marks others read: the
// last state a reading saw, and whether the last status read for the
// window failed.

#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace halvern::app::fakerinput_setup {

enum class DriverState { NotInstalled, Installed, InstalledExternal, Broken };

// "not_installed", "installed", "installed_external", "broken".
[[nodiscard]] std::string_view driver_state_name(DriverState state);
// Installed or installed_external.
[[nodiscard]] bool device_answers(DriverState state);

struct RegisteredProduct {
    std::string code;
    std::optional<std::string> version;
};

struct DriverPresence {
    DriverState state = DriverState::NotInstalled;
    std::optional<RegisteredProduct> product;  // the first registered one
};

// One reading; `context` names why it is made, in its log lines.
class DriverReader {
public:
    virtual ~DriverReader() = default;
    [[nodiscard]] virtual DriverPresence read_fakerinput_driver(std::string_view context) = 0;
};

// The last state a reading of this process saw, none before the first.
[[nodiscard]] std::optional<DriverState> last_driver_state();
// Stores `state`; when it differs from the last one (always the first
// time), `on_change` runs first with the last one, under the same lock, so
// that each change is logged once and in order.
void note_driver_state(DriverState state, const std::function<void(std::optional<DriverState> from)>& on_change);

// Set while the last status read for the window failed.
[[nodiscard]] std::atomic<bool>& status_check_failed();

}  // namespace halvern::app::fakerinput_setup
