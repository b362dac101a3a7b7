// The dispatcher's rules: exact names, inputs decoded in order with the
// first failure answering the call, and exactly one answer for every call
// it handles, plain or asynchronous, whatever its body does.

#include <gtest/gtest.h>

#include "app/src/ground/commands/build_commands.hpp"
#include "app/src/ground/commands/dispatcher.hpp"
#include "app/src/owner/commands/owner.hpp"
#include "app/src/owner/commands/tests/command_fixture.hpp"
#include "base/runtime/manual_runtime.hpp"
#include "base/runtime/timers.hpp"

namespace halvern::app::commands {
namespace {

using testing::Answers;
using testing::make_call;

TEST(CommandTable, FiftySixNamesThirtyThreePlain) {
    auto table = command_table();
    ASSERT_EQ(table.size(), 56u);
    std::size_t plain = 0;
    std::set<std::string_view> names;
    for (const auto& c : table) {
        plain += c.runs == Runs::Plain;
        names.insert(c.name);
        EXPECT_GE(c.name.size(), 6u);
        EXPECT_LE(c.name.size(), 24u);
    }
    EXPECT_EQ(plain, 33u);
    EXPECT_EQ(names.size(), 56u);
    for (auto name : {"send_logs", "get_game_only", "get_trusted", "set_hotkey", "install_fakerinput"}) {
        EXPECT_EQ(find_command(name)->runs, Runs::Async) << name;
    }
    for (auto name : {"get_status", "list_game_windows", "set_game_only", "get_update_status"}) {
        EXPECT_EQ(find_command(name)->runs, Runs::Plain) << name;
    }
}

TEST(Dispatcher, NamesMatchByteForByteAndOthersAreLeftToTheShell) {
    testing::States s;
    auto app = testing::headless_app(s);
    auto d = owner_and_build_commands();
    for (std::string name : {"Get_build_info", "get_build_info ", "get_build_inf", "", "GET_BUILD_INFO"}) {
        auto answers = std::make_shared<Answers>();
        {
            auto call = make_call(name, "{", answers);
            EXPECT_FALSE(d->dispatch_command(app.handle(), call)) << name;
            EXPECT_TRUE(answers->got.empty()) << name;
        }
    }
    // Through the shell, an unknown name is answered as not found.
    platform::shell::Builder builder;
    builder.call_handler([d](platform::shell::AppHandle& a, platform::shell::CommandCall& c) { return d->dispatch_command(a, c); });
    auto shell = builder.build(platform::shell::Context{});
    ASSERT_TRUE(shell);
    auto answers = std::make_shared<Answers>();
    shell->handle().call(make_call("get_build_inf", "{}", answers));
    ASSERT_EQ(answers->got.size(), 1u);
    EXPECT_EQ(answers->got[0], R"({"error":"command get_build_inf not found"})");
}

TEST(Dispatcher, StateThenArgumentsInTableOrderFirstFailureWins) {
    testing::States s;
    struct Row {
        const char* command;
        const char* args;
        bool with_control;
        const char* answer;
    };
    const Row rows[] = {
        // a missing state fails before the arguments are read, whatever they hold
        {"unbind", "not json", false,
         R"({"error":"state not managed for field `control` on command `unbind`"})"},
        {"respond_pair", "{}", true, R"({"error":"command respond_pair missing required key requestId"})"},
        {"respond_pair", R"({"requestId":"r","accept":"yes","shown":-1})", true,
         R"({"error":"invalid args `accept` for command `respond_pair`: invalid type: string \"yes\", expected a boolean"})"},
        {"respond_pair", R"({"requestId":"r","accept":true,"shown":-1})", true,
         R"({"error":"invalid args `shown` for command `respond_pair`: invalid type: integer `-1`, expected u64"})"},
        {"unbind", "[1]", true,
         R"({"error":"invalid args `telegramUserId` for command `unbind`: the arguments are a sequence, not an object"})"},
        // a command without arguments does not look at the payload
        {"kill_switch", "not json", true, R"({"ok":null})"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(std::string(row.command) + " " + row.args);
        auto app = testing::headless_app(s, row.with_control);
        auto d = owner_and_build_commands();
        auto answers = std::make_shared<Answers>();
        auto call = make_call(row.command, row.args, answers);
        ASSERT_TRUE(d->dispatch_command(app.handle(), call));
        ASSERT_EQ(answers->got.size(), 1u);
        EXPECT_EQ(answers->got[0], row.answer);
    }
    // Only the kill switch reached the agent; the refused calls sent nothing.
    auto taken = s.taken();
    ASSERT_EQ(taken.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<core::agent::AgentCommand::KillSwitch>(taken[0].v));
}

TEST(Dispatcher, RawBytesAndOversizedOrDeepPayloadsFailAtTheFirstArgument) {
    testing::States s;
    auto app = testing::headless_app(s);
    auto d = owner_and_build_commands();
    std::string deep(40, '[');
    deep += std::string(40, ']');
    std::string huge = R"({"name":")" + std::string(kMaxArgsBytes, 'x') + R"("})";
    struct Row {
        std::string args;
        bool bytes;
        std::string part;
    };
    const Row rows[] = {
        {R"({"name":"x"})", true, "raw bytes"},
        {huge, false, "over the limit"},
        {R"({"name":)" + deep + "}", false, "recursion"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.part);
        auto answers = std::make_shared<Answers>();
        auto call = make_call("set_name", row.args, answers);
        call.bytes = row.bytes;
        ASSERT_TRUE(d->dispatch_command(app.handle(), call));
        ASSERT_EQ(answers->got.size(), 1u);
        EXPECT_NE(answers->got[0].find("invalid args `name` for command `set_name`"), std::string::npos)
            << answers->got[0];
        EXPECT_NE(answers->got[0].find(row.part), std::string::npos) << answers->got[0];
    }
    EXPECT_TRUE(s.taken().empty());
}

TEST(Dispatcher, TheCallerMustBeAWebviewWindowWhereACommandSaysSo) {
    testing::States s;
    auto app = testing::headless_app(s);
    Dispatcher d;
    d.plain("main_window_ratio", [](CallInputs& in) -> Answer {
        HLV_TRY(window, in.webview_window());
        HLV_TRY(ratio, in.number("ratio"));
        return std::to_string(static_cast<int>(ratio)) + window.substr(0, 0);
    });
    auto answers = std::make_shared<Answers>();
    auto call = make_call("main_window_ratio", R"({"ratio":2})", answers, "");
    ASSERT_TRUE(d.dispatch_command(app.handle(), call));
    auto again = make_call("main_window_ratio", R"({"ratio":2})", answers, "main");
    ASSERT_TRUE(d.dispatch_command(app.handle(), again));
    ASSERT_EQ(answers->got.size(), 2u);
    EXPECT_EQ(answers->got[0], R"({"error":"command main_window_ratio must be called from a webview window"})");
    EXPECT_EQ(answers->got[1], R"({"ok":2})");
}

TEST(Dispatcher, EveryCallIsAnsweredOnce) {
    testing::States s;
    auto app = testing::headless_app(s);
    base::rt::ManualRuntime sim;
    Dispatcher d(sim.executor());
    // A plain body that throws, a table name without a body, an asynchronous
    // body that answers after a later plain call, and one that never ends.
    d.plain("get_locale", [](CallInputs&) -> Answer { throw std::runtime_error("boom"); });
    d.plain("get_logging", [](CallInputs&) -> Answer { return std::string("\"plain\""); });
    d.async("get_trusted", [&sim](CallInputs in) -> base::rt::Awaitable<Answer> {
        co_await base::rt::sleep_for(std::chrono::milliseconds(50), sim.timers());
        co_return std::string("\"" + in.command() + "\"");
    });
    d.async("get_hotkeys", [&sim](CallInputs) -> base::rt::Awaitable<Answer> {
        co_await base::rt::sleep_for(std::chrono::hours(1), sim.timers());
        co_return null_answer();
    });
    auto order = std::make_shared<Answers>();
    auto hanging = std::make_shared<Answers>();
    {
        auto a = make_call("get_trusted", "{}", order);
        auto b = make_call("get_logging", "{}", order);
        auto c = make_call("get_locale", "{}", order);
        auto e = make_call("get_journal", "{}", order);
        auto h = make_call("get_hotkeys", "{}", hanging);
        for (auto* call : {&a, &b, &c, &e, &h}) ASSERT_TRUE(d.dispatch_command(app.handle(), *call));
    }
    sim.advance(std::chrono::milliseconds(50));
    ASSERT_EQ(order->got.size(), 4u);
    EXPECT_EQ(order->got[0], R"({"ok":"plain"})");
    EXPECT_EQ(order->got[1], R"({"error":"command get_locale failed: boom"})");
    EXPECT_EQ(order->got[2], R"({"error":"command get_journal is not available in this build"})");
    EXPECT_EQ(order->got[3], R"({"ok":"get_trusted"})");
    EXPECT_TRUE(hanging->got.empty());
}

TEST(Dispatcher, AnAsynchronousTaskDroppedUnfinishedStillAnswers) {
    testing::States s;
    auto app = testing::headless_app(s);
    auto answers = std::make_shared<Answers>();
    {
        base::rt::ManualRuntime sim;
        Dispatcher d(sim.executor());
        d.async("get_hotkeys", [&sim](CallInputs) -> base::rt::Awaitable<Answer> {
            co_await base::rt::sleep_for(std::chrono::hours(1), sim.timers());
            co_return null_answer();
        });
        auto call = make_call("get_hotkeys", "{}", answers);
        ASSERT_TRUE(d.dispatch_command(app.handle(), call));
        sim.run_until_idle();
        EXPECT_TRUE(answers->got.empty());
    }
    ASSERT_EQ(answers->got.size(), 1u);
    EXPECT_EQ(answers->got[0], std::string(R"({"error":")") + platform::shell::CommandReply::kDropped + "\"}");
}

}  // namespace
}  // namespace halvern::app::commands
