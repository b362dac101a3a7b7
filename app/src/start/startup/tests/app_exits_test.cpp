// Each way out of halvern_app, as a whole process.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include "app/src/start/startup/tests/app_process.hpp"
#include "platform/local_socket.hpp"
#include "platform/single_instance.hpp"
#include "platform/testing/plants.hpp"

namespace halvern::app::testing {
namespace {

namespace fs = std::filesystem;

bool folder_empty(const fs::path& dir) { return !fs::exists(dir) || fs::is_empty(dir); }

// What reached the system log before the process ended.
std::string system_log(AppFolders& folders) {
    auto path = folders.data() / "logs" / "system.log";
    return fs::exists(path) ? platform::read_text(path) : std::string();
}

// The data folder and its logs folder as an older run left them: open to
// anyone.
fs::path loose_data_folder(const AppFolders& folders) {
    const auto data = folders.data();
    fs::create_directories(data / "logs");
    fs::permissions(data, fs::perms::all);
    fs::permissions(data / "logs", fs::perms::all);
    return data;
}

TEST(AppExits, SetUpModeEndsWithItsCodeAndTouchesNothing) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int code;
    };
    const Case cases[] = {
        {"no word", {"--game-helper-setup"}, 2},
        {"a SID ending in a dash", {"--game-helper-setup", "remove", "S-1-5-21-"}, 2},
        {"remove with an extra word", {"--game-helper-setup", "remove", "S-1-5-21-7", "extra"}, 2},
        {"install with five words", {"--game-helper-setup", "install", "S-1-5-21-7", "C:\\g\\launch.exe", "C:\\g\\game.exe", "Cls"}, 2},
        {"install with a bad language", {"--game-helper-setup", "install", "S-1-5-21-7", "C:\\g\\launch.exe", "C:\\g\\game.exe", "Cls", "de"}, 2},
        {"remove runs the action", {"--game-helper-setup", "remove", "S-1-5-21-7"}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppFolders folders;
        HALVERN_NEED_NAMESPACE(folders);
        AppProcess app(folders, c.args);
        EXPECT_EQ(app.wait(), c.code);
        EXPECT_TRUE(folder_empty(folders.appdata())) << "the set-up mode made a data directory";
        EXPECT_EQ(app.output(), "") << "the set-up mode wrote something";
    }
}

TEST(AppExits, TheSetUpFlagCountsOnlyAsTheFirstArgument) {
    AppFolders folders;
    HALVERN_NEED_NAMESPACE(folders);
    AppProcess app(folders, {"--hidden", "--game-helper-setup"}, {{"HALVERN_SIMULATE_NO_WEBVIEW2", "1"}});
    EXPECT_EQ(app.wait(), 3);  // an ordinary start, which ends at the runtime check here
    // An argument the launch reading does not know is only ignored: no warning.
    EXPECT_EQ(app.output().find("command line: "), std::string::npos) << app.output();
}

// A folder where the file should be is no settings record: nothing of it
// is read, it is set aside as a name, and the start goes on.
TEST(AppExits, AFolderAtConfigIsSetAsideUnreadAndTheStartGoesOn) {
    AppFolders folders;
    HALVERN_NEED_NAMESPACE(folders);
    fs::create_directories(folders.data() / "config.json" / "inside");
    AppProcess app(folders, {"--hidden"});
    ASSERT_TRUE(app.wait_for_output("main window starts hidden", std::chrono::seconds(60))) << app.output();
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(std::chrono::seconds(30)), 0) << app.output();
    std::string out = app.output();
    EXPECT_EQ(out.find("panic: "), std::string::npos) << out;
    EXPECT_NE(out.find("a folder stands at the name, never read as the record"), std::string::npos) << out;
    bool kept = false;
    for (const auto& e : fs::directory_iterator(folders.data())) {
        if (e.path().filename().string().starts_with("config.json.damaged-")) kept = fs::is_directory(e.path() / "inside");
    }
    EXPECT_TRUE(kept) << "what stood at config.json was not kept as it was";
    EXPECT_NE(platform::read_text(folders.data() / "config.json").find("\"device_id\""), std::string::npos);
}

// The whole program started on a data folder an older run left 0777, with
// a pipe no one writes to at every record and log it reads at a start and
// a link to a file of the owner's elsewhere at the entry record: the start
// waits on none of them, the folders are private before anything in them
// is read, each record takes its damaged case and says so, and a stop ends
// it within its deadline. A pipe at the identity stops the start, saying
// why, as a damaged identity does.
TEST(AppExits, AStartOnPlantedRecordsNeverWaitsAndEndsWithinItsDeadline) {
    AppFolders folders;
    HALVERN_NEED_NAMESPACE(folders);
    const auto data = loose_data_folder(folders);
    const char* pipes[] = {"config.json", "access-cache.json", "agent_events.json", "run_state.json",
                           "connections.jsonl", "viewer_keys.mode", "logs/system.log"};
    for (const char* name : pipes) ASSERT_EQ(::mkfifo((data / name).c_str(), 0666), 0) << name;
    const auto owners = folders.root.path() / "owners.json";
    platform::write_text(owners, "{\"the owner's\":1}");
    ASSERT_EQ(::chmod(owners.c_str(), 0644), 0);
    fs::create_symlink(owners, data / "entry.json");

    AppProcess app(folders, {"--hidden"});
    ASSERT_TRUE(app.wait_for_output("main window starts hidden", std::chrono::seconds(60))) << app.output();
    struct stat st {};
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat((data / "logs").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(std::chrono::seconds(30)), 0) << app.output();
    const std::string out = app.output();
    EXPECT_EQ(out.find("panic: "), std::string::npos) << out;
    const std::vector<std::string> lines{
             "config: config.json did not read (read ",
             "access cache not read: a pipe stands at the name, never read as the record",
             "agent events: the queue on disk could not be read (read ",
             "connection journal: the file not read (read ",
             "entry: the record could not be read (a link stands at the name, never read as the record)",
             "the system log at start not read: " + (data / "logs" / "system.log").string() +
                 ": a pipe stands at the name, never read as the record",
    };
    for (const auto& said : lines) {
        EXPECT_NE(out.find(said), std::string::npos) << said << "\n" << out;
    }
    // The log's own line about it is in the fresh file.
    EXPECT_NE(system_log(folders).find(
                  "log file: system.log was not a file of its own (a pipe, never written through); a fresh one "
                  "is started in its place"),
              std::string::npos);
    // Each name holds the program's own file now, or nothing (the journal's
    // at its first entry, which this run did not add).
    for (const char* name : pipes) {
        if (std::string_view(name) == "connections.jsonl") continue;
        const auto at = data / name;
        if (!fs::exists(fs::symlink_status(at))) continue;
        ASSERT_EQ(::lstat(at.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name << " is still not a regular file";
    }
    EXPECT_EQ(platform::read_text(owners), "{\"the owner's\":1}");
    ASSERT_EQ(::stat(owners.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    // A pipe at the identity: the start stops at once, saying why.
    fs::remove(data / "identity.json");
    ASSERT_EQ(::mkfifo((data / "identity.json").c_str(), 0666), 0);
    AppProcess again(folders, {"--hidden"}, {}, "again");
    EXPECT_EQ(again.wait(std::chrono::seconds(60)), 101) << again.output();
    EXPECT_NE(again.output().find("panic: load identity: identity.json is no file of this user's (a pipe stands at the "
                                  "name, never read as the record); the device's key is not taken from it"),
              std::string::npos)
        << again.output();
}

// Another user's socket at config.json (which no opening opens) and
// another user's folder, a file in it, at each record the start keeps and
// at logs/system.log, where a loose data folder let them be made: each is
// the record's damaged case, said in words, the folder moved aside whole,
// the records and the log written; the start goes on, and the next start
// finds nothing more to say of them.
TEST(AppExits, ASocketOrAFolderAtARecordsNameIsSetAsideAndTheStartGoesOn) {
    AppFolders folders;
    HALVERN_NEED_NAMESPACE(folders);
    const auto data = loose_data_folder(folders);
    using platform::plants::Plant;
    const std::string theirs = "another user's\n";
    ASSERT_TRUE(platform::plants::plant_at(Plant::Socket, data / "config.json", {}, theirs));
    const char* folders_at[] = {"run_state.json", "agent_events.json", "access-cache.json", "connections.jsonl",
                                "logs/system.log"};
    for (const char* name : folders_at) {
        ASSERT_TRUE(platform::plants::plant_at(Plant::OthersFolderWithFile, data / name, {}, theirs)) << name;
    }

    AppProcess app(folders, {"--hidden"});
    ASSERT_TRUE(app.wait_for_output("main window starts hidden", std::chrono::seconds(60))) << app.output();
    ASSERT_TRUE(app.wait_for_output("agent event queued kind=agent_started")) << app.output();
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(std::chrono::seconds(30)), 0) << app.output();
    const std::string out = app.output();
    EXPECT_EQ(out.find("panic: "), std::string::npos) << out;
    const std::string folder = "a folder stands at the name, never read as the record";
    const std::vector<std::string> lines{
        "a socket stands at the name, never read as the record",
        "run state: run_state.json was no file of this user's (" + folder + "); it is moved aside to run_state.json.in-the-way-",
        "agent events: agent_events.json was no file of this user's (" + folder + "); it is moved aside to ",
        "access cache: access-cache.json was no file of this user's (" + folder + "); it is moved aside to ",
        "connection journal: the file not read (read " + (data / "connections.jsonl").string() + ": " + folder,
    };
    for (const auto& said : lines) EXPECT_NE(out.find(said), std::string::npos) << said << "\n" << out;
    EXPECT_NE(system_log(folders).find("log file: system.log was not a file of its own (a folder, never written "
                                       "through); a fresh one is started in its place"),
              std::string::npos);
    // Each name holds the program's own file now, or nothing yet; each
    // folder is kept aside whole, as it was.
    for (const char* name : std::initializer_list<const char*>{"config.json", "run_state.json", "agent_events.json",
                                                               "logs/system.log"}) {
        struct stat st {};
        ASSERT_EQ(::lstat((data / name).c_str(), &st), 0) << name;
        EXPECT_TRUE(S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1) << name;
    }
    for (const char* name : folders_at) {
        const fs::path at = data / name;
        bool kept = false;
        for (const auto& e : fs::directory_iterator(at.parent_path())) {
            const std::string n = e.path().filename().string();
            if (n.starts_with(at.filename().string() + ".in-the-way-")) {
                kept = kept || platform::read_text(e.path() / "theirs") == theirs;
            }
        }
        EXPECT_TRUE(kept) << name << ": the folder is not kept aside as it was";
    }

    AppProcess again(folders, {"--hidden"}, {}, "again");
    ASSERT_TRUE(again.wait_for_output("main window starts hidden", std::chrono::seconds(60))) << again.output();
    again.signal(SIGTERM);
    EXPECT_EQ(again.wait(std::chrono::seconds(30)), 0) << again.output();
    EXPECT_EQ(again.output().find("stands at the name"), std::string::npos) << again.output();
    EXPECT_EQ(again.output().find("was no file of this user's"), std::string::npos) << again.output();
}

// The data folder is trusted only when no other user can change the way to
// it: with its parent another user's (who may swap the data folder for a
// link to another folder of the owner's, before the start, during it or
// after it), the start refuses it in words and ends, having read and
// written nothing there nor where a link leads.
TEST(AppExits, ADataFolderAnotherUserCanSwapIsRefusedAndNothingIsWrittenThrough) {
    if (::geteuid() != 0) GTEST_SKIP() << "another user's folder needs a second uid, which needs root";
    constexpr uid_t kOther = 65534;
    for (const bool swapped : {false, true}) {
        SCOPED_TRACE(swapped ? "the data folder swapped for a link" : "the data folder in place");
        AppFolders folders;
        HALVERN_NEED_NAMESPACE(folders);
        fs::permissions(folders.root.path(), fs::perms::owner_all | fs::perms::others_exec);
        const auto data = folders.data();
        // Another program's folder of the owner's, with its own settings.
        const fs::path owners = folders.root.path() / "owners";
        fs::create_directories(owners);
        platform::write_text(owners / "config.json", "{\"another program's\":1}");
        if (swapped) {
            fs::create_directory_symlink(owners, data);
        } else {
            fs::create_directories(data);
        }
        ASSERT_EQ(::lchown(data.c_str(), swapped ? kOther : ::geteuid(), swapped ? kOther : ::getegid()), 0);
        ASSERT_EQ(::chown(folders.appdata().c_str(), kOther, kOther), 0);
        AppProcess app(folders, {"--hidden"});
        EXPECT_EQ(app.wait(std::chrono::seconds(60)), 101) << app.output();
        const std::string out = app.output();
        EXPECT_NE(out.find("panic: load config: the data folder is not read: " + data.string() + ": the folder " +
                           folders.appdata().string() + " on the way to it is another user's (uid 65534), who could "
                           "change the way to it"),
                  std::string::npos)
            << out;
        EXPECT_EQ(platform::read_text(owners / "config.json"), "{\"another program's\":1}");
        std::vector<std::string> in_owners;
        for (const auto& e : fs::directory_iterator(owners)) in_owners.push_back(e.path().filename().string());
        EXPECT_EQ(in_owners, std::vector<std::string>{"config.json"}) << "the start wrote through the link";
        if (!swapped) {
            EXPECT_TRUE(fs::is_empty(data)) << "the start wrote in a folder another user can swap";
        }
    }
}

// The order of the start: the data folder and its logs folder, left open to
// others by an older run (whose records and log are there to be read), are
// checked and made private before anything in them is read or made. The kernel tells each folder's changes in the order
// they happened: the folder's own change of mode comes before the first
// name in it is opened or made.
TEST(AppExits, TheDataAndLogsFoldersArePrivateBeforeAnythingInThemIsTouched) {
    AppFolders folders;
    HALVERN_NEED_NAMESPACE(folders);
    // An older run's records and log, to be read.
    {
        AppProcess older(folders, {"--hidden"}, {}, "older");
        ASSERT_TRUE(older.wait_for_output("main window starts hidden", std::chrono::seconds(60))) << older.output();
        older.signal(SIGTERM);
        ASSERT_EQ(older.wait(std::chrono::seconds(30)), 0) << older.output();
    }
    const auto data = loose_data_folder(folders);
    ASSERT_TRUE(fs::exists(data / "config.json"));
    ASSERT_TRUE(fs::exists(data / "logs" / "system.log"));
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    const std::uint32_t kinds = IN_ATTRIB | IN_OPEN | IN_CREATE | IN_MOVED_TO;
    const int data_watch = ::inotify_add_watch(watch, data.c_str(), kinds);
    const int logs_watch = ::inotify_add_watch(watch, (data / "logs").c_str(), kinds);
    ASSERT_GE(data_watch, 0);
    ASSERT_GE(logs_watch, 0);

    AppProcess app(folders, {"--hidden"});
    ASSERT_TRUE(app.wait_for_output("main window starts hidden", std::chrono::seconds(60))) << app.output();
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(std::chrono::seconds(30)), 0) << app.output();

    // For each folder, the events in order: "mode" for its own change of
    // mode, else the name touched in it.
    std::map<int, std::vector<std::string>> seen;
    alignas(inotify_event) char buf[65536];
    for (;;) {
        const ssize_t n = ::read(watch, buf, sizeof buf);
        if (n <= 0) break;
        for (ssize_t at = 0; at < n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
            if (e->mask & IN_Q_OVERFLOW) ADD_FAILURE() << "events were lost";
            if (e->len == 0 && (e->mask & IN_ATTRIB)) {
                seen[e->wd].push_back("mode");
            } else if (e->len > 0) {
                seen[e->wd].push_back(e->name);
            }
            at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        }
    }
    ::close(watch);
    for (const auto& [wd, what] : {std::pair{data_watch, "the data folder"}, std::pair{logs_watch, "the logs folder"}}) {
        SCOPED_TRACE(what);
        const auto& events = seen[wd];
        ASSERT_FALSE(events.empty());
        EXPECT_EQ(events.front(), "mode") << "a name in it was touched before it was made private: " << events.front();
    }
}

TEST(AppExits, DamagedConfigIsKeptAsideAndTheStartGoesOn) {
    AppFolders folders;
    HALVERN_NEED_NAMESPACE(folders);
    platform::write_text(folders.data() / "config.json", "{} and more");
    // An ordinary start: the file is set aside once it is the instance.
    AppProcess app(folders, {"--hidden"});
    ASSERT_TRUE(app.wait_for_output("main window starts hidden", std::chrono::seconds(60))) << app.output();
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(std::chrono::seconds(30)), 0) << app.output();
    std::string out = app.output();
    EXPECT_EQ(out.find("panic: "), std::string::npos) << out;
    EXPECT_NE(out.find("config: config.json did not read ("), std::string::npos) << out;
    EXPECT_NE(out.find("the damaged file is kept as config.json.damaged-"), std::string::npos) << out;
    std::vector<fs::path> copies;
    for (const auto& e : fs::directory_iterator(folders.data())) {
        if (e.path().filename().string().starts_with("config.json.damaged-")) copies.push_back(e.path());
    }
    ASSERT_EQ(copies.size(), 1u) << out;
    EXPECT_EQ(platform::read_text(copies[0]), "{} and more") << "the damaged bytes are kept as they were";
    EXPECT_NE(platform::read_text(folders.data() / "config.json").find("\"device_id\""), std::string::npos);
}

TEST(AppExits, MissingRuntimeTellsTheOwnerAndExitsWithThree) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        const char* detail;
    };
    const Case cases[] = {
        {"reported missing on purpose", {{"HALVERN_SIMULATE_NO_WEBVIEW2", "  TRUE "}}, "simulated (HALVERN_SIMULATE_NO_WEBVIEW2)"},
        {"WebKitGTK absent", {{"HALVERN_WEBKIT_LIBRARY", "libwebkit2gtk-absent.so.0"}}, "WebView2 error 0x80070002 (\\\"libwebkit2gtk-absent.so.0: cannot open shared object file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppFolders folders;
        HALVERN_NEED_NAMESPACE(folders);
        AppProcess app(folders, {}, c.env);
        EXPECT_EQ(app.wait(std::chrono::seconds(30)), 3);
        std::string out = app.output();
        EXPECT_NE(out.find("Microsoft Edge WebView2 Runtime not found: Halvern cannot draw its windows; telling the "
                           "owner and exiting"),
                  std::string::npos)
            << out;
        EXPECT_NE(out.find(c.detail), std::string::npos) << out;
        EXPECT_NE(out.find("start failure beacon: the loader's HRESULT as detail_code code=0x80070002"), std::string::npos);
        EXPECT_NE(out.find("the owner closed the WebView2 message box without opening the page"), std::string::npos);
        EXPECT_NE(system_log(folders).find("Microsoft Edge WebView2 Runtime not found"), std::string::npos);
        // The identity comes after the check: none was made.
        EXPECT_FALSE(fs::exists(folders.data() / "identity.json"));
    }
}

TEST(AppExits, AShellThatCannotBeBuiltEndsWith101) {
    AppFolders folders;
    HALVERN_NEED_NAMESPACE(folders);
    // The GTK shell without a display.
    AppProcess app(folders, {}, {{"HALVERN_SHELL", ""}, {"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
    EXPECT_EQ(app.wait(), 101);
    std::string out = app.output();
    EXPECT_NE(out.find("panic: error while building Halvern: GTK could not open the display"), std::string::npos) << out;
    EXPECT_NE(out.find("halvern-app starting"), std::string::npos) << "the agent was assembled first: " << out;
}

TEST(AppExits, SigtermEndsWithZeroAndTheExitRecorded) {
    AppFolders folders;
    HALVERN_NEED_NAMESPACE(folders);
    AppProcess app(folders, {"--hidden"});
    ASSERT_TRUE(app.wait_for_output("webview shell built; entering its event loop")) << app.output();
    ASSERT_TRUE(app.wait_for_output("agent event queued kind=agent_started")) << app.output();
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(), 0);
    std::string out = app.output();
    EXPECT_NE(out.find("run state: this process's exit recorded kind=app_exit"), std::string::npos) << out;
    EXPECT_NE(out.find("connection journal: drained"), std::string::npos) << out;
    EXPECT_NE(system_log(folders).find("stall watch stops why=exit"), std::string::npos) << out;
    EXPECT_NE(platform::read_text(folders.data() / "run_state.json").find("\"app_exit\""), std::string::npos);
}

TEST(AppExits, SecondLaunchIsHandedToTheRunningInstance) {
    AppFolders folders;
    HALVERN_NEED_NAMESPACE(folders);
    AppProcess first(folders, {"--hidden"}, {}, "first");
    ASSERT_TRUE(first.wait_for_output("main window starts hidden")) << first.output();
    AppProcess second(folders, {"--whatever"}, {}, "second");
    EXPECT_EQ(second.wait(), 0);
    EXPECT_NE(second.output().find("instance probe: a running Halvern answers; the single-instance lock hands this "
                                   "launch to it"),
              std::string::npos)
        << second.output();
    EXPECT_EQ(second.output().find("webview shell built"), std::string::npos);
    EXPECT_TRUE(first.wait_for_output("main window shown")) << first.output();
}

// A runtime folder of a user's ordinary length puts the hand-over socket's
// path past the 107 bytes a socket address holds: the start goes on, and a
// second launch is handed over all the same.
TEST(AppExits, ALongRuntimeFolderStartsAndHandsASecondLaunchOver) {
    AppFolders folders(std::string(80, 'r'));
    HALVERN_NEED_NAMESPACE(folders);
    ASSERT_GT(platform::instance_socket_path(folders.runtime(), platform::instance_names("com.halvern.agent"))
                  .native()
                  .size(),
              107u);
    AppProcess first(folders, {"--hidden"}, {}, "first");
    ASSERT_TRUE(first.wait_for_output("main window starts hidden")) << first.output();
    EXPECT_EQ(first.output().find("socket path too long"), std::string::npos) << first.output();
    AppProcess second(folders, {"--whatever"}, {}, "second");
    EXPECT_EQ(second.wait(), 0) << second.output();
    EXPECT_NE(second.output().find("instance probe: a running Halvern answers; the single-instance lock hands this "
                                   "launch to it"),
              std::string::npos)
        << second.output();
    EXPECT_TRUE(first.wait_for_output("main window shown")) << first.output();
}

TEST(AppExits, SecondLaunchBehindAStoppedInstanceExitsWithFour) {
    AppFolders folders;
    HALVERN_NEED_NAMESPACE(folders);
    AppProcess first(folders, {"--hidden"}, {}, "first");
    ASSERT_TRUE(first.wait_for_output("webview shell built; entering its event loop")) << first.output();
    first.signal(SIGSTOP);
    AppProcess second(folders, {}, {}, "second");
    EXPECT_EQ(second.wait(std::chrono::seconds(30)), 4);
    std::string out = second.output();
    EXPECT_NE(out.find("instance probe: the running Halvern did not answer within 10 s"), std::string::npos) << out;
    EXPECT_NE(out.find("timeout_ms=10000 exit_code=4"), std::string::npos) << out;
    EXPECT_NE(out.find("instance probe: launch rejected; this process exits"), std::string::npos) << out;
    // The log files were closed before the exit: its last line reached the
    // shared system log.
    EXPECT_NE(system_log(folders).find("instance probe: launch rejected; this process exits"), std::string::npos)
        << out;
    first.signal(SIGCONT);
    // The first one is untouched: it still runs and still answers.
    EXPECT_FALSE(first.wait(std::chrono::milliseconds(200)));
    AppProcess third(folders, {}, {}, "third");
    EXPECT_EQ(third.wait(), 0);
}

// A copy of the program at another path is another program to the probe,
// but the single-instance lock is the same: its hand-over to a stopped
// instance is bounded and ends with 4 instead of hanging.
TEST(AppExits, HandOverBehindAStoppedInstanceIsBounded) {
    AppFolders folders;
    HALVERN_NEED_NAMESPACE(folders);
    AppProcess first(folders, {"--hidden"}, {}, "first");
    ASSERT_TRUE(first.wait_for_output("set-up hook done: the window side runs")) << first.output();
    first.signal(SIGSTOP);
    fs::path copy = folders.root.path() / "halvern_app_copy";
    fs::copy_file(HALVERN_APP_EXE, copy);
    AppProcess second(folders, {}, {{"HALVERN_APP_EXE_OVERRIDE", copy.string()}}, "second");
    EXPECT_EQ(second.wait(std::chrono::seconds(30)), 4);
    std::string out = second.output();
    EXPECT_NE(out.find("instance probe: a window under Halvern's single-instance name belongs to another program"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("single instance: the running Halvern did not take this launch within 10 s"), std::string::npos)
        << out;
    EXPECT_NE(system_log(folders).find("single instance: the running Halvern did not take this launch within 10 s"),
              std::string::npos)
        << out;
    first.signal(SIGCONT);
    EXPECT_FALSE(first.wait(std::chrono::milliseconds(200)));
}

// Another user, in the owner's runtime folder left open to everyone (1777),
// holds a lock file under the program's single-instance name and listens on
// a socket under its hand-over name. The start closes the folder, trusts
// neither (a line names each, and they are removed), never connects to
// that user's socket, and goes on as the first instance: a second launch
// is handed to it. Before, it connected to that socket and took the held
// lock as a running instance's.
TEST(AppExits, AnotherUsersLockAndSocketInTheRuntimeFolderAreNotTrusted) {
    if (::geteuid() != 0) GTEST_SKIP() << "acting as another user needs root";
    AppFolders folders;
    HALVERN_NEED_NAMESPACE(folders);
    constexpr uid_t kOther = 4321;
    fs::permissions(folders.root.path(), fs::perms::owner_all | fs::perms::others_exec);
    fs::permissions(folders.runtime(), fs::perms::all | fs::perms::sticky_bit);
    const auto names = platform::instance_names("com.halvern.agent");
    const fs::path lock = folders.runtime() / names.lock;
    const fs::path socket = platform::instance_socket_path(folders.runtime(), names);
    int ready[2], accepted[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe2(accepted, O_NONBLOCK), 0);
    struct Reaped {
        pid_t pid = -1;
        ~Reaped() {
            if (pid <= 0) return;
            ::kill(pid, SIGKILL);
            int status = 0;
            ::waitpid(pid, &status, 0);
        }
    } other{::fork()};
    if (other.pid == 0) {
        // The other user: its lock held, its socket listening, each
        // connection it is offered told to the test.
        // Both open to anyone, as a user who wants them used makes them.
        if (::setgroups(0, nullptr) != 0 || ::setgid(kOther) != 0 || ::setuid(kOther) != 0) ::_exit(1);
        ::umask(0);
        const int lock_fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0666);
        struct flock whole {};
        whole.l_type = F_WRLCK;
        whole.l_whence = SEEK_SET;
        if (lock_fd < 0 || ::fcntl(lock_fd, F_OFD_SETLK, &whole) != 0) ::_exit(2);
        const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (!platform::bind_local_socket(listener, socket) || ::listen(listener, 8) != 0) ::_exit(3);
        (void)!::write(ready[1], "r", 1);
        for (;;) {
            const int conn = ::accept(listener, nullptr, nullptr);
            if (conn >= 0) {
                (void)!::write(accepted[1], "c", 1);
                ::close(conn);
            }
        }
    }
    ::close(ready[1]);
    ::close(accepted[1]);
    pollfd up{ready[0], POLLIN, 0};
    char byte = 0;
    ASSERT_EQ(::poll(&up, 1, 20'000), 1);
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the other user's lock and socket are in place";
    struct stat st {};
    ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
    ASSERT_EQ(st.st_uid, kOther);

    {
        AppProcess first(folders, {"--hidden"}, {}, "first");
        EXPECT_TRUE(first.wait_for_output("main window starts hidden")) << first.output();
        const std::string out = first.output();
        for (const auto& [what, path] : {std::pair{"lock file", lock}, std::pair{"hand-over socket", socket}}) {
            EXPECT_NE(out.find(std::string("single instance: the ") + what + " " + path.string() +
                               " is owned by another user"),
                      std::string::npos)
                << what << ": " << out;
        }
        EXPECT_EQ(out.find("the single-instance lock is held"), std::string::npos) << out;
        EXPECT_EQ(fs::status(folders.runtime()).permissions() & fs::perms::all, fs::perms::owner_all);
        ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, ::geteuid()) << "the lock file is the program's own now";
        ASSERT_EQ(::lstat(socket.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, ::geteuid()) << "and so is the socket";
        AppProcess second(folders, {"--whatever"}, {}, "second");
        EXPECT_EQ(second.wait(), 0);
        EXPECT_NE(second.output().find("instance probe: a running Halvern answers"), std::string::npos)
            << second.output();
        EXPECT_TRUE(first.wait_for_output("main window shown")) << first.output();
    }
    EXPECT_EQ(::read(accepted[0], &byte, 1), -1) << "nothing connected to the other user's socket";
    ::close(ready[0]);
    ::close(accepted[0]);
}

}  // namespace
}  // namespace halvern::app::testing
