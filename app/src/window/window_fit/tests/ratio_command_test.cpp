// The page's pixel ratio on a headless main window with a scripted monitor.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include "app/src/owner/commands/tests/command_fixture.hpp"
#include "app/src/window/window_fit/ratio_command.hpp"
#include "base/log/capture_sink.hpp"

namespace halvern::app::window_fit {
namespace {

using commands::testing::Answers;
using commands::testing::make_call;

TEST(RatioCommand, TheLeastSizeFollowsTheDesktopsTextSize) {
    // The command needs the shell's main window, which its loop makes: the
    // loop runs in a child, and the child's exit code is the verdict.
    pid_t pid = ::fork();
    // Set after the fork, the variable changes the child's environment and leaves the test process
    // as it was.
    if (pid == 0) {
        ::setenv("HALVERN_SHELL", "headless", 1);
        // Shared with the builder, so that setup can read back the scale the command stored in it.
        auto text = std::make_shared<desktop::MainWindowText>();
        std::uint32_t percent = 125;
        commands::Dispatcher d;
        // The reader captures `percent` by reference and so gives its value at the time of each
        // call.
        register_ratio_command(d, [&]() -> base::Result<std::optional<std::uint32_t>> { return percent; });
        platform::shell::Builder builder;
        builder.manage(text);
        builder.call_handler([&](platform::shell::AppHandle& a, platform::shell::CommandCall& c) {
            return d.dispatch_command(a, c);
        });
        builder.setup([&](platform::shell::AppHandle& app) -> base::Result<void> {
            auto* main = app.get_window("main");
            // _exit ends the forked child at once, without the exit handlers it inherited from the
            // test process; each code names the step that failed.
            if (!main) ::_exit(2);
            platform::shell::script_headless_geometry(*main, {1000, 700, 990, 660, 1.5, 2560, 1400, 1.0, 0, 0, 0, 0, std::nullopt, std::nullopt});
            auto answers = std::make_shared<Answers>();
            // A call under another window's label must leave the main window's least size unset.
            app.call(make_call("main_window_ratio", R"({"ratio":1.875})", answers, "pair-request"));
            if (platform::shell::headless_min_size(*main) != std::pair{0, 0}) ::_exit(3);
            app.call(make_call("main_window_ratio", R"({"ratio":1.875})", answers, "main"));
            // 1.875 over 1.5 is 1.25, as is 125 percent, so the least size is 340 x 1.25 = 425 by
            // 480 x 1.25 = 600.
            if (platform::shell::headless_min_size(*main) != std::pair{425, 600}) ::_exit(4);
            if (text->sized_for != 1.25) ::_exit(5);
            // Within 0.005 of the applied scale: nothing changes.
            percent = 125;
            app.call(make_call("main_window_ratio", R"({"ratio":1.881})", answers, "main"));
            // All three calls answer null, the one from the other window included, and the answers
            // must be there before setup ends.
            if (answers->got != std::vector<std::string>(3, R"({"ok":null})")) ::_exit(6);
            ::_exit(0);
        });
        platform::shell::Context context;
        platform::shell::WindowConfig main;
        main.label = "main";
        context.windows.push_back(main);
        auto app = builder.build(std::move(context));
        if (!app) ::_exit(7);
        // Setup runs from here and ends the process itself with the verdict.
        app->run({});
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child killed by a signal has no exit status to read, so this is checked first.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(RatioCommand, ACallerThatIsNoWebviewWindowFails) {
    commands::testing::States s;
    auto app = commands::testing::headless_app(s);
    commands::Dispatcher d;
    register_ratio_command(d, [] { return base::Result<std::optional<std::uint32_t>>(std::nullopt); });
    auto answers = std::make_shared<Answers>();
    // The ratio is valid and the caller's label empty, so the caller is what fails the command.
    auto c = make_call("main_window_ratio", R"({"ratio":1})", answers, "");
    // The dispatch still returns true: the failure reaches the caller as an answer.
    ASSERT_TRUE(d.dispatch_command(app.handle(), c));
    EXPECT_EQ(answers->got.at(0), R"({"error":"command main_window_ratio must be called from a webview window"})");
}

}  // namespace
}  // namespace halvern::app::window_fit
