// halvern_app against the stand-in backend, both as whole processes in one
// network namespace with only `lo`: the program connects with the
// backend's CA, completes the handshake, serves the page's commands, and
// leaves by a signal with its journal drained.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>

#include "app/src/start/startup/tests/app_process.hpp"

namespace halvern::app::testing {
namespace {

using namespace std::chrono_literals;

TEST(AppBackend, ConnectsServesThePageAndLeavesWithItsJournalDrained) {
    AppFolders folders;
    HALVERN_NEED_NAMESPACE(folders);
    LiveBackend backend(folders);
    ASSERT_FALSE(backend.url.empty()) << backend.process.output();

    const auto socket = command_socket(folders);
    AppProcess app(folders, {}, backend_env(folders, backend), "app");
    ASSERT_TRUE(app.wait_for_output("authenticated; 0 binding(s)")) << app.output();
    ASSERT_TRUE(backend.process.wait_for_output("agent authenticated")) << backend.process.output();
    // The hand-off is logged after the handshake's line, by another task.
    EXPECT_TRUE(app.wait_for_output("signaling link handed to the relay")) << app.output();
    // The viewer keys read at start give the backend its first nonces.
    EXPECT_TRUE(app.wait_for_output("device keys: a nonce batch sent why=connected batch=1")) << app.output();

    // The page's status as the page reads it, through the shell's commands.
    CommandClient page(socket);
    ASSERT_TRUE(page.connected());
    const std::string status = page.call(R"({"cmd":"get_status"})");
    EXPECT_NE(status.find(R"("connected":true)"), std::string::npos) << status;
    EXPECT_NE(status.find(R"("server_url":")" + backend.url + "\""), std::string::npos) << status;
    // The trusted devices as the trusted state published them: a fresh
    // folder's list, read and empty (not the view of a list never read).
    const std::string trusted = page.call(R"({"cmd":"get_trusted"})");
    EXPECT_NE(trusted.find(R"({"ok":{"state":"ok","damage":null,)"), std::string::npos) << trusted;
    EXPECT_NE(trusted.find(R"("people":[],"waiting":[])"), std::string::npos) << trusted;
    // The owner's request reaches the backend as the orchestrator's message.
    EXPECT_EQ(page.call(R"({"cmd":"request_pairing","args":{}})"), R"({"ok":null})");
    EXPECT_TRUE(app.wait_for_output("dir=out session=- kind=request_pairing")) << app.output();
    // A line of another shape is answered, and the connection goes on.
    EXPECT_NE(page.call("not json").find(R"({"error":)"), std::string::npos);
    EXPECT_EQ(page.call(R"({"cmd":"no_such_command"})"), R"({"error":"command no_such_command not found"})");

    app.signal(SIGINT);
    EXPECT_EQ(app.wait(), 0) << app.output();
    const std::string out = app.output();
    EXPECT_NE(out.find("connection journal: drained"), std::string::npos) << out;
    EXPECT_NE(out.find("this process's exit recorded kind=app_exit"), std::string::npos) << out;
}

// The device id a settings text names (empty when none).
std::string device_id_in(const std::string& text) {
    std::smatch m;
    if (!std::regex_search(text, m, std::regex(R"re("device_id": "([^"]+)")re"))) return {};
    return m[1];
}

// Every file under `dir` by its path below it, with its bytes.
std::map<std::string, std::string> files_under(const std::filesystem::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
        if (e.is_regular_file()) out[std::filesystem::relative(e.path(), dir).string()] = platform::read_text(e.path());
    }
    return out;
}

// A launch with "--hidden" that is the instance, its records on the disk.
bool running_with_its_records_written(AppProcess& app) {
    return app.wait_for_output("access cache written", 60s) && app.wait_for_output("main window starts hidden");
}

// The files of `files` still there once `app` has said each (it says each
// one it removes as it goes), or once a minute has passed for them all.
std::vector<std::filesystem::path> still_there_once_said(AppProcess& app, const std::vector<std::filesystem::path>& files) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    std::vector<std::filesystem::path> left;
    for (const auto& file : files) {
        const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::max<std::chrono::steady_clock::duration>(deadline - std::chrono::steady_clock::now(), 0s));
        app.wait_for_output(file.filename().string(), remaining);
        if (std::filesystem::exists(std::filesystem::symlink_status(file))) left.push_back(file);
    }
    return left;
}

// What changed between two looks at a folder, for the record.
void print_changes(const std::map<std::string, std::string>& before, const std::map<std::string, std::string>& after) {
    for (const auto& [name, bytes] : after) {
        const auto was = before.find(name);
        if (was != before.end() && was->second == bytes) continue;
        const std::size_t had = was == before.end() ? 0 : was->second.size();
        std::printf("%s: %zu bytes, then %zu (%s)\n", name.c_str(), had, bytes.size(),
                    was == before.end()            ? "made"
                    : bytes.starts_with(was->second) ? "appended to"
                                                     : "rewritten");
    }
    for (const auto& [name, bytes] : before) {
        if (!after.contains(name)) std::printf("%s: %zu bytes, then removed\n", name.c_str(), bytes.size());
    }
}

// A second launch, while an instance runs and takes journal entries, is
// handed over without changing a byte of the running one's files: the
// journal at its cap (which a launch that reads it would rewrite) keeps
// every entry the running one wrote, and the logs only grow by whole lines.
TEST(AppBackend, ASecondLaunchChangesNothingOfTheRunningInstancesFiles) {
    AppFolders folders;
    HALVERN_NEED_NAMESPACE(folders);
    using namespace std::chrono_literals;
    // A journal at its cap: each entry the running one adds drops its
    // oldest from memory, and a reader of the file finds one over the cap.
    std::filesystem::create_directories(folders.data());
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    {
        std::ofstream journal(folders.data() / "connections.jsonl", std::ios::binary);
        for (int i = 0; i < 1000; ++i) {
            journal << fmt::format(R"({{"id":"seed-{}","kind":"revoked","user":{},"name":"P{}","at":{}}})", i, i, i,
                                   now_ms - 3'600'000 + i)
                    << "\n";
        }
    }
    // The backend takes the program's link and then removes one binding
    // after another: one journal entry each.
    constexpr int kRemoved = 150;
    const auto script = folders.root.path() / "bindings.script";
    {
        std::ofstream out(script);
        out << "wait-agent 1\n";
        for (int i = 0; i < kRemoved; ++i) {
            out << fmt::format(R"(send {{"type":"binding_removed","telegram_user_id":{}}})", 500'000 + i) << "\n";
            out << "sleep 80\n";
        }
        // The link stays up until the test is done with the files.
        out << "sleep 60000\n";
    }
    const auto ca = folders.root.path() / "backend-ca.pem";
    AppProcess backend(folders, {"--script", script.string(), "--ca-out", ca.string()},
                       {{"HALVERN_APP_EXE_OVERRIDE", HALVERN_DEVBACKEND_EXE}}, "backend");
    ASSERT_TRUE(backend.wait_for_output("listening wss://", 10s)) << backend.output();
    std::smatch m;
    const std::string listening = backend.output();
    ASSERT_TRUE(std::regex_search(listening, m, std::regex("listening (wss://\\S+)")));
    const std::map<std::string, std::string> env = {
        {"HALVERN_TEST_BACKEND_URL", m[1]}, {"HALVERN_TEST_CA_FILE", ca.string()}, {"NO_COLOR", "1"}};

    AppProcess first(folders, {"--hidden"}, env, "first");
    ASSERT_TRUE(first.wait_for_output("binding removed: 500004", 60s)) << first.output();
    ASSERT_TRUE(first.wait_for_output("main window starts hidden")) << first.output();
    // The server's list of this run is on the disk (the people removed
    // were never bound: the list stays as it is).
    ASSERT_TRUE(first.wait_for_output("access cache written")) << first.output();
    const auto before = files_under(folders.data());

    AppProcess second(folders, {"--whatever"}, env, "second");
    EXPECT_EQ(second.wait(60s), 0) << second.output();
    EXPECT_NE(second.output().find("instance probe: a running Halvern answers"), std::string::npos)
        << second.output();
    ASSERT_TRUE(first.wait_for_output("main window shown")) << first.output();
    // The running one goes on taking entries after the hand-over, until the
    // last is in its journal.
    const std::string last = fmt::format(R"("user":{},)", 500'000 + kRemoved - 1);
    for (int i = 0; i < 3000 && platform::read_text(folders.data() / "connections.jsonl").find(last) == std::string::npos;
         ++i) {
        std::this_thread::sleep_for(20ms);
    }
    const auto after = files_under(folders.data());
    first.signal(SIGTERM);
    EXPECT_EQ(first.wait(30s), 0) << first.output();

    print_changes(before, after);
    // Every file the second launch found is as it was, but for what the
    // running one appended to its journal and logs. The running one's alive
    // mark, which it rewrites every minute, stays its own.
    for (const auto& [name, bytes] : before) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(after.contains(name)) << "removed";
        if (name == "connections.jsonl" || name.starts_with("logs/")) {
            EXPECT_TRUE(after.at(name).starts_with(bytes)) << "not only appended to";
        } else if (name == "run_state.json" && after.at(name) != bytes) {
            EXPECT_NE(after.at(name).find(fmt::format("\"pid\": {},", first.pid())), std::string::npos)
                << after.at(name);
        } else {
            EXPECT_EQ(after.at(name), bytes);
        }
    }
    for (const auto& [name, bytes] : after) {
        EXPECT_TRUE(before.contains(name) || name.starts_with("logs/")) << name << " made";
    }
    // Every entry the running one wrote is in the journal.
    const std::string& journal = after.at("connections.jsonl");
    for (int i = 0; i < kRemoved; ++i) {
        EXPECT_NE(journal.find(fmt::format(R"("user":{},)", 500'000 + i)), std::string::npos) << 500'000 + i;
    }
    // And the second launch said it left the journal alone.
    EXPECT_EQ(second.output().find("connection journal: the file rewritten"), std::string::npos) << second.output();
}

// A second launch beside an instance whose records were damaged under it
// (a hand edit gone wrong while the program runs) leaves them to that
// instance: nothing of the data folder is written before the hand-over,
// the damaged config.json is not set aside, no device id is made, the mode
// file is not synced. A start that is the instance then repairs them as it
// would have without the second launch.
TEST(AppBackend, ASecondLaunchLeavesTheRunningInstancesDamagedRecordsToIt) {
    using namespace std::chrono_literals;
    namespace fs = std::filesystem;
    struct Case {
        const char* name;
        // Damages the running instance's files, given its device id; the
        // config.json it leaves (none: as it was).
        std::function<std::optional<std::string>(const fs::path& data, const std::string& id)> damage;
        // What the start that is the instance then tells.
        std::vector<std::string> repaired;
    };
    const auto config_text = [](const fs::path& data, const std::string& text) {
        platform::write_text(data / "config.json", text);
        fs::remove(data / "access-cache.json");
        return std::optional<std::string>(text);
    };
    const Case cases[] = {
        {"config.json {} and access-cache.json gone",
         [&](const fs::path& data, const std::string&) { return config_text(data, "{}"); },
         {"config: config.json did not read (", "with a new device id: the server sees this PC as a new device"}},
        {"config.json cut after its id and access-cache.json gone",
         [&](const fs::path& data, const std::string& id) {
             const std::string text = platform::read_text(data / "config.json");
             return config_text(data, text.substr(0, text.find(id) + id.size() + 1));
         },
         {"config: config.json did not read (", "a new device's settings are in its place, with its device id"}},
        {"viewer_keys.mode out of step with the list",
         [](const fs::path& data, const std::string&) {
             // The other mode than the list's.
             const bool strict = platform::read_text(data / "viewer_keys.mode").find("true") != std::string::npos;
             platform::write_text(data / "viewer_keys.mode",
                                  fmt::format(R"({{"version":1,"trusted_devices_mode":{}}})", !strict));
             return std::optional<std::string>();
         },
         {"viewer keys: mode file synced with the list at open"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AppFolders folders;
        HALVERN_NEED_NAMESPACE(folders);
        LiveBackend backend(folders);
        ASSERT_FALSE(backend.url.empty()) << backend.process.output();
        const auto env = backend_env(folders, backend);

        AppProcess first(folders, {"--hidden"}, env, "first");
        ASSERT_TRUE(running_with_its_records_written(first)) << first.output();
        const std::string id = device_id_in(platform::read_text(folders.data() / "config.json"));
        ASSERT_FALSE(id.empty());
        const std::string mode = platform::read_text(folders.data() / "viewer_keys.mode");
        ASSERT_FALSE(mode.empty());
        const std::optional<std::string> config = c.damage(folders.data(), id);
        const auto before = files_under(folders.data());

        AppProcess second(folders, {}, env, "second");
        EXPECT_EQ(second.wait(60s), 0) << second.output();
        EXPECT_NE(second.output().find("instance probe: a running Halvern answers"), std::string::npos)
            << second.output();
        ASSERT_TRUE(first.wait_for_output("main window shown")) << first.output();
        const auto after = files_under(folders.data());
        std::printf("%s: what the second launch came and went beside:\n", c.name);
        print_changes(before, after);
        // Killed, so that it writes nothing more at an exit of its own.
        first.signal(SIGKILL);
        first.wait(30s);

        for (const auto& [name, bytes] : before) {
            SCOPED_TRACE(name);
            ASSERT_TRUE(after.contains(name)) << "removed";
            if (name.starts_with("logs/")) {
                EXPECT_TRUE(after.at(name).starts_with(bytes)) << "not only appended to";
            } else if (name != "run_state.json") {
                EXPECT_EQ(after.at(name), bytes);
            }
        }
        for (const auto& [name, bytes] : after) {
            EXPECT_TRUE(before.contains(name) || name.starts_with("logs/")) << name << " made";
        }
        if (config) {
            EXPECT_EQ(platform::read_text(folders.data() / "config.json"), *config);
        }

        // The start that is the instance repairs what the second launch left.
        AppProcess third(folders, {"--hidden"}, env, "third");
        for (const auto& line : c.repaired) {
            EXPECT_TRUE(third.wait_for_output(line, 60s)) << line << "\n" << third.output();
        }
        ASSERT_TRUE(third.wait_for_output("main window starts hidden")) << third.output();
        if (config) {
            std::vector<std::string> copies;
            for (const auto& e : fs::directory_iterator(folders.data())) {
                if (e.path().filename().string().starts_with("config.json.damaged-")) {
                    copies.push_back(platform::read_text(e.path()));
                }
            }
            EXPECT_EQ(copies, std::vector<std::string>{*config}) << "the damaged bytes, kept once";
            const std::string now = device_id_in(platform::read_text(folders.data() / "config.json"));
            EXPECT_EQ(now == id, *config != "{}") << now;
        } else {
            EXPECT_EQ(platform::read_text(folders.data() / "viewer_keys.mode"), mode);
        }
        third.signal(SIGTERM);
        EXPECT_EQ(third.wait(30s), 0) << third.output();
    }
}

// Beside each record a start of the whole program reads, the temporary a
// write killed two minutes ago left: once the start has read its records,
// none is left; a running copy's fresh one beside the list stays.
TEST(AppBackend, AStartClearsWhatKilledWritesLeftBesideItsRecords) {
    namespace fs = std::filesystem;
    AppFolders folders;
    HALVERN_NEED_NAMESPACE(folders);
    LiveBackend backend(folders);
    ASSERT_FALSE(backend.url.empty()) << backend.process.output();
    const auto env = backend_env(folders, backend);
    {
        AppProcess first(folders, {"--hidden"}, env, "first");
        ASSERT_TRUE(running_with_its_records_written(first)) << first.output();
        first.signal(SIGTERM);
        ASSERT_EQ(first.wait(30s), 0) << first.output();
    }
    // The records the first start wrote, by their place under the folders.
    const fs::path data = "appdata/Halvern";
    const fs::path records[] = {
        data / "config.json",
        data / "viewer_keys.json",
        data / "viewer_keys.json.bak",
        data / "viewer_keys.mode",
        data / "icons" / "notification.png",
        "appdata/halvern-registry/HKCU/Software/Classes/AppUserModelId/com.halvern.agent",
        ".local/share/applications/com.halvern.agent.desktop",
    };
    const auto root = folders.root.path();
    const auto killed_at = fs::file_time_type::clock::now() - 2min;
    std::vector<fs::path> left_by_kills;
    for (const auto& record : records) {
        ASSERT_TRUE(fs::is_regular_file(root / record)) << record;
        const fs::path tmp =
            root / record.parent_path() / ("." + record.filename().string() + ".0f0e0d0c-0b0a-4908-8706-050403020100.tmp");
        platform::write_text(tmp, "cut short");
        fs::last_write_time(tmp, killed_at);
        left_by_kills.push_back(tmp);
    }
    const fs::path fresh = root / data / ".viewer_keys.json.1f1e1d1c-1b1a-4918-9716-151413121110.tmp";
    platform::write_text(fresh, "being written");

    AppProcess second(folders, {"--hidden"}, env, "second");
    ASSERT_TRUE(second.wait_for_output("main window starts hidden", 60s)) << second.output();
    std::vector<std::string> left;
    for (const auto& tmp : still_there_once_said(second, left_by_kills)) left.push_back(fs::relative(tmp, root).string());
    std::printf("temporaries left after the start: %zu of %zu\n", left.size(), left_by_kills.size());
    EXPECT_EQ(left, std::vector<std::string>{}) << second.output();
    EXPECT_TRUE(fs::exists(fresh));
    second.signal(SIGTERM);
    EXPECT_EQ(second.wait(30s), 0) << second.output();
}

// A data folder an older run left loose (0777), with links another user
// planted at each fixed name a writer of its own gives its temporary, and a
// second name of one of the owner's files at system.log, all to files of
// the owner's outside the data folder: a start and a stop of the whole
// program follow none of them. Each file outside is byte for byte as it
// was, each record the start wrote is a regular file of one name,
// system.log is a fresh file whose first line says why, and the folder is
// the owner's alone again. Then the temporaries a killed run left two
// minutes ago at those names are gone after the next start.
TEST(AppBackend, AStartWritesNoRecordOrLogThroughALinkPlantedInALooseFolder) {
    namespace fs = std::filesystem;
    AppFolders folders;
    HALVERN_NEED_NAMESPACE(folders);
    LiveBackend backend(folders);
    ASSERT_FALSE(backend.url.empty()) << backend.process.output();
    const auto env = backend_env(folders, backend);
    const fs::path data = folders.data();
    fs::create_directories(data / "logs");
    fs::permissions(data, fs::perms::all);
    fs::permissions(data / "logs", fs::perms::all);

    platform::TempDir elsewhere{"halvern-owners-files"};
    const std::vector<std::string> fixed = {"run_state.json.tmp", "run_state.json.panic.tmp", "agent_events.json.tmp",
                                            "access-cache.json.tmp", "connections.jsonl.tmp", "entry.json.tmp",
                                            "identity.json.tmp", ".config.json.in-place"};
    std::map<fs::path, std::string> owners;  // each file outside, with its bytes
    for (const auto& name : fixed) {
        const fs::path file = elsewhere.path() / ("owners-" + name);
        owners[file] = "the owner's own, behind " + name + "\n";
        platform::write_text(file, owners[file]);
        fs::create_symlink(file, data / name);
    }
    const fs::path log_elsewhere = elsewhere.path() / "owners-notes";
    owners[log_elsewhere] = "the owner's notes\n";
    platform::write_text(log_elsewhere, owners[log_elsewhere]);
    fs::create_hard_link(log_elsewhere, data / "logs" / "system.log");

    {
        AppProcess first(folders, {"--hidden"}, env, "first");
        ASSERT_TRUE(running_with_its_records_written(first)) << first.output();
        first.signal(SIGTERM);
        ASSERT_EQ(first.wait(30s), 0) << first.output();
    }
    std::size_t followed = 0;
    for (const auto& [file, bytes] : owners) {
        const bool same = platform::read_text(file) == bytes;
        followed += same ? 0 : 1;
        EXPECT_TRUE(same) << file << " was written through a link: " << platform::read_text(file);
    }
    std::printf("files outside written through a link: %zu of %zu\n", followed, owners.size());
    for (const char* name : {"config.json", "identity.json", "run_state.json", "access-cache.json", "viewer_keys.json",
                             "logs/system.log"}) {
        struct stat st {};
        ASSERT_EQ(::lstat((data / name).c_str(), &st), 0) << name;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << name << " is not a regular file";
        EXPECT_EQ(st.st_nlink, 1u) << name;
    }
    const std::string system_log = platform::read_text(data / "logs" / "system.log");
    EXPECT_NE(system_log.substr(0, system_log.find('\n'))
                  .find("WARN halvern_app_lib::log_file: log file: system.log was not a file of its own (a file with 2 "
                        "names, never written through); a fresh one is started in its place"),
              std::string::npos)
        << system_log.substr(0, 400);
    EXPECT_EQ(fs::status(data).permissions() & fs::perms::all, fs::perms::owner_all);

    // What kills of the writers left at their fixed names, two minutes ago.
    const auto killed_at = fs::file_time_type::clock::now() - 2min;
    std::vector<fs::path> left_by_kills;
    for (const auto& name : fixed) {
        if (name.ends_with(".in-place")) continue;  // the settings' repair copy, read back at a start
        const fs::path tmp = data / name;
        fs::remove(tmp);
        platform::write_text(tmp, "cut short");
        fs::last_write_time(tmp, killed_at);
        left_by_kills.push_back(tmp);
    }
    AppProcess second(folders, {"--hidden"}, env, "second");
    ASSERT_TRUE(second.wait_for_output("main window starts hidden", 60s)) << second.output();
    std::vector<std::string> left;
    for (const auto& tmp : still_there_once_said(second, left_by_kills)) left.push_back(tmp.filename().string());
    std::printf("fixed temporaries left after the start: %zu of %zu\n", left.size(), left_by_kills.size());
    EXPECT_EQ(left, std::vector<std::string>{}) << second.output();
    second.signal(SIGTERM);
    EXPECT_EQ(second.wait(30s), 0) << second.output();
}

// Without the backend's CA the link is refused at
// TLS, and the program keeps retrying without ever authenticating.
TEST(AppBackend, WithoutTheBackendsCaTheLinkIsRefused) {
    AppFolders folders;
    HALVERN_NEED_NAMESPACE(folders);
    LiveBackend backend(folders);
    ASSERT_FALSE(backend.url.empty()) << backend.process.output();
    AppProcess app(folders, {}, {{"HALVERN_TEST_BACKEND_URL", backend.url}, {"NO_COLOR", "1"}}, "app");
    ASSERT_TRUE(app.wait_for_output("reconnecting in")) << app.output();
    EXPECT_EQ(app.output().find("authenticated;"), std::string::npos);
    EXPECT_EQ(backend.process.output().find("agent authenticated"), std::string::npos);
    app.signal(SIGTERM);
    EXPECT_EQ(app.wait(), 0) << app.output();
}

}  // namespace
}  // namespace halvern::app::testing
