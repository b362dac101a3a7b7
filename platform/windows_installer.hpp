#pragma once
// What the driver set-up asks of Windows Installer and of process start:
// the system directory (where msiexec.exe lives), starting a program by a
// Windows command line, asking without waiting whether it exited and
// waiting for it, and the three product queries (a product's install
// state, the products related by an UpgradeCode, a product's property).
// Windows Installer has no counterpart here, so the one implementation is
// the simulation: `HALVERN_SIM_WINDOWS_INSTALLER` names a folder that
// stands for the system directory, holding `msiexec.exe` (a program of
// ours) and `products.json`, which the queries read and msiexec updates.
// Without the variable the PC has nothing installed and nothing can run.

#include "platform/windows_command_line.hpp"
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/env.hpp"
#include "platform/fakerinput_device.hpp"
#include "platform/hid_devices.hpp"

namespace halvern::platform {

namespace msi_result {
inline constexpr std::uint32_t kSuccess = 0;
inline constexpr std::uint32_t kMoreData = 234;     // ERROR_MORE_DATA
inline constexpr std::uint32_t kNoMoreItems = 259;  // ERROR_NO_MORE_ITEMS
inline constexpr std::uint32_t kUnknownProduct = 1605;
inline constexpr std::uint32_t kUnknownProperty = 1608;
}  // namespace msi_result

struct StartedProcess {
    std::uint64_t handle = 0;
    std::uint32_t pid = 0;
};

class WindowsInstaller {
public:
    virtual ~WindowsInstaller() = default;

    // GetSystemDirectoryW.
    [[nodiscard]] virtual std::expected<std::filesystem::path, OsError> system_directory() = 0;
    // CreateProcessW of `program` with the whole command line (the program's
    // quoted path first), the caller's environment, folder and handles.
    [[nodiscard]] virtual std::expected<StartedProcess, OsError> start_process(const std::filesystem::path& program,
                                                                                const std::string& command_line) = 0;
    // The exit code when it exited, none while it runs.
    [[nodiscard]] virtual std::expected<std::optional<std::int32_t>, OsError> exit_code(StartedProcess process) = 0;
    // Blocks until it exits.
    [[nodiscard]] virtual std::expected<std::int32_t, OsError> wait_exit(StartedProcess process) = 0;
    virtual void close_process(StartedProcess process) = 0;

    // MsiQueryProductStateW: -1 for a product nobody installed.
    [[nodiscard]] virtual std::int32_t query_product_state(std::u16string_view product) = 0;
    // MsiEnumRelatedProductsW: 0 with the code in `buffer` (38 units and a
    // zero), 259 past the last, another code on failure.
    [[nodiscard]] virtual std::uint32_t enum_related_products(std::u16string_view upgrade_code, std::uint32_t index,
                                                              std::array<char16_t, 39>& buffer) = 0;
    // MsiGetProductInfoW: `length` in units in (the buffer's size) and out
    // (the value's length, without its zero); 234 when it does not fit.
    [[nodiscard]] virtual std::uint32_t get_product_info(std::u16string_view product, std::u16string_view property,
                                                         std::u16string& buffer, std::uint32_t& length) = 0;

    // The HID interfaces the FakerInput probe walks: the driver's device as
    // the installed state shows it. None: no device can ever answer.
    [[nodiscard]] virtual HidDevices* hid_devices() { return nullptr; }
};

// The simulation over the folder `HALVERN_SIM_WINDOWS_INSTALLER` names, or
// the PC with nothing installed when it is not set.
[[nodiscard]] std::shared_ptr<WindowsInstaller> windows_installer(const Environment& env);
// The simulation over `folder`.
[[nodiscard]] std::shared_ptr<WindowsInstaller> sim_windows_installer(std::filesystem::path folder);

}  // namespace halvern::platform
