#include "app/src/updater/updates_dir.hpp"

#include <mutex>

#include <fmt/format.h>

#include "core/state/config/private_files.hpp"
#include "platform/files.hpp"
#include "platform/folder_security.hpp"

namespace halvern::app::updater {

base::Result<std::filesystem::path> updates_dir(const platform::Environment& env) {
    auto local = platform::local_app_data(env);
    if (!local) return std::unexpected(base::Error("LOCALAPPDATA is not set"));
    auto dir = *local / "Halvern" / "updates";
    // What the updater downloads and runs lies here: the folder and the one
    // it is in are this user's own, never a link or a folder another user
    // may write, and no other user can change the way to them (what is
    // missing on it is made private, once the way that exists is walked).
    for (const auto& folder : {dir.parent_path(), dir}) {
        if (auto own = platform::own_folder(folder, true); !own) return std::unexpected(base::Error(own.error()));
    }
    // What an older run left open to others here (its folders 0755, a
    // backup 0644) is tightened as the data folder is.
    static std::once_flag tightened;
    std::call_once(tightened, [&] { (void)core::paths::make_program_folder_private(*local / "Halvern", platform::real_files()); });
    return dir;
}

}  // namespace halvern::app::updater
