#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>

#include <gtest/gtest.h>

#include "base/random.hpp"
#include "base/uuid.hpp"
#include "game-helper/record/filetime.hpp"
#include "game-helper/startup/state_file_step.hpp"
#include "game-helper/supervisor/supervisor.hpp"
#include "platform/files.hpp"
#include "platform/testing/temp_dir.hpp"
#include "platform/testing/text_files.hpp"

namespace gh = halvern::game_helper;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t kWall = gh::kFiletimeUnixEpoch + 17'000'000'000'000'000ULL;  // 1,700,000,000,000 ms
constexpr std::uint64_t kWallMs = 1'700'000'000'000ULL;

struct Folder {
    halvern::platform::TempDir dir;
    halvern::base::ManualClock clock;
    gh::HelperLog log = gh::helper_log_file(dir.path());
    Folder() { log.clock = &clock; }
    std::string take_log() {
        auto path = dir.path() / "helper.log";
        if (!fs::exists(path)) return {};
        auto text = halvern::platform::read_text(path);
        fs::remove(path);
        return text;
    }
};

}  // namespace

TEST(StateFileSnapshot, TimesBecomeWallMillisecondsAndFocusSaturates) {
    gh::Instant pass = gh::Instant{} + 10'000s;
    auto state = gh::new_supervisor_state({}, pass - 5s);
    state.focus_set_foreground = 4'000'000'000u;
    state.focus_key_and_set_foreground = 400'000'000u;
    state.failed_launch_mark = gh::MarkSetAt{pass - 1500ms};
    auto file = gh::snapshot_state_file(state, pass, kWall, 42, true);
    EXPECT_EQ(file.since_ms, kWallMs - 5000);
    EXPECT_EQ(file.updated_ms, kWallMs);
    EXPECT_EQ(file.focus_set_foreground, 4'294'967'295u);
    EXPECT_EQ(file.failed_launch_since_ms, kWallMs - 1500);
    EXPECT_TRUE(file.elevated);

    // A later instant, or one that would go before 1601, takes the wall now;
    // a carried mark is written unchanged.
    state.state_since = pass + 1s;
    state.failed_launch_mark = gh::MarkSetAtUnixMs{123};
    file = gh::snapshot_state_file(state, pass, kWall, 42, true);
    EXPECT_EQ(file.since_ms, kWallMs);
    EXPECT_EQ(file.failed_launch_since_ms, 123u);
    EXPECT_EQ(gh::filetime_of_instant(gh::Instant{}, pass, 5), 5u);
    EXPECT_EQ(gh::unix_ms_from_filetime(gh::kFiletimeUnixEpoch - 1), 0u);
}

TEST(StateFileLayout, ExactTextAndTheReadersForms) {
    gh::StateFile file;
    file.state = gh::HelperState::GaveUp;
    file.reason = "Игра\n\"x\"\x1f";
    file.since_ms = 1;
    file.updated_ms = 2;
    file.pid = 3;
    file.failed_launch_since_ms = 4;
    EXPECT_EQ(gh::serialize_state_file(file),
              "{\n  \"format\": 1,\n  \"state\": \"gave_up\",\n  \"reason\": \"Игра\\n\\\"x\\\"\\u001f\",\n"
              "  \"since_ms\": 1,\n  \"updated_ms\": 2,\n  \"pid\": 3,\n  \"elevated\": false,\n  \"launches\": 0,\n"
              "  \"failed_starts\": 0,\n  \"focus_set_foreground\": 0,\n  \"focus_uia\": 0,\n  \"focus_refused\": 0,\n"
              "  \"launch_pending\": false,\n  \"failed_launch_since_ms\": 4\n}");

    struct Row {
        const char* name;
        std::string text;
        std::string error;  // empty: read
    };
    const std::string members =
        R"("format":1,"state":"idle","reason":"r","since_ms":1,"updated_ms":2,"pid":3,"elevated":false,)"
        R"("launches":0,"failed_starts":0,"focus_set_foreground":0,"focus_uia":0,"focus_refused":0)";
    for (const auto& row : std::vector<Row>{
             {"empty", "", "state.json unreadable: "},
             {"blank", "  \n ", "state.json unreadable: "},
             {"format 2", "{" + std::string(members).replace(9, 1, "2") + "}", "state.json has format 2"},
             {"optional members absent, a future one ignored", "{" + members + R"(,"later":[1]})", ""},
             {"array without the last two", R"([1,"running","r",1,2,3,true,0,0,0,0,0])", ""},
             {"unknown state", "{" + std::string(members).replace(20, 4, "busy") + "}", "state.json unreadable: "},
             {"duplicate", "{" + members + R"(,"pid":4})", "state.json unreadable: "},
             {"trailing text", "{" + members + "} x", "state.json unreadable: "},
         }) {
        SCOPED_TRACE(row.name);
        auto read = gh::parse_state_file(row.text);
        if (row.error.empty()) {
            ASSERT_TRUE(read) << read.error();
            EXPECT_FALSE(read->launch_pending);
            EXPECT_FALSE(read->failed_launch_since_ms);
        } else {
            ASSERT_FALSE(read);
            EXPECT_EQ(read.error().rfind(row.error, 0), 0u) << read.error();
        }
    }
    // The end-of-input message names its line and column.
    EXPECT_NE(gh::parse_state_file("").error().find("line 1"), std::string::npos) << gh::parse_state_file("").error();
}

TEST(StateFileCarryOver, AFutureMarkIsOfAgeZeroAndStaysWallTime) {
    Folder f;
    auto state = gh::new_supervisor_state({}, f.clock.now());
    state.dirty = false;
    gh::StateFile last;
    last.state = gh::HelperState::GaveUp;
    last.reason = "gave up";
    last.failed_launch_since_ms = kWallMs + 60'000;
    gh::carry_over_last_state(state, last, kWall, f.log);
    EXPECT_EQ(state.failed_launch_mark, gh::FailedLaunchMark(gh::MarkSetAtUnixMs{kWallMs + 60'000}));
    EXPECT_TRUE(state.dirty);
    auto text = f.take_log();
    EXPECT_NE(text.find("INFO helper: the last run's failed-launch mark is carried over (set 0.0 min ago; that run was "
                        "gave_up: gave up): the app shows «Игра не запускается» until the game runs 60.0 s with its "
                        "window; nothing is launched for it\n"),
              std::string::npos)
        << text;

    last.failed_launch_since_ms = kWallMs - 90'000;
    gh::carry_over_last_state(state, last, kWall, f.log);
    EXPECT_NE(f.take_log().find("(set 1.5 min ago;"), std::string::npos);
}

TEST(StateFileStep, WritesFirstOnDirtyAndEveryThirtySecondsAndReportsARunOfFailuresOnce) {
    Folder f;
    auto write_dir = f.dir.path() / "user";
    fs::create_directory(write_dir);
    auto& files = halvern::platform::real_files();
    auto state = gh::new_supervisor_state({}, f.clock.now());
    gh::StateFileStep step;
    auto t = f.clock.now();
    auto updated = [&] { return gh::read_state_file(write_dir / "state.json").value()->updated_ms; };
    auto pass = [&](gh::Duration at, bool dirty) {
        state.dirty = dirty;
        step.run(state, t + at, kWall + static_cast<std::uint64_t>(at.count() / 100), 1, false, files, write_dir, f.log);
        EXPECT_FALSE(state.dirty) << "cleared whether it writes or not";
    };
    pass(0s, false);
    auto first = updated();
    pass(10s, false);
    EXPECT_EQ(updated(), first);
    pass(11s, true);
    EXPECT_EQ(updated(), kWallMs + 11'000);
    pass(40900ms, false);
    EXPECT_EQ(updated(), kWallMs + 11'000) << "29.9 s since the last try";
    pass(41s, false);
    EXPECT_EQ(updated(), kWallMs + 41'000);

    fs::remove_all(write_dir);
    for (int i = 0; i < 20; ++i) pass(42s + i * 1s, true);
    fs::create_directory(write_dir);
    pass(70s, true);
    auto text = f.take_log();
    EXPECT_EQ(text.find("WARN"), text.rfind("WARN")) << text;
    EXPECT_NE(text.find("WARN helper: state.json not written in " + write_dir.string() + ": "), std::string::npos);
    EXPECT_NE(text.find("INFO helper: state.json written again\n"), std::string::npos) << text;
}

TEST(StateFileWrite, AFailedFlushLeavesTheOldFileAndALinkIsNotWrittenThrough) {
    halvern::platform::TempDir dir;
    halvern::platform::FaultyFiles files;
    gh::StateFile old;
    old.reason = "old";
    ASSERT_TRUE(gh::write_state_file(files, dir.path(), old));
    files.fail_flush(".state.json.", 1);
    gh::StateFile next;
    next.reason = "new";
    EXPECT_FALSE(gh::write_state_file(files, dir.path(), next));
    EXPECT_EQ(gh::read_state_file(dir.path() / "state.json").value()->reason, "old");

    // A link at the very name the writer draws for its temporary.
    auto target = dir.path() / "elsewhere";
    halvern::platform::write_text(target, "keep");
    halvern::base::SeededRandom drawn(7);
    fs::create_symlink(target, dir.path() / (".state.json." + halvern::base::uuid_v4(drawn).value() + ".tmp"));
    halvern::base::SeededRandom random(7);
    ASSERT_TRUE(gh::write_state_file(files, dir.path(), next, random));
    EXPECT_EQ(halvern::platform::read_text(target), "keep");
    EXPECT_EQ(gh::read_state_file(dir.path() / "state.json").value()->reason, "new");
    EXPECT_EQ((fs::status(dir.path() / "state.json").permissions() & fs::perms::all), fs::perms::owner_read | fs::perms::owner_write);
}

// The writer killed at any moment leaves a whole file, old or new, that the
// agent's reader takes.
TEST(StateFileWrite, KilledWritersNeverLeaveATornFile) {
    halvern::platform::TempDir dir;
    gh::StateFile file;
    file.reason = std::string(3000, 'r');
    ASSERT_TRUE(gh::write_state_file(dir.path(), file));
    std::mt19937 random(7);
    for (int run = 0; run < 200; ++run) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            gh::StateFile mine = file;
            bool told = false;
            for (std::uint32_t i = 0;; ++i) {
                mine.launch_pending = (i % 2) != 0;
                mine.pid = i;
                (void)gh::write_state_file(dir.path(), mine);
                if (!told) {
                    told = ::write(ready[1], "x", 1) == 1;
                }
            }
        }
        ::close(ready[1]);
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        ::usleep(std::uniform_int_distribution<useconds_t>(0, 3000)(random));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        auto back = gh::read_state_file(dir.path() / "state.json");
        ASSERT_TRUE(back && *back) << "run " << run << ": " << (back ? "none" : back.error());
        EXPECT_EQ((*back)->reason, file.reason);
    }
}
