#include "app/src/updater/start/commands.hpp"

#include <fmt/format.h>

#include "app/src/updater/handle.hpp"
#include "app/src/updater/log_target.hpp"
#include "base/log/log.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "core/state/config/settings_writer.hpp"
#include "core/state/records/agent_events/queue.hpp"

namespace halvern::app::updater {

using commands::Answer;
using commands::CallInputs;

namespace {

Answer sent(const UpdaterHandle& handle, UpdateRequest request) {
    if (auto r = send_update_request(handle, std::move(request)); !r) return std::unexpected(r.error());
    return commands::null_answer();
}

}  // namespace

void register_update_commands(commands::Dispatcher& d) {
    d.plain("get_update_status", [](CallInputs& in) -> Answer {
        HLV_TRY(handle, in.state<UpdaterHandle>("handle"));
        HLV_TRY(control, in.state<core::agent::AgentControl>("control"));
        bool automatic = false;
        {
            std::lock_guard lock(control->settings->mutex);
            automatic = control->settings->settings.config.auto_update;
        }
        bool live = false;
        {
            std::lock_guard lock(control->status->mutex);
            live = !control->status->status.live_sessions.empty();
        }
        UpdateStatusRecord record = handle->status->copy();
        return serialize_update_status(build_update_status(handle->version, handle->unavailable, automatic, live, record));
    });
    d.plain("check_for_updates", [](CallInputs& in) -> Answer {
        HLV_TRY(handle, in.state<UpdaterHandle>("handle"));
        HLOG_INFO(kUpdaterTarget, "owner pressed «Проверить» (updates)", {"phase", phase_text(handle->status->phase())});
        return sent(*handle, request::Check{});
    });
    d.plain("apply_update", [](CallInputs& in) -> Answer {
        HLV_TRY(handle, in.state<UpdaterHandle>("handle"));
        HLOG_INFO(kUpdaterTarget, "owner pressed «Установить» / «Повторить» (updates)",
                  {"phase", phase_text(handle->status->phase())});
        return sent(*handle, request::ApplyNow{});
    });
    d.plain("set_auto_update", [](CallInputs& in) -> Answer {
        HLV_TRY(handle, in.state<UpdaterHandle>("handle"));
        HLV_TRY(control, in.state<core::agent::AgentControl>("control"));
        HLV_TRY(enabled, in.flag("enabled"));
        bool was = false;
        std::optional<std::string> failure;
        {
            std::lock_guard lock(control->settings->mutex);
            auto& settings = control->settings->settings;
            was = settings.config.auto_update;
            HLOG_INFO(kUpdaterTarget, "automatic updates changed from Settings", {"from", was}, {"to", enabled});
            settings.config.auto_update = enabled;
            if (settings.path) {
                if (auto written = core::config::write_config(settings.config, *settings.path); !written) {
                    failure = written.error().display();
                }
            }
        }
        if (was != enabled) {
            auto at = base::unix_ms_now();
            (void)core::agent_events::record_agent_event(
                core::agent_events::PcSettingChanged{core::agent_events::PcSettingKey::AutoUpdate, enabled}, at);
        }
        if (handle->requests) {
            if (auto told = send_update_request(*handle, request::AutoChanged{enabled}); !told) {
                HLOG_WARN(kUpdaterTarget, fmt::format("automatic updates: the loop not told: {}", told.error()));
            }
        }
        if (failure) {
            HLOG_WARN(kUpdaterTarget, fmt::format("automatic updates choice not saved to config.json: {}", *failure),
                      {"enabled", enabled});
            return std::unexpected(*failure);
        }
        return commands::null_answer();
    });
}

}  // namespace halvern::app::updater
