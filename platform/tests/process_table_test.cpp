#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/testing/eventually.hpp"
#include "platform/linux/proc_stat.hpp"
#include "platform/process.hpp"
#include "platform/testing/child_output.hpp"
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

    // A folder another user (uid 65534) reaches in one of these tests.
    TempDir dir{"halvern-test", TempDir::for_other_users()};
    std::shared_ptr<TaskScheduler> scheduler;
    fs::path program;
    const std::string name = "Halvern Game Helper S-1-22-1-7";
};

// What a kill during a write of a task or of its run left beside them is
// cleared where the scheduler first reads them; a live write's is left.
TEST(TaskSchedulerStandIn, ClearsWhatCrashedWritesLeftWhereItFirstReads) {
    ProcTaskRig rig;
    rig.task(fmt::format(R"({{"program": "{}", "enabled": true}})", rig.program.string()));
    fs::create_directories(rig.dir.path() / "runs");
    fs::permissions(rig.dir.path() / "runs", fs::perms::owner_all);
    const auto now = fs::file_time_type::clock::now();
    struct Left {
        fs::path path;
        std::chrono::seconds age;
        bool kept;
    };
    const std::string task = rig.name + ".task", run = rig.name + ".run";
    const Left left[] = {
        {rig.dir.path() / "Tasks" / ("." + task + ".0b1e8c4e-5d7b-4b8e-9a3e-1f2a3b4c5d6e.tmp"), std::chrono::seconds(120), false},
        {rig.dir.path() / "Tasks" / ("." + task + ".7c9e6679-7425-40de-944b-e07fc1f90ae7.tmp"), std::chrono::seconds(5), true},
        {rig.dir.path() / "runs" / ("." + run + ".a3bb189e-8bf9-4888-9912-ace4e6543002.tmp"), std::chrono::seconds(120), false},
        {rig.dir.path() / "runs" / ("." + run + ".0b1e8c4e-5d7b-4b8e-9a3e-1f2a3b4c5d6e.tmp"), std::chrono::seconds(5), true},
        {rig.dir.path() / "Tasks" / ".Another.task.0b1e8c4e-5d7b-4b8e-9a3e-1f2a3b4c5d6e.tmp", std::chrono::seconds(120), true},
    };
    for (const auto& l : left) {
        std::ofstream(l.path) << "{";
        fs::last_write_time(l.path, now - l.age);
    }
    EXPECT_EQ(rig.scheduler->task_state(rig.name).value(), TaskRunState::NotRunning);
    for (const auto& l : left) EXPECT_EQ(fs::exists(l.path), l.kept) << l.path;
}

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

// A process of this user's that the scheduler did not start: a record
// that names it (its id and its true start) is what a forger writes. It
// holds SIGTERM blocked, so a signal sent to it stays pending where the
// test reads it at once.
struct BystanderProcess {
    BystanderProcess() {
        pid = ::fork();
        if (pid == 0) {
            sigset_t term;
            sigemptyset(&term);
            sigaddset(&term, SIGTERM);
            ::sigprocmask(SIG_BLOCK, &term, nullptr);
            for (;;) ::pause();
        }
        std::ifstream in(fmt::format("/proc/{}/stat", pid));
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ticks = parse_proc_stat(text).value().start_ticks;
        // Ready once its SIGTERM is blocked.
        EXPECT_TRUE(wait_for_proc([&] { return status_masks().blocked; }));
    }
    ~BystanderProcess() {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
    struct Masks {
        bool blocked = false;  // SIGTERM blocked
        bool pending = false;  // SIGTERM sent and waiting, for it or its group
    };
    [[nodiscard]] Masks status_masks() const {
        std::ifstream in(fmt::format("/proc/{}/status", pid));
        const std::uint64_t term = 1ull << (SIGTERM - 1);
        Masks masks;
        for (std::string line; std::getline(in, line);) {
            const auto colon = line.find(':');
            if (colon == std::string::npos) continue;
            const std::string key = line.substr(0, colon);
            if (key != "SigPnd" && key != "ShdPnd" && key != "SigBlk") continue;
            const bool set = (std::stoull(line.substr(colon + 1), nullptr, 16) & term) != 0;
            if (key == "SigBlk") {
                masks.blocked = set;
            } else {
                masks.pending = masks.pending || set;
            }
        }
        return masks;
    }
    // Alive, and no SIGTERM sent to it.
    [[nodiscard]] bool never_signalled() const {
        if (::waitpid(pid, nullptr, WNOHANG) != 0) return false;
        const Masks masks = status_masks();
        return masks.blocked && !masks.pending;
    }
    [[nodiscard]] std::string record() const { return fmt::format("{} {}\n", pid, ticks); }
    pid_t pid = 0;
    std::uint64_t ticks = 0;
};

TEST(TaskSchedulerStandIn, ARemovalEndsTheRunItStartedAndNoProcessAForgedRecordNames) {
    ProcTaskRig rig;
    // A real program that waits while its input stays open: the run's image
    // is the task's program itself.
    fs::copy_file("/usr/bin/cat", rig.program, fs::copy_options::overwrite_existing);
    rig.task(fmt::format(R"({{"program": "{}", "enabled": true}})", rig.program.string()));
    int input[2];
    ASSERT_EQ(::pipe(input), 0);
    const int saved_stdin = ::dup(0);
    ::dup2(input[0], 0);
    auto ran = rig.scheduler->run_task(rig.name);
    ::dup2(saved_stdin, 0);
    ::close(saved_stdin);
    ::close(input[0]);
    ASSERT_TRUE(ran) << ran.error();
    const pid_t run = rig.run_pid().value();
    ASSERT_TRUE(wait_for_proc([&] { return same_file(running_image_of(static_cast<std::uint32_t>(run)), rig.program); }));
    EXPECT_EQ(rig.scheduler->remove_task(rig.name).value(), true);
    EXPECT_TRUE(wait_for_proc([&] { return ::kill(run, 0) != 0; })) << "the run it started ends";
    ::close(input[1]);

    // A record naming another process of this user's, with its true start.
    BystanderProcess bystander;
    rig.task(fmt::format(R"({{"program": "{}", "enabled": true}})", rig.program.string()));
    std::ofstream(rig.dir.path() / "runs" / (rig.name + ".run")) << bystander.record();
    EXPECT_EQ(rig.scheduler->remove_task(rig.name).value(), true);
    EXPECT_TRUE(bystander.never_signalled()) << "a process the scheduler did not start gets no signal";
}

// What another local user does first in a shared temporary folder: the runs
// folder is theirs (or a link to a folder of theirs), with a record in it
// naming one of this user's processes. The folder is refused: nothing in it
// is read as a run, nothing is signalled, no run is kept there.
TEST(TaskSchedulerStandIn, ARunsFolderOfAnotherUserOrALinkIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to act as another uid (65534) in a shared folder";
    ProcTaskRig rig;
    rig.task(fmt::format(R"({{"program": "{}", "enabled": true}})", rig.program.string()));
    BystanderProcess bystander;
    // The shared folder, as /tmp is: anyone may make a name in it.
    fs::permissions(rig.dir.path(), fs::perms::all | fs::perms::sticky_bit);
    const fs::path runs = rig.dir.path() / "runs";
    const std::string made = output_of_child([&] {
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
            return std::string("no other uid: ") + std::strerror(errno);
        }
        if (::mkdir(runs.c_str(), 0700) != 0) return std::string("mkdir: ") + std::strerror(errno);
        std::ofstream(runs / (rig.name + ".run")) << bystander.record();
        return std::string("made");
    });
    ASSERT_EQ(made, "made");
    const std::string refused = runs.string() + " is not a folder of this user's";
    EXPECT_EQ(rig.scheduler->task_state(rig.name).error(), "task state: " + refused);
    EXPECT_EQ(rig.scheduler->remove_task(rig.name).error(), "task not stopped: " + refused);
    EXPECT_TRUE(bystander.never_signalled());
    rig.task(fmt::format(R"({{"program": "{}", "enabled": true}})", rig.program.string()));
    EXPECT_EQ(rig.scheduler->run_task(rig.name).error(), "the run not kept: " + refused);
    EXPECT_EQ(fs::status(runs / (rig.name + ".run")).type(), fs::file_type::regular);

    // A link to a folder, whoever owns it, is no runs folder either.
    fs::remove_all(runs);
    fs::create_directory(rig.dir.path() / "elsewhere");
    fs::permissions(rig.dir.path() / "elsewhere", fs::perms::owner_all);
    std::ofstream(rig.dir.path() / "elsewhere" / (rig.name + ".run")) << bystander.record();
    fs::create_directory_symlink(rig.dir.path() / "elsewhere", runs);
    EXPECT_EQ(rig.scheduler->task_state(rig.name).error(),
              "task state: " + runs.string() + " is a link, not a folder of this user's");
    EXPECT_FALSE(rig.scheduler->remove_task(rig.name));
    EXPECT_TRUE(bystander.never_signalled());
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
