#pragma once
// What a diagnostics report reads of the machine, in the shapes of the
// Windows calls it stands for: the CurrentVersion key's values, the first
// processor's name (ProcessorNameString), the user's locale and interface
// language as wide-text calls that give a count with the terminating NUL
// (0 on failure, with the system's message for the last error), memory
// (GlobalMemoryStatusEx) and the logical processor count (GetSystemInfo).
//
// Here: the CurrentVersion values from the registry stand-in
// (os_version.hpp) where it holds them, else ProductName from
// /etc/os-release's PRETTY_NAME and EditionID from its VARIANT_ID; the
// processor from /proc/cpuinfo's "model name"; memory from sysinfo() with
// MemAvailable; the locale from the environment; the interface language
// from LANGUAGE or LC_MESSAGES by a small table (ru 0x0419, en 0x0409,
// anything else 0x1000, which the name lookup refuses).

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/env.hpp"
#include "platform/os_version.hpp"

namespace halvern::platform {

// A wide-text call's answer: the buffer it filled and its result.
struct WideCall {
    std::u16string buffer;  // at most 85 units
    std::int32_t count = 0;  // characters written with the NUL; 0: failed
    std::string error;      // the last error's message when it failed
};

struct MemoryStatus {
    std::uint64_t total_phys = 0;
    std::uint64_t avail_phys = 0;
};

inline constexpr std::size_t kLocaleNameMax = 85;

class SystemInfo {
public:
    virtual ~SystemInfo() = default;
    // Why the CurrentVersion key does not open; none when it does.
    [[nodiscard]] virtual std::optional<std::string> current_version_key_error() = 0;
    // A value of that key; none when it is missing.
    [[nodiscard]] virtual std::optional<RegistryValue> current_version_value(std::string_view name) = 0;
    // CentralProcessor\0's ProcessorNameString, or the error text.
    [[nodiscard]] virtual std::expected<RegistryValue, std::string> processor_name_string() = 0;
    [[nodiscard]] virtual WideCall user_default_locale_name() = 0;
    [[nodiscard]] virtual std::uint16_t user_default_ui_language() = 0;
    [[nodiscard]] virtual WideCall lcid_to_locale_name(std::uint16_t lcid) = 0;
    [[nodiscard]] virtual std::expected<MemoryStatus, std::string> global_memory_status() = 0;
    // GetSystemInfo's processor count; 0 when not known.
    [[nodiscard]] virtual std::uint32_t logical_processors() = 0;
};

// This machine's, over the process's environment.
[[nodiscard]] SystemInfo& linux_system_info();
// The same over a given environment (the caller keeps it alive).
[[nodiscard]] std::unique_ptr<SystemInfo> make_linux_system_info(const Environment& env);

// The interface language identifier of a POSIX locale value.
[[nodiscard]] std::uint16_t ui_language_of(std::string_view posix_value);

// Scripted answers: every source answers as set, or fails with its text.
class SimSystemInfo final : public SystemInfo {
public:
    std::optional<std::string> key_error;
    std::map<std::string, RegistryValue, std::less<>> values;
    std::expected<RegistryValue, std::string> cpu_name = std::unexpected(std::string("not set"));
    std::optional<std::string> locale;  // none: the call fails
    std::uint16_t ui_language = 0x0409;
    std::map<std::uint16_t, std::string> locale_names = {{0x0409, "en-US"}, {0x0419, "ru-RU"}};
    std::expected<MemoryStatus, std::string> memory = MemoryStatus{};
    std::uint32_t processors = 4;
    std::string last_error = "The parameter is incorrect. (os error 87)";

    std::optional<std::string> current_version_key_error() override { return key_error; }
    std::optional<RegistryValue> current_version_value(std::string_view name) override;
    std::expected<RegistryValue, std::string> processor_name_string() override { return cpu_name; }
    WideCall user_default_locale_name() override;
    std::uint16_t user_default_ui_language() override { return ui_language; }
    WideCall lcid_to_locale_name(std::uint16_t lcid) override;
    std::expected<MemoryStatus, std::string> global_memory_status() override { return memory; }
    std::uint32_t logical_processors() override { return processors; }
};

// A text value as the registry stores it.
[[nodiscard]] RegistryValue text_value(std::string_view text);
// The wide call's answer for a text (count with its NUL), cut to 85 units.
[[nodiscard]] WideCall wide_answer(std::string_view text);

}  // namespace halvern::platform
