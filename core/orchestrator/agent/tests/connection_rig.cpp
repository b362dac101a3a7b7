/*
 * Runs the agent against an in-process TLS backend. The constructor builds agent and control from
 * one `new_agent` call, makes the agent trust the server's own CA, and gives the relay a task of
 * its own. `start` then spawns one connection and `join` takes its outcome, so a second `start`
 * belongs after the `join` of the first. Agent deadlines follow the manual clock, while the waits
 * in here are bounded by real seconds.
 */
#include "core/orchestrator/agent/tests/connection_rig.hpp"

#include <array>
#include <stdexcept>

#include "base/testing/eventually.hpp"
#include "core/orchestrator/relay/relay.hpp"

namespace halvern::core::agent::testing {

namespace rt = base::rt;
using namespace std::chrono_literals;

std::shared_ptr<const identity::DeviceIdentity> test_identity() {
    std::array<std::uint8_t, 32> seed{};
    // The bytes run 1, 8, 15 up to 218 (31 * 7 + 1), so none wraps. The seed is fixed, which makes
    // each call return the same key.
    for (std::size_t i = 0; i < seed.size(); ++i) seed[i] = static_cast<std::uint8_t>(i * 7 + 1);
    auto id = identity::DeviceIdentity::from_seed(seed);
    if (!id) throw std::runtime_error("no test identity");
    return std::make_shared<const identity::DeviceIdentity>(*id);
}

ConnectionRig::ConnectionRig(devbackend::ServerOptions options, bool start_relay) : server(std::move(options)) {
    config::Config c;
    c.device_id = "device-1";
    c.server_url = server.url();
    c.name = "Gaming PC";
    AgentDeps deps;
    deps.timers = &timers;
    deps.blocking = &runtime.blocking();
    auto made = new_agent(Settings{std::move(c), std::nullopt}, test_identity(), InjectedObjects{}, deps);
    agent.emplace(std::move(made.agent));
    control.emplace(std::move(made.control));
    install_neighbours(*agent, &driver, &admission);
    subscriber.emplace(control->events.subscribe());
    agent->link.trust = transport::signaling::ws::TlsTrust{false, server.ca_pem()};
    agent->link.steps = step_watch::make_step_watch(clock);
    agent->link.select_seed = 7;
    if (start_relay) {
        relay_task = runtime.spawn("relay", relay::relay_outbox(std::move(*agent->relay)));
        agent->relay.reset();
    }
}

ConnectionRig::~ConnectionRig() {
    // The server stops first, which ends a connection that is still open, so the join below does
    // not have to sit out its 20 s.
    server.stop_listening(true);
    if (serving_task) (void)serving_task->blocking_join(rt::system_timers().after(20s));
    runtime.stop();
}

SignalingWay ConnectionRig::way(std::optional<std::string> url) const {
    return SignalingWay{url.value_or(server.url()), "the configured address", entry::Way::Primary};
}

void ConnectionRig::start(std::optional<std::string> url) {
    serving_task.emplace(runtime.spawn(
        "serve", [](Agent& a, SignalingWay w) -> rt::Awaitable<ConnectionOutcome> {
            co_return co_await serve_connection(a, w, a.commands, a.session_events);
        }(*agent, way(std::move(url)))));
}

ConnectionOutcome ConnectionRig::join() {
    auto r = serving_task->blocking_join(rt::system_timers().after(20s));
    // Cleared before the result is checked, so the destructor does not join the same handle again
    // after a throw.
    serving_task.reset();
    if (!r) throw std::runtime_error("the connection did not end: " + r.error().display());
    return std::move(*r);
}

bool ConnectionRig::wait_armed(std::size_t n) { return timers.wait_armed(n, 20s); }

bool ConnectionRig::wait_handed_to_relay() {
    return base::testing::eventually([&] { return logs->count("signaling link handed to the relay") >= 1; });
}

}  // namespace halvern::core::agent::testing
