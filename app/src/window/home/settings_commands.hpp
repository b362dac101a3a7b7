#pragma once
// The Settings view's language commands and the logs folder.

#include <filesystem>
#include <functional>

#include "app/src/ground/commands/dispatcher.hpp"
#include "base/error.hpp"

namespace halvern::app::home {

// Opens `dir` in the desktop's file manager: `xdg-open` with the folder as
// its one argument, started without a shell; a thread of its own reaps it.
[[nodiscard]] base::Result<void> open_folder(const std::filesystem::path& dir);

// `get_locale`, `set_lang` and `open_logs_dir`; `logs` finds the logs folder.
void register_settings_commands(commands::Dispatcher& dispatcher,
                                std::function<base::Result<std::filesystem::path>()> logs,
                                std::function<base::Result<void>(const std::filesystem::path&)> open = open_folder);

}  // namespace halvern::app::home
