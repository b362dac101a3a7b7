#pragma once
// The hotkey thread on the scripted desk: a keyboard whose codes the test
// maps to virtual keys, the agent from a real `new_agent` (its command
// channel read by the test), the toasts kept, and the thread run until the
// rig ends it.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/src/owner/hotkeys/state.hpp"
#include "app/src/owner/hotkeys/thread.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "platform/hotkeys.hpp"

namespace halvern::app::hotkeys::testing {

class MappedKeys final : public core::input_session::KeyLookup {
public:
    explicit MappedKeys(std::shared_ptr<std::map<std::string, std::uint16_t>> map) : map_(std::move(map)) {}
    std::uint8_t held_modifiers() override { return 0; }
    std::optional<std::uint16_t> virtual_key_of_code(std::string_view code) override {
        auto it = map_->find(std::string(code));
        if (it == map_->end()) return std::nullopt;
        return it->second;
    }

private:
    std::shared_ptr<std::map<std::string, std::uint16_t>> map_;
};

struct Toast {
    std::string title;
    std::optional<std::string> body;
};

struct Rig {
    explicit Rig(core::config::HotkeysConfig stored = {}) {
        (*keys)["F3"] = 0x72;
        (*keys)["KeyK"] = 0x4B;
        (*keys)["F13"] = 0x7C;
        agent.emplace(core::agent::new_agent(core::agent::Settings{}, nullptr, core::agent::InjectedObjects{}));
        control = std::make_shared<core::agent::AgentControl>(agent->control);
        owner = std::make_shared<core::input_session::OwnerHotkeys>(std::make_unique<MappedKeys>(keys));
        hotkeys = build_hotkeys(owner, stored);
        outlets.agent = [this] { return with_agent ? control : nullptr; };
        outlets.toast = [this](std::string title, std::optional<std::string> body) {
            toasts.push_back({std::move(title), std::move(body)});
        };
    }
    ~Rig() { stop(); }

    void start(i18n::Locale locale = i18n::Locale::En) {
        thread = std::thread([this, locale] {
            auto queue = platform::hotkeys::open_sim_hotkey_queue(desk);
            hotkey_thread(*hotkeys, outlets, locale, *queue);
        });
        desk->wait_idle();
    }
    void stop() {
        if (!thread.joinable()) return;
        desk->push({platform::hotkeys::QueueMessage::Kind::Quit, 0, {}});
        thread.join();
    }
    // One message from the desk, and the thread's whole answer to it.
    void deliver(platform::hotkeys::QueueMessage::Kind kind, std::uint32_t id = 0) {
        desk->push({kind, id, {}});
        desk->wait_idle();
    }
    void apply(std::optional<BindingPair> bindings, Capture capture, std::string_view why) {
        apply_hotkeys(*hotkeys->thread, std::move(bindings), capture, why, true);
        desk->wait_idle();
    }
    std::map<std::uint32_t, std::pair<std::uint32_t, std::uint16_t>> registered() {
        std::lock_guard lock(desk->mutex);
        return desk->registered;
    }
    std::vector<core::input_session::OwnerHotkeyBinding> held() { return *owner->bindings.lock(); }
    std::vector<core::agent::AgentCommand> taken() {
        std::vector<core::agent::AgentCommand> out;
        while (auto c = agent->agent.commands.try_recv()) out.push_back(std::move(*c));
        return out;
    }
    void sessions(int connected, int connecting, bool paused) {
        std::lock_guard lock(control->status->mutex);
        auto& s = control->status->status;
        s.paused = paused;
        s.live_sessions.clear();
        for (int i = 0; i < connected + connecting; ++i) {
            core::agent::LiveSessionRow row;
            row.session_id = "s" + std::to_string(i);
            row.receiving = i < connected;
            s.live_sessions.push_back(row);
        }
    }

    std::shared_ptr<std::map<std::string, std::uint16_t>> keys = std::make_shared<std::map<std::string, std::uint16_t>>();
    std::shared_ptr<platform::hotkeys::SimHotkeyDesk> desk = std::make_shared<platform::hotkeys::SimHotkeyDesk>();
    std::optional<core::agent::NewAgent> agent;
    std::shared_ptr<core::agent::AgentControl> control;
    std::shared_ptr<core::input_session::OwnerHotkeys> owner;
    std::shared_ptr<Hotkeys> hotkeys;
    PressOutlets outlets;
    bool with_agent = true;
    std::vector<Toast> toasts;  // written by the thread only while the test waits for it
    std::thread thread;
};

}  // namespace halvern::app::hotkeys::testing
