#include "app/src/updater/updates_dir.hpp"

#include <sys/stat.h>

#include <system_error>

#include <fmt/format.h>

namespace halvern::app::updater {

base::Result<std::filesystem::path> updates_dir(const platform::Environment& env) {
    auto local = platform::local_app_data(env);
    if (!local) return std::unexpected(base::Error("LOCALAPPDATA is not set"));
    auto dir = *local / "Halvern" / "updates";
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(base::Error(fmt::format("create {}: {}", dir.string(), ec.message())));
    ::chmod(dir.c_str(), 0700);
    return dir;
}

}  // namespace halvern::app::updater
