// Each session's own file on a manual clock: its name and first line, the
// notes into the other live files, when it is due and why it closes, and
// the housekeeping turn that closes it and reports lost lines.

#include "app/src/logs/log_route/session_files.hpp"

#include <gtest/gtest.h>

#include "app/src/logs/log_route/housekeeping.hpp"
#include "app/src/logs/log_route/tests/router_fixture.hpp"

namespace halvern::app::log_route {
namespace {

using namespace std::chrono_literals;
using testing::RouterFixture;
using Lines = std::vector<std::string>;

struct SessionFiles : RouterFixture, ::testing::Test {
    SessionFiles() {
        attach_writer();
        files_on();
    }
    // A request taken and its start admitted at once: the session's file.
    void accept(std::string_view id, std::int64_t user = 7) {
        session_log_accepted(*router, id, user);
        session_log_admitted(*router, id);
    }
    // A request taken, its start not admitted (yet).
    void request(std::string_view id, std::int64_t user = 7) { session_log_accepted(*router, id, user); }
    bool turn() { return housekeeping_turn(*router, clock.now()); }
    std::vector<std::string> closed() {
        std::vector<std::string> out;
        for (auto& s : sent()) {
            if (s.starts_with("close ")) out.push_back(s);
        }
        return out;
    }
};

TEST(SessionFileName, LocalTimeAndTheIdsTag) {
    EXPECT_EQ(session_file_name({2026, 12, 14, 14, 5, 9}, "3fa9-c1d2-77"), "2026-12-14_14-05-09_3fa9-c1d.log");
    EXPECT_EQ(session_file_name({2026, 1, 2, 3, 4, 5}, "__..//"), "2026-01-02_03-04-05_session.log");
    EXPECT_EQ(session_file_name({2026, 1, 2, 3, 4, 5}, "../../x"), "2026-01-02_03-04-05_x.log");
}

TEST_F(SessionFiles, TheFirstLineNamesTheSessionAndItsSurroundings) {
    accept("3fa9-c1d2-77", 555);
    auto items = sent();
    ASSERT_EQ(items, (Lines{"open 1 2026-12-14_14-05-09_3fa9-c1d.log"}));
    const auto& open = opens.at(0);
    EXPECT_NE(open.first_line.find(" INFO halvern_app_lib::log_file: session log opened session=3fa9-c1d2-77 "
                                   "telegram_user_id=555 build=1.4.2 (dev) log_level=debug pid=4242 "
                                   "requested=2026-12-14 14:05:09 file=2026-12-14_14-05-09_3fa9-c1d.log alongside=- "
                                   "opened_on=request_accepted\n"),
              std::string::npos)
        << open.first_line;
    EXPECT_EQ(open.detail, "session=3fa9-c1d2-77 telegram_user_id=555 alongside=-");
    auto said = logs->find(log::Level::Debug, "session log: this session's lines go to its own file from here");
    ASSERT_EQ(said.size(), 1u);
    EXPECT_EQ(said[0].field_text("file"), "sessions\\2026-12-14_14-05-09_3fa9-c1d.log");
    EXPECT_EQ(said[0].field_text("file_open"), "false") << "not before its start is admitted";
    auto admitted = logs->containing("session log: the session's start was admitted; its file opens with the lines held");
    ASSERT_EQ(admitted.size(), 1u);
    EXPECT_EQ(admitted[0].field_text("file_open"), "true");
}

// A request's lines are held until its start is admitted, then written
// first into its own file, in order; a request that is never admitted has
// no file and keeps none of its lines, even those after its end: the
// summary says how many there were, from whom and why, once an interval.
TEST_F(SessionFiles, ARequestsLinesWaitForItsAdmissionAndAreDroppedWhenItNeverComes) {
    request("a1");
    request("r1", 9);
    (void)sent();
    route("first of session=a1");
    route("session=r1 refused");
    route("naming nothing");
    route("second of a1");
    EXPECT_EQ(lines(), (Lines{"0 naming nothing"})) << "nothing of a request goes anywhere yet";
    session_log_admitted(*router, "a1");
    EXPECT_EQ(sent(), (Lines{"open 1 2026-12-14_14-05-09_a1.log",
                             "line 1 2026-12-14T14:05:09.123Z DEBUG halvern_core::agent: first of session=a1",
                             "line 1 2026-12-14T14:05:09.123Z DEBUG halvern_core::agent: second of a1"}));
    route("third of a1");
    EXPECT_EQ(lines(), (Lines{"1 third of a1"}));

    session_log_ended(*router, "r1", "busy");
    session_log_refused(*router, 9, "busy");
    session_log_refused(*router, 11, "unbound");
    route("after the end of r1");
    // A message that came for a refused request after its end: no line of
    // its own, counted as a late one of its asker's.
    session_log_late(*router, 9, "session_end");
    EXPECT_EQ(lines(), Lines{}) << "an ended request's lines go nowhere until its deadline";
    EXPECT_TRUE(router->state.sessions[1].held.empty());
    clock.advance(3s);
    (void)turn();
    EXPECT_EQ(router->state.sessions.size(), 1u) << "its record went, with no file to close";
    EXPECT_EQ(closed(), Lines{});
    clock.advance(7s);
    (void)turn();
    EXPECT_EQ(lines(), (Lines{"0 session requests not admitted in the last 10 s: 3 (telegram_user_id 9: busy 2; "
                              "telegram_user_id 11: unbound 1); their 2 lines were not kept; late messages for "
                              "requests never admitted: 1 (telegram_user_id 9: session_end 1), not read"}));
    clock.advance(10s);
    (void)turn();
    EXPECT_EQ(lines(), Lines{}) << "nothing new, no line";
}

// What comes late for requests never admitted is said in its interval's
// summary even when that interval refused nothing: how many, of which
// kind, whose (as far as the PC still knew); and a line a request logged
// after its end, alone, is said too.
TEST_F(SessionFiles, LateMessagesAreSaidInAnIntervalWithNoRefusal) {
    const struct {
        const char* name;
        std::function<void()> count;
        const char* said;
    } cases[] = {
        {"late messages alone",
         [this] {
             for (int i = 0; i < 3; ++i) session_log_late(*router, 9, "ice");
             session_log_late(*router, 9, "session_end");
             session_log_late(*router, std::nullopt, "session_end");
         },
         "0 session requests not admitted in the last 10 s: none; late messages for requests never admitted: 5 "
         "(telegram_user_id 9: ice 3, session_end 1; 1 whose request is no longer remembered), not read"},
        {"a line after an end, alone",
         [this] {
             // The summary that tells e2's end comes before its late line.
             request("e1");
             session_log_ended(*router, "e1", "busy");
             clock.advance(9s);
             request("e2");
             session_log_ended(*router, "e2", "busy");
             clock.advance(1s);
             (void)turn();
             (void)sent();
             route("late of e2");
         },
         "0 session requests not admitted in the last 10 s: none; 1 lines of earlier ones were not kept"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.count();
        EXPECT_EQ(lines(), Lines{}) << "not before the interval is over";
        clock.advance(10s);
        (void)turn();
        EXPECT_EQ(lines(), (Lines{c.said}));
    }
}

// What a request holds is bounded: past 64 lines it counts them, and its
// file says how many were not kept.
TEST_F(SessionFiles, ARequestHoldsBoundedLines) {
    request("a1");
    for (std::size_t i = 0; i < kHeldLinesMost + 5; ++i) route(fmt::format("line {} of a1", i));
    EXPECT_EQ(router->state.sessions[0].held.size(), kHeldLinesMost);
    (void)sent();
    session_log_admitted(*router, "a1");
    auto got = lines();
    ASSERT_EQ(got.size(), kHeldLinesMost + 1);
    EXPECT_EQ(got[0], "1 line 0 of a1");
    EXPECT_NE(got.back().find("session log: 5 lines of this session's request before its start was admitted were "
                              "not kept (it holds 64 lines or 32768 bytes at most) session=a1"),
              std::string::npos)
        << got.back();
}

TEST_F(SessionFiles, ASecondSessionIsNotedInTheFirstsFileAtItsStartAndListsIt) {
    accept("aaa");
    session_log_started(*router, "aaa");
    accept("bbb");
    EXPECT_EQ(opens.size(), 0u);
    EXPECT_EQ(sent(), (Lines{"open 1 2026-12-14_14-05-09_aaa.log", "open 2 2026-12-14_14-05-09_bbb.log"}));
    EXPECT_NE(opens[0].first_line.find("alongside=- "), std::string::npos);
    EXPECT_NE(opens[1].first_line.find("alongside=aaa "), std::string::npos);
    // Its start puts it beside the first: the first's file is told.
    session_log_started(*router, "bbb");
    EXPECT_EQ(lines(), (Lines{"1 session log: another session is live alongside this one, bbb (session=bbb); until it "
                              "ends, lines that name no session are written to both files"}));
    // Its end is noted in the other's file too.
    session_log_ended(*router, "bbb", "viewer_left");
    EXPECT_EQ(lines(), (Lines{"1 session log: the session alongside, bbb, ended (viewer_left); after its teardown (3 s) "
                              "lines that name no session are this session's alone again"}));
}

// A burst of requests that never start (refused, or never offered): each
// file takes its own lines and no more, whatever the number of requests;
// lines that name no session stay with the sessions that run, or with the
// system log when none runs.
TEST_F(SessionFiles, RequestsThatHaveNotStartedShareNothing) {
    for (int i = 0; i < 200; ++i) accept("p" + std::to_string(i));
    (void)sent();
    route("naming nothing");
    route("a system line", true);
    route("naming session=p7");
    EXPECT_EQ(lines(), (Lines{"0 naming nothing", "0 a system line", "8 naming session=p7"}));

    accept("run");
    session_log_started(*router, "run");
    EXPECT_EQ(lines(), Lines{}) << "no note into the requests' files";
    EXPECT_NE(opens.back().first_line.find("alongside=- "), std::string::npos) << "pending requests are beside nothing";
    accept("late");
    EXPECT_EQ(lines(), Lines{});
    EXPECT_NE(opens.back().first_line.find("alongside=run "), std::string::npos);
    route("naming nothing");
    route("a system line", true);
    EXPECT_EQ(lines(), (Lines{"201 naming nothing", "0 a system line", "201 a system line"}));
    session_log_ended(*router, "p3", "no_session_request");
    EXPECT_EQ(lines(), Lines{}) << "a request's end is no news to the running session";
}

// However many sessions run at once, a line that names none goes to at
// most as many files as the PC runs sessions.
TEST_F(SessionFiles, LinesThatNameNoSessionGoToAtMostTheSessionCapsFiles) {
    for (int i = 0; i < 6; ++i) {
        accept("r" + std::to_string(i));
        session_log_started(*router, "r" + std::to_string(i));
    }
    (void)sent();
    route("naming nothing");
    EXPECT_EQ(lines(), (Lines{"1 naming nothing", "2 naming nothing", "3 naming nothing", "4 naming nothing"}));
}

TEST_F(SessionFiles, SameSecondSameTagStillTwoNumbers) {
    accept("abcdefgh-1");
    accept("abcdefgh-2");
    EXPECT_EQ(closed(), Lines{});
    ASSERT_EQ(opens.size(), 2u);
    EXPECT_EQ(opens[0].file_name, opens[1].file_name);
    EXPECT_NE(opens[0].number, opens[1].number);
}

TEST_F(SessionFiles, RefusalsMakeNoRecord) {
    accept("");
    EXPECT_EQ(logs->containing("session log: a session with an empty id; its lines stay in the system log").size(), 1u);
    accept("s1");
    accept("s1");
    EXPECT_EQ(logs->containing("session log: a second request for a session that has its file; it keeps it").size(), 1u);
    session_log_ended(*router, "never", "unbound");
    EXPECT_EQ(logs->containing("session log: an end for a session with no file").size(), 1u);
    session_log_started(*router, "never");
    session_log_tail_done(*router, "never");
    EXPECT_EQ(logs->containing("session log: its last task stopped after its file had closed").size(), 1u);
    EXPECT_EQ(router->state.sessions.size(), 1u);
    session_log_ended(*router, "s1", "viewer_left");
    session_log_ended(*router, "s1", "owner_ended");
    EXPECT_EQ(router->state.sessions[0].ended->reason, "viewer_left");
}

TEST_F(SessionFiles, ALastTaskAfterTheTeardownClosesAsItStops) {
    accept("s1");
    session_log_started(*router, "s1");
    session_log_ended(*router, "s1", "viewer_left");
    (void)sent();
    clock.advance(3s);
    route("naming nothing");
    EXPECT_EQ(lines(), (Lines{"0 naming nothing"}));
    clock.advance(7s);
    EXPECT_FALSE(turn());
    EXPECT_EQ(closed(), Lines{});
    session_log_tail_done(*router, "s1");
    EXPECT_EQ(closed(), (Lines{"close 1 finished"}));
    ASSERT_TRUE(closes.at(0).summary);
    EXPECT_EQ(closes[0].summary->session_id, "s1");
    EXPECT_EQ(closes[0].summary->end_reason, "viewer_left");
    EXPECT_EQ(closes[0].summary->open_for, 10s);
    EXPECT_TRUE(router->state.sessions.empty());
}

TEST_F(SessionFiles, DueTimesAndCloseReasons) {
    struct Row {
        const char* name;
        bool started;
        std::optional<base::Duration> tail_after_end;  // none: never
        base::Duration due;
        const char* reason;
    };
    for (const Row& r : {Row{"never started", false, std::nullopt, 3s, "not_started"},
                         Row{"started, no tail", true, std::nullopt, 30s, "tail_timeout"},
                         Row{"tail a second after the end", true, 1s, 3s, "finished"},
                         Row{"tail before the end", true, -5s, 3s, "finished"}}) {
        SCOPED_TRACE(r.name);
        RouterFixture f;
        f.attach_writer();
        f.files_on();
        session_log_accepted(*f.router, "s1", 7);
        session_log_admitted(*f.router, "s1");
        if (r.started) session_log_started(*f.router, "s1");
        if (r.tail_after_end && *r.tail_after_end < 0s) session_log_tail_done(*f.router, "s1");
        f.clock.advance(10s);
        session_log_ended(*f.router, "s1", "viewer_left");
        base::Duration elapsed = 0s;
        if (r.tail_after_end && *r.tail_after_end > 0s) {
            f.clock.advance(*r.tail_after_end);
            session_log_tail_done(*f.router, "s1");
            elapsed = *r.tail_after_end;
        }
        (void)f.sent();
        f.clock.advance(r.due - elapsed - 1ms);
        EXPECT_FALSE(housekeeping_turn(*f.router, f.clock.now()));
        (void)f.sent();
        EXPECT_EQ(f.closes.size(), 0u);
        f.clock.advance(1ms);
        EXPECT_FALSE(housekeeping_turn(*f.router, f.clock.now()));
        (void)f.sent();
        ASSERT_EQ(f.closes.size(), 1u);
        EXPECT_EQ(f.closes[0].why, r.reason);
        EXPECT_TRUE(f.router->state.sessions.empty());
    }
}

TEST_F(SessionFiles, ASessionThatHasNotEndedIsNeverDue) {
    accept("s1");
    clock.advance(std::chrono::hours(48));
    (void)turn();
    EXPECT_EQ(closed(), Lines{});
    EXPECT_EQ(router->state.sessions.size(), 1u);
}

TEST_F(SessionFiles, FilesOffMakeARecordWithoutAFileUntilTheyAreSwitchedOn) {
    {
        std::lock_guard lock(router->state_mutex);
        router->state.session_log_on = false;
    }
    accept("s1");
    EXPECT_EQ(sent(), Lines{});
    EXPECT_FALSE(router->state.sessions[0].file_open);
    set_session_log(*router, "info", true);
    EXPECT_EQ(sent(), (Lines{"open 1 2026-12-14_14-05-09_s1.log"}));
    EXPECT_NE(opens[0].first_line.find("log_level=info "), std::string::npos);
    EXPECT_NE(opens[0].first_line.find("opened_on=log_switched_on"), std::string::npos);
    EXPECT_EQ(logs->containing("session log: the log is on; the files of the sessions live now are opened").size(), 1u);
    // Off again: the open file stays, and its close carries no details.
    set_session_log(*router, "off", false);
    session_log_ended(*router, "s1", "viewer_left");
    clock.advance(3s);
    (void)turn();
    (void)sent();
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_FALSE(closes[0].summary);
}

TEST_F(SessionFiles, LostLinesAreNoticedOnceInTheFileThatLostThem) {
    accept("s1");
    (void)sent();
    EXPECT_FALSE(turn());  // the first turn asks for the hour's sweep
    EXPECT_EQ(sent(), (Lines{"sweep"}));
    router->state.system_counters->lost = 2;
    router->state.sessions[0].counters->lost = 1;
    clock.advance(1s);
    (void)turn();
    auto got = lines();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_TRUE(got[0].starts_with("0 log file: lines are missing")) << got[0];
    EXPECT_NE(got[0].find("lost=2 queue_full=2 write_failed=0 lost_total=2 last_write_error=- file=system.log"),
              std::string::npos);
    EXPECT_NE(got[1].find("lost=1 queue_full=1 write_failed=0 lost_total=1 last_write_error=- "
                          "file=sessions\\2026-12-14_14-05-09_s1.log"),
              std::string::npos);
    clock.advance(1s);
    (void)turn();
    EXPECT_EQ(sent(), Lines{});
}

TEST_F(SessionFiles, TheHourlySweepAndAGoneWriter) {
    {
        std::lock_guard lock(router->state_mutex);
        router->state.last_sweep = clock.now();
    }
    clock.advance(3599s);
    (void)turn();
    EXPECT_EQ(sent(), Lines{});
    clock.advance(1s);
    (void)turn();
    EXPECT_EQ(sent(), (Lines{"sweep"}));
    // The writer gone: a due close and the next sweep say so, and the sweep's
    // time moves on all the same.
    accept("s1");
    session_log_ended(*router, "s1", "viewer_left");
    rx.reset();
    clock.advance(3s);
    EXPECT_TRUE(turn());
    EXPECT_TRUE(router->state.sessions.empty());
    clock.advance(1s);
    EXPECT_FALSE(turn());
    clock.advance(3600s);
    EXPECT_TRUE(turn());
    EXPECT_EQ(router->state.last_sweep, clock.now());
}

TEST(TakeDueSessionRecords, TheRestKeepTheirOrder) {
    base::ManualClock clock;
    auto now = clock.now();
    std::vector<SessionLogEntry> list(4);
    for (int i = 0; i < 4; ++i) list[i].session_id = "s" + std::to_string(i);
    list[1].ended = SessionEnd{now - 5s, "x"};
    list[3].ended = SessionEnd{now - 1s, "x"};
    auto due = take_due_session_records(list, now, 3s, 30s);
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0].first.session_id, "s1");
    EXPECT_EQ(due[0].second, "not_started");
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(list[0].session_id, "s0");
    EXPECT_EQ(list[1].session_id, "s2");
    EXPECT_EQ(list[2].session_id, "s3");
}

}  // namespace
}  // namespace halvern::app::log_route
