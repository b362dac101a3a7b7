#include "platform/file_dialog.hpp"

#include <stdexcept>

namespace halvern::platform {

DialogOutcome SimFileDialog::pick(const LaunchExeDialogRequest& request) {
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(request);
    }
    if (while_open) while_open();
    if (script_ == "cancel") return DialogClosed{};
    if (script_ == "panic") throw std::runtime_error("the scripted dialog panics");
    if (script_.starts_with("error:")) return DialogFailed{script_.substr(6)};
    return DialogChosen{script_};
}

std::vector<LaunchExeDialogRequest> SimFileDialog::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

}  // namespace halvern::platform
