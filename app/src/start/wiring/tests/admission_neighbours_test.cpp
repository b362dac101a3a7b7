// The admission's questions answered from the orchestrator's state.

#include <gtest/gtest.h>

#include "app/src/start/wiring/admission_neighbours.hpp"

namespace halvern::app::startup {
namespace {

namespace vk = core::viewer_keys;
using transport::signaling::Role;

struct AgentFixture {
    core::agent::Agent agent = [] {
        std::array<std::uint8_t, 32> seed{};
        auto identity = std::make_shared<const core::identity::DeviceIdentity>(*core::identity::DeviceIdentity::from_seed(seed));
        return core::agent::new_agent(core::agent::Settings{}, identity, {}).agent;
    }();
    std::vector<std::pair<std::vector<transport::signaling::BindingInfo>, std::string>> told;
    OrchestratorNeighbours neighbours{agent, [this](std::vector<transport::signaling::BindingInfo> b, std::string_view why) {
                                          told.emplace_back(std::move(b), std::string(why));
                                      }};
    void bind(std::int64_t id, std::optional<Role> role) {
        std::lock_guard lock(agent.status->mutex);
        agent.status->status.bound.push_back({id, role, std::nullopt, std::nullopt});
    }
    void live(const std::string& id, std::int64_t person) {
        core::agent::LiveSession s;
        s.telegram_user_id = person;
        agent.live_sessions.map.emplace(id, std::move(s));
    }
};

TEST(OrchestratorNeighbours, BindingsSessionsAndWhoIsLive) {
    AgentFixture f;
    f.bind(1, Role::Owner);
    f.bind(2, Role::Guest);
    f.bind(3, std::nullopt);
    const std::vector<core::admission::Binding> bound = {
        {1, vk::Role::Owner}, {2, vk::Role::Guest}, {3, std::nullopt}};
    EXPECT_EQ(f.neighbours.pc_bindings(), bound);

    // Nobody live: no one but an owner is connected.
    EXPECT_FALSE(f.neighbours.via_pc_allow());
    f.live("s-owner", 1);
    EXPECT_FALSE(f.neighbours.via_pc_allow());
    f.agent.pending_requests["s-wait"] = core::agent::PendingRequest{2, "Guest", {}, {}};
    f.agent.pending_requests["s-owner"] = core::agent::PendingRequest{1, "Owner", {}, {}};
    EXPECT_EQ(f.neighbours.running_sessions(), (std::vector<std::string>{"s-owner", "s-wait"}));
    // A guest's live session, or a person the list does not bind, counts.
    f.live("s-guest", 2);
    EXPECT_TRUE(f.neighbours.via_pc_allow());
    f.agent.live_sessions.map.erase("s-guest");
    f.live("s-stranger", 42);
    EXPECT_TRUE(f.neighbours.via_pc_allow());
    f.agent.live_sessions.map.clear();

    f.neighbours.game_roles_changed(bound, "binding_added");
    ASSERT_EQ(f.told.size(), 1u);
    EXPECT_EQ(f.told[0].second, "binding_added");
    ASSERT_EQ(f.told[0].first.size(), 3u);
    EXPECT_EQ(f.told[0].first[0].role, Role::Owner);
    EXPECT_EQ(f.told[0].first[1].role, Role::Guest);
    EXPECT_FALSE(f.told[0].first[2].role);
}

}  // namespace
}  // namespace halvern::app::startup
