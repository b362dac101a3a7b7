/*
 * Runs the elevated set-up action, install and removal, against real files in temporary folders
 * and a simulated scheduler, registry and clock. A test changes one part of SetupRig, calls run
 * and judges three things together: the exit code, what is left on disk and in the scheduler, and
 * the lines of setup.log. An install checks the programs, clears what was there, writes the helper
 * and the record, then registers and starts the task; a failure after its own files went in takes
 * them out again. The last tests act as a second user and need root.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <functional>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/src/helper/game_helper/launch.hpp"
#include "app/src/helper/game_helper/setup/action.hpp"
#include "app/src/helper/game_helper/setup/helper_task.hpp"
#include "app/src/helper/game_helper/setup/install_files.hpp"
#include "app/src/helper/game_helper/task.hpp"
#include "app/src/helper/game_helper/tests/rig.hpp"
#include "game-helper/record/record.hpp"
#include "platform/durable.hpp"
#include "platform/files.hpp"
#include "platform/registry.hpp"
#include "platform/testing/child_output.hpp"

namespace halvern::app::game_helper {
namespace {

using namespace testing;
using namespace std::chrono_literals;

// The least PE32+ image: headers, no sections, no resources (no manifest).
std::string bare_program() {
    // A 0x40-byte DOS header, the 4-byte signature, the 20-byte file header and a 240-byte
    // optional header: 328 bytes in all. The zero fill also serves as the section count of 0 and
    // as empty data directories.
    std::string b(0x40 + 4 + 20 + 240, '\0');
    b[0] = 'M';
    b[1] = 'Z';
    // The offset of the PE signature, which a reader follows from the DOS header.
    b[0x3C] = 0x40;
    // The explicit length keeps the two NUL bytes; a plain literal would end at the first of them.
    b.replace(0x40, 4, std::string("PE\0\0", 4));
    // The machine type 0x8664 (x64), low byte first.
    b[0x44] = static_cast<char>(0x64);
    b[0x45] = static_cast<char>(0x86);
    b[0x44 + 16] = static_cast<char>(240);  // the optional header's size
    b[0x58] = 0x0B;                          // PE32+
    b[0x59] = 0x02;
    // 240 bytes are 112 of fixed fields and 16 directories of 8 bytes, so this count has to agree
    // with the size set above. The resource entry among them is zero, which is how the image comes
    // to have no manifest.
    b[0x58 + 108] = 16;  // data directories
    return b;
}

// One owner's machine for the set-up. `system` points at the hives and the file layer in this same
// object and its callbacks hold `this`, so a rig must not be moved or copied. A test may still
// replace any part of `system` or `install` before it calls run.
struct SetupRig {
    // Folders another user (uid 65534) reaches in some of these tests.
    TempDir program_files{"halvern-test", TempDir::for_other_users()};
    TempDir games{"halvern-test", TempDir::for_other_users()};
    std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
    std::shared_ptr<platform::SimTaskScheduler> scheduler = std::make_shared<platform::SimTaskScheduler>();
    platform::registry::SimHive owner, machine;
    platform::FaultyFiles files;
    SetupSystem system;
    Install install;
    fs::path dir;

    SetupRig() {
        system.program_files = program_files.path();
        system.connect = [this]() -> std::expected<std::shared_ptr<platform::TaskScheduler>, std::string> { return scheduler; };
        system.owner_hive = &owner;
        system.machine_hive = &machine;
        system.files = &files;
        system.helper_bytes = carried_helper_bytes();
        system.helper_sha256 = std::string(carried_helper_sha256());
        system.version = "0.12.0";
        system.clock = clock;
        // Waiting moves the manual clock, so retries that last ten seconds for the set-up take no
        // real time.
        system.sleep = [this](base::Duration d) { clock->advance(d); };
        write_file(games.path() / "Launcher.exe", bare_program());
        write_file(games.path() / "Game.exe", bare_program());
        install = {kSid, (games.path() / "Launcher.exe").string(), (games.path() / "Game.exe").string(), "GameWindow",
                   TaskLanguage::Ru};
        // Only worked out here, not made: the set-up has to create the folder, and tests that need
        // it earlier create it themselves.
        dir = program_files.path() / "Halvern" / "GameHelper" / kSid;
    }
    std::uint8_t run(const SetupAction& action) { return run_game_helper_setup_action(action, system); }
    // Reads the current setup.log afresh at each call. A missing file gives an empty text, so
    // `has` is then false; lines moved to setup.1.log are not seen.
    [[nodiscard]] std::string log() const {
        std::ifstream in(dir / "setup.log");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
    [[nodiscard]] bool has(const std::string& text) const { return log().find(text) != std::string::npos; }
    [[nodiscard]] std::string task() const { return helper_task_name(kSid); }
};

TEST(SetupAction, InstallsThenInstallsOverThenRemoves) {
    SetupRig rig;
    ASSERT_EQ(rig.run(rig.install), 0) << rig.log();
    auto helper = rig.dir / "halvern-game-helper.exe";
    EXPECT_EQ(fs::file_size(helper), carried_helper_bytes().size());
    EXPECT_EQ(fs::status(helper).permissions() & fs::perms::all, fs::perms(0755));
    EXPECT_FALSE(fs::exists(rig.dir / "halvern-game-helper.exe.tmp"));
    // The fixed .tmp name is checked above; this looks for temporaries with a changing name, which
    // would otherwise stay unnoticed.
    for (const auto& entry : fs::directory_iterator(rig.dir)) {
        EXPECT_FALSE(platform::is_replace_temporary(entry.path().filename().string(), "halvern-game-helper.exe"))
            << entry.path();
    }
    auto record = ::halvern::game_helper::read_record(rig.dir);
    // Two layers: the outer one fails on a read error, the inner one is empty when there is no
    // record.
    ASSERT_TRUE(record && *record) << (record ? "" : record.error());
    EXPECT_EQ((*record)->run_level, ::halvern::game_helper::RunLevel::Lua);
    EXPECT_EQ((*record)->run_level_why, "no execution level in a manifest; no RUNASADMIN layer");
    EXPECT_EQ((*record)->helper_sha256, carried_helper_sha256());
    EXPECT_EQ((*record)->task_priority, std::optional<std::uint8_t>(5));
    EXPECT_TRUE(fs::is_directory(rig.dir / "user"));
    EXPECT_EQ(fs::status(rig.dir / "user").permissions() & fs::perms::all, fs::perms(0700));
    auto definition = rig.scheduler->definition(rig.task());
    ASSERT_TRUE(definition);
    EXPECT_EQ(definition->description, "Halvern: во время сеанса запускает выбранную игру и возвращает её на экран");
    // A protected list that inherits nothing: full control for SYSTEM and the administrators, read
    // and execute for the owner, who can therefore start the task but not alter it.
    EXPECT_EQ(definition->sddl, "D:P(A;;FA;;;SY)(A;;FA;;;BA)(A;;GRGX;;;" + std::string(kSid) + ")");
    EXPECT_EQ(definition->exec_path, helper.string());
    EXPECT_EQ(rig.scheduler->task_state(rig.task()).value(), platform::TaskRunState::Running);
    EXPECT_TRUE(rig.has(" (no manifest)"));
    EXPECT_TRUE(rig.has("DEBUG setup: compatibility layers: the owner's settings: none"));
    EXPECT_TRUE(rig.has("INFO setup: exits with code 0 (done)\n"));

    // Over the install: the previous task and files go first.
    rig.owner.put("Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers", rig.install.launch_exe,
                  platform::registry::text_value("~ RUNASADMIN"));
    ASSERT_EQ(rig.run(rig.install), 0);
    EXPECT_TRUE(rig.has("INFO setup: the previous task stopped and removed"));
    EXPECT_FALSE(fs::exists(rig.dir / "user")) << "highest: no user folder";

    // What cut-short writes left, of older versions' writers and of the
    // record writer; a file of no writer's stays.
    const std::vector<std::string> left = {"record.json.tmp", "state.json.tmp", ".record.json.1f.tmp",
                                           ".state.json.2e.tmp"};
    for (const auto& name : left) write_file(rig.dir / name, "{");
    // The same dotted form, but around a name that is not the installation's, so matching the
    // pattern alone must not be enough to delete it.
    write_file(rig.dir / ".other.json.3d.tmp", "{");
    ASSERT_EQ(rig.run(Remove{kSid}), 0);
    EXPECT_EQ(rig.scheduler->task_state(rig.task()).value(), platform::TaskRunState::NoTask);
    EXPECT_FALSE(fs::exists(helper));
    EXPECT_FALSE(fs::exists(rig.dir / "record.json"));
    for (const auto& name : left) EXPECT_FALSE(fs::exists(rig.dir / name)) << name;
    EXPECT_TRUE(fs::exists(rig.dir / ".other.json.3d.tmp"));
    EXPECT_TRUE(rig.has("removed: the task and the files; this log stays for diagnostics"));
}

TEST(SetupAction, TheHelperProgramIsWrittenUnderATemporaryOfItsOwn) {
    // A link at the name older writers gave their temporary neither stops
    // the write nor is written through, and the write leaves no temporary.
    SetupRig rig;
    // write_helper_program is called directly, without the steps of an install that would make the
    // folder.
    fs::create_directories(rig.dir);
    const auto elsewhere = rig.dir.parent_path() / "elsewhere";
    write_file(elsewhere, "kept");
    // Opening this name for writing would follow the link and replace `kept` in the file outside
    // the folder.
    fs::create_symlink(elsewhere, rig.dir / "halvern-game-helper.exe.tmp");
    auto written = write_helper_program(rig.dir, carried_helper_bytes(), carried_helper_sha256());
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(fs::file_size(rig.dir / "halvern-game-helper.exe"), carried_helper_bytes().size());
    EXPECT_EQ(fs::status(rig.dir / "halvern-game-helper.exe").permissions() & fs::perms::all, fs::perms(0755));
    std::ifstream in(elsewhere);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept");
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(rig.dir)) names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    // The listing is exact: the program and the planted link, with no temporary beside them.
    // `elsewhere` lies one folder up and so does not appear.
    EXPECT_EQ(names, (std::vector<std::string>{"halvern-game-helper.exe", "halvern-game-helper.exe.tmp"}));
}

TEST(SetupAction, FailuresAndTheirCodes) {
    {
        SetupRig rig;
        // Registration comes after the files are written, so this failure makes the set-up undo
        // them; the task itself never came to be, hence `task was not there` in the cleanup.
        rig.scheduler->set_register_answer(std::unexpected(std::string("task priority: Access is denied.")));
        EXPECT_EQ(rig.run(rig.install), 6);
        EXPECT_FALSE(fs::exists(rig.dir / "halvern-game-helper.exe"));
        EXPECT_FALSE(fs::exists(rig.dir / "record.json"));
        EXPECT_FALSE(fs::exists(rig.dir / "user"));
        EXPECT_EQ(rig.scheduler->task_state(rig.task()).value(), platform::TaskRunState::NoTask);
        EXPECT_TRUE(rig.has("ERROR setup: the task not registered: task priority: Access is denied."));
        EXPECT_TRUE(rig.has("WARN setup: install failed (Task Scheduler refused): removing what it put there"));
        EXPECT_TRUE(rig.has("INFO setup: cleanup: task was not there"));
        EXPECT_TRUE(rig.has("ERROR setup: exits with code 6 (Task Scheduler refused)\n"));
    }
    {
        SetupRig rig;
        rig.install.launch_exe = rig.games.path().string() + "/Folder.exe";
        // A folder with an .exe name: the path exists, yet it is no file and is reported as not
        // existing, with code 3 and not 5.
        fs::create_directories(rig.install.launch_exe);
        EXPECT_EQ(rig.run(rig.install), 3);
        EXPECT_TRUE(rig.has("ERROR setup: the launch exe " + rig.install.launch_exe + " does not exist"));
    }
    {
        SetupRig rig;
        write_file(rig.install.launch_exe, "not a program");
        EXPECT_EQ(rig.run(rig.install), 5);
        EXPECT_TRUE(rig.has(rig.install.launch_exe + " is not a program Windows can read: no MZ header"));
    }
    {
        // No folder: the task goes, nothing is written anywhere.
        SetupRig rig;
        // A task without an install folder. Removal must not create the folder for the sake of its
        // log, so there is no setup.log to look at in this case.
        ASSERT_TRUE(rig.scheduler->register_task(rig.task(), {}));
        EXPECT_EQ(rig.run(Remove{kSid}), 0);
        EXPECT_EQ(rig.scheduler->task_state(rig.task()).value(), platform::TaskRunState::NoTask);
        EXPECT_FALSE(fs::exists(rig.dir));
        EXPECT_EQ(rig.run(Remove{kSid}), 0) << "neither task nor folder";
    }
}

TEST(SetupAction, EachFailingStepEndsWithItsCode) {
    struct Row {
        const char* name;
        // Runs on a fresh rig before the action and brings about the one failure of the row.
        std::function<void(SetupRig&)> arrange;
        bool remove;
        int code;
        // A piece of the expected log line; it may stop short where the rest, such as a computed
        // hash, is not fixed.
        std::string line;
        bool cleaned_up;  // the install's own files and task taken out again
    };
    const Row rows[] = {
        {"Task Scheduler not reached, install",
         [](SetupRig& r) {
             r.system.connect = []() -> std::expected<std::shared_ptr<platform::TaskScheduler>, std::string> {
                 return std::unexpected(std::string("the service is not there"));
             };
         },
         false, 6, "ERROR setup: Task Scheduler not reached: the service is not there\n", false},
        {"Task Scheduler not reached, removal",
         [](SetupRig& r) {
             // Removal does not make the folder itself, so without this there would be no
             // setup.log to hold the expected line.
             fs::create_directories(r.dir);
             r.system.connect = []() -> std::expected<std::shared_ptr<platform::TaskScheduler>, std::string> {
                 return std::unexpected(std::string("the service is not there"));
             };
         },
         true, 6, "ERROR setup: Task Scheduler not reached: the service is not there\n", false},
        {"the task registered but not started",
         [](SetupRig& r) { r.scheduler->set_run_answer(std::unexpected(std::string("the task is disabled"))); }, false,
         7, "ERROR setup: the task did not start: the task is disabled\n", true},
        {"the previous files not removed",
         [](SetupRig& r) {
             ASSERT_EQ(r.run(r.install), 0);
             // 1000 refusals are more than the retries last. The files in the way belong to the
             // previous installation, and nothing new has been put down, so no cleanup is due.
             r.files.fail_remove("record.json", 1000, "Access is denied");
         },
         false, 4, "ERROR setup: the previous files not removed: record.json: Access is denied\n", false},
        {"the record refused",
         [](SetupRig& r) { r.install.window_class = " "; }, false, 4,
         "ERROR setup: the record would not be valid: the window class is not usable\n", true},
        {"the written helper is not the carried one",
         [](SetupRig& r) { r.system.helper_sha256 = std::string(64, 'a'); }, false, 4,
         "halvern-game-helper.exe not written: its SHA-256 is ", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SetupRig rig;
        row.arrange(rig);
        const int code = row.remove ? rig.run(Remove{kSid}) : rig.run(rig.install);
        EXPECT_EQ(code, row.code) << rig.log();
        EXPECT_TRUE(rig.has(row.line)) << rig.log();
        EXPECT_TRUE(rig.has(fmt::format("ERROR setup: exits with code {} ({})\n", row.code,
                                        setup_exit_text(static_cast<std::uint32_t>(row.code)))));
        // The cleanup line has to be there for the rows that undo an install and absent for the
        // others, the removal among them.
        EXPECT_EQ(rig.has("install failed ("), row.cleaned_up);
        if (row.cleaned_up) {
            EXPECT_FALSE(fs::exists(rig.dir / "halvern-game-helper.exe"));
            EXPECT_FALSE(fs::exists(rig.dir / "record.json"));
            EXPECT_EQ(rig.scheduler->task_state(rig.task()).value(), platform::TaskRunState::NoTask);
        }
    }
}

TEST(SetupAction, HeldFilesAreRetriedForTenSeconds) {
    // 30 refusals fall within the ten seconds and the removal ends with 0; 120 outlast them and it
    // ends with 8. The exact pace of the retries is left open.
    for (auto [held_tries, code] : {std::pair{30, 0}, std::pair{120, 8}}) {
        SetupRig rig;
        ASSERT_EQ(rig.run(rig.install), 0);
        rig.files.fail_remove("record.json", held_tries, "The process cannot access the file");
        EXPECT_EQ(rig.run(Remove{kSid}), code) << held_tries;
        if (code == 8) {
            EXPECT_TRUE(rig.has("ERROR setup: files not removed: record.json: The process cannot access the file"));
            // record.json is removed before the user folder, and the removal stops at the first
            // file it cannot delete.
            EXPECT_TRUE(fs::exists(rig.dir / "user")) << "what follows stays";
        } else {
            EXPECT_FALSE(fs::exists(rig.dir / "record.json"));
        }
    }
}

TEST(SetupAction, ALinkInsideUserIsRemovedAsALink) {
    SetupRig rig;
    ASSERT_EQ(rig.run(rig.install), 0);
    TempDir outside;
    write_file(outside.path() / "keep.txt", "mine");
    // A recursive delete that followed this link would empty a folder outside the installation.
    // The nested folders next to it show that real ones are still gone through to the bottom.
    fs::create_directory_symlink(outside.path(), rig.dir / "user" / "link");
    fs::create_directories(rig.dir / "user" / "deep" / "er");
    write_file(rig.dir / "user" / "deep" / "er" / "f", "x");
    ASSERT_EQ(rig.run(Remove{kSid}), 0) << rig.log();
    EXPECT_FALSE(fs::exists(rig.dir / "user"));
    EXPECT_TRUE(fs::exists(outside.path() / "keep.txt"));
}

TEST(SetupAction, AFullLogRotatesAndLineBreaksStayOneLine) {
    SetupRig rig;
    fs::create_directories(rig.dir);
    // Six bytes short of 1 MiB (1,048,576), so the first line of the run does not fit and rotates
    // the file. The moved file keeps its exact size, which shows nothing was added before the
    // move.
    write_file(rig.dir / "setup.log", std::string(1'048'570, 'x'));
    rig.scheduler->set_register_answer(std::unexpected(std::string("first line\r\nsecond line")));
    EXPECT_EQ(rig.run(rig.install), 6);
    EXPECT_EQ(fs::file_size(rig.dir / "setup.1.log"), 1'048'570u);
    // The \r and the \n each become ` | `, hence the two bars in a row. Whoever reads the log line
    // by line thus gets one whole message.
    EXPECT_TRUE(rig.has("ERROR setup: the task not registered: first line |  | second line\n"));
}

TEST(SetupAction, ASecondCopyForTheOwnerWaits) {
    SetupRig rig;
    fs::create_directories(rig.dir);
    // The lock lies beside the install folder and not in it, named after the SID, so different
    // owners do not wait for each other.
    int fd = ::open((rig.dir.parent_path() / (std::string(kSid) + ".lock")).c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    // Zeros mean the whole file from its start; an open file description lock also requires l_pid
    // to be 0.
    struct flock lock {};
    lock.l_type = F_WRLCK;
    // This kind of lock belongs to the open file, not to the process. An ordinary fcntl lock would
    // not hold back the second thread, as both run in one process.
    ASSERT_EQ(::fcntl(fd, F_OFD_SETLK, &lock), 0);
    // A value the removal does not return here, so a thread that never stored its code would show.
    // It is read after the join, when no other thread writes it.
    std::uint8_t code = 99;
    std::thread second([&] { code = rig.run(Remove{kSid}); });
    // Waits for the line, not for a time.
    while (!rig.has("another set-up for this owner is running; waiting for it")) std::this_thread::yield();
    EXPECT_FALSE(rig.has("started elevated")) << "nothing of it runs before the first ends";
    ::close(fd);
    // Closing the descriptor released the lock, so the waiting removal can go on and the join
    // returns.
    second.join();
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(rig.has("started elevated"));
}


// An earlier set-up left the owner's own install folders open to everyone's
// writes: the set-up closes them (they are the owner's) before it puts the
// helper there, and says so in setup.log.
TEST(SetupAction, TheOwnersInstallFolderLeftOpenToAllIsClosedFirst) {
    SetupRig rig;
    const fs::path pf = rig.program_files.path();
    fs::create_directories(rig.dir);
    // The modes are set after the folders are made, because the umask would have taken bits away
    // at creation.
    for (const fs::path& folder : {pf / "Halvern", pf / "Halvern" / "GameHelper", rig.dir}) {
        fs::permissions(folder, fs::perms::all);
    }
    ASSERT_EQ(rig.run(rig.install), 0) << rig.log();
    for (const fs::path& folder : {pf / "Halvern", pf / "Halvern" / "GameHelper", rig.dir}) {
        SCOPED_TRACE(folder.string());
        EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms(0755));
        // The log names each folder with its mode before and after: 777 became 755.
        EXPECT_TRUE(rig.has("WARN setup: " + folder.string() + " was open to other users' writes (mode 777); closed to 755\n"))
            << rig.log();
    }
    EXPECT_TRUE(fs::exists(rig.dir / "halvern-game-helper.exe"));
}

// What another local user (uid 65534) does first: make folders, or links,
// where the set-up will install, in a Program Files anyone may add a name
// to (sticky, as /tmp). The set-up never installs there, and a removal
// leaves that user's folder alone.
std::string as_other_user(const std::function<bool()>& body) {
    // The ids are changed in a child process, so the test itself stays root. The outcome comes
    // back as text, since a failed expectation in the child would not reach this process.
    return platform::output_of_child([&] {
        // The group goes first: once the uid is dropped, the right to change the group is gone.
        // Real, effective and saved ids are all set, so the child cannot turn back into root.
        if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) {
            return std::string("no other uid: ") + std::strerror(errno);
        }
        return body() ? std::string("done") : std::string("failed: ") + std::strerror(errno);
    });
}

TEST(SetupAction, AFolderOnTheWayThatAnotherUserMadeOrALinkIsNeverInstalledInto) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to act as another uid (65534)";
    struct Row {
        std::string name;
        // Returns false when a call fails, so that errno is still there for as_other_user to
        // report.
        std::function<bool(const fs::path& program_files)> plant;  // as the other user
        std::function<void(const fs::path& program_files)> before;  // as the owner, first
    };
    const std::string sid = kSid;
    const Row rows[] = {
        {"the whole chain is the other user's",
         [sid](const fs::path& pf) {
             return ::mkdir((pf / "Halvern").c_str(), 0755) == 0 && ::mkdir((pf / "Halvern/GameHelper").c_str(), 0755) == 0 &&
                    ::mkdir((pf / "Halvern/GameHelper" / sid).c_str(), 0777) == 0;
         },
         nullptr},
        {"the install folder alone is theirs, in a folder anyone may write",
         [sid](const fs::path& pf) { return ::mkdir((pf / "Halvern/GameHelper" / sid).c_str(), 0777) == 0; },
         [](const fs::path& pf) {
             fs::create_directories(pf / "Halvern" / "GameHelper");
             fs::permissions(pf / "Halvern" / "GameHelper", fs::perms::all);
         }},
        {"a link to a folder of theirs",
         [](const fs::path& pf) {
             return ::mkdir((pf / "theirs").c_str(), 0777) == 0 &&
                    ::symlink((pf / "theirs").c_str(), (pf / "Halvern").c_str()) == 0;
         },
         nullptr},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        SetupRig rig;
        const fs::path pf = rig.program_files.path();
        // The sticky bit lets anyone add a name but not rename or delete another user's, the same
        // rule as in /tmp.
        fs::permissions(pf, fs::perms::all | fs::perms::sticky_bit);
        if (row.before) row.before(pf);
        ASSERT_EQ(as_other_user([&] { return row.plant(pf); }), "done");
        // Refused before anything is written: not even setup.log may appear in a folder the other
        // user controls.
        EXPECT_EQ(rig.run(rig.install), 9) << "the install directory could not be found or made";
        EXPECT_FALSE(rig.scheduler->definition(rig.task())) << "no task runs a program from there";
        std::error_code ec;
        EXPECT_FALSE(fs::exists(rig.dir / "halvern-game-helper.exe", ec));
        EXPECT_FALSE(fs::exists(rig.dir / "setup.log", ec));

        // A removal takes the task away and leaves their folder as it is.
        ASSERT_TRUE(rig.scheduler->register_task(rig.task(), {}));
        // Code 8 because the files were not removed, yet the task is gone: a folder that has to be
        // left alone must not keep the task alive.
        EXPECT_EQ(rig.run(Remove{kSid}), 8);
        EXPECT_EQ(rig.scheduler->task_state(rig.task()).value(), platform::TaskRunState::NoTask);
        EXPECT_FALSE(fs::exists(rig.dir / "setup.log", ec));
    }
}

TEST(SetupAction, ALaunchExeOfAnotherUserInAFolderOthersWriteIsWarnedAbout) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to act as another uid (65534)";
    SetupRig rig;
    fs::permissions(rig.games.path(), fs::perms::all | fs::perms::sticky_bit);
    const fs::path theirs = rig.games.path() / "theirs";
    const std::string program = bare_program();
    ASSERT_EQ(as_other_user([&] {
                  // Mode 0755 keeps everyone but uid 65534 out. To the set-up, that user is one of
                  // the others, so the folder counts as one others can write.
                  if (::mkdir(theirs.c_str(), 0755) != 0) return false;
                  platform::write_text(theirs / "Launcher.exe", program);
                  return fs::exists(theirs / "Launcher.exe");
              }),
              "done");
    rig.install.launch_exe = (theirs / "Launcher.exe").string();
    // The foreign launcher is a warning and not a failure: the install goes through, and the same
    // words come again in its outcome line.
    ASSERT_EQ(rig.run(rig.install), 0) << rig.log();
    const std::string warning = "the launch exe " + rig.install.launch_exe +
                                " belongs to another user (uid 65534) and lies in a folder others can write (" +
                                theirs.string() + "): whoever writes there chooses what the task starts";
    EXPECT_TRUE(rig.has("WARN setup: " + warning + "\n")) << rig.log();
    EXPECT_TRUE(rig.has("(warned: " + warning + ")\n")) << "in the outcome";
    // The owner's own launcher: no word.
    SetupRig mine;
    ASSERT_EQ(mine.run(mine.install), 0);
    EXPECT_FALSE(mine.has("belongs to another user"));
}

}  // namespace
}  // namespace halvern::app::game_helper
