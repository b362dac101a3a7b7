// The judgement of the orchestrator's end on real files in a temporary
// folder: ends × leaving marks × probation × relaunch records, each row
// with its outcome, its lines and the record afterwards.

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "app/src/supervision/supervise/judge.hpp"
#include "app/src/supervision/supervise/relaunch.hpp"
#include "app/src/supervision/supervise/relaunches.hpp"
#include "base/log/capture_sink.hpp"
#include "base/log/log.hpp"
#include "core/orchestrator/agent/status.hpp"
#include "core/session/input_session/injector.hpp"
#include "platform/testing/temp_dir.hpp"

namespace halvern::app::supervise {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::uint64_t kNow = 1'800'000'000'000;
constexpr std::uint64_t kMin = 60'000;

std::optional<std::string> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

struct Row {
    const char* name;
    OrchestratorEnd end{OrchestratorEnd::Returned{}};
    std::vector<std::optional<std::string>> leaving{std::nullopt};  // the answers in turn; the last repeats
    std::optional<std::string> record{};                             // the file's text; none: missing
    enum class Place { File, Directory, Link, NoDataDir } place = Place::File;
    bool probation = false, watchdog = false;
    core::agent::PauseKept pause = core::agent::PauseKept::NotPaused;
    bool hidden = false;
    bool start_fails = false;
    // What it comes to.
    std::string outcome{};
    std::optional<std::string> record_after{};  // none: as before (or missing)
    std::vector<std::string> lines{};           // messages that must be there, in part
    bool cleaned = true;                      // link down, sessions gone, release, pause kept
    std::optional<std::string> exit_why{};      // the exit's fallback started with
    std::optional<std::pair<bool, bool>> started_with{};  // hidden, paused
};

std::string times(std::initializer_list<std::uint64_t> at) { return relaunches_text(RelaunchTimes(at)); }

std::vector<Row> rows() {
    using P = Row::Place;
    const std::string three = times({kNow - 50 * kMin, kNow - 20 * kMin, kNow - 1 * kMin});
    return {
        {.name = "the exit was asked",
         .leaving = {"the app's exit was requested"},
         .outcome = "Leaving(\"the app's exit was requested\")",
         .lines = {"supervise: the orchestrator ended while the app leaves; nothing to do"},
         .cleaned = false},
        {.name = "an update's apply",
         .leaving = {"an update is being applied"},
         .outcome = "Leaving(\"an update is being applied\")",
         .lines = {"supervise: the orchestrator ended during an update's apply; no relaunch"},
         .cleaned = false},
        {.name = "returned, no record yet",
         .outcome = "Relaunched(4711)",
         .record_after = times({kNow}),
         .lines = {"supervise: the orchestrator stopped while the app was not leaving",
                   "supervise: relaunching the app to get the link to the server back",
                   "supervise: the new process started; it waits for this one to exit — exiting"},
         .exit_why = "relaunched",
         .started_with = std::pair{false, false}},
        {.name = "failed, three within the hour",
         .end = {OrchestratorEnd::Failed{"signaling: refused"}},
         .record = three,
         .outcome = "StaysDown(\"the relaunch limit\")",
         .lines = {"supervise: the orchestrator stopped with an error: signaling: refused; no link to the server any "
                   "more",
                   "supervise: the app relaunched itself 3 times within the hour already"}},
        {.name = "two recent, one 61 minutes old, one 2 hours ahead",
         .end = {OrchestratorEnd::Panicked{"abc", "main"}},
         .record = times({kNow - 61 * kMin, kNow - 30 * kMin, kNow - 2 * kMin, kNow + 120 * kMin}),
         .outcome = "Relaunched(4711)",
         .record_after = times({kNow - 30 * kMin, kNow - 2 * kMin, kNow}),
         .lines = {"supervise: the orchestrator panicked (the panic's line is above)"},
         .exit_why = "relaunched",
         .started_with = std::pair{false, false}},
        {.name = "4,097 bytes",
         .record = "{\"at\":[]}" + std::string(4088, ' '),
         .outcome = "StaysDown(\"the relaunches' record unreadable\")",
         .lines = {"the relaunches' record cannot be read (4097 bytes, over 4096)"}},
        {.name = "a directory in its place",
         .place = P::Directory,
         .outcome = "StaysDown(\"the relaunches' record unreadable\")",
         .lines = {"the relaunches' record cannot be read (not a file)"}},
        {.name = "a link in its place",
         .record = times({}),
         .place = P::Link,
         .outcome = "StaysDown(\"the relaunches' record unreadable\")",
         .lines = {"the relaunches' record cannot be read (not a file)"}},
        {.name = "not JSON",
         .record = "relaunched!",
         .outcome = "StaysDown(\"the relaunches' record unreadable\")",
         .lines = {"the relaunches' record cannot be read (garbled: "}},
        {.name = "a second at",
         .record = "{\"at\":[1],\"at\":[2]}",
         .outcome = "StaysDown(\"the relaunches' record unreadable\")",
         .lines = {"(garbled: duplicate field `at`"}},
        {.name = "an empty object, one-element array form after",
         .record = "{}",
         .outcome = "Relaunched(4711)",
         .record_after = times({kNow}),
         .exit_why = "relaunched",
         .started_with = std::pair{false, false}},
        {.name = "cancelled with a readable record",
         .end = {OrchestratorEnd::Cancelled{}},
         .record = "[" + times({kNow - kMin}) + "]",
         .outcome = "Leaving(\"the runtime is shutting down\")",
         .lines = {"supervise: the orchestrator ended while the app leaves; nothing to do"}},
        {.name = "on probation with its watchdog",
         .probation = true,
         .watchdog = true,
         .outcome = "ToWatchdog",
         .lines = {"supervise: a new version on probation lost its orchestrator: no relaunch"},
         .exit_why = "handed to the update's watchdog"},
        {.name = "on probation, no watchdog",
         .probation = true,
         .outcome = "Relaunched(4711)",
         .record_after = times({kNow}),
         .exit_why = "relaunched",
         .started_with = std::pair{false, false}},
        {.name = "paused, the save failing, the window hidden",
         .pause = core::agent::PauseKept::NotWritten,
         .hidden = true,
         .outcome = "Relaunched(4711)",
         .record_after = times({kNow}),
         .exit_why = "relaunched",
         .started_with = std::pair{true, true}},
        {.name = "paused, saved",
         .pause = core::agent::PauseKept::Written,
         .outcome = "Relaunched(4711)",
         .record_after = times({kNow}),
         .exit_why = "relaunched",
         .started_with = std::pair{false, false}},
        {.name = "the exe does not start",
         .record = times({kNow - 5 * kMin}),
         .start_fails = true,
         .outcome = "StaysDown(\"the new process did not start\")",
         .lines = {"supervise: the new process did not start (/x not started: No such file or directory)",
                   "supervise: the relaunch taken back out of its record"},
         .started_with = std::pair{false, false}},
        {.name = "leaving starts during the judgement",
         .leaving = {std::nullopt, "the app's exit was requested"},
         .outcome = "Leaving(\"the app's exit was requested\")",
         .record_after = times({}),
         .lines = {"supervise: the app started leaving before the relaunch; no relaunch"}},
        {.name = "no data directory",
         .place = P::NoDataDir,
         .outcome = "StaysDown(\"no data directory\")",
         .lines = {"supervise: no data directory for the relaunches' record (create config dir: denied)"}},
    };
}

class Releasing final : public core::input_session::Injector {
public:
    std::promise<void> entered;
    std::shared_future<void> go;
    explicit Releasing(std::shared_future<void> go) : go(std::move(go)) {}
    void release_all() override {
        entered.set_value();
        go.wait();
    }
    base::Result<void> apply_input(const protocol::InputMessage&, const core::input_session::InputContext&) override {
        return {};
    }
    void backend_session_start() override {}
    void backend_session_end() override {}
    bool reads_cursor() override { return false; }
    bool classify_key_press(const protocol::InputMessage&, const core::input_session::InputContext&) override {
        return true;
    }
};

TEST(Judge, EndsMarksAndRecords) {
    for (const Row& row : rows()) {
        SCOPED_TRACE(row.name);
        log::ScopedCapture cap(log::Level::Trace);
        platform::TempDir dir("halvern-judge");
        const fs::path file = dir.path() / kRelaunchesFile;
        if (row.place == Row::Place::Directory) fs::create_directory(file);
        if (row.place == Row::Place::Link) {
            write_file(dir.path() / "elsewhere.json", *row.record);
            fs::create_symlink(dir.path() / "elsewhere.json", file);
        } else if (row.record) {
            write_file(file, *row.record);
        }

        SuperviseContext context;
        auto agent = core::agent::new_agent(core::agent::Settings{}, nullptr, core::agent::InjectedObjects{});
        core::agent::AgentControl control = agent.control;
        control.status->status.connected = true;
        control.status->status.live_sessions.resize(2);
        control.status->status.live_sessions[0].session_id = "s-1";
        control.status->status.live_sessions[1].session_id = "s-2";
        context.control = control;

        std::size_t leaving_asked = 0;
        int releases = 0, pauses = 0;
        std::vector<std::string> applies, exits;
        std::optional<std::pair<bool, bool>> started;
        int recorded = 0;
        JudgeSeams s;
        s.leaving_reason = [&]() -> std::optional<std::string_view> {
            const auto& answer = row.leaving[std::min(leaving_asked++, row.leaving.size() - 1)];
            return answer ? std::optional<std::string_view>(*answer) : std::nullopt;
        };
        s.ended_for_update_apply = [&](std::string_view why) {
            applies.emplace_back(why);
            if (why == "an update is being applied") {
                HLOG_WARN("halvern_app_lib::system",
                          "supervise: the orchestrator ended during an update's apply; no relaunch — if the apply "
                          "fails, the app stays up with no link to the server");
            }
        };
        s.release_all = [&](SuperviseContext&) { ++releases; };
        s.keep_pause = [&](SuperviseContext&) {
            ++pauses;
            return row.pause;
        };
        s.on_probation = [&] { return row.probation; };
        s.watchdog_is_running = [&] { return row.watchdog; };
        s.data_dir = [&]() -> base::Result<fs::path> {
            if (row.place == Row::Place::NoDataDir) return base::fail(base::Error("create config dir: denied"));
            return dir.path();
        };
        s.now_unix_ms = [] { return kNow; };
        s.relaunch_hidden = [&](SuperviseContext&) { return row.hidden; };
        s.relaunch_self = [&](bool hidden, bool paused) -> std::expected<std::uint32_t, std::string> {
            started = std::pair{hidden, paused};
            if (row.start_fails) return std::unexpected(std::string("/x not started: No such file or directory"));
            return 4711u;
        };
        s.record_end = [&](const OrchestratorEnd&) { ++recorded; };
        s.start_exit_fallback = [&](SuperviseContext&, std::string_view why) { exits.emplace_back(why); };

        const std::optional<std::string> before =
            row.place == Row::Place::File ? read_file(file) : std::optional<std::string>();
        SuperviseOutcome outcome = judge_orchestrator_end(context, row.end, s);
        EXPECT_EQ(outcome_text(outcome), row.outcome);
        if (row.place == Row::Place::File) {
            EXPECT_EQ(read_file(file), row.record_after ? row.record_after : before);
        }
        for (const auto& part : row.lines) EXPECT_EQ(cap->containing(part).size(), 1u) << part;
        EXPECT_EQ(releases, row.cleaned ? 1 : 0);
        EXPECT_EQ(pauses, row.cleaned ? 1 : 0);
        {
            std::lock_guard lock(control.status->mutex);
            EXPECT_EQ(control.status->status.connected, !row.cleaned);
            EXPECT_EQ(control.status->status.live_sessions.size(), row.cleaned ? 0u : 2u);
        }
        if (row.cleaned) {
            EXPECT_EQ(cap->containing("supervise: session taken off the list").size(), 2u);
        }
        EXPECT_EQ(exits, row.exit_why ? std::vector<std::string>{*row.exit_why} : std::vector<std::string>{});
        EXPECT_EQ(recorded, row.exit_why ? 1 : 0);
        EXPECT_EQ(started, row.started_with);
        if (std::string(row.name) == "an update's apply") {
            EXPECT_EQ(applies, std::vector<std::string>{"an update is being applied"});
        }
        if (std::string(row.name) == "failed, three within the hour") {
            auto limit = cap->containing("relaunched itself 3 times");
            ASSERT_EQ(limit.size(), 1u);
            EXPECT_EQ(limit[0].field_text("again_in_s"), "600");  // the oldest, 50 minutes ago
        }
    }
}

TEST(Judge, TheRecordsReaderTellsGarbledTimesAndTakesTheArrayForm) {
    struct Case {
        const char* text;
        std::optional<RelaunchTimes> times;
    };
    for (const Case& c : {
             Case{"{\"at\":[1,2]}", RelaunchTimes{1, 2}},
             Case{"[{\"at\":[3]}]", RelaunchTimes{3}},
             Case{"[]", RelaunchTimes{}},
             Case{"{\"other\":{\"x\":1},\"at\":[]}", RelaunchTimes{}},
             Case{"{\"at\":[-1]}", std::nullopt},
             Case{"{\"at\":[1.5]}", std::nullopt},
             Case{"{\"at\":[18446744073709551616]}", std::nullopt},
             Case{"{\"at\":[\"1\"]}", std::nullopt},
             Case{"[{\"at\":[]},{\"at\":[]}]", std::nullopt},
             Case{"{\"at\":[1]} x", std::nullopt},
         }) {
        auto got = parse_relaunches(c.text);
        EXPECT_EQ(got.has_value(), c.times.has_value()) << c.text << (got ? "" : " " + got.error());
        if (got && c.times) {
            EXPECT_EQ(*got, *c.times) << c.text;
        }
    }
    EXPECT_EQ(relaunches_text({1, 2}), "{\"at\":[1,2]}");
    EXPECT_EQ(relaunch_arguments(12, true, true),
              (std::vector<std::string>{"--relaunched-from", "12", "--hidden", "--paused"}));
    EXPECT_EQ(relaunch_arguments(12, false, false), (std::vector<std::string>{"--relaunched-from", "12"}));
}

// The record a full disk defeats: its write is flushed before it is put in
// place, and a write that fails leaves the record as it was and nothing
// beside it.
// A kill during a write leaves the write's temporary beside the record;
// the reader clears those old enough to be a crashed write's, and leaves a
// live one (another copy of the program's at a hand-over) alone.
TEST(Judge, TheReaderClearsWhatCrashedWritesLeft) {
    platform::TempDir dir("halvern-judge");
    const fs::path file = dir.path() / kRelaunchesFile;
    write_file(file, times({kNow}));
    const auto now = fs::file_time_type::clock::now();
    struct Left {
        std::string name;
        std::chrono::seconds age;
        bool kept;
    };
    const Left left[] = {
        {".relaunches.json.0b1e8c4e-5d7b-4b8e-9a3e-1f2a3b4c5d6e.tmp", 120s, false},
        {".relaunches.json.7c9e6679-7425-40de-944b-e07fc1f90ae7.tmp", 61s, false},
        {".relaunches.json.a3bb189e-8bf9-4888-9912-ace4e6543002.tmp", 5s, true},
        {".relaunches.json.tmp", 120s, true},      // not a name the writer gives
        {".config.json.c.tmp", 120s, true},        // another record's
    };
    for (const auto& l : left) {
        write_file(dir.path() / l.name, "{\"at\":[");
        fs::last_write_time(dir.path() / l.name, now - l.age);
    }
    auto read = read_relaunches(file);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, RelaunchTimes{kNow});
    for (const auto& l : left) EXPECT_EQ(fs::exists(dir.path() / l.name), l.kept) << l.name;
}

TEST(Judge, TheRecordIsPutInPlaceWholeOrNotAtAll) {
    platform::TempDir dir("halvern-judge");
    const fs::path file = dir.path() / kRelaunchesFile;
    const std::string before = times({kNow - kMin});
    write_file(file, before);
    auto listing = [&] {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
        return names;
    };
    const std::vector<std::string> only_the_record{std::string(kRelaunchesFile)};
    for (const char* fault : {"write", "flush", "rename", "full disk"}) {
        SCOPED_TRACE(fault);
        platform::FaultyFiles files;
        const std::string f = fault;
        if (f == "write") files.fail_write(std::string(kRelaunchesFile), 1, "no space left on device");
        if (f == "flush") files.fail_flush(std::string(kRelaunchesFile), 1);
        if (f == "rename") files.hold_rename(std::string(kRelaunchesFile), 1);
        if (f == "full disk") files.limit_space(std::string(kRelaunchesFile), 4);
        auto written = write_relaunches(file, RelaunchTimes{kNow - kMin, kNow}, files);
        EXPECT_FALSE(written);
        EXPECT_EQ(read_file(file), before);
        EXPECT_EQ(listing(), only_the_record);
    }
    platform::FaultyFiles files;
    ASSERT_TRUE(write_relaunches(file, RelaunchTimes{kNow}, files));
    EXPECT_EQ(read_file(file), times({kNow}));
    EXPECT_EQ(listing(), only_the_record);
    const auto ops = files.operations();
    ASSERT_EQ(ops.size(), 3u) << ::testing::PrintToString(ops);
    EXPECT_TRUE(ops[0].starts_with("flush ")) << ops[0];
    EXPECT_TRUE(ops[1].starts_with("rename ") && ops[1].ends_with(" " + file.string())) << ops[1];
    EXPECT_EQ(ops[2], "flush folder " + dir.path().string());
}

TEST(Judge, AReleaseThatHangsIsLeftRunningOneThatEndsIsSaid) {
    log::ScopedCapture cap(log::Level::Trace);
    std::promise<void> go;
    auto injector = std::make_shared<Releasing>(go.get_future().share());
    auto entered = injector->entered.get_future();
    SuperviseContext context;
    context.injector = injector;
    release_held_input(context, 50ms);  // the thread waits for `go`
    EXPECT_EQ(cap->containing("supervise: the injector's release did not finish in time").size(), 1u);
    EXPECT_EQ(entered.wait_for(30s), std::future_status::ready);
    go.set_value();

    std::promise<void> go_now;
    go_now.set_value();
    context.injector = std::make_shared<Releasing>(go_now.get_future().share());
    release_held_input(context, 30s);
    EXPECT_EQ(cap->count("supervise: every key and button the injector held released"), 1u);
}

TEST(JudgeDeathTest, TheExitFallbackEndsTheProcessWithFive) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(force_exit_after_grace("relaunched", 0s), testing::ExitedWithCode(5), "");
}

}  // namespace
}  // namespace halvern::app::supervise
