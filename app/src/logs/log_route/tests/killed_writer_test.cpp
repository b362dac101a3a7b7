// What a kill leaves of system.log: the program's whole road (the front,
// the file layer, the router and its writer thread) runs in a child process
// that is killed with SIGKILL, while it logs and once it is idle.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/src/logs/log_route/file_layer.hpp"
#include "app/src/logs/log_route/router.hpp"
#include "base/log/log.hpp"
#include "platform/testing/temp_dir.hpp"
#include "platform/testing/text_files.hpp"

namespace halvern::app::log_route {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kChildVariable = "HALVERN_TEST_KILLED_WRITER";
constexpr int kIdleLines = 20'000;

std::string line_text(int n) { return fmt::format("kill: line {}", n); }

// The child: logs numbered lines into the logs folder given, without end
// ("stream") or a fixed number and then nothing ("idle"), until killed.
TEST(KilledWriter, Child) {
    const char* given = std::getenv(kChildVariable);
    if (given == nullptr) GTEST_SKIP() << "run by the tests below";
    const std::string_view arg(given);
    const fs::path logs(std::string(arg.substr(arg.find(':') + 1)));
    const bool stream = arg.starts_with("stream:");
    RouterSettings settings;
    settings.build = "test";
    settings.housekeeping = false;
    settings.system_log_max_bytes = 1ull << 40;
    // No line is dropped for the queue's bound: the lines are numbered.
    settings.queue_lines = 50'000'000;
    settings.queue_bytes = 1ull << 33;
    RouterEnvironment env;
    env.logs_dir = [logs] { return base::Result<fs::path>(logs); };
    auto router = std::make_shared<RouterShared>(settings, std::move(env));
    ASSERT_TRUE(std::holds_alternative<StartedNow>(log_router(router)));
    log::clear_sinks();
    log::add_sink(std::make_shared<FileLayerSink>(router, log::Filter(log::Level::Info)));
    log::set_filter(log::Filter(log::Level::Info));
    for (int n = 0; stream || n < kIdleLines; ++n) {
        HLOG_INFO("halvern_app_lib::system", line_text(n));
        // Fast, yet not so much faster than the disk that memory fills.
        if (stream && n % 200 == 199) std::this_thread::sleep_for(100us);
    }
    for (;;) ::pause();
}

class Child {
public:
    Child(const fs::path& logs, std::string_view mode) {
        const std::string value = fmt::format("{}={}:{}", kChildVariable, mode, logs.string());
        std::vector<std::string> env_text{value};
        for (char** e = environ; *e != nullptr; ++e) env_text.emplace_back(*e);
        std::vector<char*> envp;
        for (auto& e : env_text) envp.push_back(e.data());
        envp.push_back(nullptr);
        std::string self = fs::read_symlink("/proc/self/exe").string();
        std::string filter = "--gtest_filter=KilledWriter.Child";
        char* argv[] = {self.data(), filter.data(), nullptr};
        // Its test output is not ours.
        posix_spawn_file_actions_t quiet;
        posix_spawn_file_actions_init(&quiet);
        posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        if (::posix_spawn(&pid_, self.c_str(), &quiet, nullptr, argv, envp.data()) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&quiet);
    }
    ~Child() { kill(); }
    [[nodiscard]] bool running() const { return pid_ > 0; }
    void kill() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

std::uintmax_t size_of(const fs::path& file) {
    std::error_code ec;
    const auto n = fs::file_size(file, ec);
    return ec ? 0 : n;
}

// Waits for `done(size)` with a generous deadline.
template <class Done>
bool wait_for_size(const fs::path& file, Done done) {
    const auto give_up = std::chrono::steady_clock::now() + 60s;
    while (!done(size_of(file))) {
        if (std::chrono::steady_clock::now() > give_up) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// The numbered lines whole, from 0 on, with at most the next one cut short
// at the end; the count of whole ones, or an error's text.
std::variant<int, std::string> whole_lines(const std::string& text) {
    int n = 0;
    std::size_t at = 0;
    for (std::size_t end; (end = text.find('\n', at)) != std::string::npos; at = end + 1, ++n) {
        const std::string_view line(text.data() + at, end - at);
        if (!line.ends_with(" halvern_app_lib::system: " + line_text(n))) {
            return fmt::format("line {} reads \"{}\"", n, line);
        }
    }
    // What follows the last whole line is the start of the next: its time
    // stamp (24 bytes), then the rest as it would have been.
    const std::string_view rest(text.data() + at, text.size() - at);
    const std::string next = " INFO  halvern_app_lib::system: " + line_text(n);
    if (rest.size() > 24 && !next.starts_with(rest.substr(24))) {
        return fmt::format("after line {} comes \"{}\"", n - 1, rest);
    }
    return n;
}

// Killed in the middle of its batches: what reached the file is every line
// from the first on, in order, none lost between, none twice, at most the
// last cut short.
TEST(KilledWriter, MidStreamTheFileHoldsAnUnbrokenRunOfLines) {
    platform::TempDir dir{"halvern-killed-writer"};
    const fs::path logs = dir.path() / "logs";
    Child child(logs, "stream");
    ASSERT_TRUE(child.running());
    ASSERT_TRUE(wait_for_size(logs / "system.log", [](std::uintmax_t n) { return n > (4u << 20); }));
    child.kill();
    auto counted = whole_lines(platform::read_text(logs / "system.log"));
    ASSERT_TRUE(std::holds_alternative<int>(counted)) << std::get<std::string>(counted);
    EXPECT_GT(std::get<int>(counted), 10'000);
}

// A writer that has nothing more to take holds nothing back: every line is
// in the file with no flush asked for, so a kill then loses none.
TEST(KilledWriter, IdleItHasWrittenEveryLine) {
    platform::TempDir dir{"halvern-killed-writer"};
    const fs::path logs = dir.path() / "logs";
    Child child(logs, "idle");
    ASSERT_TRUE(child.running());
    std::string text;
    const bool all = wait_for_size(logs / "system.log", [&](std::uintmax_t) {
        text = platform::read_text(logs / "system.log");
        auto counted = whole_lines(text);
        return std::holds_alternative<int>(counted) && std::get<int>(counted) == kIdleLines;
    });
    child.kill();
    EXPECT_TRUE(all) << "the file has " << std::count(text.begin(), text.end(), '\n') << " lines";
    auto counted = whole_lines(platform::read_text(logs / "system.log"));
    ASSERT_TRUE(std::holds_alternative<int>(counted)) << std::get<std::string>(counted);
    EXPECT_EQ(std::get<int>(counted), kIdleLines);
    EXPECT_TRUE(platform::read_text(logs / "system.log").ends_with(line_text(kIdleLines - 1) + "\n"));
}

}  // namespace
}  // namespace halvern::app::log_route
