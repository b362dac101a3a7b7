#include <gtest/gtest.h>

#include "base/runtime/async.hpp"
#include "core/orchestrator/agent/command.hpp"
#include "core/orchestrator/agent/tests/agent_fixture.hpp"

namespace halvern::core::agent::testing {
namespace {

text::KeyId key(char c) { return text::KeyId{std::string(43, c), {}}; }

class Trusted : public AgentFixture {
protected:
    // The answer at once (none: the operation was queued and waits for its
    // file job).
    std::optional<TrustedAnswer> ask(TrustedAsk what) {
        auto [tx, rx] = base::rt::oneshot<TrustedAnswer>();
        sim.run(handle_agent_command(*agent, outbox(), AgentCommand{AgentCommand::Trusted{{std::move(what), std::move(tx)}}}));
        auto answer = rx.try_recv();
        if (!answer) return std::nullopt;
        return *answer;
    }
    static std::string_view code(const std::optional<TrustedAnswer>& answer) {
        if (!answer) return "queued";
        if (*answer) return "ok";
        return agent_text::trusted_refusal_code(answer->error());
    }
};

TEST_F(Trusted, EachAskByItsChecks) {
    using A = TrustedAsk;
    struct Row {
        std::string_view name;
        TrustedAsk ask;
        std::function<void()> setup;
        std::string_view answer;  // "queued" or the refusal's code
        std::string_view op;      // queued under this name
    };
    const Row rows[] = {
        {"mode on", {A::SetMode{true, 5}}, [] {}, "queued", "mode_on"},
        {"mode on, another window", {A::SetMode{true, 4}}, [] {}, "session", ""},
        {"mode on without an owner device", {A::SetMode{true, 5}}, [this] { admission.owner_device = false; },
         "no_owner_device", ""},
        {"mode off", {A::SetMode{false, std::nullopt}}, [] {}, "queued", "mode_off"},
        {"remove a listed key", {A::Remove{key('a')}}, [this] { admission.listed_keys.insert(key('a').text); },
         "queued", "remove"},
        {"remove an unknown key", {A::Remove{key('b')}}, [] {}, "not_found", ""},
        {"remove the owner by the bindings", {A::RemovePerson{1}}, [] {}, "owner", ""},
        {"remove the owner by the stored list", {A::RemovePerson{2}}, [this] { admission.stored_owners.insert(2); },
         "owner", ""},
        {"remove the owner by a working key", {A::RemovePerson{3}},
         [this] { admission.keys_of[3] = {true, true}; }, "owner", ""},
        {"remove a person, list unreadable", {A::RemovePerson{4}}, [this] { admission.list_readable = false; },
         "damaged", ""},
        {"remove a guest", {A::RemovePerson{4}}, [this] { admission.keys_of[4] = {false, true}; }, "queued",
         "remove_person"},
        {"confirm", {A::Confirm{key('a'), 5}}, [] {}, "queued", "confirm"},
        {"allow an attempt", {A::AttemptAllow{4, key('c'), 5, false, Role::Guest}},
         [this] { admission.attempts.insert({4, key('c').text}); }, "queued", "attempt_allow"},
        {"allow an expired attempt", {A::AttemptAllow{4, key('c'), 5, false, Role::Guest}}, [] {}, "expired", ""},
        {"hide an attempt", {A::AttemptHide{4, key('c'), 5}}, [this] { admission.attempts.insert({4, key('c').text}); },
         "queued", "attempt_hide"},
        {"hide no attempt", {A::AttemptHide{4, key('c'), 5}}, [] {}, "not_found", ""},
        {"restore", {A::Repair{RepairStep{RepairStep::Restore{5}}}}, [] {}, "queued", "restore"},
        {"reset", {A::Repair{RepairStep{RepairStep::Reset{}}}}, [] {}, "queued", "reset"},
        {"leave a party", {A::PartyLeave{"p1"}}, [this] { admission.parties.insert("p1"); }, "queued", "party_leave"},
        {"leave a party not joined", {A::PartyLeave{"p2"}}, [] {}, "not_found", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        build();
        admission = FakeAdmission(calls);
        admission.window_token = 5;
        {
            std::lock_guard lock(agent->status->mutex);
            agent->status->status.bound.push_back(BoundPerson{1, Role::Owner, std::nullopt, std::nullopt});
        }
        row.setup();
        const auto answer = ask(row.ask);
        EXPECT_EQ(code(answer), row.answer);
        if (row.op.empty()) {
            EXPECT_TRUE(admission.ops.empty());
        } else {
            EXPECT_EQ(admission.ops, std::vector<std::string>{std::string(row.op)});
        }
    }
}

TEST_F(Trusted, AnUnsignedSessionRefusesEveryAskAndTheSweepAlwaysRuns) {
    admission.unsigned_live = 1;
    for (TrustedAsk what : {TrustedAsk{TrustedAsk::SetMode{false, std::nullopt}},
                            TrustedAsk{TrustedAsk::Repair{RepairStep{RepairStep::Reopen{}}}}}) {
        agent->mode_seen.reset();
        EXPECT_EQ(code(ask(std::move(what))), "session");
        EXPECT_TRUE(admission.ops.empty());
        EXPECT_TRUE(agent->mode_seen);  // the sweep ran after the refusal
    }
    admission.keeps_list = false;
    EXPECT_EQ(code(ask(TrustedAsk{TrustedAsk::SetMode{false, std::nullopt}})), "refused");
}

}  // namespace
}  // namespace halvern::core::agent::testing
