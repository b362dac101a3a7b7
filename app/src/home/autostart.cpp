#include "app/src/home/autostart.hpp"

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "core/state/config/autostart_offer.hpp"
#include "core/state/config/settings_writer.hpp"

namespace halvern::app::home {

namespace agent = core::agent;
using commands::Answer;
using commands::CallInputs;

namespace {

constexpr std::string_view kAutostartTarget = "halvern_app_lib::autostart";

std::filesystem::path this_program() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path("halvern_app") : exe;
}

Answer answer_of(const std::optional<std::string>& failure) {
    if (failure) return std::unexpected(*failure);
    return commands::null_answer();
}

}  // namespace

std::optional<std::string> apply_autostart(agent::SharedSettings& settings, bool enabled, std::string_view from,
                                           platform::AutostartEntry& entry, const std::filesystem::path& program) {
    if (enabled) {
        if (auto written = entry.write(program); !written) {
            HLOG_WARN(kAutostartTarget, fmt::format("autostart entry not changed: {}", written.error().display()),
                      {"enabled", enabled}, {"from", from});
            return written.error().display();
        }
        HLOG_INFO(kAutostartTarget, "autostart on: entry written");
    } else {
        auto removed = entry.remove();
        if (!removed) {
            HLOG_WARN(kAutostartTarget, fmt::format("autostart entry not changed: {}", removed.error().display()),
                      {"enabled", enabled}, {"from", from});
            return removed.error().display();
        }
        HLOG_INFO(kAutostartTarget, *removed ? "autostart off: entry removed" : "autostart off: there was no entry to remove");
    }
    HLOG_INFO(kAutostartTarget, "autostart changed", {"enabled", enabled}, {"from", from});
    std::lock_guard lock(settings.mutex);
    auto& s = settings.settings;
    s.config.autostart = enabled;
    if (enabled) (void)core::config::answer_autostart_card(s.config, from);
    if (s.path) {
        if (auto saved = core::config::write_config(s.config, *s.path); !saved) {
            HLOG_WARN(kAutostartTarget, fmt::format("autostart choice not saved to config.json: {}", saved.error().display()));
            return saved.error().display();
        }
    }
    return std::nullopt;
}

void register_autostart_commands(commands::Dispatcher& d, platform::AutostartEntry& entry) {
    platform::AutostartEntry* e = &entry;
    d.plain("set_autostart", [e](CallInputs& in) -> Answer {
        HLV_TRY(control, in.state<agent::AgentControl>("control"));
        HLV_TRY(enabled, in.flag("enabled"));
        return answer_of(apply_autostart(*control->settings, enabled, "Settings", *e, this_program()));
    });
    d.plain("answer_autostart_offer", [e](CallInputs& in) -> Answer {
        HLV_TRY(control, in.state<agent::AgentControl>("control"));
        HLV_TRY(enable, in.flag("enable"));
        HLOG_INFO("halvern_app_lib", fmt::format("main view: «Запускать вместе с Windows?» answered «{}»",
                                                 enable ? "Включить" : "Не надо"),
                  {"enable", enable});
        if (enable) {
            return answer_of(apply_autostart(*control->settings, true, "the main view's card", *e, this_program()));
        }
        // «Не надо»: the card is answered; the entry is not touched.
        std::lock_guard lock(control->settings->mutex);
        auto& settings = control->settings->settings;
        if (core::config::answer_autostart_card(settings.config, "«Не надо» on the main view") && settings.path) {
            if (auto written = core::config::write_config(settings.config, *settings.path); !written) {
                HLOG_WARN("halvern_app_lib", fmt::format("autostart card's answer not saved: {}",
                                                         written.error().display()));
                return std::unexpected(written.error().display());
            }
        }
        return commands::null_answer();
    });
}

}  // namespace halvern::app::home
