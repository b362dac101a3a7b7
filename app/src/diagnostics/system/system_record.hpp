#pragma once
// The machine's and the build's records of a report: system.json (the OS
// version, locale and languages, memory, processor, displays, the WebView2
// runtime, the driver, the uptime, and what could not be read, in reading
// order), build.json, and the one-line OS description the metadata
// carries. No source fails the record: it becomes null and an `errors`
// entry.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/src/helper/fakerinput_setup/system_driver.hpp"
#include "base/json/value.hpp"
#include "core/state/config/build_info.hpp"
#include "platform/system_info.hpp"

namespace halvern::app::diagnostics::system {

inline constexpr std::string_view kSystemTarget = "halvern_app_lib::diagnostics::system";
inline constexpr std::string_view kDiagnosticsTarget = "halvern_app_lib::diagnostics";

struct DisplayInfo {
    std::optional<std::string> name;
    double scale = 1.0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::int32_t x = 0;
    std::int32_t y = 0;
    bool primary = false;
};

struct SystemInputs {
    // The monitors in the shell's order, or the failure text of their list.
    std::variant<std::vector<DisplayInfo>, std::string> displays;
    std::string app_language;  // "ru" or "en"
    std::uint64_t app_uptime_s = 0;
};

// What the record is read from; the defaults are this machine's.
struct SystemSources {
    platform::SystemInfo* info = nullptr;  // none: platform::linux_system_info()
    // The webview runtime's check, which start-up hands in (the window side
    // owns it); none: recorded as not checked.
    std::function<std::expected<std::string, std::string>()> webview2;
    fakerinput_setup::DriverReader* driver = nullptr;        // none: the system's reader
    std::function<bool()> maintenance_running;                          // none: the process's flag
};

struct WindowsVersion {
    std::optional<std::string> product;
    std::optional<std::string> display_version;
    std::optional<std::string> build;
    std::optional<std::string> edition;
    std::optional<std::uint32_t> revision;
};

enum class ReleasePhase { Beta, General };
[[nodiscard]] std::string_view release_phase_text(ReleasePhase phase);
// The build's phase (a build setting).
[[nodiscard]] ReleasePhase compiled_release_phase();

struct SystemRecord {
    base::json::Value json;
    std::optional<std::string> os;  // the description, as `windows.label`
};

[[nodiscard]] SystemRecord collect_system_json(SystemInputs inputs, const SystemSources& sources = {});
// The version, or "CurrentVersion key: …".
[[nodiscard]] std::expected<WindowsVersion, std::string> read_windows_version(platform::SystemInfo& info);
[[nodiscard]] std::optional<std::string> windows_label(const WindowsVersion& version);
[[nodiscard]] std::optional<std::string> report_os_label(platform::SystemInfo* info = nullptr);
[[nodiscard]] base::json::Value build_json_value(const core::build_info::BuildInfo& build, std::string_view endpoint);
[[nodiscard]] std::string pretty_json_text(const base::json::Value& value);
void note_system_error(std::vector<std::string>& errors, std::string_view what, std::string_view message);
// The text of a filled wide buffer, or "failed: " + the call's error.
[[nodiscard]] std::expected<std::string, std::string> wide_api_text(const platform::WideCall& call);

}  // namespace halvern::app::diagnostics::system
