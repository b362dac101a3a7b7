#include "core/config/settings_writer.hpp"

#include <fmt/core.h>

#include "base/log/log.hpp"
#include "core/config/safe_writer.hpp"

namespace halvern::core::config {

namespace {

constexpr std::string_view kTarget = "halvern_core::config";

platform::FileResult<void> write_whole(platform::FileSystem& files, const std::filesystem::path& path,
                                       std::string_view text) {
    auto file = files.create(path, platform::CreateMode::Truncate);
    if (!file) return std::unexpected(file.error());
    if (auto r = (*file)->write(text); !r) return r;
    if (auto r = (*file)->flush(); !r) return r;
    return (*file)->close();
}

}  // namespace

std::filesystem::path in_place_copy_path(const std::filesystem::path& path) {
    return path.parent_path() / fmt::format(".{}.in-place", path.filename().string());
}

base::Result<void> write_config(const Config& c, const std::filesystem::path& path, const Disk& disk) {
    if (auto r = write_file_replacing(path, serialize_config(c), disk); !r) return r;
    HLOG_DEBUG(kTarget, "config written", {"path", path.string()}, {"name", c.name}, {"lang", c.lang},
               {"autostart", c.autostart}, {"autostart_offer", c.autostart_offer.value_or("-")},
               {"log_level", c.log_level.value_or("- (none chosen: the channel's)")}, {"auto_update", c.auto_update},
               {"game_only", c.game_only}, {"game_only_for_guests", c.game_only_for_guests},
               {"game_helper", c.game_helper}, {"game_launch_exe", c.game_launch_exe.value_or("- (default)")},
               {"game_launch_learned", c.game_launch_learned.value_or("-")},
               {"game", c.game ? game_label(*c.game) : std::string("-")},
               {"input_not_reaching", c.input_not_reaching}, {"paused", c.paused},
               {"hotkeys_default", c.hotkeys.both_default()});
    return {};
}

base::Result<ConfigSave> overwrite_config_in_place(const Config& c, const std::optional<std::filesystem::path>& path,
                                                   const Disk& disk) {
    if (!path) return ConfigSave::NoFile;
    auto replaced = write_config(c, *path, disk);
    if (replaced) return ConfigSave::Replaced;

    std::string text = serialize_config(c);
    // Written over in place, the file is half old and half new for a moment;
    // the whole text waits beside it until the file is whole again.
    auto copy = in_place_copy_path(*path);
    bool copy_kept = static_cast<bool>(write_whole(*disk.files, copy, text));
    if (!copy_kept) {
        HLOG_DEBUG(kTarget, "config: no whole copy could be kept beside the file before writing it in place",
                   {"copy", copy.string()});
    }
    auto in_place = write_whole(*disk.files, *path, text);
    if (!in_place) {
        // The file may now be cut short: the copy stays for the next start.
        return std::unexpected(base::Error(fmt::format("replace: {}; in place: {}", replaced.error().display(),
                                                       in_place.error().display()))
                                   .context(fmt::format("write {}", path->string())));
    }
    if (copy_kept) discard_temp_file(copy, "the file is whole again", disk);
    HLOG_WARN(kTarget,
              fmt::format("config: written over in place, not whole — the replace failed: {} (a crash in this "
                          "moment could leave it half written)",
                          replaced.error().display()),
              {"path", path->string()}, {"paused", c.paused});
    return ConfigSave::InPlace;
}

}  // namespace halvern::core::config
