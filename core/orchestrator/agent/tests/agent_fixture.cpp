#include "core/orchestrator/agent/tests/agent_fixture.hpp"

#include "base/overload.hpp"
#include "base/testing/eventually.hpp"
#include "core/state/records/journal/journal.hpp"
#include "platform/testing/text_files.hpp"

namespace halvern::core::agent::testing {

config::Config AgentFixture::base_config() {
    config::Config c;
    c.device_id = "device-1";
    c.server_url = "wss://backend.test/ws/agent";
    c.name = "Gaming PC";
    return c;
}

void AgentFixture::build(config::Config config, bool with_file) {
    subscriber.reset();
    control.reset();
    agent.reset();
    parts.clear();
    peers.clear();
    Settings settings{std::move(config), std::nullopt};
    if (with_file) settings.path = dir.path() / "config.json";
    AgentDeps deps;
    deps.timers = &sim.timers();
    deps.random = &random;
    auto made = new_agent(std::move(settings), nullptr, InjectedObjects{}, deps);
    agent.emplace(std::move(made.agent));
    control.emplace(std::move(made.control));
    install_neighbours(*agent, &driver, &admission);
    subscriber.emplace(control->events.subscribe());
}

FakeDriverSession& AgentFixture::add_live(const std::string& id, std::int64_t user,
                                          std::optional<std::string> username) {
    auto session = std::make_shared<FakeDriverSession>(calls);
    parts.push_back(session);
    LiveSession live;
    live.username = username;
    live.first_name = "Anna";
    live.telegram_user_id = user;
    live.started = sim.timers().now();
    live.driver = session;
    live.peer_close = std::make_shared<base::rt::Watch<bool>>(false);
    peers.push_back(std::make_shared<base::rt::WatchReceiver<bool>>(live.peer_close->subscribe()));
    agent->live_sessions.map.emplace(id, std::move(live));
    agent->admitted_sessions.note(id, sim.timers().now());
    admission.sessions.insert(id);
    std::lock_guard lock(agent->status->mutex);
    agent->status->status.live_sessions.push_back(
        LiveSessionRow{id, username, "Anna", std::nullopt, user, false});
    return *session;
}

void AgentFixture::add_pending(const std::string& id, std::int64_t user) {
    agent->pending_requests.emplace(id, PendingRequest{user, "Guest", sim.timers().now(), {}});
    admission.sessions.insert(id);
}

std::vector<AgentToServer> AgentFixture::sent() {
    std::vector<AgentToServer> out;
    while (auto m = agent->relay->outbox.try_recv()) out.push_back(std::move(*m));
    return out;
}

std::vector<std::string> AgentFixture::sent_lines() {
    std::vector<std::string> out;
    for (const auto& m : sent()) {
        std::string line(m.kind());
        if (auto session = transport::signaling::message_session(m)) line += " " + std::string(*session);
        if (m.is<AgentToServer::SessionEnd>() && m.as<AgentToServer::SessionEnd>().reason) {
            line += " " + *m.as<AgentToServer::SessionEnd>().reason;
        }
        if (m.is<AgentToServer::DeviceName>()) line += " " + m.as<AgentToServer::DeviceName>().name;
        out.push_back(std::move(line));
    }
    return out;
}

void AgentFixture::open_journal() { agent->journal = journal::open_journal(journal_file(), sim.clock().wall_unix_ms()); }

std::filesystem::path AgentFixture::journal_file() const { return dir.path() / journal::kFileName; }

std::vector<std::string> AgentFixture::journal_lines(std::size_t count) { return lines_once_written(journal_file(), count); }

std::vector<std::string> lines_once_written(const std::filesystem::path& file, std::size_t count) {
    std::vector<std::string> out;
    EXPECT_TRUE(base::testing::eventually([&] {
        out.clear();
        if (!std::filesystem::exists(file)) return count == 0;
        std::string text = platform::read_text(file);
        for (std::size_t at = 0; at < text.size();) {
            auto end = text.find('\n', at);
            out.push_back(text.substr(at, end - at));
            at = end == std::string::npos ? text.size() : end + 1;
        }
        return out.size() >= count;
    }));
    return out;
}

std::vector<OrchestratorEvent> AgentFixture::events() {
    std::vector<OrchestratorEvent> out;
    while (auto e = subscriber->try_recv()) out.push_back(std::move(*e));
    return out;
}

}  // namespace halvern::core::agent::testing
