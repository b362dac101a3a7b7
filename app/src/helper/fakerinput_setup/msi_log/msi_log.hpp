#pragma once
// The names of the Windows Installer logs the driver set-up writes into
// the logs folder: "msiexec-fakerinput-" + an operation of lower-case
// letters + "-" + a stamp YYYYMMDD-HHMMSSZ + ".log".

#include <optional>
#include <string_view>

namespace halvern::app::fakerinput_setup {

// The name's 16-byte stamp, its sort key; none for any other name.
[[nodiscard]] std::optional<std::string_view> is_msi_log_name(std::string_view name);

}  // namespace halvern::app::fakerinput_setup
