#include "core/state/config/settings_writer.hpp"

#include <fmt/core.h>

#include "base/log/log.hpp"
#include "core/state/config/log_targets.hpp"
#include "core/state/config/safe_writer.hpp"
#include "platform/durable.hpp"

namespace halvern::core::config {

namespace {

void log_written(const Config& c, const std::filesystem::path& path) {
    HLOG_DEBUG(kConfigTarget, "config written", {"path", path.string()}, {"name", c.name}, {"lang", c.lang},
               {"autostart", c.autostart}, {"autostart_offer", c.autostart_offer.value_or("-")},
               {"log_level", c.log_level.value_or("- (none chosen: the channel's)")}, {"auto_update", c.auto_update},
               {"game_only", c.game_only}, {"game_only_for_guests", c.game_only_for_guests},
               {"game_helper", c.game_helper}, {"game_launch_exe", c.game_launch_exe.value_or("- (default)")},
               {"game_launch_learned", c.game_launch_learned.value_or("-")},
               {"game", c.game ? game_label(*c.game) : std::string("-")},
               {"input_not_reaching", c.input_not_reaching}, {"paused", c.paused},
               {"hotkeys_default", c.hotkeys.both_default()});
}

}  // namespace

std::filesystem::path in_place_copy_path(const std::filesystem::path& path) {
    return path.parent_path() / fmt::format(".{}.in-place", path.filename().string());
}

base::Result<void> write_config(const Config& c, const std::filesystem::path& path, const Disk& disk) {
    if (auto r = write_file_replacing(path, serialize_config(c), disk); !r) return r;
    log_written(c, path);
    return {};
}

base::Result<ConfigSave> overwrite_config_in_place(const Config& c, const std::optional<std::filesystem::path>& path,
                                                   const Disk& disk) {
    if (!path) return ConfigSave::NoFile;
    std::string text = serialize_config(c);
    auto replaced = platform::replace_record(*disk.files, *path, text, replace_seams(disk));
    if (replaced) {
        log_written(c, *path);
        return ConfigSave::Replaced;
    }
    // Writing in place only gets around a file another program holds. On a
    // full disk it would cut the file and fail halfway, leaving settings the
    // next start cannot read; the file stays as it is instead.
    if (!replaced.error().held) return std::unexpected(std::move(replaced.error().error));
    const base::Error& replace_error = replaced.error().error;
    auto fail = [&](const std::string& in_place) {
        return std::unexpected(
            base::Error(fmt::format("replace: {}; in place: {}", replace_error.display(), in_place))
                .context(fmt::format("write {}", path->string())));
    };

    // Written over in place, the file is half old and half new for a moment;
    // the whole text waits on the disk beside it until the file is whole
    // again, and without that copy the file is not cut at all. Neither is
    // written through a link: the copy is made new, and the file in place
    // is emptied only when it is a file of its own.
    auto copy = in_place_copy_path(*path);
    if (auto kept = platform::write_flushed(*disk.files, copy, text, platform::CreateMode::Fresh); !kept) {
        discard_temp_file(copy, "not written", disk);
        return fail(kept.error().error.context(fmt::format("write {}", copy.string())).display());
    }
    platform::flush_folder_of(*disk.files, copy);
    if (auto in_place = platform::write_flushed(*disk.files, *path, text, platform::CreateMode::Truncate); !in_place) {
        // The file may now be cut short: the copy stays for the next start.
        return fail(in_place.error().display());
    }
    discard_temp_file(copy, "the file is whole again", disk);
    HLOG_WARN(kConfigTarget,
              fmt::format("config: written over in place, not whole — the replace failed: {} (a crash in this "
                          "moment could leave it half written)",
                          replace_error.display()),
              {"path", path->string()}, {"paused", c.paused});
    return ConfigSave::InPlace;
}

}  // namespace halvern::core::config
