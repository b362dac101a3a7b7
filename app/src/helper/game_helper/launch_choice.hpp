#pragma once
// The owner's own launch exe, picked in the system's file dialog from the
// game helper's part of Settings: checked, saved as `game_launch_exe`, and
// set up through the turning-on path. When the helper was on and the set-up
// for the new file does not happen, the previous file is put back, so the
// settings never name a launch exe the installation was not made for.
//
// The whole choice holds `installation_change_lock`, the open dialog
// included; the settings lock is only taken for short reads and writes.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "app/src/helper/game_helper/view.hpp"
#include "i18n/native_texts.hpp"
#include "platform/file_dialog.hpp"

namespace halvern::app::game_helper {

inline constexpr const char* kFileDialogThread = "halvern-file-dialog";

// The dialog's request for the bound game's folder in the window's language.
[[nodiscard]] platform::LaunchExeDialogRequest launch_exe_request(std::optional<std::uint64_t> owner,
                                                                  const std::string& game_exe, i18n::Locale locale);

// The dialog run on its own named thread, joined before this returns; the
// thread's own failures are dialog failures.
[[nodiscard]] platform::DialogOutcome pick_launch_exe_file(platform::FileDialog& dialog,
                                                           const platform::LaunchExeDialogRequest& request);

// Sets `game_launch_exe` (none clears it) and saves config.json when the
// settings know it; a failed save only warns.
void save_launch_exe(core::agent::SharedSettings& settings, std::optional<std::string> value);

// The job of `choose_game_launch`: the view, or "failed" / "not_found".
[[nodiscard]] std::expected<GameOnlyView, std::string> choose_launch_exe(std::optional<std::uintptr_t> owner,
                                                                         GameHelperHandle& handle, i18n::Locale locale,
                                                                         platform::FileDialog& dialog);

}  // namespace halvern::app::game_helper
