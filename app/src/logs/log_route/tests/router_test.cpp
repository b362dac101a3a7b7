// The router on a manual clock: which file a line goes to, the queue's
// bounds, and the writer's start and its switch.

#include "app/src/logs/log_route/router.hpp"

#include <gtest/gtest.h>

#include "app/src/logs/log_route/file_layer.hpp"
#include "app/src/logs/log_route/session_files.hpp"
#include "app/src/logs/log_route/teardown.hpp"
#include "app/src/logs/log_route/tests/router_fixture.hpp"
#include "base/testing/eventually.hpp"
#include "platform/testing/temp_dir.hpp"
#include "platform/testing/text_files.hpp"

namespace halvern::app::log_route {
namespace {

using namespace std::chrono_literals;
using testing::RouterFixture;
using Lines = std::vector<std::string>;

TEST(SystemTargets, PathsAndTheirChildren) {
    struct Row {
        std::string_view target;
        bool system;
    };
    // A target counts when it is a listed path or lies below one after "::" with a name. So
    // "system_eventsx" is no child of "system_events", and "goodbye::" with nothing after it is
    // refused as well.
    for (const Row& r : {Row{"halvern_app_lib::system_events::win", true}, Row{"halvern_app_lib::updater::task", true},
                         Row{"halvern_app_lib::system_eventsx", false}, Row{"halvern_app_lib", false},
                         Row{"halvern_app_lib::log_route", false}, Row{"halvern_core::goodbye", true},
                         Row{"halvern_core::goodbye:", false}, Row{"halvern_core::goodbye::", false},
                         Row{"halvern_app_lib::start_failure", true}, Row{"halvern_app_lib::autostart::legacy", true},
                         Row{"halvern_core::agent", false}}) {
        EXPECT_EQ(is_system_log_target(r.target), r.system) << r.target;
    }
}

TEST(LineNamesSession, OnlyWholeMentionsAfterTheTarget) {
    struct Row {
        std::string_view line;
        std::string_view id;
        bool named;
    };
    const std::string_view stamp = "2026-12-14T14:05:09.123Z DEBUG halvern_core::agent: ";
    for (const Row& r : {
             // An id counts where it stands whole. Letters, digits, "_" and "-" next to it make it
             // part of a longer word, while a space, "=", ":", a quote or the end of the line
             // bounds it: "s1" is found in "session s1: ended" but not in "s10", "ss1" or "s1-2".
             Row{"x session=s1 y", "s1", true},
             Row{"x session=s10 y", "s1", false},
             Row{"x session=ss1", "s1", false},
             Row{"session s1: ended", "s1", true},
             Row{"x session=s1", "s1", true},
             Row{"s1", "s1", true},
             Row{"x session=s1_2", "s1", false},
             Row{"x session=s1-2", "s1", false},
             Row{"x session=\"s1\"", "s1", true},
             Row{"offer for live session 1: ICE", "1", true},
             Row{"ms=1200 n=12", "1", false},
             Row{"a=3fa9-c1d2-77 b", "3fa9-c1d2-77", true},
         }) {
        // The row's text follows the stamp, level and target, since the search begins after the
        // target.
        EXPECT_EQ(line_names_session(std::string(stamp) + std::string(r.line) + "\n", r.id), r.named) << r.line;
    }
    // The time stamp, level and target never count.
    EXPECT_FALSE(line_names_session("2026-12-14T14:05:09.123Z DEBUG halvern_core::agent: nothing\n", "14"));
    EXPECT_FALSE(line_names_session("2026-12-14T14:05:09.123Z DEBUG halvern_core::agent: nothing\n", "agent"));
    // Without a target there is no place where the message begins, so even an exact match is
    // refused.
    EXPECT_FALSE(line_names_session("s1", "s1"));  // no message at all
}

struct Routing : RouterFixture, ::testing::Test {
    Routing() { attach_writer(); }
    // A session that runs, with an open file, as the hooks leave it.
    void live(std::string id, std::uint64_t number) {
        // The record is put into the state by hand, so no open item reaches the queue and the
        // tests see nothing but their own lines. An empty session id would serve no test here, as
        // lines are matched by it.
        std::lock_guard lock(router->state_mutex);
        SessionLogEntry e;
        e.session_id = std::move(id);
        e.file_number = number;
        e.file_open = true;
        // Both marks matter for routing: a started session shares the lines that name nobody, and
        // its deadline after the end is the long one.
        e.started = true;
        e.admitted = true;
        e.accepted_at = clock.now();
        router->state.sessions.push_back(std::move(e));
    }
    void end(std::string_view id) {
        std::lock_guard lock(router->state_mutex);
        for (auto& e : router->state.sessions) {
            // The end takes the clock's present time, so the times in a test count from this call.
            if (e.session_id == id) e.ended = SessionEnd{clock.now(), "viewer_left"};
        }
    }
};

TEST_F(Routing, WithNoSessionEveryLineGoesToTheSystemLog) {
    // No record has this id, so naming it changes nothing. File 0 is the system log, and a system
    // line goes there once.
    route("a line session=abc");
    route("a system line", true);
    EXPECT_EQ(lines(), (Lines{"0 a line session=abc", "0 a system line"}));
}

TEST_F(Routing, OneLiveSession) {
    live("abc", 1);
    route("naming session=abc");
    route("naming nothing");
    route("a system line", true);
    // A line that names nothing goes to the live session's file instead of the system log. A
    // system line goes to both, with the system log first.
    EXPECT_EQ(lines(), (Lines{"1 naming session=abc", "1 naming nothing", "0 a system line", "1 a system line"}));
}

// The file layer's lines are routed by their bodies alone: a session id in
// a field counts, one in the target never does, and the writer gets the
// body with its time, level and target to put in front.
TEST_F(Routing, TheFileLayersLinesGoByWhatTheirBodiesName) {
    live("abc", 1);
    // This id is also the start of the targets below. If the target counted as a mention, the
    // first line would go to file 2 as well.
    live("halvern", 2);
    FileLayerSink sink(router, log::Filter(log::Level::Debug));
    auto record = [](std::string target, std::string message, std::vector<log::Field> fields) {
        log::Record r;
        r.level = log::Level::Debug;
        r.target = std::move(target);
        r.message = std::move(message);
        r.fields = std::move(fields);
        r.wall_unix_ms = 1'797'256'709'000;
        return r;
    };
    sink.write(record("halvern_core::agent", "agent: a line", {{"session", "abc"}}));
    sink.write(record("halvern_core::agent", "agent: naming nothing", {}));
    sink.write(record("halvern_app_lib::system", "system: a system line", {}));
    EXPECT_EQ(sent(), (Lines{"line 1 halvern_core::agent: agent: a line session=abc",
                             "line 1 halvern_core::agent: agent: naming nothing",
                             "line 2 halvern_core::agent: agent: naming nothing",
                             "line 0 halvern_app_lib::system: system: a system line",
                             "line 1 halvern_app_lib::system: system: a system line",
                             "line 2 halvern_app_lib::system: system: a system line"}));
    // What sent() gave back is exactly what the sink's lines were charged when queued. A
    // difference between the two sums would make the bound drift.
    EXPECT_EQ(gauge->lines.load(), 0u);
    EXPECT_EQ(gauge->bytes.load(), 0u);
}

TEST_F(Routing, TwoLiveSessions) {
    live("abc", 1);
    live("def", 2);
    route("naming nothing");
    route("naming session=def");
    route("naming session=abc and session=def");
    // A line that names nobody goes to both files, one that names a session to that file alone,
    // and one that names both to both, in the order of the records.
    EXPECT_EQ(lines(), (Lines{"1 naming nothing", "2 naming nothing", "2 naming session=def",
                              "1 naming session=abc and session=def", "2 naming session=abc and session=def"}));
}

TEST_F(Routing, AnEndedSessionKeepsItsTeardownThenOnlyItsOwnLines) {
    live("abc", 1);
    {
        std::lock_guard lock(router->state_mutex);
        router->state.sessions[0].started = true;  // its deadline: end + 30 s
    }
    end("abc");
    clock.advance(2s);
    route("naming nothing");
    route("a system line", true);
    // Two seconds after the end the session still shares the lines that name nobody, as its
    // teardown is logged by them.
    EXPECT_EQ(lines(), (Lines{"1 naming nothing", "0 a system line", "1 a system line"}));
    clock.advance(2s);
    route("naming nothing");
    route("naming session=abc");
    route("a system line", true);
    // At four seconds that share is over. The unnamed line and the system line now go to the
    // system log alone, while a line naming the session still reaches its file.
    EXPECT_EQ(lines(), (Lines{"0 naming nothing", "1 naming session=abc", "0 a system line"}));
    // Past its deadline a mention is no mention.
    clock.advance(25s);
    // This is 2 + 2 + 25 = 29 s after the end, one second before the deadline.
    route("naming session=abc");
    EXPECT_EQ(lines(), (Lines{"1 naming session=abc"}));
    clock.advance(1s);
    route("naming session=abc");
    // At exactly 30 s the deadline has passed, though the record is still in the list. The line is
    // not lost: it goes to the system log.
    EXPECT_EQ(lines(), (Lines{"0 naming session=abc"}));
}

TEST_F(Routing, ARecordWithoutAFileTakesNoLines) {
    live("abc", 1);
    {
        std::lock_guard lock(router->state_mutex);
        router->state.sessions[0].file_open = false;
    }
    route("naming session=abc");
    route("naming nothing");
    // A session without an open file counts as absent for both kinds of line, so they fall back to
    // the system log instead of waiting for a file.
    EXPECT_EQ(lines(), (Lines{"0 naming session=abc", "0 naming nothing"}));
}

TEST_F(Routing, TheQueueHoldsAtMost128000Lines) {
    // Each line has two bytes, 256,000 in all, so the bound on lines is reached long before the
    // one on bytes.
    for (int i = 0; i < 128'000; ++i) route_line(*router, false, "x\n");
    EXPECT_EQ(gauge->lines.load(), 128'000u);
    route_line(*router, false, "dropped\n");
    EXPECT_EQ(router->state.system_counters->lost.load(), 1u);
    // The writer takes one off the gauge: the next line is queued.
    gauge->lines.fetch_sub(1);
    // The item itself stays in the queue: the bound goes by the gauge, not by what the queue
    // holds. Two bytes are the size of one "x\n".
    gauge->bytes.fetch_sub(2);
    route_line(*router, false, "queued\n");
    EXPECT_EQ(router->state.system_counters->lost.load(), 1u);
    EXPECT_EQ(gauge->lines.load(), 128'000u);
}

TEST_F(Routing, AndAtMost64MiBytes) {
    std::string big((64u << 20) - 10, 'b');
    route_line(*router, false, big);
    // Ten bytes are free, so eleven are refused and counted as one lost line, with the gauge left
    // as it was.
    route_line(*router, false, std::string(11, 'x'));
    EXPECT_EQ(router->state.system_counters->lost.load(), 1u);
    // Ten bytes fill the bound exactly and are accepted: the limit itself is still allowed.
    route_line(*router, false, std::string(10, 'y'));
    EXPECT_EQ(router->state.system_counters->lost.load(), 1u);
    EXPECT_EQ(gauge->bytes.load(), 64u << 20);
}

// A line for several live files is one item with one copy of its bytes.
TEST_F(Routing, ALineForEveryLiveFileIsOneItemWithOneCopy) {
    for (std::uint64_t n = 1; n <= 3; ++n) live("s" + std::to_string(n), n);
    const std::string line = "2026-12-14T14:05:09.123Z DEBUG halvern_core::agent: naming nothing\n";
    route_line(*router, false, line);
    EXPECT_EQ(gauge->lines.load(), 3u);
    // The lines are counted once for each file, the bytes once for the item.
    EXPECT_EQ(gauge->bytes.load(), line.size());
    log_file::WorkBatch batch;
    // The batch is taken straight from the receiver, not through sent(), which would split the
    // item into one text for each file and hide that it is one.
    ASSERT_TRUE(rx->try_take(batch));
    std::vector<std::pair<std::size_t, std::string>> entries;
    batch.for_each(
        [&](const log_file::QueuedLine& l) {
            EXPECT_EQ(l.file(0), 1u);
            EXPECT_EQ(l.file(l.file_count() - 1), 3u);
            entries.emplace_back(l.file_count(), std::string(l.text));
            return true;
        },
        [&](log_file::LogWork&) { return true; });
    // One entry for three files, with its newline still on, shows that the text was queued
    // unchanged.
    EXPECT_EQ(entries, (std::vector<std::pair<std::size_t, std::string>>{{3, line}}));
}

// Each file counts against the bound: a line that would pass it is lost for
// every file it was for.
TEST_F(Routing, ALineForMoreFilesThanTheBoundHasRoomForIsLostForEach) {
    live("abc", 1);
    live("def", 2);
    // Three files a line: 42,666 lines fill 127,998 of the 128,000.
    for (int i = 0; i < 42'667; ++i) route_line(*router, true, "x\n");
    // The last line would have made 128,001. It is not given to the two files that had room: it is
    // dropped whole, with one loss in each of the three counters.
    EXPECT_EQ(gauge->lines.load(), 127'998u);
    EXPECT_EQ(router->state.system_counters->lost.load(), 1u);
    EXPECT_EQ(router->state.sessions[0].counters->lost.load(), 1u);
    EXPECT_EQ(router->state.sessions[1].counters->lost.load(), 1u);
    // One file's line still fits.
    route_line(*router, false, "2026-12-14T14:05:09.123Z DEBUG halvern_core::agent: naming session=abc\n");
    EXPECT_EQ(gauge->lines.load(), 127'999u);
    EXPECT_EQ(router->state.sessions[0].counters->lost.load(), 1u);
}

TEST_F(Routing, AGoneWriterCountsTheLine) {
    live("abc", 1);
    // Dropping the receiver leaves the router with a writer handle whose sends fail.
    rx.reset();
    route("naming session=abc");
    EXPECT_EQ(router->state.sessions[0].counters->lost.load(), 1u);
    // The room taken for the line is given back when the send fails; otherwise a gone writer would
    // leave the gauge filling up.
    EXPECT_EQ(gauge->lines.load(), 0u);
}

TEST(RouterWithoutWriter, LinesAreDroppedUncounted) {
    RouterFixture f;
    f.route("before the writer");
    EXPECT_EQ(f.router->state.system_counters->lost.load(), 0u);
    f.attach_writer();
    // Nobody answers the stop here, so the teardown waits out its one second before it returns.
    teardown_router(*f.router, "app_exit");
    f.route("after the teardown");
    // Neither line was queued, and with no losses, refusals or sessions to tell of, the stop is
    // the one item the teardown sent.
    EXPECT_EQ(f.sent(), (Lines{"stop"}));
    EXPECT_EQ(f.router->state.system_counters->lost.load(), 0u);
}

TEST(SetSessionLog, WithoutAWriterOpensNothingAndSaysNothing) {
    RouterFixture f;
    session_log_accepted(*f.router, "s1", 7);
    // The level and the switch are stored even with no writer to act on them, so they are in place
    // when one starts. The accepted session stays without a file, and no line claims that files
    // were opened.
    set_session_log(*f.router, "debug", true);
    EXPECT_EQ(f.router->state.level_text, "debug");
    EXPECT_TRUE(f.router->state.session_log_on);
    EXPECT_FALSE(f.router->state.sessions[0].file_open);
    EXPECT_TRUE(f.logs->containing("the files of the sessions live now are opened").empty());
}

// The real start: its threads, its folder and its refusals.
TEST(LogRouter, StartsOnceAndNeverAfterTheTeardown) {
    platform::TempDir dir{"halvern-log-router"};
    RouterSettings settings = RouterFixture::quiet();
    RouterEnvironment env;
    env.logs_dir = [&]() -> base::Result<std::filesystem::path> { return dir.path() / "logs"; };
    auto router = std::make_shared<RouterShared>(settings, env);
    log::ScopedCapture logs;
    auto first = log_router(router);
    ASSERT_TRUE(std::holds_alternative<StartedNow>(first));
    EXPECT_EQ(std::get<StartedNow>(first).logs_dir, dir.path() / "logs");
    // A second start leaves the running writer alone and says so with its own outcome, which is no
    // error.
    EXPECT_TRUE(std::holds_alternative<AlreadyRunning>(log_router(router)));
    EXPECT_TRUE(writer_running(*router));
    route_line(*router, false, "one line\n");
    teardown_router(*router, "app_exit");
    // The teardown waited for the writer's answer to the stop, so the file can be read at once.
    EXPECT_EQ(platform::read_text(dir.path() / "logs" / "system.log"), "one line\n");
    auto again = log_router(router);
    // A teardown marks the router closed for good. A late start gets this text instead of a second
    // writer that nobody would stop.
    ASSERT_TRUE(std::holds_alternative<std::string>(again));
    EXPECT_EQ(std::get<std::string>(again), "the log files are closed: the app is on its way out");
    EXPECT_FALSE(writer_running(*router));
}

TEST(LogRouter, AFolderThatCannotBeMadeIsTheOpenError) {
    platform::TempDir dir{"halvern-log-router"};
    platform::write_text(dir.path() / "logs", "a file in the folder's place");
    RouterEnvironment env;
    env.logs_dir = [&]() -> base::Result<std::filesystem::path> { return dir.path() / "logs"; };
    auto router = std::make_shared<RouterShared>(RouterFixture::quiet(), env);
    auto started = log_router(router);
    ASSERT_TRUE(std::holds_alternative<std::string>(started));
    // Only the beginning is compared, as the rest is the system's own wording.
    EXPECT_TRUE(std::get<std::string>(started).starts_with("open " + (dir.path() / "logs" / "system.log").string() + ": "))
        << std::get<std::string>(started);
    EXPECT_FALSE(writer_running(*router));
}

// The logs folder is the user's own, as the data folder is: through a link
// the log's lines would land in a folder of someone's choice. A link is
// refused, naming it, and nothing is written where it points; a folder of
// ours that others may write is closed first.
TEST(LogRouter, ALinkAtTheLogsFolderIsRefusedAndALooseFolderClosed) {
    namespace fs = std::filesystem;
    platform::TempDir dir{"halvern-log-router"};
    platform::TempDir elsewhere{"halvern-log-elsewhere"};
    // The target is open to all, so a write through the link would not fail for want of rights and
    // the empty folder below does prove something.
    fs::permissions(elsewhere.path(), fs::perms::all);
    const fs::path logs = dir.path() / "logs";
    fs::create_directory_symlink(elsewhere.path(), logs);
    RouterEnvironment env;
    env.logs_dir = [&]() -> base::Result<fs::path> { return logs; };
    auto router = std::make_shared<RouterShared>(RouterFixture::quiet(), env);
    auto refused = log_router(router);
    ASSERT_TRUE(std::holds_alternative<std::string>(refused));
    EXPECT_EQ(std::get<std::string>(refused), logs.string() + " is a link, not a folder of this user's");
    EXPECT_FALSE(writer_running(*router));
    // The refused start left no writer, so this line is dropped on the way.
    route_line(*router, false, "never written\n");
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));

    // This removes the link itself, not the folder it points to.
    fs::remove(logs);
    fs::create_directory(logs);
    fs::permissions(logs, fs::perms::all);
    auto loose = std::make_shared<RouterShared>(RouterFixture::quiet(), env);
    ASSERT_TRUE(std::holds_alternative<StartedNow>(log_router(loose)));
    // The start took the rights of group and others away and left the owner's: 0777 became 0700.
    EXPECT_EQ(fs::status(logs).permissions() & fs::perms::all, fs::perms::owner_all);
    teardown_router(*loose, "app_exit");
}

TEST(LogRouter, AThreadThatDoesNotStartIsTheOpenErrorAndAHousekeeperOnlyAWarning) {
    platform::TempDir dir{"halvern-log-router"};
    RouterSettings settings = RouterFixture::quiet();
    // The fixture's settings have this off; without it the second thread would not be asked for.
    settings.housekeeping = true;
    RouterEnvironment env;
    env.logs_dir = [&]() -> base::Result<std::filesystem::path> { return dir.path() / "logs"; };
    env.start_thread = [](std::string name, std::function<void()> body) -> base::Result<void> {
        // The thread is told apart by its name. The writer's thread still starts, so the log runs
        // and the failure costs a warning.
        if (std::string_view(name) == "halvern-log-housekeeping") return base::fail("Resource temporarily unavailable");
        std::thread(std::move(body)).detach();
        return {};
    };
    auto router = std::make_shared<RouterShared>(settings, env);
    log::ScopedCapture logs;
    EXPECT_TRUE(std::holds_alternative<StartedNow>(log_router(router)));
    EXPECT_EQ(logs->containing("log files: the housekeeping thread did not start (Resource temporarily unavailable); "
                               "lines the files lose are reported only on exit, and a session's file closes only then")
                  .size(),
              1u);
    // The writer runs on a detached thread that nobody joins, so it is stopped here, before the
    // temporary folder goes.
    teardown_router(*router, "app_exit");

    env.start_thread = [](std::string, std::function<void()>) -> base::Result<void> { return base::fail("no threads"); };
    auto refused = std::make_shared<RouterShared>(settings, env);
    auto started = log_router(refused);
    ASSERT_TRUE(std::holds_alternative<std::string>(started));
    // A writer thread that fails to start is fatal to the start, and its reason comes at the end
    // of the error that names the file.
    EXPECT_TRUE(std::get<std::string>(started).ends_with("system.log: no threads"));
}

}  // namespace
}  // namespace halvern::app::log_route
