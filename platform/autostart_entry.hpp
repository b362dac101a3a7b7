#pragma once
// Where the entry that starts the program at sign-in lives: the `Run` key's
// values and Task Manager's records of them (`StartupApproved\Run`), by
// value name. Here both are the XDG autostart folder of the user's
// configuration ($XDG_CONFIG_HOME, else ~/.config): the value `Halvern` is
// the file "halvern.desktop", `Vantrel` "vantrel.desktop".
//
// - A missing folder is a missing key; a missing file a missing value.
// - A value is the file's `Exec` text with the string escapes of a desktop
//   entry undone, read as REG_SZ. A file that is not a regular file, is over
//   64 KiB, is not UTF-8 or has no `Exec` cannot be read.
// - Task Manager's record is the switched-off mark in that file:
//   `Hidden=true` or `X-GNOME-Autostart-enabled=false` reads as REG_BINARY
//   03 and eleven zero bytes, `X-GNOME-Autostart-enabled=true` as 02 and
//   eleven zeros, another value of either key as its text. It is never
//   written; removing it rewrites the file without those keys.
// - Writing a value writes the whole file (replacing it in one step, flushed
//   to the disk) and keeps the marks an earlier file had.

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/env.hpp"
#include "platform/files.hpp"
#include "platform/registry.hpp"

namespace halvern::platform {

inline constexpr std::string_view kRunKeyPath = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";
inline constexpr std::string_view kStartupApprovedKeyPath =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\StartupApproved\\Run";

// The autostart folder, or why the configuration folder is not known.
[[nodiscard]] base::Result<std::filesystem::path> autostart_folder(const Environment& env = system_environment());

// The command that starts `program` with `--autostart`, as the entry holds
// it: the path in double quotes, a blank and `--autostart`. Here it is in
// the `Exec` form, so that a command read back compares like with like:
// "`", "$", "\" and '"' are escaped inside the quotes and "%" is doubled.
[[nodiscard]] std::string autostart_command(std::string_view program);

enum class AutostartKey { run, startup_approved };

// The key over `folder`; `create` makes a missing folder (0700) and says so
// in `created`.
[[nodiscard]] registry::KeyResult<std::unique_ptr<registry::Key>> open_autostart_key(
    const std::filesystem::path& folder, AutostartKey which, bool create = false, bool* created = nullptr,
    FileSystem& files = real_files());

}  // namespace halvern::platform
