#include "app/src/start/startup/launch.hpp"

#include <fmt/format.h>

#include "app/src/start/startup/log_target.hpp"
#include "base/log/log.hpp"
#include "core/state/config/settings_writer.hpp"

namespace halvern::app::startup {

void apply_relaunch_pause(core::config::Config& config, const updater::LaunchRecord& o) {
    if (!o.paused || !o.relaunched_from) return;
    config.paused = true;
    auto saved = core::config::overwrite_config_in_place(config, config.path);
    if (saved) {
        std::string_view how = *saved == core::config::ConfigSave::Replaced  ? "Whole"
                               : *saved == core::config::ConfigSave::InPlace ? "InPlace"
                                                                             : "NoFile";
        HLOG_INFO(kTarget,
                  "started paused (--paused, from the process that relaunched this one); the pause written to config.json",
                  {"saved", how});
    } else {
        HLOG_WARN(kTarget, fmt::format("started paused (--paused, from the process that relaunched this one); the pause "
                                       "not written to config.json ({}): in force for this run",
                                       saved.error().display()));
    }
}

void log_start_record(const core::config::Config& config, const StartRecord& r) {
    HLOG_INFO(kTarget, "halvern-app starting", {"build", r.build_label}, {"pid", r.pid}, {"device_id", config.device_id},
              {"server", config.server_url}, {"server_moved_from", config.server_moved_from.value_or("-")},
              {"name", config.name}, {"autostart", config.autostart}, {"public_key", r.public_key});
}

}  // namespace halvern::app::startup
