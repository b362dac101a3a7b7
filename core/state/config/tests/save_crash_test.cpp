// A process killed in the middle of saving the settings leaves config.json
// old or new, never a mix: the saver runs in a child that tells the parent
// each time it starts a save, and the parent kills it while saves go on.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/log/log.hpp"
#include "core/state/config/settings_load.hpp"
#include "core/state/config/settings_writer.hpp"
#include "core/state/config/tests/test_files.hpp"
#include "platform/testing/temp_dir.hpp"

namespace halvern::core::config {
namespace {

namespace fs = std::filesystem;

Config named(std::string name) {
    Config c;
    c.device_id = "0b1e8c4e-5d7b-4b8e-9a3e-1f2a3b4c5d6e";
    c.server_url = production_server_url();
    c.name = std::move(name);
    // A large value widens the moment a kill can land inside a write.
    c.game_launch_learned = std::string(256 * 1024, c.name[0]);
    return c;
}

// Forks a child that saves `a` and `b` by turns with `save`, writing one byte
// to a pipe before each save; kills it after `saves_seen` bytes, once
// `moment()` holds (or after a second of waiting for it).
template <class Save, class Moment>
void kill_during_saves(int saves_seen, Save save, Moment moment) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::close(fds[0]);
        log::set_filter(log::Filter(log::Level::Off));
        for (int i = 0;; ++i) {
            char one = 1;
            if (::write(fds[1], &one, 1) != 1) ::_exit(1);
            save(i);
        }
    }
    ::close(fds[1]);
    char buf[64];
    int seen = 0;
    while (seen < saves_seen) {
        // A child that never starts saving must not hang the test.
        pollfd pfd{fds[0], POLLIN, 0};
        if (::poll(&pfd, 1, 10'000) <= 0) break;
        auto n = ::read(fds[0], buf, std::min<int>(saves_seen - seen, sizeof buf));
        if (n <= 0) break;
        seen += static_cast<int>(n);
    }
    auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (!moment() && std::chrono::steady_clock::now() < give_up) {
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ::close(fds[0]);
    EXPECT_TRUE(WIFSIGNALED(status));
}

TEST(SaveCrash, KilledWriteConfigLeavesOldOrNew) {
    platform::TempDir tmp;
    const auto path = tmp.path() / "config.json";
    const Config a = named("A"), b = named("B");
    ASSERT_TRUE(write_config(a, path));
    for (int round = 0; round < 24; ++round) {
        SCOPED_TRACE(round);
        kill_during_saves(
            1 + round % 6, [&](int i) { (void)write_config(i % 2 ? b : a, path); },
            // Every other round waits until a temporary file is being written.
            [&] {
                if (round % 2 == 0) return true;
                for (const auto& e : fs::directory_iterator(tmp.path())) {
                    if (e.path().extension() == ".tmp") return true;
                }
                return false;
            });
        auto text = testing::read_text(path);
        auto read = deserialize_config(text);
        ASSERT_TRUE(read) << read.error().display();
        EXPECT_TRUE(*read == a || *read == b);
    }
}

TEST(SaveCrash, KilledInPlaceWriteNeverLocksTheOwnerOut) {
    platform::TempDir tmp;
    const auto path = tmp.path() / "config.json";
    const Config a = named("A"), b = named("B");
    ASSERT_TRUE(write_config(a, path));
    const auto full_size = serialize_config(a).size();
    for (int round = 0; round < 24; ++round) {
        SCOPED_TRACE(round);
        kill_during_saves(
            1 + round % 3,
            [&](int i) {
                // Another program holds the file for good, so each save
                // writes in place.
                static platform::FaultyFiles files;
                static base::ManualClock clock;
                static Disk disk{&files, &base::system_random(), &clock, [](base::Duration d) { clock.advance(d); }};
                files.hold_rename("config.json", 1'000'000);
                (void)overwrite_config_in_place(i % 2 ? b : a, path, disk);
            },
            // Kill it while the file is cut short.
            [&] {
                std::error_code ec;
                return fs::file_size(path, ec) < full_size;
            });
        auto loaded = load_config(tmp.path());
        ASSERT_TRUE(loaded) << loaded.error().display();
        EXPECT_TRUE(loaded->name == "A" || loaded->name == "B");
        EXPECT_EQ(loaded->device_id, a.device_id);
        EXPECT_TRUE(deserialize_config(testing::read_text(path)));
    }
}

}  // namespace
}  // namespace halvern::core::config
