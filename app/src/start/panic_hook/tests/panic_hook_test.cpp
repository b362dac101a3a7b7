#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "app/src/start/panic_hook/panic_hook.hpp"
#include "app/src/supervision/supervise/panic_note.hpp"
#include "base/log/capture_sink.hpp"
#include "base/log/log.hpp"
#include "base/thread.hpp"
#include "core/state/records/run_state/run_state.hpp"
#include "platform/testing/temp_dir.hpp"
#include "platform/testing/text_files.hpp"

namespace halvern::app::panic_hook {
namespace {

TEST(PanicHook, OffTheMainThreadItIsLoggedNotRecorded) {
    log::ScopedCapture logs;
    std::thread named([] {
        base::set_current_thread_name("halvern-worker");
        on_panic({"worker: formatted 7", PanicPlace{"core/x.cpp", 12, 5}, base::current_thread_name()});
    });
    named.join();
    std::thread unnamed([] { on_panic({"non-string panic payload", std::nullopt, ""}); });
    unnamed.join();

    auto lines = logs->find("halvern_app_lib::system", "panic: worker: formatted 7");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].level, log::Level::Error);
    EXPECT_EQ(lines[0].field_text("thread"), "halvern-worker");
    EXPECT_EQ(lines[0].field_text("location"), "core/x.cpp:12:5");
    auto off = logs->containing("run state: a panic off the main thread; the process usually survives it");
    ASSERT_EQ(off.size(), 2u);
    EXPECT_EQ(off[1].field_text("thread"), "unnamed");
    EXPECT_EQ(logs->find("halvern_app_lib::system", "panic: non-string panic payload")[0].field_text("thread"),
              "unnamed");
}

TEST(PanicHook, TheOrchestratorsPanicIsNoted) {
    auto& marker = supervise::orchestrator_task_marker();
    marker.store(true);
    std::thread orchestrator([] {
        base::set_current_thread_name("halvern-async-1");
        on_panic({"orchestrator failed", PanicPlace{"core/orchestrator/agent/agent.cpp", 40, 9}, base::current_thread_name()});
    });
    orchestrator.join();
    marker.store(false);
    auto& slot = supervise::orchestrator_panic_note();
    std::lock_guard lock(slot.mutex);
    ASSERT_TRUE(slot.note);
    EXPECT_EQ(slot.note->place_hash, core::run_state::panic_place_hash("core/orchestrator/agent/agent.cpp", 40, 9));
    EXPECT_EQ(slot.note->thread, "halvern-async-1");
}

// Runs `body` in a child process; its exit code and what it wrote.
std::pair<int, std::string> in_child(const std::function<void()>& body) {
    platform::TempDir dir;
    auto out = dir.path() / "out";
    pid_t pid = ::fork();
    if (pid == 0) {
        std::FILE* f = std::fopen(out.c_str(), "wb");
        ::dup2(::fileno(f), 2);
        ::dup2(::fileno(f), 1);
        log::clear_sinks();
        log::set_filter(log::Filter(log::Level::Debug));
        body();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, platform::read_text(out)};
}

TEST(PanicHook, AMainThreadPanicEndsWith101AfterTheTrace) {
    auto [code, out] = in_child([] {
        install_panic_hook();
        panic(std::string("load identity: ") + "read identity.json");
    });
    EXPECT_EQ(code, 101);
    EXPECT_NE(out.find("panic: load identity: read identity.json"), std::string::npos) << out;
    EXPECT_NE(out.find("thread=main"), std::string::npos) << out;
    EXPECT_NE(out.find("panic_hook_test.cpp:"), std::string::npos) << "the place is the caller's: " << out;
    EXPECT_NE(out.find("run state: none claimed; the panic is not recorded"), std::string::npos) << out;
    EXPECT_NE(out.find("thread 'main' panicked at"), std::string::npos) << out;
}

TEST(PanicHook, AnUncaughtExceptionWithoutTextIsANonStringPayload) {
    auto [code, out] = in_child([] {
        install_panic_hook();
        // What the runtime does with an exception nobody caught.
        try {
            throw 42;
        } catch (...) {
            std::terminate();
        }
    });
    EXPECT_EQ(code, 101);
    EXPECT_NE(out.find("panic: non-string panic payload"), std::string::npos) << out;
}

}  // namespace
}  // namespace halvern::app::panic_hook
