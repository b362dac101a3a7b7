#include "app/src/start/wiring/admission_neighbours.hpp"

#include <algorithm>
#include <set>

namespace halvern::app::startup {

namespace vk = core::viewer_keys;
using transport::signaling::Role;

std::vector<core::admission::Binding> OrchestratorNeighbours::pc_bindings() {
    std::vector<core::admission::Binding> out;
    std::lock_guard lock(agent_.status->mutex);
    for (const auto& person : agent_.status->status.bound) {
        core::admission::Binding b{person.telegram_user_id, std::nullopt};
        if (person.role) b.role = *person.role == Role::Owner ? vk::Role::Owner : vk::Role::Guest;
        out.push_back(b);
    }
    return out;
}

std::vector<std::string> OrchestratorNeighbours::running_sessions() {
    std::vector<std::string> out;
    for (const auto& [id, _] : agent_.pending_requests) out.push_back(id);
    for (const auto& [id, _] : agent_.live_sessions.map) {
        if (!agent_.pending_requests.contains(id)) out.push_back(id);
    }
    std::sort(out.begin(), out.end());
    return out;
}

bool OrchestratorNeighbours::via_pc_allow() {
    std::set<std::int64_t> owners;
    {
        std::lock_guard lock(agent_.status->mutex);
        for (const auto& person : agent_.status->status.bound) {
            if (person.role == Role::Owner) owners.insert(person.telegram_user_id);
        }
    }
    return std::any_of(agent_.live_sessions.map.begin(), agent_.live_sessions.map.end(),
                       [&](const auto& entry) { return !owners.contains(entry.second.telegram_user_id); });
}

void OrchestratorNeighbours::game_roles_changed(const std::vector<core::admission::Binding>& bindings,
                                                std::string_view why) {
    if (!roles_changed_) return;
    std::vector<transport::signaling::BindingInfo> infos;
    infos.reserve(bindings.size());
    for (const auto& b : bindings) {
        transport::signaling::BindingInfo info;
        info.telegram_user_id = b.telegram_user_id;
        if (b.role) info.role = *b.role == vk::Role::Owner ? Role::Owner : Role::Guest;
        infos.push_back(std::move(info));
    }
    roles_changed_(std::move(infos), why);
}

}  // namespace halvern::app::startup
