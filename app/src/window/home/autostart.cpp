#include "app/src/window/home/autostart.hpp"

#include <fmt/format.h>

#include "app/src/owner/autostart/autostart.hpp"
#include "base/log/log.hpp"
#include "core/state/config/autostart_offer.hpp"
#include "core/state/config/settings_writer.hpp"

namespace halvern::app::home {

namespace agent = core::agent;
using commands::Answer;
using commands::CallInputs;

namespace {

Answer answer_of(const std::optional<std::string>& failure) {
    if (failure) return std::unexpected(*failure);
    return commands::null_answer();
}

}  // namespace

void register_autostart_commands(commands::Dispatcher& d, autostart::AutostartSeams seams) {
    d.plain("set_autostart", [seams](CallInputs& in) -> Answer {
        HLV_TRY(control, in.state<agent::AgentControl>("control"));
        HLV_TRY(enabled, in.flag("enabled"));
        return answer_of(autostart::apply_autostart(*control->settings, enabled, "Settings", seams));
    });
    d.plain("answer_autostart_offer", [seams](CallInputs& in) -> Answer {
        HLV_TRY(control, in.state<agent::AgentControl>("control"));
        HLV_TRY(enable, in.flag("enable"));
        HLOG_INFO("halvern_app_lib", fmt::format("main view: «Запускать вместе с Windows?» answered «{}»",
                                                 enable ? "Включить" : "Не надо"),
                  {"enable", enable});
        if (enable) return answer_of(autostart::apply_autostart(*control->settings, true, "the main view's card", seams));
        // «Не надо»: the card is answered; the entry is not touched.
        std::optional<std::string> failure;
        {
            std::lock_guard lock(control->settings->mutex);
            auto& settings = control->settings->settings;
            if (core::config::answer_autostart_card(settings.config, "«Не надо» on the main view") && settings.path) {
                if (auto written = core::config::write_config(settings.config, *settings.path); !written) {
                    failure = written.error().display();
                }
            }
        }
        if (failure) {
            HLOG_WARN("halvern_app_lib", fmt::format("autostart card's answer not saved: {}", *failure));
            return std::unexpected(*failure);
        }
        return commands::null_answer();
    });
}

}  // namespace halvern::app::home
