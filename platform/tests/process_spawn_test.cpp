// What a started program begins with, whatever its starter ignores or
// blocks: every signal at its default and none blocked.

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/process.hpp"
#include "platform/testing/signal_probe.hpp"
#include "platform/testing/temp_dir.hpp"

namespace halvern::platform {
namespace {

TEST(StartProcess, TheProgramStartsWithEverySignalAtItsDefaultWhateverItsStarterIgnores) {
    TempDir dir;
    SignalProbe probe(dir.path(), "probe");
    {
        IgnoredAndBlocked caller;
        auto started = start_process(probe.program(), {}, dir.path());
        ASSERT_TRUE(started) << started.error();
        reap_when_it_ends(std::move(*started));
    }
    EXPECT_EQ(probe.signals(), StartSignals{});

    // The probe tells a start that hands the starter's ignored SIGPIPE on
    // (the C library's shell does).
    SignalProbe inherited(dir.path(), "inherited");
    {
        IgnoredAndBlocked caller;
        ASSERT_EQ(std::system(inherited.program().c_str()), 0);
    }
    auto seen = inherited.signals();
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->ignored & signal_bit(SIGPIPE), signal_bit(SIGPIPE));
}

// A bare name is looked up before the child changes to its folder, in
// PATH's absolute entries only: a program of that name in the child's
// folder (the logs folder, for the opener) is never the one started,
// whatever PATH says of the working folder.
TEST(StartProcess, ABareNameIsNeverTheProgramInTheFolderItStartsIn) {
    TempDir dir;
    const auto work = dir.path() / "work";
    const auto bin = dir.path() / "bin";
    std::filesystem::create_directories(work);
    std::filesystem::create_directories(bin);
    const std::string name = "halvern-test-opener";
    auto put_program = [&](const std::filesystem::path& folder, const std::string& mark) {
        const auto program = folder / name;
        std::ofstream(program) << "#!/bin/sh\necho " << mark << " >> \"" << (dir.path() / "started").string() << "\"\n";
        std::filesystem::permissions(program, std::filesystem::perms::owner_all);
    };
    put_program(work, "planted");
    put_program(bin, "on-path");
    struct Case {
        const char* name;
        std::string path;
        const char* started;  // nullptr: no start
    };
    const std::vector<Case> cases{
        {"a dot first in PATH is passed over", ".:" + bin.string(), "on-path"},
        {"an empty entry first in PATH is passed over", ":" + bin.string(), "on-path"},
        {"a relative entry is passed over", "work:" + bin.string(), "on-path"},
        {"PATH with only the working folder finds nothing", ".", nullptr},
    };
    const char* saved = std::getenv("PATH");
    const std::string saved_path = saved ? saved : "";
    const auto cwd = std::filesystem::current_path();
    ASSERT_EQ(::chdir(dir.path().c_str()), 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(dir.path() / "started");
        ::setenv("PATH", c.path.c_str(), 1);
        auto started = start_process(name, {}, work);
        ::setenv("PATH", saved_path.c_str(), 1);
        if (!c.started) {
            ASSERT_FALSE(started.has_value());
            EXPECT_NE(started.error().find("start halvern-test-opener: "), std::string::npos) << started.error();
            continue;
        }
        ASSERT_TRUE(started.has_value()) << started.error();
        siginfo_t info{};
        ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(started->pid()), &info, WEXITED), 0);
        std::ifstream in(dir.path() / "started");
        std::string line;
        std::getline(in, line);
        EXPECT_EQ(line, c.started);
    }
    std::filesystem::current_path(cwd);
}

}  // namespace
}  // namespace halvern::platform
