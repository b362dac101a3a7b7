// The supervision of halvern_app as whole processes against the stand-in
// backend: an orchestrator that ends is relaunched (the old process exits
// with 5, the new one, `--relaunched-from` its id, connects), refused past
// three relaunches within the hour, and a hung window loop is said with the
// main thread's stack and, after a relaunch, ended with 5 by force.

#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <regex>
#include <sstream>

#include "app/src/start/startup/tests/app_process.hpp"

namespace halvern::app::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++n;
    return n;
}

// Waits until `read()` holds `part` `count` times (the relaunched process
// writes into the same output as the one that started it).
template <class Read>
bool wait_for_count(Read read, const std::string& part, std::size_t count, std::chrono::seconds limit = 60s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (occurrences(read(), part) >= count) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

std::optional<pid_t> new_pid(const std::string& out) {
    std::smatch m;
    if (!std::regex_search(out, m, std::regex("it waits for this one to exit — exiting new_pid=(\\d+)"))) return {};
    return static_cast<pid_t>(std::stoi(m[1]));
}

// Ends the relaunched process, which is no child of the test's.
void end_relaunched(pid_t pid) {
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 1500 && ::kill(pid, 0) == 0; ++i) std::this_thread::sleep_for(20ms);
    ::kill(pid, SIGKILL);
}

std::string run(const std::string& command) {
    std::string out;
    std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
    char buf[512];
    while (pipe && std::fgets(buf, sizeof buf, pipe.get())) out += buf;
    return out;
}

// A stand-in backend in the tests' namespace, and the app connected to it
// with its page's commands at hand.
class AppSupervise : public ::testing::Test {
protected:
    void SetUp() override {
        HALVERN_NEED_NAMESPACE(folders);
        backend.emplace(folders);
        ASSERT_FALSE(backend->url.empty()) << backend->process.output();
    }
    void start() {
        app.emplace(folders, std::vector<std::string>{"--hidden"}, backend_env(folders, *backend), "app");
        ASSERT_TRUE(app->wait_for_output("authenticated; 0 binding(s)")) << app->output();
        page.emplace(command_socket(folders));
        ASSERT_TRUE(page->connected());
    }

    AppFolders folders;
    std::optional<LiveBackend> backend;
    std::optional<AppProcess> app;
    std::optional<CommandClient> page;
};

TEST_F(AppSupervise, AnEndedOrchestratorRelaunchesTheAppWhichConnectsAgain) {
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(page->call(R"({"test":"end_orchestrator"})"), R"({"ok":true})");
    EXPECT_EQ(app->wait(30s), 5) << app->output();
    const std::string out = app->output();
    EXPECT_NE(out.find("supervise: the orchestrator stopped while the app was not leaving"), std::string::npos) << out;
    EXPECT_NE(out.find("supervise: relaunching the app to get the link to the server back recent=0 max=3 end=returned "
                       "hidden=true"),
              std::string::npos)
        << out;
    auto pid = new_pid(out);
    ASSERT_TRUE(pid) << out;
    // The new process waited for this one, then connected as it did.
    auto read = [this] { return app->output(); };
    EXPECT_TRUE(wait_for_count(read, "authenticated; 0 binding(s)", 2)) << app->output();
    const std::string both = app->output();
    EXPECT_NE(both.find("relaunched_from=" + std::to_string(app->pid())), std::string::npos) << both;
    EXPECT_NE(both.find("relaunched by the previous process after its orchestrator stopped; that process is gone"),
              std::string::npos)
        << both;
    EXPECT_EQ(occurrences(platform::read_text(folders.data() / "relaunches.json"), ","), 0u);  // one time
    end_relaunched(*pid);
}

TEST_F(AppSupervise, ThreeRelaunchesWithinTheHourKeepTheAppUpWithNoLink) {
    fs::create_directories(folders.data());
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const std::string seeded = "{\"at\":[" + std::to_string(now_ms - 1'800'000) + "," +
                               std::to_string(now_ms - 600'000) + "," + std::to_string(now_ms - 60'000) + "]}";
    platform::write_text(folders.data() / "relaunches.json", seeded);
    ASSERT_NO_FATAL_FAILURE(start());
    EXPECT_EQ(page->call(R"({"test":"end_orchestrator"})"), R"({"ok":true})");
    ASSERT_TRUE(app->wait_for_output(R"x(supervise: the orchestrator's end handled outcome="StaysDown(\"the relaunch limit\")")x"))
        << app->output();
    EXPECT_NE(app->output().find("the app relaunched itself 3 times within the hour already"), std::string::npos);
    EXPECT_FALSE(app->wait(200ms));  // still up
    EXPECT_EQ(platform::read_text(folders.data() / "relaunches.json"), seeded);
    app->signal(SIGINT);
    EXPECT_EQ(app->wait(), 0) << app->output();
}

TEST_F(AppSupervise, AHungLoopIsSaidWithItsStackAndEndedWithFiveAfterTheRelaunch) {
    ASSERT_NO_FATAL_FAILURE(start());
    // Held for longer than the whole case can take on a loaded machine (the
    // stack's lookup alone can take a minute there): the loop must still be
    // hung when the exit is asked, so that only the forced exit ends it.
    EXPECT_EQ(page->call(R"({"test":"hang_main","ms":1800000})"), R"({"ok":true})");
    ASSERT_TRUE(app->wait_for_output("stall watch: the main thread has not answered for", 30s)) << app->output();
    ASSERT_TRUE(app->wait_for_output("stall watch: main thread stack ", 60s)) << app->output();
    std::string out = app->output();
    EXPECT_NE(out.find("stall watch: the main thread has not answered for 3"), std::string::npos) << out;
    EXPECT_EQ(occurrences(out, "stall watch: main thread stack "), 1u);

    // One return address of the stack resolves to the hang.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, std::regex("stall watch: main thread stack [^\\n]* stack=([^\\n]*)"))) << out;
    const std::string exe_name = fs::path(HALVERN_APP_EXE).filename().string();
    std::string stack = m[1].str();
    std::erase(stack, '"');  // a field with blanks is quoted
    std::istringstream words(stack);
    std::string word;
    int resolved = 0;
    while (words >> word) {
        if (word.rfind(exe_name + "+", 0) != 0) continue;
        const std::string where =
            run(std::string("addr2line -C -f -i -e '") + HALVERN_APP_EXE + "' " + word.substr(exe_name.size() + 1));
        if (where.find("answer_test_hook") != std::string::npos) {
            ++resolved;
            std::printf("%s resolves to %s", word.c_str(), where.c_str());
        }
    }
    EXPECT_GE(resolved, 1) << stack;

    // The orchestrator ends while the loop hangs: relaunched, and the exit
    // the loop cannot run comes by force.
    EXPECT_EQ(page->call(R"({"test":"end_orchestrator"})"), R"({"ok":true})");
    EXPECT_EQ(app->wait(60s), 5) << app->output();
    out = app->output();
    EXPECT_NE(out.find("supervise: the main thread did not say whether the window is visible"), std::string::npos);
    EXPECT_NE(out.find("supervise: still running 10 s after the exit was asked; exiting now why=relaunched"),
              std::string::npos)
        << out;
    auto pid = new_pid(out);
    ASSERT_TRUE(pid) << out;
    end_relaunched(*pid);
}

}  // namespace
}  // namespace halvern::app::testing
