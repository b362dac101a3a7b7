#include "app/src/standins/agent_link.hpp"

#include "base/log/log.hpp"
#include "base/runtime/async.hpp"

namespace halvern::app::agent_link {

Injected standard_injected(std::shared_ptr<InputBackendHandle> backend) {
    return Injected{
        [] { return std::make_unique<Capturer>(); },
        [] { return std::make_unique<Capturer>(); },
        [] { return std::make_unique<VideoEncoder>(); },
        std::move(backend),
    };
}

std::pair<std::shared_ptr<Agent>, AgentControl> new_agent(core::config::Config settings,
                                                           std::shared_ptr<const core::identity::DeviceIdentity> identity,
                                                           Injected injected) {
    auto agent = std::make_shared<Agent>();
    AgentControl control{std::make_shared<SharedSettings>(), std::make_shared<base::rt::Broadcast<AgentEvent>>(256)};
    control.settings->config = settings;
    agent->settings = std::move(settings);
    agent->identity = std::move(identity);
    agent->injected = std::move(injected);
    agent->control = control;
    return {agent, control};
}

std::optional<Combo> parse_combo(std::string_view text) {
    Combo combo;
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t plus = text.find('+', at);
        std::string_view part = text.substr(at, plus == std::string_view::npos ? std::string_view::npos : plus - at);
        if (part.empty()) return std::nullopt;
        if (plus == std::string_view::npos) {
            combo.key = std::string(part);
            break;
        }
        if (part == "Ctrl") {
            combo.ctrl = true;
        } else if (part == "Alt") {
            combo.alt = true;
        } else if (part == "Shift") {
            combo.shift = true;
        } else if (part == "Win") {
            combo.win = true;
        } else {
            return std::nullopt;
        }
        at = plus + 1;
    }
    if (combo.key.empty()) return std::nullopt;
    return combo;
}

base::rt::Awaitable<void> run_agent(std::shared_ptr<Agent> agent) {
    HLOG_INFO("halvern_core::agent", "orchestrator: connecting to the backend is not part of this build yet",
              {"server", agent->settings.server_url});
    co_return;
}

void publish_view(Agent&, std::string_view) {
    HLOG_DEBUG("halvern_core::trusted", "trusted devices: view published");
}

}  // namespace halvern::app::agent_link
