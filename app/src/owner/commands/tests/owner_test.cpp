// Owner commands from the window: what reaches the orchestrator's channel,
// the pairing shield's request hold, the answer to a pairing prompt, and
// the stopped orchestrator.

#include <gtest/gtest.h>

#include <thread>

#include "app/src/ground/commands/build_commands.hpp"
#include "app/src/owner/commands/owner.hpp"
#include "app/src/owner/commands/tests/command_fixture.hpp"
#include "base/log/capture_sink.hpp"
#include "base/thread.hpp"

namespace halvern::app::commands {
namespace {

using core::agent::AgentCommand;
using testing::Answers;
using testing::make_call;

class OwnerCommands : public ::testing::Test {
protected:
    OwnerCommands() {
        capture_guard::record_main_thread();
        app.emplace(testing::headless_app(s, true, true));
    }
    bool shielded() const { return s.capture->state == capture_guard::ShieldState::excluded; }

    std::string call(const std::string& command, const std::string& args) {
        auto answers = std::make_shared<Answers>();
        auto c = make_call(command, args, answers);
        EXPECT_TRUE(dispatcher->dispatch_command(app->handle(), c));
        return answers->got.empty() ? std::string("(none)") : answers->got.back();
    }

    testing::States s;
    std::optional<platform::shell::App> app;
    std::shared_ptr<const Dispatcher> dispatcher = owner_and_build_commands();
    log::ScopedCapture logs;
};

TEST_F(OwnerCommands, EachPressQueuesItsCommandInOrder) {
    EXPECT_EQ(call("unbind", R"({"telegramUserId":-1})"), R"({"ok":null})");
    call("make_owner", R"({"telegramUserId":42})");
    call("cancel_owner_request", "{}");
    call("kill_switch", "{}");
    call("resume_sessions", "{}");
    call("end_sessions", "{}");
    call("retry_connection", "{}");
    std::string long_name(300, 'n');
    call("set_name", R"({"name":"  "})");
    call("set_name", R"({"name":")" + long_name + R"("})");
    auto taken = s.taken();
    ASSERT_EQ(taken.size(), 9u);
    EXPECT_EQ(std::get<AgentCommand::Unbind>(taken[0].v).telegram_user_id, -1);
    EXPECT_EQ(std::get<AgentCommand::MakeOwner>(taken[1].v).telegram_user_id, 42);
    EXPECT_TRUE(std::holds_alternative<AgentCommand::CancelOwnerRequest>(taken[2].v));
    EXPECT_TRUE(std::holds_alternative<AgentCommand::KillSwitch>(taken[3].v));
    EXPECT_TRUE(std::holds_alternative<AgentCommand::Resume>(taken[4].v));
    EXPECT_TRUE(std::holds_alternative<AgentCommand::EndSessions>(taken[5].v));
    EXPECT_TRUE(std::holds_alternative<AgentCommand::Retry>(taken[6].v));
    EXPECT_EQ(std::get<AgentCommand::SetName>(taken[7].v).name, "  ");
    EXPECT_EQ(std::get<AgentCommand::SetName>(taken[8].v).name, long_name);
    auto retry = logs->find("halvern_app_lib::commands", "owner pressed Retry in the window");
    ASSERT_EQ(retry.size(), 1u);
    EXPECT_EQ(retry[0].field_text("refused"), "-");
    auto from = logs->find("halvern_app_lib::commands", "owner command");
    ASSERT_EQ(from.size(), 9u);
    EXPECT_EQ(from[0].field_text("from"), "window");
}

TEST_F(OwnerCommands, AStoppedOrchestratorDropsThePressWithOneWarning) {
    s.agent.reset();  // the orchestrator's receiving end is gone
    EXPECT_EQ(call("kill_switch", "{}"), R"({"ok":null})");
    auto warned = logs->find("halvern_app_lib::commands", "command not delivered: the agent has stopped");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field_text("cmd"), "kill_switch");
}

TEST_F(OwnerCommands, PairingPanelHoldsTheShieldThreeSecondsAfterTheLastAsk) {
    EXPECT_EQ(call("request_pairing", "{}"), R"({"ok":null})");
    auto asked = logs->find("halvern_app_lib::commands", "window: pairing panel asks for a code");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].field_text("reason"), "-");
    EXPECT_TRUE(shielded());
    base::Instant first = s.clock.now();
    s.clock.advance(std::chrono::seconds(1));
    call("request_pairing", R"({"reason":"retry"})");
    EXPECT_EQ(*s.capture->hold_until, first + std::chrono::seconds(4));
    // During the hold a look asking off keeps the shield on; after it, off.
    capture_guard::set_pairing_shield(*s.capture, &app->handle(), false, "status");
    EXPECT_TRUE(shielded());
    s.clock.advance(std::chrono::seconds(3));
    capture_guard::set_pairing_shield(*s.capture, &app->handle(), false, "status");
    EXPECT_FALSE(shielded());
    EXPECT_FALSE(s.capture->hold_until);

    call("cancel_pairing", R"({"reason":"closed"})");
    EXPECT_TRUE(logs->find(log::Level::Trace, "pairing shield: the panel closed; the hold of its request ends").empty());
    call("request_pairing", "{}");
    call("cancel_pairing", "{}");
    EXPECT_EQ(logs->find(log::Level::Trace, "pairing shield: the panel closed; the hold of its request ends").size(), 1u);
    EXPECT_FALSE(s.capture->hold_until);
    auto taken = s.taken();
    ASSERT_EQ(taken.size(), 5u);
    EXPECT_TRUE(std::holds_alternative<AgentCommand::RequestPairing>(taken[0].v));
    EXPECT_TRUE(std::holds_alternative<AgentCommand::CancelPairing>(taken[2].v));
}

TEST_F(OwnerCommands, ALookOffTheMainThreadIsHandedOverAndWarnedOnce) {
    std::thread other([&] {
        base::set_current_thread_name("halvern-hotkeys");
        capture_guard::look_pairing_shield(*s.capture, &app->handle(), true, "one", {});
        capture_guard::look_pairing_shield(*s.capture, &app->handle(), true, "two", {});
    });
    other.join();
    auto warned = logs->containing("a look asked for off the main thread");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field_text("thread"), "halvern-hotkeys");
    // Nothing could be posted here: said once, and the shield not applied in place.
    EXPECT_EQ(logs->containing("its look not handed to the main thread").size(), 1u);
    EXPECT_FALSE(shielded());
}

struct PairRow {
    const char* name;
    const char* args;
    std::optional<core::pairing::KeptPairRequest> kept;
    bool sent;
    std::optional<core::agent::Role> role;
};

TEST_F(OwnerCommands, RespondPairIsSentUnlessItsOwnLinkIsDown) {
    using core::pairing::KeptLink;
    const PairRow rows[] = {
        {"no pending request", R"({"requestId":"r1","accept":true,"role":"owner"})", std::nullopt, true,
         core::agent::Role::Owner},
        {"another request's link lost", R"({"requestId":"r1","accept":true,"role":"guest"})",
         core::pairing::KeptPairRequest{"r2", KeptLink::Lost, std::nullopt, 0}, true, core::agent::Role::Guest},
        {"own link rechecking", R"({"requestId":"r1","accept":true})",
         core::pairing::KeptPairRequest{"r1", KeptLink::Rechecking, std::nullopt, 0}, false, std::nullopt},
        {"own link live, role in another case", R"({"requestId":"r1","accept":false,"role":"Owner","shown":0})",
         core::pairing::KeptPairRequest{"r1", KeptLink::Live, std::nullopt, 0}, true, std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        logs->clear();
        {
            std::lock_guard lock(s.control->status->mutex);
            s.control->status->status.pairing.kept = row.kept;
        }
        {
            std::lock_guard lock(s.prompt->mutex);
            s.prompt->answered.reset();
        }
        EXPECT_EQ(call("respond_pair", row.args), R"({"ok":null})");
        auto taken = s.taken();
        ASSERT_EQ(taken.size(), row.sent ? 1u : 0u);
        if (!row.sent) {
            auto line = logs->containing("answered while its link is down");
            ASSERT_EQ(line.size(), 1u);
            EXPECT_EQ(line[0].field_text("link"), "rechecking");
            std::lock_guard lock(s.prompt->mutex);
            EXPECT_FALSE(s.prompt->answered);
            continue;
        }
        const auto& r = std::get<AgentCommand::RespondToPair>(taken[0].v);
        EXPECT_EQ(r.request_id, "r1");
        EXPECT_EQ(r.role, row.role);
        EXPECT_FALSE(r.second_step);
        EXPECT_EQ(s.wakes(), std::vector<std::string>{"answered"});
        std::lock_guard lock(s.prompt->mutex);
        ASSERT_TRUE(s.prompt->answered);
        EXPECT_EQ(s.prompt->answered->request_id, "r1");
    }
    EXPECT_EQ(logs->containing("a role this build does not know").size(), 1u);
    // The last row: shown 0 passed on, the request not on screen.
    auto closing = logs->find("halvern_app_lib::commands", "pairing prompt answered: closing the request window");
    ASSERT_EQ(closing.size(), 1u);
    EXPECT_EQ(closing[0].field_text("shown"), "false");
}

TEST_F(OwnerCommands, ShowPairRequestAnswersWhetherThereIsARequestToBringForward) {
    EXPECT_EQ(call("show_pair_request", "{}"), R"({"ok":false})");
    {
        std::lock_guard lock(s.prompt->mutex);
        s.prompt->current = pair_prompt::CurrentRequest{"r9", s.clock.now()};
        s.prompt->shown = true;
        s.prompt->closed_by_hand = true;
    }
    EXPECT_EQ(call("show_pair_request", "{}"), R"({"ok":true})");
    EXPECT_EQ(s.wakes(), std::vector<std::string>{"revealed"});
    EXPECT_EQ(logs->find("halvern_app_lib::pair_prompt", "request window closed by hand earlier: shown again")[0]
                  .field_text("why"),
              "step 3 pressed");
    std::lock_guard lock(s.prompt->mutex);
    EXPECT_FALSE(s.prompt->closed_by_hand);
    EXPECT_FALSE(s.prompt->shown);  // shown and placed again by the thread
}

}  // namespace
}  // namespace halvern::app::commands
