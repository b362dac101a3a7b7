#pragma once
// The application's desktop entry, by which notification daemons name a
// notification's sender and find its icon: "{identifier}.desktop" in the
// applications folder of the user's data ($XDG_DATA_HOME, else
// ~/.local/share), holding the name and the icon's path. Written (whole,
// 0600) only when its text differs from what is there.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "platform/env.hpp"

namespace halvern::platform {

// A desktop entry's string value with its escapes applied: a backslash, a
// line feed, a tab and a carriage return as \\, \n, \t and \r.
[[nodiscard]] std::string desktop_entry_escaped(std::string_view text);

// The entry's file; an error when the data folder is not known or the
// identifier is no plain file name.
[[nodiscard]] base::Result<std::filesystem::path> app_entry_file(const Environment& env, std::string_view identifier);
[[nodiscard]] std::string app_entry_text(std::string_view name, const std::optional<std::filesystem::path>& icon);
// True when the entry was written, false when it was in place already.
[[nodiscard]] base::Result<bool> ensure_app_entry(const Environment& env, std::string_view identifier,
                                                  std::string_view name,
                                                  const std::optional<std::filesystem::path>& icon);

}  // namespace halvern::platform
