#include "core/orchestrator/agent/command.hpp"

#include <fmt/core.h>

#include "base/log/log.hpp"
#include "base/overload.hpp"
#include "base/runtime/async.hpp"
#include "base/runtime/blocking_pool.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "core/orchestrator/agent/log_targets.hpp"
#include "core/state/agent_text/checks.hpp"
#include "core/state/config/settings_writer.hpp"

namespace halvern::core::agent {

namespace {

// What the name's save found, logged once the settings lock is let go.
struct NameSave {
    bool changed = false;
    std::string from;
    std::optional<std::string> write_error;
};

NameSave save_name(SharedSettings& shared, const Disk& disk, const std::string& name) {
    std::lock_guard lock(shared.mutex);
    Settings& s = shared.settings;
    if (s.config.name == name) return NameSave{};
    NameSave save{true, s.config.name, std::nullopt};
    s.config.name = name;
    // The lock stays held across the write, so that file and record agree.
    if (s.path) {
        if (auto written = config::write_config(s.config, *s.path, disk); !written) {
            save.write_error = written.error().display();
        }
    }
    return save;
}

}  // namespace

std::string_view AgentCommand::step_name() const {
    constexpr std::string_view kNames[] = {"request_pairing", "cancel_pairing",       "respond_to_pair",
                                           "unbind",          "make_owner",           "cancel_owner_request",
                                           "kill_switch",     "resume",               "end_sessions",
                                           "set_name",        "retry",                "end_for_exit",
                                           "trusted",         "resumed_from_sleep"};
    static_assert(std::size(kNames) == std::variant_size_v<decltype(v)>);
    return kNames[v.index()];
}

base::rt::Awaitable<void> handle_agent_command(Agent& agent, const Outbox& outbox, AgentCommand command) {
    using C = AgentCommand;
    if (auto* exit = std::get_if<C::EndForExit>(&command.v)) {
        co_await end_for_exit(agent, outbox, std::move(*exit));
        co_return;
    }
    if (auto* name = std::get_if<C::SetName>(&command.v)) {
        co_await set_name(agent, outbox, std::move(name->name));
        co_return;
    }
    std::visit(base::Overload{
                   [&](C::RequestPairing&) { request_pairing(agent, outbox); },
                   [&](C::CancelPairing&) { cancel_pairing(agent, outbox); },
                   [&](C::RespondToPair& c) { respond_to_pair(agent, outbox, std::move(c)); },
                   [&](C::Unbind& c) { unbind_person(agent, outbox, c.telegram_user_id); },
                   [&](C::MakeOwner& c) { make_owner(agent, outbox, c.telegram_user_id); },
                   [&](C::CancelOwnerRequest&) { cancel_owner_request(agent, outbox); },
                   [&](C::KillSwitch&) { kill_switch(agent, outbox); },
                   [&](C::Resume&) { resume_access(agent, outbox); },
                   [&](C::EndSessions&) { end_sessions(agent, outbox); },
                   [&](C::SetName&) {},
                   [&](C::Retry&) { retry_while_connected(); },
                   [&](C::EndForExit&) {},
                   [&](C::Trusted& c) { handle_trusted(agent, outbox, std::move(c.request)); },
                   [&](C::ResumedFromSleep&) { resumed_from_sleep(agent, outbox); },
               },
               command.v);
}

void retry_while_connected() { HLOG_DEBUG(kAgentTarget, "owner asked to retry while connected: nothing to do"); }

base::rt::Awaitable<void> set_name(Agent& agent, const Outbox& outbox, std::string typed) {
    auto normal = agent_text::normalize_device_name(typed);
    if (!normal) {
        HLOG_WARN(kAgentTarget, fmt::format("device name refused ({}); the old one stays", normal.error().display()),
                  {"name", typed}, {"why", normal.error().code()});
        co_return;
    }
    std::string name = std::move(*normal);
    // config.json is written with the settings lock held and a write may
    // retry for about a second: that runs on the blocking pool, awaited so
    // that the next command still waits for this one.
    NameSave save;
    auto job = [settings = agent.settings, disk = agent.disk, name] { return save_name(*settings, *disk, name); };
    if (agent.blocking) {
        auto done = co_await base::rt::spawn_blocking(*agent.blocking, "set-name", std::move(job));
        if (!done) {
            HLOG_WARN(kAgentTarget, fmt::format("device name not saved to config.json: {}", done.error().display()));
            co_return;
        }
        save = std::move(*done);
    } else {
        save = job();
    }
    if (!save.changed) {
        HLOG_DEBUG(kAgentTarget, "device name set to the one it already has", {"name", name});
        co_return;
    }
    HLOG_INFO(kAgentTarget, "device name changed; sending it to the backend, the Mini App follows", {"from", save.from},
              {"to", name});
    if (save.write_error) {
        HLOG_WARN(kAgentTarget, fmt::format("device name not saved to config.json: {}", *save.write_error));
    }
    relay::send_or_hold(outbox, AgentToServer{AgentToServer::DeviceName{std::move(name)}});
}

}  // namespace halvern::core::agent
