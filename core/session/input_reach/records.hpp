#pragma once
// The agent's records the reach account touches, seen through pointers so
// that this library needs no link to the agent: the shared status (its
// highlight and blocked flags and the live sessions' rows, under the status
// lock) and the shared settings (config.json's record and path, under the
// settings lock). `reach_records` builds the view from the agent's own
// records and keeps them alive with it.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "core/state/config/settings.hpp"

namespace halvern::core::input_reach {

struct ReachRecords {
    std::shared_ptr<const void> owner;
    std::mutex* status_mutex = nullptr;
    bool* highlight = nullptr;  // «Управление не доходит» is on
    bool* blocked = nullptr;    // the viewer's presses do not reach the window in front now
    // Under the status lock: the live sessions other than `session`.
    std::function<std::size_t(std::string_view session)> sessions_besides;
    std::mutex* settings_mutex = nullptr;
    config::Config* config = nullptr;
    std::optional<std::filesystem::path>* path = nullptr;
};

// Over the agent's `SharedStatus` and `SharedSettings`.
template <class SharedStatus, class SharedSettings>
[[nodiscard]] ReachRecords reach_records(std::shared_ptr<SharedStatus> status, std::shared_ptr<SharedSettings> settings) {
    ReachRecords r;
    r.status_mutex = &status->mutex;
    r.highlight = &status->status.input_not_reaching;
    r.blocked = &status->status.input_blocked;
    r.sessions_besides = [rows = &status->status.live_sessions](std::string_view session) {
        std::size_t n = 0;
        for (const auto& row : *rows) n += row.session_id != session ? 1 : 0;
        return n;
    };
    r.settings_mutex = &settings->mutex;
    r.config = &settings->settings.config;
    r.path = &settings->settings.path;
    r.owner = std::make_shared<const std::pair<std::shared_ptr<SharedStatus>, std::shared_ptr<SharedSettings>>>(
        std::move(status), std::move(settings));
    return r;
}

}  // namespace halvern::core::input_reach
