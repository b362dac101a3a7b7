#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "game-helper/record/record.hpp"
#include "game-helper/startup/helper_run.hpp"
#include "game-helper/supervisor/allow_signal.hpp"
#include "game-helper/supervisor/supervisor_state.hpp"
#include "platform/files.hpp"
#include "platform/helper_process.hpp"
#include "platform/named_event.hpp"
#include "platform/process.hpp"
#include "platform/single_instance.hpp"
#include "platform/testing/temp_dir.hpp"
#include "platform/testing/text_files.hpp"

namespace gh = halvern::game_helper;
namespace hp = halvern::platform;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

gh::Record record(gh::RunLevel level = gh::RunLevel::Lua) {
    gh::Record r;
    r.helper_sha256 = std::string(64, 'A');
    r.sid = "S-1-5-21-1-2-3-1001";
    r.launch_exe = "C:\\Games\\Game.EXE";
    r.window_exe = "C:\\Games\\Game.EXE";
    r.window_class = "GameWnd";
    r.run_level = level;
    r.run_level_why = "manifest asInvoker";
    r.written_ms = 1'700'000'000'000;
    return r;
}

// An install folder with its `user` subfolder, a runtime folder, a scripted
// process and a manual clock that each pause moves on.
struct Install {
    hp::TempDir root;
    fs::path exe_dir = root.path() / "GameHelper";
    fs::path user = exe_dir / "user";
    fs::path run = root.path() / "run";
    halvern::base::ManualClock clock;
    std::shared_ptr<hp::SimHelperProcess> process = std::make_shared<hp::SimHelperProcess>();
    std::shared_ptr<hp::SimNamedEvents> events = std::make_shared<hp::SimNamedEvents>();
    gh::HelperEnvironment env;
    int passes_left = 2;

    Install() {
        fs::create_directories(user);
        fs::create_directories(run);
        process->elevated = false;
        process->com = {};
        process->session = 1u;
        env.own_path = [this] { return halvern::base::Result<fs::path>(exe_dir / "halvern-game-helper"); };
        env.process = process;
        env.files = &hp::real_files();
        env.clock = &clock;
        env.sleep = [this](gh::Duration d) { clock.advance(d); };
        env.runtime_dir = run;
        env.events = events;
        auto table = std::make_shared<hp::SimProcessTable>();
        table->lists = {{}};
        env.processes = table;
        env.pid = 4321;
        env.another_pass = [this] { return passes_left-- > 0; };
        env.seams.launch_game = [](gh::SupervisorState&, gh::Instant, std::string_view, gh::HelperContext&,
                                   gh::HelperLog&) {};
    }
    void write_record(const gh::Record& r) { ASSERT_TRUE(gh::write_record(exe_dir, r)); }
    std::string log(const fs::path& dir) {
        return fs::exists(dir / "helper.log") ? hp::read_text(dir / "helper.log") : std::string();
    }
    std::uint32_t run_it() {
        auto code = gh::helper_run(env);
        gh::use_allow_signal_source(nullptr);
        return code;
    }
};

}  // namespace

TEST(HelperStart, AnArgumentEndsItBeforeAnythingIsTouched) {
    char self[] = "halvern-game-helper";
    char empty[] = "";
    char* argv[] = {self, empty, nullptr};
    EXPECT_EQ(gh::helper_main(2, argv), 2);
}

TEST(HelperStart, TextsOfPriorityAndSlowPasses) {
    for (auto [value, name] : std::vector<std::pair<std::uint32_t, std::string>>{
             {0x40, "idle"}, {0x4000, "below normal"}, {0x20, "normal"}, {0x8000, "above normal"}, {0x80, "high"},
             {0x100, "0x100"}}) {
        EXPECT_EQ(gh::priority_class_name(value), name);
    }
    EXPECT_FALSE(gh::log_slow_tick(2s));
    EXPECT_EQ(gh::log_slow_tick(2040ms),
              "tick took 2.0 s (over 2.0 s: the PC is loaded, or Windows answered slowly); each action in it read "
              "the app's signal again first");
    struct Row {
        int policy, nice;
        std::uint32_t priority_class;
    };
    for (auto row : {Row{SCHED_IDLE, 0, 0x40}, Row{SCHED_OTHER, 5, 0x4000}, Row{SCHED_OTHER, 0, 0x20},
                     Row{SCHED_OTHER, -10, 0x8000}, Row{SCHED_OTHER, -11, 0x80}, Row{SCHED_FIFO, 0, 0x100}}) {
        EXPECT_EQ(hp::priority_class_of(row.policy, row.nice), row.priority_class) << row.policy << " " << row.nice;
    }
}

TEST(HelperStart, WriteFolderByTheTokenAndTheRecord) {
    struct Row {
        const char* name;
        std::expected<bool, std::string> token;
        std::optional<gh::RunLevel> level;  // none: no record
        bool in_exe_dir;
        std::string elevated_text;
        std::string note;
    };
    const std::string unread = "open the process token: no token";
    for (const auto& row : std::vector<Row>{
             {"elevated", true, gh::RunLevel::Lua, true, "elevated true", ""},
             {"not elevated", false, gh::RunLevel::Highest, false, "elevated false", ""},
             {"unread, highest", std::unexpected(unread), gh::RunLevel::Highest, true, "elevated unknown (taken as true)",
              "WARN helper: the token's elevation not read (" + unread + "): writes in {} by the record's run level highest"},
             {"unread, lua", std::unexpected(unread), gh::RunLevel::Lua, false, "elevated unknown (taken as false)",
              "WARN helper: the token's elevation not read (" + unread + "): writes in {} by the record's run level lua"},
             {"unread, no record", std::unexpected(unread), std::nullopt, false, "elevated unknown (taken as false)",
              "WARN helper: the token's elevation not read (" + unread +
                  ") and no readable record: writes in {}, where a helper without rights would"},
         }) {
        SCOPED_TRACE(row.name);
        Install in;
        in.process->elevated = row.token;
        if (row.level) in.write_record(record(*row.level));
        auto code = in.run_it();
        auto dir = row.in_exe_dir ? in.exe_dir : in.user;
        auto text = in.log(dir);
        EXPECT_NE(text.find("INFO helper: started: pid 4321, version 0.12.0, revision 2, " + row.elevated_text +
                            ", exe dir " + in.exe_dir.string() + ", writes in " + dir.string() + "\n"),
                  std::string::npos)
            << text;
        if (!row.note.empty()) {
            auto note = row.note;
            note.replace(note.find("{}"), 2, dir.string());
            EXPECT_NE(text.find(note), std::string::npos) << text;
        }
        auto state = gh::read_state_file(dir / "state.json");
        ASSERT_TRUE(state && *state);
        EXPECT_EQ((*state)->elevated, row.in_exe_dir);
        EXPECT_EQ(code, row.level ? 0u : 4u);
    }
}

TEST(HelperStart, NoRecordWritesNeedsSetupOnceAndDropsAnOldMark) {
    Install in;
    gh::StateFile old;
    old.failed_launch_since_ms = 5;
    ASSERT_TRUE(gh::write_state_file(in.user, old));
    EXPECT_EQ(in.run_it(), 4u);
    auto text = in.log(in.user);
    EXPECT_NE(text.find("ERROR helper: record.json not read: No such file or directory: nothing can be launched; the "
                        "owner has to confirm the setup again\n"),
              std::string::npos)
        << text;
    auto state = gh::read_state_file(in.user / "state.json").value().value();
    EXPECT_EQ(state.state, gh::HelperState::NeedsSetup);
    EXPECT_EQ(state.reason, "record.json not read: No such file or directory");
    EXPECT_FALSE(state.failed_launch_since_ms);
    EXPECT_EQ(state.pid, 4321u);
}

TEST(HelperStart, ASecondCopyLogsItsStartThenLeaves) {
    Install in;
    in.write_record(record());
    auto held = hp::take_named_lock(in.run, gh::kInstanceLockName);
    ASSERT_TRUE(held && *held);
    EXPECT_EQ(fcntl((*held)->fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC) << "a launched game must not inherit it";
    EXPECT_EQ(in.run_it(), 0u);
    auto text = in.log(in.user);
    auto started = text.find("INFO helper: started: pid 4321");
    auto leaves = text.find("INFO helper: another helper runs in this Windows session: this one exits\n");
    ASSERT_NE(leaves, std::string::npos) << text;
    EXPECT_LT(started, leaves);
    EXPECT_FALSE(fs::exists(in.user / "state.json"));
}

TEST(HelperStart, ComAndSessionFailuresEndWithFive) {
    Install in;
    in.write_record(record());
    in.process->com = std::unexpected(std::string("no COM"));
    EXPECT_EQ(in.run_it(), 5u);
    EXPECT_NE(in.log(in.user).find("ERROR helper: COM not initialized: no COM\n"), std::string::npos);

    Install other;
    other.write_record(record());
    other.process->session = std::unexpected(std::string("no session"));
    EXPECT_EQ(other.run_it(), 5u);
    EXPECT_NE(other.log(other.user).find("ERROR helper: desktop not readable: this process's session: no session\n"),
              std::string::npos);
    EXPECT_EQ(other.process->uninit_calls, 1);
}

TEST(HelperStart, UntrustedStateFilesDoNotStopTheStartAndAMarkIsCarried) {
    struct Row {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::string line;
    };
    for (const auto& row : std::vector<Row>{
             {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
              "WARN helper: the last run's state not read (not a regular file)"},
             {"1 MiB", [](const fs::path& p) { hp::write_text(p, std::string(1 << 20, ' ')); },
              "WARN helper: the last run's state not read (1048576 bytes, over 65536)"},
             {"a mark",
              [](const fs::path& p) {
                  gh::StateFile old;
                  old.failed_launch_since_ms = 1'600'000'000'000;
                  ASSERT_TRUE(gh::write_state_file(p.parent_path(), old));
              },
              "INFO helper: the last run's failed-launch mark is carried over"},
         }) {
        SCOPED_TRACE(row.name);
        Install in;
        in.write_record(record());
        row.make(in.user / "state.json");
        EXPECT_EQ(in.run_it(), 0u);
        auto text = in.log(in.user);
        EXPECT_NE(text.find(row.line), std::string::npos) << text;
        auto state = gh::read_state_file(in.user / "state.json");
        ASSERT_TRUE(state && *state) << (state ? "none" : state.error());
        if (std::string(row.name) == "a mark") {
            EXPECT_EQ((*state)->failed_launch_since_ms, 1'600'000'000'000u);
        }
    }
}

TEST(HelperStart, PriorityBelowNormalIsRaisedOrSaysWhyNot) {
    Install in;
    in.write_record(record());
    in.process->priority = hp::kBelowNormalPriorityClass;
    in.process->raise = std::unexpected(std::string("Permission denied (os error 13)"));
    (void)in.run_it();
    EXPECT_NE(in.log(in.user).find("WARN helper: priority class below normal (its task's priority is below normal) not "
                                   "raised to normal (Permission denied (os error 13)): ticks may take seconds on a "
                                   "loaded PC\n"),
              std::string::npos);

    // The real reading under `nice -n 10`, in a child so this process keeps
    // its own priority.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setpriority(PRIO_PROCESS, 0, 10);
        auto process = hp::linux_helper_process();
        auto before = process->priority_class();
        auto raised = process->raise_to_normal();
        bool as_expected = before && *before == hp::kBelowNormalPriorityClass &&
                           raised.has_value() == (::geteuid() == 0);
        ::_exit(as_expected ? 0 : 1);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The agent's event file: set, reset, and its maker killed.
TEST(HelperAllowFile, ReadsSetResetAndAbsentOnceItsMakerDies) {
    hp::TempDir run;
    int commands[2];
    int acks[2];
    ASSERT_EQ(::pipe(commands), 0);
    ASSERT_EQ(::pipe(acks), 0);
    pid_t maker = ::fork();
    ASSERT_GE(maker, 0);
    if (maker == 0) {
        auto made = hp::file_named_events(run.path())->create(gh::kAllowEventName);
        if (!made) ::_exit(1);
        char c = 0;
        while (true) {
            if (::write(acks[1], "k", 1) != 1) ::_exit(1);
            if (::read(commands[0], &c, 1) != 1) ::_exit(0);
            (void)made->event->set(c == '1');
        }
    }
    char ack = 0;
    auto step = [&](char c) {
        ASSERT_EQ(::write(commands[1], &c, 1), 1);
        ASSERT_EQ(::read(acks[0], &ack, 1), 1);
    };
    ASSERT_EQ(::read(acks[0], &ack, 1), 1);
    gh::use_allow_signal_source(hp::file_named_events(run.path()));
    step('1');
    EXPECT_EQ(gh::read_allow_signal(), gh::AllowReading(gh::AllowSet{}));
    step('0');
    EXPECT_EQ(gh::read_allow_signal(), gh::AllowReading(gh::AllowNotSet{}));
    step('1');
    ::kill(maker, SIGKILL);
    ::waitpid(maker, nullptr, 0);
    EXPECT_EQ(gh::read_allow_signal(), gh::AllowReading(gh::AllowAbsent{})) << "a dead maker leaves no set event";

    hp::write_text(run.path() / "other", "1");
    fs::remove(run.path() / std::string(gh::kAllowEventName));
    fs::create_symlink(run.path() / "other", run.path() / std::string(gh::kAllowEventName));
    auto reading = gh::read_allow_signal();
    EXPECT_TRUE(std::holds_alternative<gh::AllowUnreadable>(reading)) << gh::describe_allow_reading(reading);
    gh::use_allow_signal_source(nullptr);
}
