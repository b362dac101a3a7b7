// A process killed at any instant of a list write leaves a list that loads,
// holding every key whose write completed, a backup that loads, and a mode
// file that is never less strict than the list: the writer runs in a child
// that reports each completed write on a pipe, and the parent kills it at
// random instants.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <set>

#include "base/log/log.hpp"
#include "core/admission/viewer_keys/list_writes.hpp"
#include "core/admission/viewer_keys/tests/test_keys.hpp"
#include "platform/testing/temp_dir.hpp"

namespace halvern::core::viewer_keys {
namespace {

[[noreturn]] void write_forever(const fs::path& list_path, const fs::path& backup_path, int out) {
    log::set_filter(log::Filter(log::Level::Off));
    auto& files = platform::real_files();
    KeyList list;
    std::optional<std::string> base;
    auto load = load_viewer_keys_file(list_path, files);
    if (auto* loaded = std::get_if<ListLoad::Loaded>(&load.outcome)) {
        list = loaded->list;
        base = loaded->bytes;
    } else if (!std::holds_alternative<ListLoad::Absent>(load.outcome)) {
        ::_exit(3);
    }
    for (int i = 0;; ++i) {
        KeyList next = list;
        std::string report;
        if (next.keys.size() >= 48) {
            // Told before the write: once it starts, the keys reported so
            // far may be gone.
            if (::write(out, "R\n", 2) != 2) ::_exit(1);
            next.keys.erase(next.keys.begin(), next.keys.begin() + 32);
        } else {
            auto key = testing::fresh_key();
            std::int64_t user = 1 + (key.key_id.bytes[0] | (key.key_id.bytes[1] << 8) | (key.key_id.bytes[2] << 16));
            next.keys.push_back(testing::listed(key, user));
            report = key.key_id.text;
        }
        if (i % 3 == 1) next.trusted_devices_mode = !next.trusted_devices_mode;
        auto written = write_list(list_path, backup_path, next, base, list.trusted_devices_mode, "add", Disk::system());
        if (!written) ::_exit(2);
        base = std::move(*written);
        list = std::move(next);
        if (report.empty()) continue;
        report += '\n';
        if (::write(out, report.data(), report.size()) != static_cast<ssize_t>(report.size())) ::_exit(1);
    }
}

TEST(Durability, KilledWritesLeaveALoadableList) {
    // In memory where the machine has it, so that each write's flushes do not
    // make the test slow; a kill tests the same steps on any file system.
    std::optional<platform::TempDir> scratch;
    try {
        scratch.emplace("halvern-keys", "/dev/shm");
    } catch (const std::runtime_error&) {
        scratch.emplace("halvern-keys");
    }
    const fs::path dir = scratch->path();
    const auto list_path = dir / "viewer_keys.json";
    const auto backup_path = dir / "viewer_keys.json.bak";
    auto& files = platform::real_files();
    std::mt19937 random(20261216);
    std::set<std::string> reported;  // written and not removed since
    int writes_seen = 0;
    int writes_awaited = 0;  // the writes each round waits for before its kill

    for (int round = 0; round < 200; ++round) {
        SCOPED_TRACE(round);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(fds[0]);
            write_forever(list_path, backup_path, fds[1]);
        }
        ::close(fds[1]);
        // Wait for a few completed writes (none in some rounds), then kill
        // the child a random instant later, likely inside the next write.
        const int wanted = static_cast<int>(random() % 3);
        writes_awaited += wanted;
        std::string pending;
        int seen = 0;
        auto take_reports = [&](int timeout_ms) {
            pollfd pfd{fds[0], POLLIN, 0};
            if (::poll(&pfd, 1, timeout_ms) <= 0) return false;
            char buf[512];
            auto n = ::read(fds[0], buf, sizeof buf);
            if (n <= 0) return false;
            pending.append(buf, static_cast<std::size_t>(n));
            std::size_t eol;
            while ((eol = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, eol);
                pending.erase(0, eol + 1);
                if (line == "R") {
                    reported.clear();
                    continue;
                }
                reported.insert(line);
                ++seen;
                ++writes_seen;
            }
            return true;
        };
        while (seen < wanted && take_reports(10'000)) {
        }
        auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(random() % 4000);
        while (std::chrono::steady_clock::now() < until) {
        }
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        while (take_reports(0)) {
        }
        ::close(fds[0]);
        ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself: " << WEXITSTATUS(status);

        auto load = load_viewer_keys_file(list_path, files);
        if (std::holds_alternative<ListLoad::Absent>(load.outcome)) {
            ASSERT_EQ(writes_seen, 0);
            continue;
        }
        auto* loaded = std::get_if<ListLoad::Loaded>(&load.outcome);
        ASSERT_NE(loaded, nullptr) << std::get<ListLoad::Damaged>(load.outcome).damage.display();
        std::set<std::string> listed;
        for (const auto& k : loaded->list.keys) listed.insert(k.key.key_id.text);
        for (const auto& id : reported) ASSERT_TRUE(listed.contains(id)) << id;

        auto backup = load_viewer_keys_file(backup_path, files);
        ASSERT_FALSE(std::holds_alternative<ListLoad::Damaged>(backup.outcome))
            << std::get<ListLoad::Damaged>(backup.outcome).damage.display();
        if (loaded->list.trusted_devices_mode) {
            ASSERT_NE(read_mode_file(list_path, files).kind, ModeFileState::Kind::Observe);
        }
    }
    // Every write a round waited for was reported; how many more came
    // before a kill depends on the machine's speed.
    EXPECT_GE(writes_seen, writes_awaited);
}

}  // namespace
}  // namespace halvern::core::viewer_keys
