#pragma once
// The updates folder: `Halvern/updates` under the user's local application
// data (LOCALAPPDATA, else the XDG data folder), made when missing (0700);
// refused when it is a link or another user's, closed when others may enter.

#include <filesystem>

#include "base/error.hpp"
#include "platform/env.hpp"

namespace halvern::app::updater {

[[nodiscard]] base::Result<std::filesystem::path> updates_dir(
    const platform::Environment& env = platform::system_environment());

}  // namespace halvern::app::updater
