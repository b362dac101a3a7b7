#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testing/eventually.hpp"
#include "platform/process.hpp"
#include "platform/testing/temp_dir.hpp"
#include "platform/task_scheduler.hpp"
#include "platform/user_sid.hpp"

extern char** environ;

namespace halvern::platform {
namespace {

namespace fs = std::filesystem;

template <class Pred>
bool wait_for_proc(Pred pred) {
    return base::testing::eventually(pred, std::chrono::seconds(30));
}

TEST(ProcessTable, ListsAndReadsProcessesOfProc) {
    auto list = list_processes();
    ASSERT_TRUE(list) << list.error();
    auto self = std::ranges::find_if(*list, [](const ProcessEntry& e) { return e.pid == static_cast<std::uint32_t>(::getpid()); });
    ASSERT_NE(self, list->end());
    EXPECT_EQ(self->parent_pid, static_cast<std::uint32_t>(::getppid()));
    EXPECT_EQ(self->name, fs::read_symlink("/proc/self/exe").filename().string());

    auto me = read_process_identity(static_cast<std::uint32_t>(::getpid()));
    ASSERT_TRUE(me) << me.error();
    EXPECT_EQ(me->image_path, fs::read_symlink("/proc/self/exe").string());
    EXPECT_TRUE(me->running);
    EXPECT_EQ(me->session_id, own_session_id().value());

    // A child that has ended but is not collected is no longer running,
    // and started no earlier than its parent.
    pid_t child = 0;
    char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
    ASSERT_EQ(::posix_spawn(&child, "/bin/true", nullptr, nullptr, argv, environ), 0);
    ASSERT_TRUE(wait_for_proc([&] {
        auto id = read_process_identity(static_cast<std::uint32_t>(child));
        return id && !id->running;
    }));
    auto zombie = read_process_identity(static_cast<std::uint32_t>(child));
    ASSERT_TRUE(zombie);
    EXPECT_GE(zombie->started, me->started);
    ::waitpid(child, nullptr, 0);
    auto gone = read_process_identity(static_cast<std::uint32_t>(child));
    ASSERT_FALSE(gone);
    EXPECT_EQ(gone.error(), fmt::format("pid {} not opened: No such process", child));

    EXPECT_EQ(read_user_sid().value(), fmt::format("S-1-22-1-{}", ::getuid()));
    EXPECT_EQ(sim_user_sid("S-1-1", SimSidFailure::NoSid)().error(), "Windows did not report the account's SID");
}

// Only the processes the names ask for, each under the name asked for: a
// name longer than the kernel's 15 bytes still matches by its image, and a
// link named like the game that starts another program does not.
TEST(ProcessTable, ListsOnlyTheNamedProcesses) {
    TempDir dir;
    auto copy = dir.path() / "Long-Game-Name-Over15.exe";
    fs::copy_file("/bin/sleep", copy);
    fs::permissions(copy, fs::perms::owner_all);
    auto link = dir.path() / "decoy.exe";
    fs::create_symlink("/bin/sleep", link);
    std::vector<pid_t> started;
    for (const auto& program : {copy, link}) {
        pid_t pid = 0;
        std::string arg0 = program.string();
        char* argv[] = {arg0.data(), const_cast<char*>("60"), nullptr};
        ASSERT_EQ(::posix_spawn(&pid, arg0.c_str(), nullptr, nullptr, argv, environ), 0);
        started.push_back(pid);
    }
    const std::string names[] = {"long-game-name-over15.exe", "decoy.exe"};
    auto listed = [&](pid_t pid) -> std::optional<std::string> {
        auto list = list_processes_named(names);
        if (!list) return std::nullopt;
        auto it = std::ranges::find_if(*list, [&](const ProcessEntry& e) { return e.pid == static_cast<std::uint32_t>(pid); });
        if (it == list->end()) return std::nullopt;
        return it->name;
    };
    // The copy shows under its own name once it runs (its short name is
    // set when it starts).
    ASSERT_TRUE(wait_for_proc([&] { return listed(started[0]).has_value(); }));
    EXPECT_EQ(listed(started[0]), "long-game-name-over15.exe");
    EXPECT_EQ(listed(started[1]), std::nullopt);
    EXPECT_EQ(listed(::getpid()), std::nullopt);
    for (pid_t pid : started) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

class ProcTaskRig {
public:
    ProcTaskRig() : scheduler(file_task_scheduler(dir.path() / "Tasks", dir.path() / "runs")) {
        fs::create_directories(dir.path() / "Tasks");
        program = dir.path() / "helper";
        std::ofstream(program) << "#!/bin/sh\nexec sleep 60\n";
        fs::permissions(program, fs::perms::owner_all);
    }
    void task(const std::string& json) const { std::ofstream(dir.path() / "Tasks" / "Halvern Game Helper S-1-22-1-7.task") << json; }
    [[nodiscard]] std::optional<pid_t> run_pid() const {
        std::ifstream in(dir.path() / "runs" / "Halvern Game Helper S-1-22-1-7.run");
        pid_t pid = 0;
        if (!(in >> pid)) return std::nullopt;
        return pid;
    }

    TempDir dir;
    std::shared_ptr<TaskScheduler> scheduler;
    fs::path program;
    const std::string name = "Halvern Game Helper S-1-22-1-7";
};

TEST(TaskSchedulerStandIn, RunsTheTasksProgramAndTellsItsRunByPidAndStart) {
    ProcTaskRig rig;
    EXPECT_EQ(rig.scheduler->task_state(rig.name).value(), TaskRunState::NoTask);
    rig.task(fmt::format(R"({{"program": "{}", "enabled": true}})", rig.program.string()));
    EXPECT_EQ(rig.scheduler->task_state(rig.name).value(), TaskRunState::NotRunning);

    int leaked = ::open("/dev/null", O_RDONLY);  // not close-on-exec: must not reach the task
    auto ran = rig.scheduler->run_task(rig.name);
    ::close(leaked);
    ASSERT_TRUE(ran) << ran.error();
    auto pid = rig.run_pid();
    ASSERT_TRUE(pid);
    EXPECT_EQ(rig.scheduler->task_state(rig.name).value(), TaskRunState::Running);
    EXPECT_EQ(::getsid(*pid), *pid) << "a session of its own";
    ASSERT_TRUE(wait_for_proc([&] { return fs::read_symlink(fmt::format("/proc/{}/exe", *pid)).filename() == "sleep"; }));
    // Just after the exec the loader still holds a descriptor of its own
    // (the library cache, a library) for a moment; a leaked one stays.
    std::vector<std::string> fds;
    EXPECT_TRUE(wait_for_proc([&] {
        fds.clear();
        for (const auto& e : fs::directory_iterator(fmt::format("/proc/{}/fd", *pid))) fds.push_back(e.path().filename());
        std::ranges::sort(fds);
        return fds == std::vector<std::string>{"0", "1", "2"};
    })) << fmt::format("{}", fmt::join(fds, " "));
    auto runs = fs::status(rig.dir.path() / "runs").permissions() & fs::perms::all;
    EXPECT_EQ(runs, fs::perms::owner_all);
    EXPECT_EQ(fs::status(rig.dir.path() / "runs" / (rig.name + ".run")).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    ::kill(*pid, SIGKILL);
    EXPECT_TRUE(wait_for_proc([&] { return rig.scheduler->task_state(rig.name).value() == TaskRunState::NotRunning; }));

    // A run record whose id now names another process is not that run.
    std::ofstream(rig.dir.path() / "runs" / (rig.name + ".run")) << ::getpid() << " 1\n";
    EXPECT_EQ(rig.scheduler->task_state(rig.name).value(), TaskRunState::NotRunning);

    rig.task(fmt::format(R"({{"program": "{}", "enabled": false}})", rig.program.string()));
    EXPECT_EQ(rig.scheduler->task_state(rig.name).value(), TaskRunState::NotRunning);
    EXPECT_EQ(rig.scheduler->run_task(rig.name).error(), "the task is disabled");
}

TEST(TaskSchedulerStandIn, BadTaskFilesAreErrors) {
    ProcTaskRig rig;
    auto path = rig.dir.path() / "Tasks" / (rig.name + ".task");
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(rig.scheduler->task_state(rig.name).error(), "task not read: not a regular file");
    fs::remove(path);
    rig.task(std::string(4097, ' '));
    EXPECT_EQ(rig.scheduler->task_state(rig.name).error(), "task not read: 4097 bytes, over 4096");
    rig.task(R"({"program": "helper"})");
    EXPECT_EQ(rig.scheduler->run_task(rig.name).error(), "the task's program is not an absolute path");
    rig.task(R"({"enabled": true})");
    EXPECT_TRUE(rig.scheduler->task_state(rig.name).error().starts_with("task not read: missing field `program`"));

    SimTaskScheduler sim;
    sim.set_state("t", std::unexpected(std::string("task state: scripted")));
    EXPECT_EQ(sim.task_state("t").error(), "task state: scripted");
    EXPECT_EQ(sim.task_state("other").value(), TaskRunState::NoTask);
}

}  // namespace
}  // namespace halvern::platform
