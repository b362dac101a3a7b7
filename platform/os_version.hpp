#pragma once
// The system's version as start-up reports it: the kernel's major, minor
// and build numbers (`RtlGetVersion`; here the digits of uname's release),
// and the two values of the registry key
// "SOFTWARE\Microsoft\Windows NT\CurrentVersion" (`UBR`, `CurrentBuild`),
// read here from the registry's store (platform/registry.hpp): the file
// {config}/halvern-registry/HKLM/SOFTWARE/Microsoft/Windows NT/CurrentVersion.

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/env.hpp"

namespace halvern::platform {

struct KernelVersion {
    std::uint32_t major = 0, minor = 0, build = 0;
};

// A registry value as it is stored.
struct RegistryValue {
    enum class Type { Dword, DwordBigEndian, String, Other };
    Type type = Type::Other;
    std::vector<std::uint8_t> bytes;  // dwords as four bytes in their stored order
    std::string text;                 // for String
};

class VersionSystem {
public:
    virtual ~VersionSystem() = default;
    // The version, or a negative NTSTATUS.
    [[nodiscard]] virtual std::variant<KernelVersion, std::int32_t> rtl_get_version() = 0;
    // Why the CurrentVersion key does not open, or nothing when it does.
    [[nodiscard]] virtual std::optional<std::string> current_version_key_error() = 0;
    // The CurrentVersion key's value, or the error text of a key that does
    // not open or a value that is missing.
    [[nodiscard]] virtual std::variant<RegistryValue, std::string> current_version_value(const std::string& name) = 0;
};

[[nodiscard]] VersionSystem& linux_version_system(const Environment& env = system_environment());

// Scripted answers for tests.
class SimVersionSystem final : public VersionSystem {
public:
    std::variant<KernelVersion, std::int32_t> version = KernelVersion{10, 0, 22631};
    std::vector<std::pair<std::string, RegistryValue>> values;
    std::optional<std::string> key_error;

    std::variant<KernelVersion, std::int32_t> rtl_get_version() override { return version; }
    std::optional<std::string> current_version_key_error() override { return key_error; }
    std::variant<RegistryValue, std::string> current_version_value(const std::string& name) override;
};

}  // namespace halvern::platform
