#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/src/start/instance_probe/instance_probe.hpp"
#include "base/log/capture_sink.hpp"
#include "platform/process.hpp"
#include "platform/single_instance.hpp"
#include "platform/testing/temp_dir.hpp"
#include "platform/testing/text_files.hpp"

namespace halvern::app::instance_probe {
namespace {

const platform::InstanceNames kNames = platform::instance_names("com.halvern.agent");

// A running instance in this process: the lock held, the window served by
// a thread that answers (or, when stuck, never does).
class FakeInstance {
public:
    FakeInstance(const std::filesystem::path& dir, bool window, bool answers)
        : lock_(std::move(**platform::take_instance_lock(dir, kNames))) {
        if (!window) return;
        fd_ = *platform::listen_instance_window(dir, kNames);
        thread_ = std::thread([this, answers] {
            while (!stop_) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 20) <= 0) continue;
                int conn = -1;
                auto msg = platform::accept_window_message(fd_, &conn);
                if (!msg) continue;
                if (answers) {
                    platform::answer_window_message(conn);
                } else {
                    stuck_.push_back(conn);
                }
            }
        });
    }
    ~FakeInstance() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        for (int c : stuck_) ::close(c);
        if (fd_ >= 0) ::close(fd_);
    }

private:
    platform::InstanceLock lock_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::vector<int> stuck_;
    std::thread thread_;
};

std::filesystem::path self() { return *platform::this_program_path(); }

TEST(InstanceProbe, Outcomes) {
    platform::TempDir dir;
    EXPECT_TRUE(std::holds_alternative<NoInstance>(find_running_instance(dir.path(), kNames, self())));
    {
        FakeInstance lock_only(dir.path(), false, false);
        EXPECT_TRUE(std::holds_alternative<LockWithoutWindow>(find_running_instance(dir.path(), kNames, self())));
    }
    // The lock file left behind by an instance that ended: nobody holds it.
    EXPECT_TRUE(std::holds_alternative<NoInstance>(find_running_instance(dir.path(), kNames, self())));
    {
        FakeInstance answering(dir.path(), true, true);
        auto outcome = find_running_instance(dir.path(), kNames, self());
        ASSERT_TRUE(std::holds_alternative<Answers>(outcome));
        // A copy of the program at another path is another program.
        auto foreign = find_running_instance(dir.path(), kNames, dir.path() / "copy-of-halvern_app");
        ASSERT_TRUE(std::holds_alternative<ForeignWindow>(foreign));
        EXPECT_EQ(std::get<ForeignWindow>(foreign).pid, static_cast<std::uint32_t>(::getpid()));
        EXPECT_EQ(std::get<ForeignWindow>(foreign).image, self().string());
    }
    {
        FakeInstance stuck(dir.path(), true, false);
        auto outcome = find_running_instance(dir.path(), kNames, self(), std::chrono::milliseconds(100));
        ASSERT_TRUE(std::holds_alternative<Hung>(outcome));
        EXPECT_GE(std::get<Hung>(outcome).after_ms, 100u);
        EXPECT_EQ(std::get<Hung>(outcome).error, std::to_string(ETIMEDOUT));
    }
}

TEST(InstanceProbe, ReportsAndOnlyHungEndsTheLaunch) {
    log::ScopedCapture logs;
    EXPECT_FALSE(report_outcome(NoInstance{}));
    EXPECT_FALSE(report_outcome(ForeignWindow{42, "/opt/other"}));
    EXPECT_FALSE(report_outcome(Answers{3}));
    EXPECT_TRUE(report_outcome(Hung{"110", 10001}));
    EXPECT_EQ(logs->find(log::Level::Debug, "instance probe: no running Halvern; this is the first instance").size(), 1u);
    auto foreign = logs->containing("instance probe: a window under Halvern's single-instance name belongs to another");
    ASSERT_EQ(foreign.size(), 1u);
    EXPECT_EQ(foreign[0].field_text("image"), "/opt/other");
    auto hung = logs->containing("instance probe: the running Halvern did not answer within 10 s");
    ASSERT_EQ(hung.size(), 1u);
    EXPECT_EQ(hung[0].level, log::Level::Error);
    EXPECT_EQ(hung[0].field_text("timeout_ms"), "10000");
    EXPECT_EQ(hung[0].field_text("exit_code"), "4");
    EXPECT_EQ(hung[0].field_text("after_ms"), "10001");
}

// The runtime folder holds the lock and the hand-over socket: the one
// XDG_RUNTIME_DIR names is this user's own as the /tmp fallback is. A
// folder of ours anyone may write is closed; a link, another user's folder
// or a missing one is refused, naming the folder.
TEST(InstanceProbe, TheRuntimeFolderIsThisUsersOwnGivenOrNot) {
    namespace fs = std::filesystem;
    platform::FakeEnvironment env;
    auto dir = platform::instance_dir(env);
    ASSERT_TRUE(dir) << dir.error().display();
    EXPECT_EQ(dir->parent_path(), "/tmp");
    EXPECT_EQ(fs::status(*dir).permissions() & fs::perms::all, fs::perms::owner_all);

    platform::TempDir tmp;
    const fs::path mine = tmp.path() / "mine";
    fs::create_directory(mine);
    fs::permissions(mine, fs::perms::all);
    auto given = platform::instance_dir(platform::FakeEnvironment{{"XDG_RUNTIME_DIR", mine.string()}});
    ASSERT_TRUE(given) << given.error().display();
    EXPECT_EQ(*given, mine);
    EXPECT_EQ(fs::status(mine).permissions() & fs::perms::all, fs::perms::owner_all) << "closed to others";

    const fs::path link = tmp.path() / "link";
    fs::create_directory_symlink(mine, link);
    const fs::path theirs = tmp.path() / "theirs";
    fs::create_directory(theirs);
    fs::permissions(theirs, fs::perms::all);
    const bool root = ::geteuid() == 0;
    if (root) {
        EXPECT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    }
    struct Row {
        fs::path folder;
        std::string refused;
    };
    std::vector<Row> rows = {{link, link.string() + " is a link, not a folder of this user's"},
                             {tmp.path() / "none", (tmp.path() / "none").string() + " (XDG_RUNTIME_DIR) does not exist"}};
    if (root) rows.push_back({theirs, theirs.string() + " is not a folder of this user's"});
    for (const auto& row : rows) {
        SCOPED_TRACE(row.folder.string());
        auto refused = platform::instance_dir(platform::FakeEnvironment{{"XDG_RUNTIME_DIR", row.folder.string()}});
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().display(), row.refused);
    }
    if (root) {
        EXPECT_EQ(fs::status(theirs).permissions() & fs::perms::all, fs::perms::all) << "another user's left alone";
    }
}

}  // namespace
}  // namespace halvern::app::instance_probe
