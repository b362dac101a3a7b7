#include <gtest/gtest.h>

#include "core/orchestrator/agent/bindings.hpp"
#include "core/orchestrator/agent/tests/agent_fixture.hpp"

namespace halvern::core::agent::testing {
namespace {

using namespace std::chrono_literals;
using log::Level;

BindingInfo binding(std::int64_t id, std::optional<Role> role, std::string name = "Anna") {
    BindingInfo b;
    b.telegram_user_id = id;
    b.role = role;
    b.first_name = std::move(name);
    return b;
}

class Bindings : public AgentFixture {
protected:
    std::optional<Refusal> ready(std::vector<BindingInfo> list) {
        return apply_agent_ready_bindings(*agent, std::move(list), outbox());
    }
    std::vector<std::string> kinds_in_journal(std::size_t at_least) {
        std::vector<std::string> kinds;
        for (const auto& line : journal_lines(at_least)) {
            for (std::string_view k : {"\"revoked\"", "\"granted\"", "\"invited\""}) {
                if (line.find(k) != std::string::npos) kinds.emplace_back(k.substr(1, k.size() - 2));
            }
        }
        return kinds;
    }
    std::size_t toasts() {
        std::size_t n = 0;
        for (const auto& e : events()) n += std::holds_alternative<OrchestratorEvent::GuestInvited>(e.v) ? 1 : 0;
        return n;
    }
};

TEST(CompareBindingLists, ByIdAtTheFirstListingInListOrder) {
    const auto diff = compare_binding_lists({binding(1, Role::Owner), binding(2, Role::Guest), binding(2, Role::Guest)},
                                            {binding(3, std::nullopt), binding(1, Role::Guest), binding(3, Role::Guest),
                                             binding(4, Role::Guest)});
    ASSERT_EQ(diff.gone.size(), 1U);
    EXPECT_EQ(diff.gone[0].telegram_user_id, 2);
    ASSERT_EQ(diff.added.size(), 2U);  // a changed role is neither gone nor added
    EXPECT_EQ(diff.added[0].telegram_user_id, 3);
    EXPECT_FALSE(diff.added[0].role);
    EXPECT_EQ(diff.added[1].telegram_user_id, 4);
}

TEST_F(Bindings, TheFirstListOfARunAndThenAReconnect) {
    sim.advance(1500ms);
    {
        std::lock_guard lock(agent->status->mutex);
        agent->status->status.refusal = Refusal{};
    }
    EXPECT_TRUE(ready({binding(1, Role::Owner)}));  // the refusal is lifted and handed back
    EXPECT_EQ(logs->count("access: the first list of this run, and no earlier one to compare it with"), 1U);
    const auto known = logs->find(Level::Debug, "binding list known for this run: the window leaves its placeholder");
    ASSERT_EQ(known.size(), 1U);
    EXPECT_EQ(known[0].field_text("since_start_ms"), "1500");
    EXPECT_EQ(*admission.trust_list, (TrustList{{1, false}}));
    {
        std::lock_guard lock(agent->status->mutex);
        EXPECT_TRUE(agent->status->status.connected);
        EXPECT_FALSE(agent->status->status.refusal);
    }
    logs->clear();
    EXPECT_FALSE(ready({binding(1, Role::Owner), binding(2, Role::Guest)}));
    const auto compared = logs->find(Level::Debug, "access: the new list compared with the earlier one");
    ASSERT_EQ(compared.size(), 1U);
    EXPECT_EQ(compared[0].field_text("against"), "a reconnect");
    EXPECT_EQ(logs->count("binding list known for this run: the window leaves its placeholder"), 0U);
}

TEST_F(Bindings, ThePreviousRunsListIsComparedOnceAndGoneSessionsEnd) {
    open_journal();
    agent->last_bindings = std::vector<BindingInfo>{binding(1, Role::Owner), binding(42, Role::Guest, "Gone")};
    add_live("s1", 42);
    add_pending("r1", 42);
    ready({binding(1, Role::Owner)});
    const auto compared = logs->find(Level::Debug, "access: the new list compared with the earlier one");
    ASSERT_EQ(compared.size(), 1U);
    EXPECT_EQ(compared[0].field_text("against"), "the previous run's last list");
    EXPECT_FALSE(agent->last_bindings);
    const auto lines = sent_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "session_end s1 unbound"), lines.end());
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "session_end r1 unbound"), 0);  // nothing to the backend
    EXPECT_TRUE(agent->pending_requests.empty());
    EXPECT_TRUE(admission.sessions.empty());
    EXPECT_EQ(kinds_in_journal(1), std::vector<std::string>{"revoked"});
}

TEST_F(Bindings, NewBindingsByHowTheyCameIn) {
    open_journal();
    ready({binding(1, Role::Owner)});
    agent->pair_answers.approvals.keep_pc_allow(2, {"req-2", sim.timers().now() + 120s});
    agent->pair_answers.approvals.keep_pc_allow(3, {"req-3", sim.timers().now() + 1s});  // outlives its time
    sim.advance(2s);
    ready({binding(1, Role::Owner), binding(2, Role::Guest), binding(3, Role::Guest), binding(4, Role::Owner),
           binding(5, std::nullopt)});
    EXPECT_EQ(kinds_in_journal(4), (std::vector<std::string>{"granted", "invited", "granted", "invited"}));
    EXPECT_EQ(toasts(), 2U);
    EXPECT_EQ(logs->count("an owner is new in the list, approved neither on this PC nor by an invite (an invite makes a "
                          "guest): «Доступ выдан» in the journal, no new-guest toast"),
              1U);
    EXPECT_TRUE(agent->pair_answers.approvals.entries().empty());
}

TEST_F(Bindings, AHundredNewGuestsWhileAwayMakeOneWriteOfSixtyFour) {
    open_journal();
    ready({});
    std::vector<BindingInfo> many;
    for (int i = 0; i < 100; ++i) many.push_back(binding(100 + i, Role::Guest));
    ready(std::move(many));
    const auto kinds = kinds_in_journal(64);
    EXPECT_EQ(kinds.size(), 64U);
    EXPECT_EQ(toasts(), 64U);
    const auto warned = logs->find(Level::Warn,
                                   "access: more changes while away than the journal takes at once: the first ones of "
                                   "each side journaled and announced, the rest only counted here (a relay's flood?)");
    ASSERT_EQ(warned.size(), 1U);
    EXPECT_EQ(warned[0].field_text("added_unjournaled"), "36");
    EXPECT_EQ(logs->count("connection journal: the comparison's entries kept and queued as one write; its new-guest "
                          "toasts go"),
              1U);
}

TEST_F(Bindings, NoListenerNoToastAndAPendingOwnerRequestIsRechecked) {
    subscriber.reset();
    {
        std::lock_guard lock(agent->status->mutex);
        owner_request::OwnerRequestInFlight f;
        f.request_id = "or-1";
        f.stage = owner_request::OwnerRequestStage::Pending;
        agent->status->status.owner_request.in_flight = f;
    }
    ready({});
    ready({binding(7, Role::Guest)});
    EXPECT_EQ(logs->count("new-guest toast not shown: nobody listens for it (no desktop app): the journal has it"), 1U);
    std::lock_guard lock(agent->status->mutex);
    EXPECT_EQ(agent->status->status.owner_request.in_flight->stage, owner_request::OwnerRequestStage::Rechecking);
}

}  // namespace
}  // namespace halvern::core::agent::testing
