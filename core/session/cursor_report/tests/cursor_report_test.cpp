/*
 * Drives a CursorReporter with made-up times against a fake injector and a fake queue, and checks
 * the exact JSON it sends and the log lines it writes. Harness ties them together: a test changes
 * the fakes' public fields, calls at() or run() with milliseconds since t0, then reads queue.sent
 * and the captured log. No real clock is involved, so the limits of one and ten seconds are tested
 * to the millisecond. Since a tick writes the summary before it counts anything itself, the tests
 * close a window with one extra tick at or after 10 s.
 */
#include "core/session/cursor_report/cursor_report.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

#include "base/log/capture_sink.hpp"

namespace halvern::core::cursor_report {
namespace {

using namespace std::chrono_literals;

// Has to equal the target the reporter logs under, or the lookups find nothing.
const std::string kTarget = "halvern_core::cursor_report";

class FakeReadout final : public CursorReadout {
public:
    bool reads = true;
    // A readable, visible cursor without a shape or an unshown move; 960 of 1920 and 270 of 1080
    // give the 0.5 and 0.25 seen in most expected reports.
    std::optional<CursorPoll> poll = CursorPoll{std::nullopt, 0, 960, 270, 1920, 1080, true};
    bool describes = true;
    // Counts failed polls too, and the one start() makes when `reads` is false.
    int polls = 0;
    int descriptions_asked = 0;

    bool reads_cursor() override { return reads; }
    std::optional<CursorPoll> poll_cursor_report() override {
        ++polls;
        return poll;
    }
    std::optional<CursorShapeDescription> capture_cursor_shape(const CursorPoll&) override {
        // Counted before the refusal, so a test can tell "asked in vain" from "not asked".
        ++descriptions_asked;
        if (!describes) return std::nullopt;
        return CursorShapeDescription{"32x32", "4,4", "x -4..+27, y -4..+27", "colour", std::nullopt, "no window"};
    }
};

// The session's 16-slot control queue.
class FakeQueue final : public ReportQueue {
public:
    // Set by the tests alone; taking a report does not lower it.
    std::size_t free = 16;
    bool closed = false;
    bool refuses = false;  // full at the moment of the offer
    std::vector<std::string> sent;

    std::size_t free_slots() const override { return free; }
    Offer try_send_cursor_report(std::string text) override {
        // Closed wins over full, as QueueRoomAndClosing leaves `refuses` set when it closes the
        // queue.
        if (closed) return Offer::Closed;
        if (refuses) return Offer::Full;
        sent.push_back(std::move(text));
        return Offer::Taken;
    }
};

// The reporter holds references to the readout, queue, mark and game, so these are declared before
// it and destroyed after it.
struct Harness {
    FakeReadout readout;
    FakeQueue queue;
    std::atomic<std::uint64_t> mark{0};
    capture::GameStatus game;
    // Well away from a default Instant: a tick without start() would see a window already an hour
    // old.
    Instant t0 = Instant{} + 1h;
    CursorReporter reporter;
    log::ScopedCapture logs;

    explicit Harness(bool with_game = false)
        : reporter("s1", readout, queue, mark, with_game ? &game : nullptr) {}

    // Ticks every 33 ms from `from_ms` up to and including `to_ms`.
    void run(std::int64_t from_ms, std::int64_t to_ms) {
        // Only times on the 33 ms grid from `from_ms` are ticked: run(0, 99) makes four ticks, and
        // a `to_ms` off the grid is not reached.
        for (std::int64_t t = from_ms; t <= to_ms; t += kEveryMs) at(t);
    }
    CursorReporter::Step at(std::int64_t ms, bool stop = false) {
        return reporter.tick(t0 + std::chrono::milliseconds(ms), stop);
    }
    // The tests rely on whole messages being matched: "cursor reports" has to find the summary and
    // not the start line.
    std::size_t lines(std::string_view message) { return logs->find(kTarget, message).size(); }
    // The one summary line written so far.
    log::Record summary() {
        auto found = logs->find(kTarget, "cursor reports");
        // EXPECT because gtest's fatal ASSERT needs a function returning void; the empty record
        // below keeps a failed lookup from calling back() on nothing.
        EXPECT_EQ(found.size(), 1u);
        return found.empty() ? log::Record{} : found.back();
    }
};

TEST(CursorReports, OffOnlyWhenTheInjectorReadsNoCursorAndThePollFails) {
    Harness off;
    off.readout.reads = false;
    off.readout.poll.reset();
    EXPECT_FALSE(off.reporter.start(off.t0));
    EXPECT_EQ(off.lines("cursor reports off: this injector moves no pointer and reads no cursor"), 1u);

    Harness polls;
    // The injector denies reading the cursor, yet its poll succeeds, and that alone turns the
    // reports on.
    polls.readout.reads = false;
    ASSERT_TRUE(polls.reporter.start(polls.t0));
    auto start = polls.logs->find(kTarget,
                                  "cursor reports start: sent when the cursor or the moves it shows change (ack: the "
                                  "highest move the position shows)");
    ASSERT_EQ(start.size(), 1u);
    EXPECT_EQ(start[0].field_text("every_ms"), "33");
    EXPECT_EQ(start[0].field_text("refresh_ms"), "1000");
    polls.at(0);
    // A missing ack and a false hidden are left out of the text, so the plainest report has only
    // these fields.
    EXPECT_EQ(polls.queue.sent, std::vector<std::string>{R"({"t":"cp","seq":0,"x":0.5,"y":0.25})"});
}

TEST(CursorReports, StillCursorIsResentOnceASecond) {
    Harness h;
    ASSERT_TRUE(h.reporter.start(h.t0));
    h.run(0, 990);  // the tick at 990 ms is 10 ms short of the refresh
    EXPECT_EQ(h.queue.sent.size(), 1u);
    h.at(1000);
    // Only 33 ms after the resend at 1000, so nothing goes out; the three reports come from 0,
    // 1000 and 2000.
    h.at(1033);
    h.at(2000);
    EXPECT_EQ(h.queue.sent, (std::vector<std::string>{R"({"t":"cp","seq":0,"x":0.5,"y":0.25})",
                                                      R"({"t":"cp","seq":1,"x":0.5,"y":0.25})",
                                                      R"({"t":"cp","seq":2,"x":0.5,"y":0.25})"}));
    // A whole-pixel move is due at once; the first report logs its class.
    h.readout.poll->x = 961;
    h.at(2033);
    // 961 / 1920. It leaves 33 ms after the last report, so the change and not the refresh sent
    // it.
    EXPECT_EQ(h.queue.sent.back(), R"({"t":"cp","seq":3,"x":0.5005208333333333,"y":0.25})");
    // One line for four reports, since the class stayed Visible.
    auto now = h.logs->find(kTarget, "cursor now visible on the captured screen");
    ASSERT_EQ(now.size(), 1u);
    EXPECT_EQ(now[0].field_text("screen"), "1920x1080");
}

// Each row is one first tick with a given unshown move and mark. The mark is one above the move
// number, so mark 10 stands for applied move 9.
TEST(CursorReports, AckTable) {
    struct Row {
        std::string name;
        std::optional<std::uint32_t> unshown;
        std::uint64_t mark;
        std::string sent;  // empty: the tick waits
        bool partial;
    };
    const Row rows[] = {
        {"nothing numbered", std::nullopt, 0, R"({"t":"cp","seq":0,"x":0.5,"y":0.25})", false},
        {"all shown", std::nullopt, 4, R"({"t":"cp","seq":0,"x":0.5,"y":0.25,"ack":3})", false},
        {"mark beyond 2^32 is none", std::nullopt, (std::uint64_t{1} << 32) + 1, R"({"t":"cp","seq":0,"x":0.5,"y":0.25})",
         false},
        {"largest mark", std::nullopt, std::uint64_t{1} << 32,
         R"({"t":"cp","seq":0,"x":0.5,"y":0.25,"ack":4294967295})", false},
        {"unshown 5, applied 9", 5, 10, R"({"t":"cp","seq":0,"x":0.5,"y":0.25,"ack":4})", true},
        {"unshown 1, applied 1", 1, 2, R"({"t":"cp","seq":0,"x":0.5,"y":0.25,"ack":0})", true},
        {"unshown 12, applied 9", 12, 10, R"({"t":"cp","seq":0,"x":0.5,"y":0.25,"ack":9})", false},
        {"unshown 0", 0, 10, "", false},
        {"unshown, none applied", 3, 0, "", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Harness h;
        h.readout.poll->unshown = row.unshown;
        h.mark = row.mark;
        ASSERT_TRUE(h.reporter.start(h.t0));
        h.at(0);
        if (row.sent.empty()) {
            EXPECT_TRUE(h.queue.sent.empty());
        } else {
            EXPECT_EQ(h.queue.sent, std::vector<std::string>{row.sent});
        }
        // The summary is written at the start of this tick, so it covers only the tick at 0, even
        // in the waiting rows, where this tick gives up and reports.
        h.at(10'000);  // the summary of the first window
        auto summary = h.summary();
        EXPECT_EQ(summary.field_text("acks_behind"), row.partial ? "1" : "0");
        EXPECT_EQ(summary.field_text("waited_polls"), row.sent.empty() ? "1" : "0");
    }
}

TEST(CursorReports, WaitGivesUpAfterASecondAndSaysSoOncePerWait) {
    Harness h;
    const std::string gave_up =
        "cursor report: no move has shown for a whole refresh interval; reporting without waiting for it until one "
        "shows";
    // Unshown 0 leaves no lower move to ack, so the reporter has to wait.
    h.readout.poll->unshown = 0;
    h.mark = 4;  // move 3 handed in
    ASSERT_TRUE(h.reporter.start(h.t0));
    h.run(0, 990);
    // At 990 ms the wait is 10 ms short of the limit, and even the first report is held back.
    EXPECT_TRUE(h.queue.sent.empty());
    EXPECT_EQ(h.lines(gave_up), 0u);
    h.at(1000);
    ASSERT_EQ(h.queue.sent.size(), 1u);
    EXPECT_EQ(h.queue.sent[0], R"({"t":"cp","seq":0,"x":0.5,"y":0.25,"ack":3})");
    auto line = h.logs->find(kTarget, gave_up);
    ASSERT_EQ(line.size(), 1u);
    EXPECT_EQ(line[0].field_text("applied"), "3");
    EXPECT_EQ(line[0].field_text("unshown"), "0");
    EXPECT_EQ(line[0].field_text("waited_ms"), "1000");
    h.mark = 5;  // a newer move: the wait goes on and gives up at once, unlogged
    h.at(1033);
    EXPECT_EQ(h.queue.sent.back(), R"({"t":"cp","seq":1,"x":0.5,"y":0.25,"ack":4})");
    EXPECT_EQ(h.lines(gave_up), 1u);
    // The move shows: the wait ends; a new wait starts from nothing.
    h.readout.poll->unshown.reset();
    // With mark 5 the ack is 4 again, so this tick sends nothing; it only clears the wait and lets
    // the next one be logged.
    h.at(1066);
    h.readout.poll->unshown = 0;
    h.mark = 6;
    // The new wait begins at 1099, and the last tick here is at 2056, 957 ms into it. The report
    // of 1033 is due for its refresh by then, but a wait holds that back as well.
    h.run(1099, 2066);
    EXPECT_EQ(h.queue.sent.size(), 2u);
    // Exactly 1000 ms after 1099, so the second wait gives up and gets its own log line.
    h.at(2099);
    EXPECT_EQ(h.queue.sent.back(), R"({"t":"cp","seq":2,"x":0.5,"y":0.25,"ack":5})");
    EXPECT_EQ(h.lines(gave_up), 2u);
    h.at(10'033);
    auto summary = h.summary();
    // 1000, 1033 and 2099 gave up; the summary at 10033 comes before that tick's
    EXPECT_EQ(summary.field_text("wait_gave_up"), "3");
}

TEST(CursorReports, SpacesAndClasses) {
    struct Row {
        std::string name;
        CursorPoll poll;
        std::function<void(capture::GameStatus&)> game;
        std::string space;
        std::string sent;
        std::string class_line;
    };
    // Leaves the game status untouched: it is passed to the reporter, but without game mode the
    // monitor's space applies.
    auto monitor = [](capture::GameStatus&) {};
    const std::string visible = "cursor now visible on the captured screen";
    const std::string hidden = "cursor now hidden by the PC (an application hid it, or touch suppressed it)";
    const std::string outside =
        "cursor now outside the captured picture (on another monitor; in game-only mode, outside the game's client "
        "area, or the game's window is not shown)";
    // Returns a setup function holding its own copy of the rectangle; it turns on game mode, marks
    // the window shown and publishes the client area.
    auto shown_at = [](capture::ScreenRect r) {
        return [r](capture::GameStatus& g) {
            g.set_session_game_mode(true);
            g.publish_window_state(capture::GameWindowState::shown);
            g.publish_game_geometry(r, 0x1a2b, 0, 0);
        };
    };
    // For the 800x600 area at 100,100 a cursor at 500,300 becomes 400,200, which gives 0.5 and a
    // third. At x 50 it becomes -50, is clamped to 0.0 and is reported hidden. The last row's
    // width does not fit 32 bits, so it is logged as 0 and no report follows.
    const Row rows[] = {
        {"monitor, right of the primary", {std::nullopt, 0, 2500, 100, 1920, 1080, true}, monitor,
         "the primary monitor", R"({"t":"cp","seq":0,"x":1.0,"y":0.09259259259259259,"hidden":true})", outside},
        {"last pixel column is inside", {std::nullopt, 0, 1919, 1079, 1920, 1080, true}, monitor,
         "the primary monitor", R"({"t":"cp","seq":0,"x":0.9994791666666667,"y":0.9990740740740741})", visible},
        {"hidden by the PC", {std::nullopt, 0, 0, 0, 1920, 1080, false}, monitor, "the primary monitor",
         R"({"t":"cp","seq":0,"x":0.0,"y":0.0,"hidden":true})", hidden},
        {"no screen: no report", {std::nullopt, 0, 0, 0, 0, 1080, true}, monitor, "the primary monitor", "", ""},
        {"game minimized", {std::nullopt, 0, 500, 500, 1920, 1080, true},
         [](capture::GameStatus& g) {
             g.set_session_game_mode(true);
             g.publish_window_state(capture::GameWindowState::minimized);
         },
         "none: game-only mode, the game's window is minimized (the cursor is reported hidden)",
         R"({"t":"cp","seq":0,"x":0.0,"y":0.0,"hidden":true})", outside},
        {"game client area", {std::nullopt, 0, 500, 300, 1920, 1080, true}, shown_at({100, 100, 900, 700}),
         "the game's client area 800x600 at 100,100 (window 0x1a2b)", R"({"t":"cp","seq":0,"x":0.5,"y":0.3333333333333333})",
         visible},
        {"left of the game's area", {std::nullopt, 0, 50, 300, 1920, 1080, true}, shown_at({100, 100, 900, 700}),
         "the game's client area 800x600 at 100,100 (window 0x1a2b)",
         R"({"t":"cp","seq":0,"x":0.0,"y":0.3333333333333333,"hidden":true})", outside},
        {"an area whose width overflows", {std::nullopt, 0, 0, 0, 1920, 1080, true},
         shown_at({std::numeric_limits<std::int32_t>::min(), 0, 100, 100}),
         "the game's client area 0x100 at -2147483648,0 (window 0x1a2b)", "", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Harness h(true);
        row.game(h.game);
        h.readout.poll = row.poll;
        ASSERT_TRUE(h.reporter.start(h.t0));
        h.at(0);
        auto space = h.logs->find(kTarget, "cursor reports: coordinate space: " + row.space);
        ASSERT_EQ(space.size(), 1u);
        // A dash means that no space was logged before.
        EXPECT_EQ(space[0].field_text("from"), "-");
        if (row.sent.empty()) {
            EXPECT_TRUE(h.queue.sent.empty());
            // The space is noted before the size check, so rows without a report still log their
            // space, as asserted above.
            continue;
        }
        EXPECT_EQ(h.queue.sent, std::vector<std::string>{row.sent});
        EXPECT_EQ(h.lines(row.class_line), 1u);
    }
}

TEST(CursorReports, SpaceFlipsWithinASecondAreFoldedIntoTheNextLine) {
    Harness h(true);
    ASSERT_TRUE(h.reporter.start(h.t0));
    h.at(0);
    for (int i = 1; i <= 4; ++i) {  // four flips at 33 … 132 ms
        // Odd steps turn game mode on while no window state was published, which gives the
        // "absent" space; even steps return to the monitor.
        h.game.set_session_game_mode(i % 2 == 1);
        h.at(33 * i);
    }
    // Filters by level, because the folded flips are captured too, at Trace.
    auto debug = [&] {
        std::vector<log::Record> out;
        for (const auto& r : h.logs->records()) {
            if (r.target == kTarget && r.level == log::Level::Debug &&
                r.message.starts_with("cursor reports: coordinate space: ")) {
                out.push_back(r);
            }
        }
        return out;
    };
    EXPECT_EQ(debug().size(), 1u);
    // These are flips 1 and 3, found at Trace although no Debug line was written for them.
    EXPECT_EQ(h.lines("cursor reports: coordinate space: none: game-only mode, the game's window is absent (the "
                      "cursor is reported hidden)"),
              2u);
    h.game.set_session_game_mode(true);
    // Exactly one second after the first line, so this fifth change is logged at Debug. It reports
    // the four folded flips without counting itself, and "from" is the space that flip 4 went back
    // to.
    h.at(1000);
    auto lines = debug();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].field_text("from"), "the primary monitor");
    EXPECT_EQ(lines[1].field_text("changes_since_last_line"), "4");
}

TEST(CursorReports, ShapeCatalogueCaps) {
    Harness h;
    ASSERT_TRUE(h.reporter.start(h.t0));
    std::int64_t t = 0;
    // One shape more than the catalogue holds, and 257 ticks of 33 ms end before 10 s, so a single
    // summary covers them all.
    for (std::uint64_t shape = 1; shape <= 257; ++shape) {
        h.readout.poll->shape = shape;
        h.at(t);
        t += kEveryMs;
    }
    h.readout.poll->shape = 5;  // seen already
    h.at(t);
    // Shapes 33 to 257 and the repeated shape 5 do not reach the injector.
    EXPECT_EQ(h.readout.descriptions_asked, 32);
    auto described = h.logs->find(kTarget, "cursor shape: new this session");
    ASSERT_EQ(described.size(), 32u);
    EXPECT_EQ(described[0].field_text("shape"), "0x1");
    EXPECT_EQ(described[0].field_text("at"), "960,270");
    EXPECT_EQ(described[0].field_text("size"), "32x32");
    EXPECT_EQ(described[0].field_text("window"), "unknown: no window");
    EXPECT_EQ(described[0].field_text("game_only"), "false");
    // The window's fields are absent, not empty, when the description has no window.
    EXPECT_EQ(described[0].field("exe"), nullptr);
    auto further = h.logs->find(kTarget, "cursor shapes: further new shapes this session are counted, not described");
    ASSERT_EQ(further.size(), 1u);
    EXPECT_EQ(further[0].field_text("lines"), "32");
    auto full = h.logs->find(kTarget, "cursor shapes: too many this session; new ones are no longer told apart");
    ASSERT_EQ(full.size(), 1u);
    EXPECT_EQ(full[0].field_text("kept"), "256");
    // Shapes 33 to 256. Shape 257 meets the full catalogue first and gets neither this line nor a
    // place in the counters.
    EXPECT_EQ(h.lines("cursor shape: new, not described"), 256u - 32u);
    h.at(10'000);
    auto summary = h.summary();
    EXPECT_EQ(summary.field_text("new_shapes"), "256");
    EXPECT_EQ(summary.field_text("shapes_undescribed"), "224");
}

TEST(CursorReports, HiddenCursorOrNoShapeIsNotCatalogued) {
    Harness h;
    ASSERT_TRUE(h.reporter.start(h.t0));
    h.readout.poll->shape = 7;
    // A shape that is not showing is skipped without being remembered.
    h.readout.poll->showing = false;
    h.at(0);
    h.readout.poll->shape = 0;
    h.readout.poll->showing = true;
    h.at(33);
    h.readout.describes = false;
    h.readout.poll->shape = 8;
    h.at(66);
    // Only shape 8 led to a question, and it was refused.
    EXPECT_EQ(h.readout.descriptions_asked, 1);
    EXPECT_EQ(h.lines("cursor shape: new; this injector cannot describe it"), 1u);
}

TEST(CursorReports, QueueRoomAndClosing) {
    Harness h;
    ASSERT_TRUE(h.reporter.start(h.t0));
    h.queue.free = 4;  // fewer than 5 free: not even serialised
    h.at(0);
    EXPECT_TRUE(h.queue.sent.empty());
    h.queue.free = 5;
    // The report made at 0 counts as the last one although it never left, so an unchanged cursor
    // stays quiet even with room again.
    h.run(33, 990);  // made already: not offered again as it was
    EXPECT_TRUE(h.queue.sent.empty());
    h.at(1000);
    // It carries seq 1: number 0 was spent on the report that found no room.
    EXPECT_EQ(h.queue.sent, std::vector<std::string>{R"({"t":"cp","seq":1,"x":0.5,"y":0.25})"});
    // From here on there are slots enough, but the offer itself is refused, which adds to the same
    // queue_full count.
    h.queue.refuses = true;
    h.at(2000);
    h.at(10'000);
    auto summary = h.summary();
    EXPECT_EQ(summary.field_text("sent"), "1");
    // at 0 and 2000; the summary at 10000 comes before that tick's resend
    EXPECT_EQ(summary.field_text("queue_full"), "2");
    EXPECT_EQ(summary.field_text("window_s"), "10");

    h.queue.closed = true;
    // A changed position makes a report due at once, and a closed queue is noticed only when a
    // report is offered.
    h.readout.poll->x = 0;
    EXPECT_EQ(h.at(10'033), CursorReporter::Step::Ended);
    auto gone = h.logs->find(kTarget, "cursor reports stop: the peer is gone");
    ASSERT_EQ(gone.size(), 1u);
    // Made at 0, 1000, 2000, 10000 and 10033; only the one at 1000 was taken.
    EXPECT_EQ(gone[0].field_text("made"), "5");
}

TEST(CursorReports, PauseResumeAndStopWhileUnreadable) {
    Harness h;
    ASSERT_TRUE(h.reporter.start(h.t0));
    h.readout.poll.reset();
    // Four failed polls in a row write a single pause line.
    h.run(0, 99);
    EXPECT_EQ(h.lines("cursor reports paused: the cursor cannot be read"), 1u);
    h.readout.poll = CursorPoll{std::nullopt, 0, 1, 1, 10, 10, true};
    h.at(132);
    EXPECT_EQ(h.lines("cursor reports resume: the cursor can be read again"), 1u);
    EXPECT_EQ(h.queue.sent.size(), 1u);
    h.readout.poll.reset();
    // Unreadable again after a resume, so a second pause line is written, and the stop then
    // arrives while paused.
    h.at(165);
    const int polls = h.readout.polls;
    EXPECT_EQ(h.at(198, true), CursorReporter::Step::Ended);
    EXPECT_EQ(h.readout.polls, polls);  // the stop comes before the poll
    auto stop = h.logs->find(kTarget, "cursor reports stop: the session is ending");
    ASSERT_EQ(stop.size(), 1u);
    EXPECT_EQ(stop[0].field_text("made"), "1");
    EXPECT_EQ(h.lines("cursor reports paused: the cursor cannot be read"), 2u);
}

TEST(CursorReports, QuietWindowWritesNoSummaryButStillRestarts) {
    Harness h;
    ASSERT_TRUE(h.reporter.start(h.t0));
    // A width of 0 ends each tick before a report is made or a wait begins.
    h.readout.poll->screen_width = 0;  // no report, nothing counted
    h.run(0, 9999);
    // Closes the first window with all counters at zero: no line is written, but the window's
    // start moves to 10 s.
    h.at(10'000);
    EXPECT_EQ(h.lines("cursor reports"), 0u);
    h.readout.poll->screen_width = 1920;
    h.at(10'033);
    h.at(19'999);
    EXPECT_EQ(h.lines("cursor reports"), 0u);  // the window began again at 10 s
    // Exactly ten seconds after the restart; the comparison lets a window close at its full
    // length.
    h.at(20'000);
    auto summary = h.summary();
    EXPECT_EQ(summary.field_text("sent"), "2");  // at 10033 and its resend at 19999
    EXPECT_EQ(summary.field_text("window_s"), "10");
}

}  // namespace
}  // namespace halvern::core::cursor_report
