// The trusted-device commands against an orchestrator played by the test:
// the forms refused before anything is sent (ids, tokens, roles, repair
// actions), the request that is sent, the answer's code or count, and the
// 3 s bound on a silent orchestrator.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/src/owner/commands/tests/command_fixture.hpp"
#include "app/src/window/trusted/trusted_commands.hpp"
#include "base/base64.hpp"
#include "base/log/capture_sink.hpp"
#include "base/runtime/manual_runtime.hpp"

namespace halvern::app::trusted {
namespace {

using commands::testing::Answers;
using commands::testing::make_call;
using core::agent::AgentCommand;

std::string key_text(std::uint8_t fill) { return base::base64url_encode(std::vector<std::uint8_t>(32, fill)); }

class TrustedCommands : public ::testing::Test {
protected:
    TrustedCommands() : app(commands::testing::headless_app(s)), d(sim.executor()) {
        register_trusted_commands(d, sim.timers());
    }

    // Calls the command; the orchestrator answers each request it takes with `answer`.
    std::string call(const std::string& command, const std::string& args,
                     std::optional<core::agent::TrustedAnswer> answer = core::agent::TrustedAnswer{}) {
        auto answers = std::make_shared<Answers>();
        auto c = make_call(command, args, answers);
        EXPECT_TRUE(d.dispatch_command(app.handle(), c));
        sim.run_until_idle();
        while (s.agent) {
            auto taken = s.agent->agent.commands.try_recv();
            if (!taken) break;
            auto& trusted = std::get<AgentCommand::Trusted>(taken->v);
            asks.push_back(trusted.request.ask);
            if (answer) (void)trusted.request.reply.send(*answer);
            else held.push_back(std::move(trusted.request.reply));
        }
        sim.run_until_idle();
        if (!answer) sim.advance(std::chrono::seconds(3));
        return answers->got.empty() ? std::string("(none)") : answers->got.back();
    }

    commands::testing::States s;
    platform::shell::App app;
    base::rt::ManualRuntime sim;
    commands::Dispatcher d;
    std::vector<core::agent::TrustedAsk> asks;
    std::vector<base::rt::OneshotSender<core::agent::TrustedAnswer>> held;
    log::ScopedCapture logs;
};

TEST_F(TrustedCommands, KeyIdsOfTheWrongFormAreRefusedBeforeAnythingIsSent) {
    std::string good = key_text(0);
    std::string bad_end = good;
    bad_end.back() = 'B';  // bits past the 32 bytes: not re-encoding to itself
    for (const auto& id : {good.substr(0, 42), good + "A", bad_end}) {
        SCOPED_TRACE(id);
        EXPECT_EQ(call("remove_trusted_device", R"({"keyId":")" + id + R"("})"), R"({"error":"not_found"})");
    }
    EXPECT_TRUE(asks.empty());
    EXPECT_EQ(call("remove_trusted_device", R"({"keyId":")" + good + R"("})"), R"({"ok":0})");
    ASSERT_EQ(asks.size(), 1u);
    EXPECT_EQ(std::get<core::agent::TrustedAsk::Remove>(asks[0].v).key_id.text, good);
}

TEST_F(TrustedCommands, WindowTokensAreDecimalTextOrNothing) {
    struct Row {
        const char* token;
        std::optional<std::uint64_t> value;
    };
    const Row rows[] = {{"007", 7}, {"+7", 7}, {"18446744073709551615", UINT64_MAX}, {"-7", std::nullopt},
                        {"7 ", std::nullopt}, {"", std::nullopt}, {"+", std::nullopt},
                        {"18446744073709551616", std::nullopt}};
    for (const auto& row : rows) {
        EXPECT_EQ(parse_window_token("t", std::string(row.token)), row.value) << row.token;
    }
    logs->clear();
    std::string key = key_text(2);
    EXPECT_EQ(call("confirm_trusted_device", R"({"keyId":")" + key + R"(","token":"-7"})"), R"({"error":"session"})");
    EXPECT_EQ(logs->containing("a token that is not a number").size(), 1u);
    EXPECT_EQ(logs->containing("refused session (no usable window token from the dialog)").size(), 1u);
    EXPECT_TRUE(asks.empty());
    // The mode is switched without a token when it cannot be read.
    EXPECT_EQ(call("set_trusted_mode", R"({"enabled":true,"token":"x"})"), R"({"ok":null})");
    ASSERT_EQ(asks.size(), 1u);
    EXPECT_FALSE(std::get<core::agent::TrustedAsk::SetMode>(asks[0].v).token);
    EXPECT_EQ(call("set_trusted_mode", R"({"enabled":false,"token":7})"),
              R"({"error":"invalid args `token` for command `set_trusted_mode`: invalid type: integer `7`, expected a string"})");
}

TEST_F(TrustedCommands, AttemptAllowChecksRoleThenKeyThenToken) {
    std::string key = key_text(3);
    auto args = [&](const char* role, const std::string& k, const char* token) {
        return fmt::format(R"({{"telegramUserId":42,"keyId":"{}","token":"{}","secondStep":true,"role":"{}"}})", k,
                           token, role);
    };
    EXPECT_EQ(call("attempt_allow", args("Owner", "bad", "bad")), R"({"error":"role"})");
    EXPECT_EQ(call("attempt_allow", args("owner", "bad", "bad")), R"({"error":"not_found"})");
    EXPECT_EQ(call("attempt_allow", args("guest", key, "bad")), R"({"error":"session"})");
    EXPECT_TRUE(asks.empty());
    EXPECT_EQ(call("attempt_allow", args("guest", key, "12"),
                   core::agent::TrustedAnswer(std::unexpected(TrustedRefusal::SecondStep))),
              R"({"error":"second_step"})");
    ASSERT_EQ(asks.size(), 1u);
    const auto& a = std::get<core::agent::TrustedAsk::AttemptAllow>(asks[0].v);
    EXPECT_EQ(a.telegram_user_id, 42);
    EXPECT_EQ(a.token, 12u);
    EXPECT_TRUE(a.second_step);
    EXPECT_EQ(a.role, core::agent::Role::Guest);
}

TEST_F(TrustedCommands, RepairsPartiesAndASilentOrchestrator) {
    EXPECT_EQ(call("repair_trusted", R"({"action":"reopen","token":"junk"})"), R"({"ok":null})");
    EXPECT_EQ(call("repair_trusted", R"({"action":"restore","token":null})"), R"({"error":"session"})");
    EXPECT_EQ(call("repair_trusted", R"({"action":"Reset"})"), R"({"error":"refused"})");
    EXPECT_EQ(logs->find("halvern_app_lib::trusted", "trusted devices: refused, not a repair this build knows")[0]
                  .field_text("action"),
              "Reset");
    ASSERT_EQ(asks.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<core::agent::RepairStep::Reopen>(
        std::get<core::agent::TrustedAsk::Repair>(asks[0].v).step.v));
    std::string party = base::base64url_encode(std::vector<std::uint8_t>(16, 9));
    EXPECT_EQ(call("leave_party", R"({"partyId":")" + party.substr(1) + R"("})"), R"({"error":"not_found"})");
    EXPECT_EQ(call("leave_party", R"({"partyId":")" + party + R"("})", core::agent::TrustedAnswer{3u}), R"({"ok":3})");
    EXPECT_EQ(call("remove_person", R"({"telegramUserId":1.5})").find("expected i64") != std::string::npos, true);
    // No answer within 3 s: "slow"; the late answer goes nowhere.
    EXPECT_EQ(call("attempt_hide", R"({"telegramUserId":1,"keyId":")" + key_text(4) + R"(","token":"1"})",
                   std::nullopt),
              R"({"error":"slow"})");
    EXPECT_EQ(logs->find("halvern_core::trusted", "trusted devices: no answer within the limit (the orchestrator is busy "
                                                  "or the write is slow); answered slow")[0]
                  .field_text("limit_ms"),
              "3000");
    ASSERT_EQ(held.size(), 1u);
    (void)held[0].send(core::agent::TrustedAnswer{});
    sim.run_until_idle();
    // A request the orchestrator drops unanswered, and a stopped orchestrator: "refused".
    {
        auto answers = std::make_shared<Answers>();
        auto c = make_call("remove_person", R"({"telegramUserId":5})", answers);
        EXPECT_TRUE(d.dispatch_command(app.handle(), c));
        sim.run_until_idle();
        auto taken = s.agent->agent.commands.try_recv();
        ASSERT_TRUE(taken);
        { auto dropped = std::move(*taken); }
        sim.run_until_idle();
        ASSERT_FALSE(answers->got.empty());
        EXPECT_EQ(answers->got.back(), R"({"error":"refused"})");
        EXPECT_EQ(logs->containing("the orchestrator dropped the request unanswered; refused").size(), 1u);
    }
    s.agent.reset();
    EXPECT_EQ(call("remove_person", R"({"telegramUserId":5})"), R"({"error":"refused"})");
    EXPECT_EQ(logs->containing("trusted devices: the agent has stopped; refused").size(), 1u);
}

}  // namespace
}  // namespace halvern::app::trusted
