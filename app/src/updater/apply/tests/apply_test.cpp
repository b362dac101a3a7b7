// The apply side on real files in a temporary folder, through the faulty
// disk where the disk's answer is the point: the restore's edge list, the
// watchdog's ready line from scripted programs, the swap's outcomes (the
// last-moment check over the real agent state) with what each leaves
// behind, and the clean-up's verdicts with state.json after them.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/src/updater/apply/clean_up.hpp"
#include "app/src/updater/apply/restore.hpp"
#include "app/src/updater/apply/swap.hpp"
#include "app/src/updater/apply/watchdog_start.hpp"
#include "app/src/updater/launch/command_line.hpp"
#include "app/src/updater/staged_file/staged_file.hpp"
#include "app/src/updater/state/health.hpp"
#include "app/src/updater/state/update_state.hpp"
#include "base/log/capture_sink.hpp"
#include "base/runtime/manual_runtime.hpp"
#include "core/orchestrator/agent/agent.hpp"
#include "core/orchestrator/agent/status.hpp"
#include "platform/process.hpp"
#include "platform/testing/temp_dir.hpp"

namespace halvern::app::updater {
namespace {

namespace services = setup::services;

void put(const fs::path& path, std::string_view text, unsigned mode = 0600) {
    std::ofstream(path, std::ios::binary) << text;
    ::chmod(path.c_str(), mode);
}
std::string text_of(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}
std::string sha_of(const fs::path& path) { return staged_file::hash_open_file(path)->sha256; }
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A manual clock that the restore's sleeps move.
struct Rig {
    platform::TempDir dir;
    base::ManualClock clock;
    platform::FaultyFiles files;
    RestoreIo io{UpdatesIo{&files, &clock}, [this](base::Duration d) { clock.advance(d); }};
};

TEST(RestoreOldExe, EdgeCases) {
    Rig r;
    const fs::path backup = r.dir.path() / "Halvern-1.0.0.exe";
    const fs::path exe = r.dir.path() / "app" / "halvern";
    fs::create_directories(exe.parent_path());
    put(backup, "old program", 0755);
    const std::string old_sha = sha_of(backup);

    // The target missing: the first rename puts it there, nothing is moved aside.
    log::ScopedCapture logs;
    EXPECT_EQ(restore_old_exe(backup, exe, old_sha, r.io), "the old exe is back in place");
    EXPECT_EQ(text_of(exe), "old program");
    EXPECT_EQ(text_of(backup), "old program");
    struct stat st {};
    ::stat(exe.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_TRUE(logs->containing("moved aside").empty());

    // Held for 15 s: the file in the way is moved aside and the next rename
    // passes at once: no pause in which the path holds no program.
    put(exe, "new program");
    r.files.hold_rename(exe.string(), 31);
    const base::Instant held_from = r.clock.now();
    EXPECT_EQ(restore_old_exe(backup, exe, old_sha, r.io), "the old exe is back in place");
    EXPECT_EQ(r.clock.now() - held_from, std::chrono::seconds(15));
    EXPECT_EQ(text_of(exe), "old program");
    EXPECT_EQ(logs->find("halvern_app_lib::updater::apply", "restore: the file in the way moved aside").size(), 1u);
    EXPECT_EQ(names_in(exe.parent_path()), std::vector<std::string>{"halvern"});

    // Held for 30 s: given up after 62 attempts (one more at once after the
    // move aside), the copy removed, and the file moved aside at 15 s put
    // back, so the path still holds a program.
    put(exe, "new program");
    r.files.hold_rename(exe.string(), 62);
    auto held = put_backup_back(backup, exe, old_sha, r.io);
    ASSERT_TRUE(held);
    EXPECT_TRUE(held->starts_with("rename over " + exe.string() + " refused for 30 s (62 attempts): ")) << *held;
    EXPECT_EQ(text_of(exe), "new program");

    // A damaged backup: nothing renamed.
    auto damaged = put_backup_back(backup, exe, std::string(64, '0'), r.io);
    ASSERT_TRUE(damaged);
    EXPECT_EQ(*damaged, fmt::format("the backup {} is SHA-256 {} (11 bytes), expected {}", backup.string(), old_sha,
                                    std::string(64, '0')));
    EXPECT_EQ(put_backup_back(backup, "halvern", old_sha, r.io), "halvern has no folder");
    EXPECT_EQ(names_in(exe.parent_path()), std::vector<std::string>{"halvern"});
}

fs::path script(const fs::path& dir, const char* name, const char* body) {
    const fs::path path = dir / name;
    put(path, std::string("#!/bin/sh\n") + body + "\n", 0700);
    return path;
}

// Whether an ended child of ours is reaped (gone from /proc, or its id
// already another's) before a generous limit that only stops a failing run.
bool reaped_soon(std::uint32_t pid) {
    const auto stat = fs::path("/proc") / std::to_string(pid) / "stat";
    // Read with plain calls: the entry may go between the open and the read.
    auto read_stat = [&] {
        char buf[512];
        const int fd = ::open(stat.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return std::string();
        const ssize_t n = ::read(fd, buf, sizeof buf);
        ::close(fd);
        return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
    };
    for (const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
         std::chrono::steady_clock::now() < limit; std::this_thread::sleep_for(std::chrono::milliseconds(5))) {
        const std::string line = read_stat();
        const auto close = line.rfind(')');
        if (line.empty() || close == std::string::npos || line.substr(close + 2, 1) != "Z") return true;
    }
    return false;
}

TEST(StartWatchdog, TheReadyLineAndWhatFollowsWithout) {
    platform::TempDir dir;
    const WatchdogArgs args{"/opt/h/halvern_app", WatchdogLaunch{4242}, 180, *version::parse_semver("1.4.0"),
                            *version::parse_semver("1.3.0"), false};
    struct Row {
        const char* name;
        const char* body;
        std::string want;  // empty: ready
    };
    const Row rows[] = {
        {"crlf", "printf '  ready\\r\\n'; exec sleep 30", ""},
        {"capital", "echo Ready; exec sleep 30", "it said \"Ready\"; ended by us"},
        {"silent", "exec sleep 30", "no answer in 0 s; ended by us"},
        {"exits", "exit 3", "it said \"\"; exited with exit code: 3"},
        {"args", "echo \"$*\" | grep -qx -- '--update-watchdog --expect 1.4.0 --from 1.3.0 --exe /opt/h/halvern_app "
                 "--parent 4242 --timeout 180' && pwd | grep -qx \"$PWD\" && echo ready; exec sleep 30",
         ""},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const auto wait = std::string(row.name) == "silent" ? std::chrono::milliseconds(300) : std::chrono::seconds(20);
        auto started = start_watchdog(script(dir.path(), row.name, row.body), args, dir.path(), wait);
        if (row.want.empty()) {
            ASSERT_TRUE(started) << started.error();
            auto p = platform::open_process(*started);
            ASSERT_TRUE(p && *p);
            ASSERT_TRUE(platform::end_process(**p));
            // Nobody here reaps it: the start must have left it to a watcher
            // of its own, or it stays a zombie of this process.
            EXPECT_TRUE(reaped_soon(*started));
        } else {
            ASSERT_FALSE(started);
            EXPECT_TRUE(started.error().starts_with("the watchdog (pid ")) << started.error();
            EXPECT_TRUE(started.error().ends_with(") is not ready: " + row.want)) << started.error();
        }
    }
    auto missing = start_watchdog(dir.path() / "none", args, dir.path());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "start " + (dir.path() / "none").string() + ": No such file or directory");
    // A step of the child's set-up that fails (here its working folder)
    // fails the start itself: no watchdog ever runs without its settings,
    // its output pipe among them.
    const fs::path program = script(dir.path(), "elsewhere", "echo ready; exec sleep 30");
    auto no_folder = start_watchdog(program, args, dir.path() / "none");
    ASSERT_FALSE(no_folder);
    EXPECT_EQ(no_folder.error(), "start " + program.string() + ": No such file or directory");
}

// --- the swap --------------------------------------------------------------------

struct SwapRig : Rig {
    fs::path exe = dir.path() / "bin" / "halvern";
    fs::path updates = dir.path() / "updates";
    base::rt::ManualRuntime sim;
    core::agent::NewAgent agent = core::agent::new_agent(core::agent::Settings{}, nullptr, core::agent::InjectedObjects{});
    std::shared_ptr<core::agent::SharedStatus> status = agent.control.status;
    std::expected<std::uint32_t, std::string> watchdog_answer = 4242u;
    std::vector<std::string> started;
    std::vector<int> steps;

    SwapRig() {
        fs::create_directories(exe.parent_path());
        fs::create_directories(updates);
        put(exe, "old program", 0755);
    }
    services::SwapRequest request(std::string_view package = "new program") {
        fetch::DownloadedUpdate update;
        update.bytes.assign(package.begin(), package.end());
        update.sha256 = staged_file::hash_open_file(write_temp(package))->sha256;
        // The manifest's text may be lower case.
        for (char& c : update.sha256) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return services::SwapRequest{std::move(update), exe, updates, "1.3.0", "1.4.0", false,
                                     std::chrono::seconds(180), agent.control};
    }
    fs::path write_temp(std::string_view bytes) {
        fs::path p = dir.path() / "package.tmp";
        put(p, bytes);
        return p;
    }
    SwapDeps deps() {
        SwapDeps d;
        d.restore = io;
        d.before_step = [this](int n) { steps.push_back(n); };
        d.start_watchdog = [this](const fs::path& program, const WatchdogArgs& args, const fs::path&) {
            std::string line;
            for (const auto& w : watchdog_command_line(args)) line += w + " ";
            started.push_back(program.string() + " " + line);
            return watchdog_answer;
        };
        return d;
    }
};

TEST(SwapExe, HandsOverWithTheBackupKeptAndTheNewFileWhole) {
    SwapRig r;
    fs::create_directories(r.updates / "previous" / "keep-me");
    put(r.updates / "previous" / "Halvern-1.2.0.exe", "older");
    put(r.updates / "previous" / "notes.txt", "x");
    put(r.updates / "health.json", "{}");
    log::ScopedCapture logs;
    auto outcome = swap_exe(r.request(), r.deps());
    ASSERT_TRUE(std::holds_alternative<services::SwapOutcome::HandedOver>(outcome.v));
    EXPECT_EQ(std::get<services::SwapOutcome::HandedOver>(outcome.v).watchdog_pid, 4242u);
    EXPECT_EQ(text_of(r.exe), "new program");
    struct stat st {};
    ::stat(r.exe.c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
    EXPECT_EQ(names_in(r.exe.parent_path()), std::vector<std::string>{"halvern"});
    EXPECT_EQ(names_in(r.updates / "previous"), (std::vector<std::string>{"Halvern-1.3.0.exe", "keep-me"}));
    EXPECT_EQ(text_of(r.updates / "previous" / "Halvern-1.3.0.exe"), "old program");
    EXPECT_EQ(logs->find("halvern_app_lib::updater::apply", "update: older backup removed").size(), 2u);
    EXPECT_EQ(names_in(r.updates), (std::vector<std::string>{"previous", "state.json"}));
    auto state = read_update_state(r.updates);
    ASSERT_TRUE(state && state->attempt);
    EXPECT_EQ(state->attempt->to, "1.4.0");
    EXPECT_EQ(state->attempt->backup_sha256, sha_of(r.updates / "previous" / "Halvern-1.3.0.exe"));
    EXPECT_EQ(state->attempt->new_sha256, sha_of(r.exe));
    ASSERT_EQ(r.started.size(), 1u);
    EXPECT_EQ(r.started[0], (r.updates / "previous" / "Halvern-1.3.0.exe").string() +
                                " --update-watchdog --expect 1.4.0 --from 1.3.0 --exe " + r.exe.string() + " --parent " +
                                std::to_string(::getpid()) + " --timeout 180 ");
    // Every copy that becomes a file of ours has its data on the disk before its rename.
    auto ops = r.files.operations();
    for (std::size_t i = 0; i < ops.size(); ++i) {
        if (!ops[i].starts_with("rename ")) continue;
        const std::string from = ops[i].substr(7, ops[i].find(' ', 7) - 7);
        bool flushed = false;
        for (std::size_t j = 0; j < i; ++j) flushed = flushed || ops[j] == "flush " + from;
        EXPECT_TRUE(flushed) << ops[i];
    }

    // Again with the same version: the backup is in place and not written.
    put(r.exe, "old program", 0755);
    logs->clear();
    (void)swap_exe(r.request(), r.deps());
    EXPECT_EQ(logs->find("halvern_app_lib::updater::apply", "update: backup of this exe already in place").size(), 1u);
}

// Where the updates folder was once open to others, another user plants at
// the backup's name, or makes the backups' folder theirs, to have the
// watchdog started from a program they can change: a link to a copy of the
// exe's bytes in a folder of theirs, a second name of such a copy, their
// own file, their own folder at `previous` holding such a link. None is
// hashed through nor run: the plant is moved aside (a folder whole), said,
// and the watchdog starts from a backup of this user's with one name, in a
// folder of this user's.
TEST(SwapExe, WhatAnotherUserPlantsAtTheBackupIsNeverHashedNorRun) {
    constexpr uid_t kOther = 65534;
    enum class Plant { Link, SecondName, OthersFile, OthersFolder };
    struct Row {
        const char* name;
        Plant plant;
        std::string said;
        bool needs_root = false;
    };
    const Row rows[] = {
        {"a link to a copy of the exe in another user's folder", Plant::Link,
         "update: the backup's name held no file of this user's (a link stands at the name, never read as the "
         "record); never hashed nor run, it is moved aside to "},
        {"a second name of a copy of the exe", Plant::SecondName,
         "update: the backup's name held no file of this user's (a file with 2 names stands at the name, never read "
         "as the record); never hashed nor run, it is moved aside to "},
        {"another user's file holding the exe's bytes", Plant::OthersFile,
         "update: the backup's name held no file of this user's (another user's file (uid 65534) stands at the name, "
         "never read as the record); never hashed nor run, it is moved aside to ",
         true},
        {"another user's folder at previous with a link at the backup's name", Plant::OthersFolder,
         " was not a folder of this user's; it is moved aside to previous.in-the-way-", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        if (row.needs_root && ::geteuid() != 0) continue;  // a second uid needs root
        SwapRig r;
        const fs::path theirs = r.dir.path() / "theirs";
        fs::create_directories(theirs);
        put(theirs / "copy", "old program", 0755);  // the exe's bytes: a digest alone passes it
        const fs::path previous = r.updates / "previous";
        const fs::path backup = previous / "Halvern-1.3.0.exe";
        fs::create_directories(previous);
        switch (row.plant) {
            case Plant::Link: fs::create_symlink(theirs / "copy", backup); break;
            case Plant::SecondName: fs::create_hard_link(theirs / "copy", backup); break;
            case Plant::OthersFile:
                put(backup, "old program", 0755);
                ASSERT_EQ(::chown(backup.c_str(), kOther, kOther), 0);
                break;
            case Plant::OthersFolder:
                fs::create_symlink(theirs / "copy", backup);
                ASSERT_EQ(::chown(previous.c_str(), kOther, kOther), 0);
                break;
        }
        // Their copy lies in a folder of theirs, where they may change it.
        if (::geteuid() == 0) {
            ASSERT_EQ(::chown(theirs.c_str(), kOther, kOther), 0);
        }
        // What the watchdog would be started from, as it is at its start.
        std::string started_from;
        SwapDeps deps = r.deps();
        deps.start_watchdog = [&](const fs::path& program, const WatchdogArgs&, const fs::path&) {
            struct stat st {}, folder {};
            if (::lstat(program.c_str(), &st) == 0 && ::lstat(program.parent_path().c_str(), &folder) == 0 &&
                S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid() && S_ISDIR(folder.st_mode) &&
                folder.st_uid == ::geteuid() && (folder.st_mode & 0077) == 0) {
                started_from = program.string() + ": " + text_of(program);
            } else {
                started_from = program.string() + ": not a file of this user's in a folder of this user's";
            }
            return std::expected<std::uint32_t, std::string>(4242u);
        };
        log::ScopedCapture logs;
        auto outcome = swap_exe(r.request(), deps);
        ASSERT_TRUE(std::holds_alternative<services::SwapOutcome::HandedOver>(outcome.v));
        EXPECT_EQ(started_from, backup.string() + ": old program");
        EXPECT_EQ(logs->containing(row.said).size(), 1u) << row.said;
        EXPECT_TRUE(logs->containing("update: backup of this exe already in place").empty());
        // The plant is kept aside as it was, and what it named untouched.
        EXPECT_EQ(text_of(theirs / "copy"), "old program");
        bool kept = false;
        const fs::path aside_in = row.plant == Plant::OthersFolder ? r.updates : previous;
        for (const auto& e : fs::directory_iterator(aside_in)) {
            const std::string n = e.path().filename().string();
            if (row.plant == Plant::OthersFolder && n.starts_with("previous.in-the-way-")) {
                kept = fs::is_symlink(e.path() / "Halvern-1.3.0.exe");
            } else if (row.plant != Plant::OthersFolder && n.starts_with("Halvern-1.3.0.exe.in-the-way-")) {
                kept = true;
            }
        }
        EXPECT_TRUE(kept) << "the plant is not kept aside";
    }
}

TEST(SwapExe, OutcomesAndWhatStaysBehind) {
    struct Row {
        const char* name;
        bool paused, session, pairing;
        bool watchdog_ok;
        std::string package_sha;  // empty: the package's own
        std::string want;         // "handed", "stopped:Paused", "not:before", "not:after"
        std::string message_part;
        std::string request = {};         // "prompt" or "kept": a request held for the owner's answer
        bool exe_changed_after = false;  // another file lies at the exe's path once it was replaced
    };
    const Row rows[] = {
        {"paused and a session", true, true, false, true, "", "stopped:Paused", "connections were paused"},
        {"a session and a pairing", false, true, true, true, "", "stopped:Session", "a session started"},
        {"a pairing", false, false, true, true, "", "stopped:Pairing", "pairing started"},
        {"a wrong package", false, false, false, true, std::string(64, 'a'), "not:before",
         "SHA-256 of the staged copy is "},
        {"no watchdog", false, false, false, false, "", "not:after",
         "watchdog: no answer; the old exe is back in place"},
        {"a request on screen for the owner, the panel closed", false, false, false, true, "", "stopped:Pairing",
         "pairing started", "prompt"},
        {"a request kept for the owner's answer, the panel closed", false, false, false, true, "", "stopped:Pairing",
         "pairing started", "kept"},
        {"the swapped exe is not the update", false, false, false, true, "", "not:after",
         "the swapped exe is not the update (SHA-256 ", "", true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SwapRig r;
        {
            std::lock_guard lock(r.status->mutex);
            r.status->status.paused = row.paused;
            if (row.session) r.status->status.live_sessions.emplace_back();
            if (row.pairing) r.status->status.pairing.panel = core::pairing::PanelState::Open;
            if (row.request == "prompt") r.status->status.pairing.prompt.emplace().request_id = "req-1";
            if (row.request == "kept") r.status->status.pairing.kept.emplace().request_id = "req-1";
        }
        if (!row.watchdog_ok) r.watchdog_answer = std::unexpected(std::string("no answer"));
        UpdateState before;
        before.failures["1.1.0"] = Failure{1, 5, "hung", false};
        ASSERT_TRUE(write_update_state(r.updates, before));
        auto q = r.request();
        if (!row.package_sha.empty()) q.update.sha256 = row.package_sha;
        auto deps = r.deps();
        if (row.exe_changed_after) {
            deps.before_step = [&r](int n) {
                if (n == 15) put(r.exe, "someone else's", 0755);
            };
        }
        auto outcome = swap_exe(std::move(q), deps);
        auto state = read_update_state(r.updates);
        ASSERT_TRUE(state);
        EXPECT_EQ(state->failures, before.failures);
        EXPECT_FALSE(state->attempt);
        EXPECT_EQ(text_of(r.exe), "old program");
        for (const auto& n : names_in(r.updates)) EXPECT_FALSE(n.starts_with("staging-")) << n;
        if (row.want.starts_with("stopped:")) {
            auto* s = std::get_if<services::SwapOutcome::StoppedAtLastMoment>(&outcome.v);
            ASSERT_TRUE(s);
            EXPECT_EQ(std::string("stopped:") + std::string(defer_reason_name(s->hold)), row.want);
            EXPECT_EQ(s->text, row.message_part);
            EXPECT_TRUE(fs::exists(r.updates / "previous" / "Halvern-1.3.0.exe"));
        } else {
            auto* n = std::get_if<services::SwapOutcome::NotApplied>(&outcome.v);
            ASSERT_TRUE(n);
            EXPECT_EQ(n->before_swap, row.want == "not:before");
            EXPECT_NE(n->message.find(row.message_part), std::string::npos) << n->message;
            if (row.exe_changed_after) {
                EXPECT_TRUE(n->message.ends_with(", 14 bytes); the old exe is back in place")) << n->message;
                EXPECT_TRUE(r.started.empty());
            }
        }
    }
}

// --- the clean-up ----------------------------------------------------------------

struct RecordingOutcomes final : OutcomeRecorder {
    std::vector<std::string> calls;
    void record_update_outcome(std::string_view from, std::string_view to, UpdateOutcome outcome,
                               std::optional<std::string_view> reason, const OutcomeAt& at,
                               std::string_view why) override {
        calls.push_back(fmt::format("{} {} {} {} {}@{} {}", from, to,
                                    outcome == UpdateOutcome::Confirmed ? "confirmed" : "rolled_back",
                                    reason.value_or("-"), at.at, at.at_source, why));
    }
};

TEST(SwapExe, AFullDiskAtAnyWriteLeavesOneWholeProgramThatTheNextStartSettles) {
    // The disk fills after `limit` bytes, swept in small steps over all the
    // swap's writes, so that each of its writes is the one that fails in
    // some run; the last run has room for everything.
    using K = StartVerdict::Kind;
    bool failed = false;
    bool handed = false;
    for (std::uint64_t limit = 0; limit <= 1400 && !handed; limit += 7) {
        SCOPED_TRACE("room for " + std::to_string(limit) + " bytes");
        SwapRig r;
        r.files.limit_space("", limit);
        auto outcome = swap_exe(r.request(), r.deps());
        handed = std::holds_alternative<services::SwapOutcome::HandedOver>(outcome.v);
        ASSERT_TRUE(handed || std::holds_alternative<services::SwapOutcome::NotApplied>(outcome.v));
        failed = failed || !handed;
        EXPECT_EQ(text_of(r.exe), handed ? "new program" : "old program");
        EXPECT_EQ(names_in(r.exe.parent_path()), std::vector<std::string>{"halvern"});
        for (const auto& n : names_in(r.updates)) EXPECT_FALSE(n.starts_with("staging-")) << n;
        const fs::path backup = r.updates / "previous" / "Halvern-1.3.0.exe";
        if (fs::exists(backup)) {
            EXPECT_EQ(text_of(backup), "old program");
        }
        auto state = read_update_state(r.updates);
        ASSERT_TRUE(state) << state.error();
        if (handed) {
            EXPECT_TRUE(state->attempt);
            break;
        }
        // An attempt the full disk kept from being cleared is the next
        // start's to settle, with room again: the old version was not
        // replaced, so the attempt was interrupted.
        RecordingOutcomes outcomes;
        CleanUpDeps deps{UpdatesIo{}, &outcomes, [] { return false; },
                         [](const fs::path&, const WatchdogArgs&, const fs::path&)
                             -> std::expected<std::uint32_t, std::string> { return 1u; },
                         r.exe};
        const auto answer = clean_up_at_start(r.updates, "1.3.0", false, deps);
        EXPECT_EQ(answer.verdict.kind, state->attempt ? K::Interrupted : K::Nothing);
        EXPECT_FALSE(read_update_state(r.updates)->attempt);
    }
    EXPECT_TRUE(failed);
    EXPECT_TRUE(handed);
}

TEST(CleanUpAtStart, VerdictsAndStateAfter) {
    using K = StartVerdict::Kind;
    struct Row {
        const char* name;
        std::optional<std::pair<const char*, const char*>> attempt;  // from, to
        std::optional<Health> health;
        bool watchdog;
        bool rolled_back;
        StartVerdict want;
        bool attempt_after;
        std::optional<std::uint32_t> strikes_of_new;  // of 1.4.0 after
        int outcomes;
    };
    const std::uint64_t T = 1'700'000'000'000;
    const Row rows[] = {
        {"nothing recorded", std::nullopt, std::nullopt, false, false, {K::Nothing, false}, false, std::nullopt, 0},
        {"new version, its watchdog runs", std::pair{"1.3.0", "1.4.0"}, std::nullopt, true, false,
         {K::OnProbation, false}, true, std::nullopt, 0},
        {"new version after a reboot, never healthy", std::pair{"1.3.0", "1.4.0"}, std::nullopt, false, false,
         {K::OnProbation, true}, true, std::nullopt, 0},
        {"new version healthy before", std::pair{"1.3.0", "1.4.0"}, Health{"1.4.0", 9, 1234, 1234, std::nullopt},
         false, false, {K::Confirmed, false}, false, std::nullopt, 1},
        {"another's health", std::pair{"1.3.0", "1.4.0"}, Health{"1.3.0", 9, 1234, 1234, std::nullopt}, false, false,
         {K::OnProbation, true}, true, std::nullopt, 0},
        {"old version back without a rollback", std::pair{"1.4.0", "1.5.0"}, std::nullopt, false, false,
         {K::Interrupted, false}, false, std::nullopt, 1},
        {"old version back after a rollback", std::pair{"1.4.0", "1.5.0"}, std::nullopt, false, true,
         {K::Stale, false}, false, std::nullopt, 0},
        {"another attempt, its watchdog runs", std::pair{"1.0.0", "2.0.0"}, std::nullopt, true, false,
         {K::Nothing, false}, true, std::nullopt, 0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Rig r;
        r.clock.set_wall_unix_ms(static_cast<std::int64_t>(T));
        const fs::path updates = r.dir.path() / "updates";
        fs::create_directories(updates / "staging-1234" / "x");
        put(updates / "staging-file", "a plain file");
        const fs::path exe = r.dir.path() / "halvern";
        put(exe, "program", 0755);
        put(r.dir.path() / ".halvern.failed-1.old", "x");
        put(r.dir.path() / ".halvern.restore-1.tmp", "x");
        put(r.dir.path() / ".halvern.other", "x");
        const fs::path cut_short = r.dir.path() / (".halvern." + std::string(32, 'q') + ".__temp__.exe");
        put(cut_short, "half a program");
        put(r.dir.path() / ".halvern.qq.__temp__.exe", "x");
        UpdateState s;
        if (row.attempt) {
            s.attempt = Attempt{row.attempt->first, row.attempt->second, exe.string(), (r.dir.path() / "backup").string(),
                                std::string(64, 'A'), std::string(64, 'B'), 1};
        }
        s.failures["1.4.0"] = Failure{1, 5, "hung", false};
        s.failures["1.5.0"] = Failure{1, 5, "hung", false};
        ASSERT_TRUE(write_update_state(updates, s));
        if (row.health) {
            ASSERT_TRUE(write_health(updates, *row.health));
        }
        RecordingOutcomes outcomes;
        int watchdogs_started = 0;
        CleanUpDeps deps{UpdatesIo{&r.files, &r.clock}, &outcomes, [&] { return row.watchdog; },
                         [&](const fs::path&, const WatchdogArgs&, const fs::path&) -> std::expected<std::uint32_t, std::string> {
                             ++watchdogs_started;
                             return 7u;
                         },
                         exe};
        const std::string version = "1.4.0";
        auto answer = clean_up_at_start(updates, version, row.rolled_back, deps);
        EXPECT_EQ(answer.verdict, row.want) << start_verdict_text(answer.verdict);
        EXPECT_EQ(answer.on_probation, row.want.kind == K::OnProbation);
        EXPECT_EQ(answer.from.has_value(), row.attempt.has_value());
        auto after = read_update_state(updates);
        ASSERT_TRUE(after);
        EXPECT_EQ(after->attempt.has_value(), row.attempt_after);
        // Failure records of versions not newer than this one are pruned.
        EXPECT_FALSE(after->failures.contains("1.4.0"));
        if (row.want.kind == K::Interrupted) {
            EXPECT_EQ(after->failures.at("1.5.0"), (Failure{2, T, "interrupted", false}));
        } else {
            EXPECT_EQ(after->failures.at("1.5.0").strikes, 1u);
        }
        EXPECT_EQ(static_cast<int>(outcomes.calls.size()), row.outcomes);
        if (row.want.kind == K::Confirmed) {
            EXPECT_EQ(outcomes.calls[0],
                      "1.3.0 1.4.0 confirmed - 1234@health_json_healthy_at proved itself before a restart (settled at "
                      "this start)");
        }
        // The recorded backup does not hash as recorded: no watchdog is started for it.
        EXPECT_EQ(watchdogs_started, 0);
        EXPECT_FALSE(fs::exists(updates / "staging-1234"));
        EXPECT_TRUE(fs::exists(updates / "staging-file"));
        EXPECT_FALSE(fs::exists(r.dir.path() / ".halvern.failed-1.old"));
        EXPECT_FALSE(fs::exists(r.dir.path() / ".halvern.restore-1.tmp"));
        EXPECT_TRUE(fs::exists(r.dir.path() / ".halvern.other"));
        // A replacement that a kill cut short: its copy goes too.
        EXPECT_FALSE(fs::exists(cut_short));
        EXPECT_TRUE(fs::exists(r.dir.path() / ".halvern.qq.__temp__.exe"));
    }
}

// A restore killed between moving the program aside and renaming the copy
// over the path, and a kill during record writes: the next start puts the
// program back and clears the writes' leftovers once they are a minute old.
TEST(CleanUpAtStart, PutsBackTheProgramARestoreLeftAsideAndClearsCutShortRecordWrites) {
    Rig r;
    const fs::path updates = r.dir.path() / "updates";
    fs::create_directories(updates);
    const fs::path exe = r.dir.path() / "halvern";
    put(r.dir.path() / ".halvern.failed-1.old", "the program", 0755);
    put(r.dir.path() / ".halvern.restore-1.tmp", "half a cop");
    const std::vector<std::string> stale = {".state.json.1.tmp", ".health.json.2.tmp", ".check.json.3.tmp"};
    for (const auto& name : stale) put(updates / name, "{\"ver");
    put(updates / ".state.json.fresh.tmp", "{");
    put(updates / "state.json.tmp", "not ours");
    const auto minute_ago = fs::file_time_type::clock::now() - std::chrono::seconds(61);
    for (const auto& name : stale) fs::last_write_time(updates / name, minute_ago);
    fs::last_write_time(updates / "state.json.tmp", minute_ago);
    r.clock.set_wall_unix_ms(std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count());
    CleanUpDeps deps{UpdatesIo{&r.files, &r.clock}, nullptr, [] { return false; }, nullptr, exe};
    log::ScopedCapture logs;
    (void)clean_up_at_start(updates, "1.4.0", false, deps);
    EXPECT_EQ(text_of(exe), "the program");
    EXPECT_EQ(names_in(r.dir.path()), (std::vector<std::string>{"halvern", "updates"}));
    EXPECT_EQ(logs->count("update: the program's path was empty after a restore cut short; the program moved aside "
                          "is put back"),
              1u);
    // A write under way now (under a minute old) and names not the records' stay.
    EXPECT_EQ(names_in(updates), (std::vector<std::string>{".state.json.fresh.tmp", "state.json.tmp"}));
}

TEST(CleanUpAtStart, AdoptsWithAWatchdogOnlyWhenTheBackupIsTheRecordedOne) {
    Rig r;
    const fs::path updates = r.dir.path() / "updates";
    const fs::path exe = r.dir.path() / "halvern";
    const fs::path backup = updates / "previous" / "Halvern-1.3.0.exe";
    fs::create_directories(backup.parent_path());
    put(exe, "new", 0755);
    put(backup, "old", 0755);
    UpdateState s;
    s.attempt = Attempt{"1.3.0", "1.4.0", exe.string(), backup.string(), sha_of(backup), sha_of(exe), 1};
    ASSERT_TRUE(write_update_state(updates, s));
    std::vector<std::string> started;
    CleanUpDeps deps{UpdatesIo{&r.files, &r.clock}, nullptr, [] { return false; },
                     [&](const fs::path& program, const WatchdogArgs& args, const fs::path&) -> std::expected<std::uint32_t, std::string> {
                         std::string line = program.string();
                         for (const auto& w : watchdog_command_line(args)) line += " " + w;
                         started.push_back(line);
                         return 99u;
                     },
                     exe};
    log::ScopedCapture logs;
    auto answer = clean_up_at_start(updates, "1.4.0", false, deps);
    EXPECT_EQ(answer.verdict, (StartVerdict{StartVerdict::Kind::OnProbation, true}));
    ASSERT_EQ(started.size(), 1u);
    EXPECT_EQ(started[0], backup.string() + " --update-watchdog --expect 1.4.0 --from 1.3.0 --exe " + exe.string() +
                              " --adopt " + std::to_string(::getpid()) + " --timeout 180");
    EXPECT_EQ(logs->find("halvern_app_lib::updater::apply", "updates: a watchdog now supervises this version").size(), 1u);

    put(backup, "changed");
    started.clear();
    (void)clean_up_at_start(updates, "1.4.0", false, deps);
    EXPECT_TRUE(started.empty());
    EXPECT_EQ(logs->find("halvern_app_lib::updater::apply",
                         "updates: the backup is not the one recorded; no watchdog, health settles it")
                  .size(),
              1u);

    // A link at the backup's name to a copy of the recorded bytes elsewhere
    // is never hashed through nor run.
    const fs::path copy = r.dir.path() / "elsewhere" / "copy";
    fs::create_directories(copy.parent_path());
    put(copy, "old", 0755);
    fs::remove(backup);
    fs::create_symlink(copy, backup);
    logs->clear();
    (void)clean_up_at_start(updates, "1.4.0", false, deps);
    EXPECT_TRUE(started.empty());
    auto refused = logs->find("halvern_app_lib::updater::apply",
                              "updates: the backup is not the one recorded; no watchdog, health settles it");
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].field_text("seen"), "a link stands at the name, never read as the record");

    // Nor is one in a folder another user may write.
    fs::remove(backup);
    put(backup, "old", 0755);
    fs::permissions(backup.parent_path(), fs::perms::all);
    fs::permissions(updates, fs::perms::all);
    logs->clear();
    (void)clean_up_at_start(updates, "1.4.0", false, deps);
    EXPECT_TRUE(started.empty());
    EXPECT_EQ(logs->count("updates: the backup's folder is not this user's own; no watchdog, health settles it"), 1u);
}

}  // namespace
}  // namespace halvern::app::updater
