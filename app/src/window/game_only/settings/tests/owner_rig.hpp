#pragma once
// The game helper's rig with the agent's game access state,
// a session driver that checks it is told under the settings lock, and a
// real config.json in a temporary folder.

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "app/src/helper/game_helper/tests/rig.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "core/orchestrator/agent/neighbours.hpp"
#include "platform/testing/text_files.hpp"

namespace halvern::app::game_only::testing {

using namespace game_helper::testing;

// Only the game-only re-evaluation is of interest here.
struct TellingDriver final : core::agent::SessionDriver {
    std::mutex* settings_lock = nullptr;
    std::vector<std::string> reasons;
    bool told_without_lock = false;

    void game_settings_changed(const core::agent::GameOnlyPolicy&, std::string_view reason) override {
        // Another thread cannot take the lock while this call holds it.
        bool held = std::async(std::launch::async, [this] {
                        if (!settings_lock->try_lock()) return true;
                        settings_lock->unlock();
                        return false;
                    }).get();
        told_without_lock = told_without_lock || !held;
        reasons.emplace_back(reason);
    }
    void game_access_session_ended(std::string_view) override {}
    void session_connected(std::string_view) override {}
    void offload_input_end(std::string_view, std::int64_t, core::agent::DriverSession&,
                           core::agent::RunningTeardowns&) override {}
    void release_all_input_detached(std::string_view) override {}
    base::rt::Awaitable<void> answer_offer(core::agent::Agent&, std::string, std::string) override { co_return; }
    base::rt::Awaitable<void> start_proven(core::agent::Agent&, std::string, std::optional<std::string_view>) override {
        co_return;
    }
};

struct OwnerRig : Rig {
    std::shared_ptr<core::agent::SharedGameAccess> game_access = std::make_shared<core::agent::SharedGameAccess>();
    TellingDriver driver;
    TempDir data{"halvern-game-only"};
    fs::path config_path = data.path() / "config.json";

    OwnerRig() {
        handle->session_driver = &driver;
        driver.settings_lock = &handle->config->mutex;
        auto& c = config();
        c = core::config::Config{};
        handle->config->settings.path = config_path;
    }
    core::config::Config& config() { return handle->config->settings.config; }
    // A path whose folder is a plain file: no write can succeed, even as root.
    void unwritable() {
        platform::write_text(data.path() / "plain", "x");
        handle->config->settings.path = data.path() / "plain" / "config.json";
    }
    [[nodiscard]] bool written() const { return fs::exists(config_path); }
    [[nodiscard]] std::string file() const { return platform::read_text(config_path); }
};

}  // namespace halvern::app::game_only::testing
