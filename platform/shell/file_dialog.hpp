#pragma once
// The file dialog of the running shell: GTK's native chooser in the desktop
// shell, shown on the window thread; the scripted dialog in the headless
// one (HALVERN_SIM_FILE_DIALOG, see platform/file_dialog.hpp; unset: closed
// without a choice).

#include <memory>

#include "platform/file_dialog.hpp"
#include "platform/shell/shell.hpp"

namespace halvern::platform::shell {

[[nodiscard]] std::shared_ptr<FileDialog> shell_file_dialog(AppHandle& app);

// GTK's chooser: open, local files only, the request's one filter, title
// and start folder (an unusable one is skipped), transient for the window
// of the request's native handle when it is one of ours. `pick` posts the
// dialog to the window thread and waits there for the owner's answer.
[[nodiscard]] std::shared_ptr<FileDialog> gtk_file_dialog(AppHandle& app);

}  // namespace halvern::platform::shell
