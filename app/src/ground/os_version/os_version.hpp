#pragma once
// Two readings of the system's version sharing one registry key: the `os`
// of the start-failure report (kernel major.minor.build with the update
// revision when it fits the contract) and the build number alone.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "platform/os_version.hpp"

namespace halvern::app::start_failure {

struct OsVersion {
    std::string os;
    std::uint32_t major = 0, minor = 0, build = 0;
    std::optional<std::uint32_t> revision;
};

// The os text, or the reason no version can be given.
[[nodiscard]] std::expected<OsVersion, std::string> start_failure_os_version(platform::VersionSystem& system);
// `CurrentBuild` as a number, or an error text.
[[nodiscard]] std::expected<std::uint32_t, std::string> windows_build_number(platform::VersionSystem& system);

}  // namespace halvern::app::start_failure
