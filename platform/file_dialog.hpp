#pragma once
// The system's file-open dialog, for one file of one type. `pick` runs on
// a thread of the caller's own and returns when the owner has answered; an
// implementation that must show the dialog on the window thread posts it
// there and waits, so the window thread never blocks.
//
// Two of them: the desktop's (GTK's native chooser, see
// platform/shell/file_dialog.hpp) and a scripted one for the headless
// shell and tests, answering as HALVERN_SIM_FILE_DIALOG says: a path (the
// choice), `cancel` (closed without one), `error:TEXT` (the dialog failed
// with TEXT) or `panic` (the dialog's own thread fails).

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace halvern::platform {

struct LaunchExeDialogRequest {
    std::optional<std::uint64_t> owner;  // the owning window's native handle
    std::string title;
    std::string filter_name;
    std::optional<std::string> start_folder;
};

// The one filter's pattern.
inline constexpr const char* kLaunchExePattern = "*.exe";

struct DialogChosen {
    std::string path;
};
struct DialogClosed {};
struct DialogFailed {
    std::string error;
};
using DialogOutcome = std::variant<DialogChosen, DialogClosed, DialogFailed>;

class FileDialog {
public:
    virtual ~FileDialog() = default;
    [[nodiscard]] virtual DialogOutcome pick(const LaunchExeDialogRequest& request) = 0;
};

// The scripted dialog. It keeps each request it was given.
class SimFileDialog final : public FileDialog {
public:
    explicit SimFileDialog(std::string script) : script_(std::move(script)) {}
    DialogOutcome pick(const LaunchExeDialogRequest& request) override;
    [[nodiscard]] std::vector<LaunchExeDialogRequest> requests() const;
    // Run while the dialog is "open", before it answers.
    std::function<void()> while_open;

private:
    std::string script_;
    mutable std::mutex mutex_;
    std::vector<LaunchExeDialogRequest> requests_;
};

}  // namespace halvern::platform
