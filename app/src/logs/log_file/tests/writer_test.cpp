/*
 * Drives the log writer by hand and checks the bytes that end up in system.log and in the session
 * files. Work reaches it by two paths: single items are given straight to `handle_log_work`, while
 * batches pass through a real queue, are held line by line and are written at the batch's end.
 * Besides the files, the tests read what the writer keeps about them: the counted size, the
 * failure counters, the table of open sessions and the gauge of queued lines. `FaultyFiles` stands
 * in for the disk where an open or a write has to fail. Only the flush test runs the writer on a
 * thread of its own.
 */
#include "app/src/logs/log_file/writer.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/src/logs/log_file/own_lines.hpp"
#include "base/log/line_format.hpp"
#include "platform/files.hpp"
#include "platform/own_log_file.hpp"
#include "platform/testing/temp_dir.hpp"
#include "platform/testing/text_files.hpp"

namespace halvern::app::log_file {
namespace {

namespace fs = std::filesystem;
using platform::read_text;
using platform::write_text;

// One writer on a temporary folder with a manual clock. Both are declared before the writer, which
// points at the clock, so they are destroyed after it. A test that needs another file layer or an
// existing system.log sets it up before its first `line`, because that call opens the log.
struct WriterFixture : ::testing::Test {
    platform::TempDir dir{"halvern-log-writer"};
    base::ManualClock clock{1'780'000'000'000};
    LogWriter writer;
    // Passed to each call of `handle_log_work`; the items sent through this fixture do not include
    // a stop.
    std::optional<base::rt::OneshotSender<bool>> stop;
    bool begun = false;

    WriterFixture() {
        writer.system.logs_dir = dir.path();
        writer.system.clock = &clock;
    }
    fs::path logs(std::string_view name) const { return dir.path() / name; }
    // The writer starts as the router starts it: system.log open, its
    // length counted.
    void begin() {
        // Opens once per test, so the calls after the first do not put back a size or file that
        // the test or a rotation has changed.
        if (begun) return;
        begun = true;
        // A failed open is passed over: the file stays unset and the size 0, and the next write
        // tries the opening again.
        if (auto opened = open_log_for_append(*writer.system.files, logs("system.log"))) {
            writer.system.file = std::move(opened->file);
            writer.system.size = opened->size;
        }
    }
    // Number 0 is system.log; another number is the session file opened under it.
    void line(std::string text, std::uint64_t number = 0) {
        begin();
        // The sender's part: the gauge is raised before the line is handled, since handling takes
        // the same amounts off again.
        writer.gauge->lines.fetch_add(1);
        writer.gauge->bytes.fetch_add(text.size());
        // A line handled this way is on disk when the call returns, so tests read the file
        // straight after it, without `write_held`.
        ASSERT_TRUE(handle_log_work(writer, Line{std::move(text), number, {}}, stop));
    }
    // Does not call `begin`, so system.log is opened here by the first line the writer itself has
    // to say.
    void open(std::uint64_t number, std::string name, SharedCounters counters) {
        ASSERT_TRUE(handle_log_work(writer, OpenSession{std::move(name), "first\n", "session=s1 telegram_user_id=7 alongside=-",
                                                        std::move(counters), number},
                                    stop));
    }
    // Without a summary the session file gets no closing line, which suits tests that compare its
    // whole content.
    void close(std::uint64_t number, bool summary = true) {
        std::optional<SessionSummary> s;
        if (summary) s = SessionSummary{"s1", "viewer_left", std::chrono::seconds(42)};
        ASSERT_TRUE(handle_log_work(writer, CloseSession{std::move(s), "finished", number}, stop));
    }
    std::string system_log() const { return read_text(logs("system.log")); }
    // Lines that come through the queue as one batch, as the writer thread
    // takes them, then the batch's end.
    void batch(const std::vector<std::string>& texts, std::uint64_t number = 0) {
        // A queue for this one batch: everything is sent before anything is taken, so a single
        // take sees all the lines together.
        auto [tx, rx] = work_queue();
        const std::uint64_t files[] = {number};
        for (const auto& t : texts) {
            writer.gauge->lines.fetch_add(1);
            writer.gauge->bytes.fetch_add(t.size());
            ASSERT_TRUE(tx.send_text(files, t));
        }
        take_batch(rx);
    }
    void take_batch(WorkReceiver& rx) {
        WorkBatch taken;
        // Takes without waiting, and fails the test if nothing was queued.
        ASSERT_TRUE(rx.try_take(taken));
        taken.for_each(
            [&](const QueuedLine& l) {
                // Only holds the line. It reaches the disk at `write_held` below, or earlier when
                // a rotation forces the held lines out.
                take_line(writer, l);
                // True keeps the walk going to the next entry.
                return true;
            },
            [&](LogWork& item) { return handle_log_work(writer, std::move(item), stop); });
        // The end of a batch: without this call the held lines would stay in memory and the files
        // would look empty to the tests.
        write_held(writer);
    }
};

TEST_F(WriterFixture, OwnLinesCarryMicrosecondsAndARightAlignedLevel) {
    clock.set_wall_unix_ms(1'772'356'502'123);
    // The clock has milliseconds only, so the last three of the six decimals are zeros.
    EXPECT_EQ(format_log_file_line(log::Level::Info, "hello", clock),
              "2026-03-01T09:15:02.123000Z  INFO halvern_app_lib::log_file: hello\n");
    // The time stamp takes 27 characters. Then come one space and the level, padded to five, so
    // WARN shows two spaces before it.
    EXPECT_EQ(format_log_file_line(log::Level::Warn, "hello", clock).substr(27, 6), "  WARN");
    // The parts in order: time stamp 27, space 1, level 5, space 1, target 25, colon and space 2,
    // and the message with its line feed 2.
    EXPECT_EQ(format_log_file_line(log::Level::Info, "x", base::system_clock()).size(), 27 + 1 + 5 + 1 + 25 + 2 + 2);
}

TEST_F(WriterFixture, RotationShiftsTheKeptFilesAndStartsTheNewLogWithItsLine) {
    // 8,388,600 bytes are there, and the line brings 10 more: 8,388,610 is past the bound of
    // 8,388,608, so the rotation comes first.
    write_text(logs("system.log"), std::string(8'388'599, 'a') + "\n");
    write_text(logs("system.1.log"), "one");
    write_text(logs("system.2.log"), "two");
    write_text(logs("system.3.log"), "three");
    line("123456789\n");
    // The oldest name is freed first and then each file moves up by one, from the highest number
    // down. The other order would overwrite files still to be moved; here only "three" is lost.
    EXPECT_EQ(read_text(logs("system.3.log")), "two");
    EXPECT_EQ(read_text(logs("system.2.log")), "one");
    EXPECT_EQ(fs::file_size(logs("system.1.log")), 8'388'600u);
    std::string now = system_log();
    EXPECT_NE(now.find(" INFO halvern_app_lib::log_file: log file: system.log reached 8388600 bytes (the most is 8388608) "
                       "and was rotated: the lines before this one are in system.1.log, and system.3.log is the oldest kept\n"),
              std::string::npos)
        << now;
    EXPECT_TRUE(now.ends_with("\n123456789\n")) << now;
    // The new log's size counts the rotation notice as well as the line that set it off.
    EXPECT_EQ(writer.system.size, now.size());
}

TEST_F(WriterFixture, RotationSkipsAMissingMiddleFile) {
    write_text(logs("system.log"), std::string(8'388'599, 'a') + "\n");
    write_text(logs("system.1.log"), "one");
    line("123456789\n");
    // There is no system.2.log to move up. The gap is passed over, system.1.log still moves to 2,
    // and the rotation counts as a success.
    EXPECT_EQ(read_text(logs("system.2.log")), "one");
    EXPECT_FALSE(fs::exists(logs("system.3.log")));
    EXPECT_NE(system_log().find("was rotated"), std::string::npos);
}

TEST_F(WriterFixture, AFailedRotationWaitsForAnEighthOfTheBoundMore) {
    write_text(logs("system.log"), std::string(8'388'599, 'a') + "\n");
    // A folder with something in it cannot be removed, even by root.
    write_text(logs("system.3.log") / "in-the-way", "x");
    line("123456789\n");
    std::string text = system_log();
    EXPECT_NE(text.find("WARN halvern_app_lib::log_file: log file: system.log not rotated at 8388600 bytes ("),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("); it keeps growing, and the rotation is tried again after 1048576 more bytes\n"),
              std::string::npos);
    // The line that wanted the rotation is not lost: it goes into the file that could not be
    // rotated.
    EXPECT_TRUE(text.ends_with("123456789\n"));
    // An eighth of the bound, 8,388,608 / 8 = 1,048,576, on top of the size at the failure:
    // 9,437,176.
    const std::uint64_t retry_at = 8'388'600 + 1'048'576;
    ASSERT_EQ(writer.system.retry_at, retry_at);
    // Up to the threshold: no second attempt, even with the way clear.
    line(std::string(retry_at - writer.system.size - 2, 'b') + "\n");
    // The line above brought the size to one byte below the threshold. With the folder gone a
    // rotation would work now, so its absence after the next line shows that none was tried.
    fs::remove_all(logs("system.3.log"));
    // What counts is the size before the line: it is still 1 short of `retry_at`, although these
    // two bytes carry the file past it.
    line("c\n");
    EXPECT_FALSE(fs::exists(logs("system.1.log")));
    text = system_log();
    // Searching on from just behind the first hit finds no second one, so a single attempt was
    // made and reported.
    EXPECT_EQ(text.find("not rotated", text.find("not rotated") + 1), std::string::npos);
    // Past it the next line rotates.
    line("d\n");
    EXPECT_TRUE(fs::exists(logs("system.1.log")));
    EXPECT_NE(system_log().find("was rotated"), std::string::npos);
    EXPECT_TRUE(system_log().ends_with("d\n"));
}

TEST_F(WriterFixture, ALineLongerThanTheBoundGoesWholeIntoAnEmptyLog) {
    // 9 MiB against a bound of 8 MiB. Rotating an empty log would make no room for it, so the line
    // is written whole and the file is past its bound from the start.
    std::string big(9 * 1024 * 1024, 'z');
    big.back() = '\n';
    line(big);
    EXPECT_EQ(fs::file_size(logs("system.log")), big.size());
    EXPECT_FALSE(fs::exists(logs("system.1.log")));
}

TEST_F(WriterFixture, AnUnopenableSystemLogCountsEachLineAndTriesAgain) {
    platform::FaultyFiles disk;
    writer.system.files = &disk;
    // The opening at the start, and one for each line.
    disk.fail_create("system.log", 3, "input/output error");
    line("a\n");
    line("b\n");
    // Two lines, two failures: the failed opening in `begin` lost no line and is not counted.
    EXPECT_EQ(writer.system.counters->writer.failed.load(), 2u);
    EXPECT_TRUE(writer.system.counters->writer.last_error.has_value());
    EXPECT_EQ(writer.system.size, 0u);
    write_text(logs("system.log"), "12345\n");
    // Finds no file open, opens it with success this time, and adds its 2 bytes to the 6 already
    // there.
    line("c\n");
    // Counted from the length at the reopening.
    EXPECT_EQ(writer.system.size, 8u);
    EXPECT_EQ(system_log(), "12345\nc\n");
}

TEST_F(WriterFixture, TheSizeSaturates) {
    line("a\n");
    // Two more bytes would wrap this size round to 0, and the log would then seem empty. The sum
    // stops at the largest value instead.
    writer.system.size = std::numeric_limits<std::uint64_t>::max() - 1;
    // The bound is raised to the same largest value, so the saturated size does not go past it and
    // no rotation interferes.
    writer.system.max_bytes = std::numeric_limits<std::uint64_t>::max();
    line("b\n");
    EXPECT_EQ(writer.system.size, std::numeric_limits<std::uint64_t>::max());
}

TEST_F(WriterFixture, ASessionFileTakesItsLinesAndClosesWithItsSummary) {
    auto counters = fresh_counters();
    open(5, "2026-12-14_14-05-09_s1.log", counters);
    line("mine\n", 5);
    line("system\n", 0);
    // Nothing is open under 9, so the line falls back to system.log and is not dropped.
    line("unknown\n", 9);
    close(5);
    std::string file = read_text(logs("sessions") / "2026-12-14_14-05-09_s1.log");
    // The summary's `lines=1` counts only "mine": neither the opening line nor the closing line
    // itself is included.
    EXPECT_TRUE(file.starts_with("first\nmine\n")) << file;
    EXPECT_NE(file.find(" INFO halvern_app_lib::log_file: session log closed session=s1 why=finished "
                        "end_reason=viewer_left lines=1 lost=0 queue_full=0 write_failed=0 open_s=42\n"),
              std::string::npos)
        << file;
    std::string sys = system_log();
    EXPECT_NE(sys.find("INFO halvern_app_lib::log_file: session log opened: sessions\\2026-12-14_14-05-09_s1.log "
                       "session=s1 telegram_user_id=7 alongside=-\n"),
              std::string::npos)
        << sys;
    EXPECT_NE(sys.find("system\nunknown\n"), std::string::npos);
    EXPECT_NE(sys.find("INFO halvern_app_lib::log_file: session log closed: sessions\\2026-12-14_14-05-09_s1.log "
                       "session=s1 why=finished end_reason=viewer_left lines=1 lost=0 queue_full=0 write_failed=0 "
                       "open_s=42 (out of the retention sweeps for 300 s: a report may read it)\n"),
              std::string::npos)
        << sys;
    EXPECT_TRUE(writer.sessions.empty());
    struct stat st {};
    ASSERT_EQ(::stat((logs("sessions") / "2026-12-14_14-05-09_s1.log").c_str(), &st), 0);
    // Only the permission bits are compared: readable and writable by the owner and by no one
    // else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(WriterFixture, OpeningAppendsToAnExistingFile) {
    write_text(logs("sessions") / "2026-12-14_14-05-09_s1.log", "before\n");
    open(1, "2026-12-14_14-05-09_s1.log", fresh_counters());
    close(1, false);
    EXPECT_EQ(read_text(logs("sessions") / "2026-12-14_14-05-09_s1.log"), "before\nfirst\n");
}

// A process killed mid-write leaves a torn last line: the next run's lines
// start on a line of their own, and a whole file gets no blank line.
TEST_F(WriterFixture, ATornLastLineIsEndedBeforeTheNextRunsFirst) {
    // The three states a file can be found in: a last line cut off, a last line ended, and empty.
    const struct {
        const char* before;
        const char* after;
    } rows[] = {
        {"whole\ntorn li", "whole\ntorn li\nnext\n"},
        {"whole\n", "whole\nnext\n"},
        {"", "next\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.before);
        write_text(logs("system.log"), row.before);
        auto opened = open_log_for_append(platform::real_files(), logs("system.log"));
        ASSERT_TRUE(opened);
        ASSERT_TRUE(opened->file->write("next\n"));
        // Closes the file before it is read back; the size stays available in `opened`.
        opened->file.reset();
        EXPECT_EQ(system_log(), row.after);
        // The 5 is the length of "next\n". For the torn row the file held 13 bytes, the added line
        // feed makes the reported size 14, and 14 + 5 = 19 is the whole file.
        EXPECT_EQ(opened->size + 5, std::string(row.after).size()) << "the length counts the line feed added";
    }
}

TEST_F(WriterFixture, ASessionWithoutItsFileWritesToTheSystemLog) {
    // A plain file has the folder's name, so the folder cannot be made and the session's file
    // cannot be opened.
    write_text(logs("sessions"), "a file where the folder goes");
    open(3, "2026-12-14_14-05-09_s1.log", fresh_counters());
    // The session stays in the table without a file of its own: its lines go to system.log but are
    // still counted for it, as `lines=1` in the closing line shows.
    line("mine\n", 3);
    close(3);
    std::string sys = system_log();
    EXPECT_NE(sys.find("first\n"), std::string::npos);
    EXPECT_NE(sys.find("WARN halvern_app_lib::log_file: session log: sessions\\2026-12-14_14-05-09_s1.log not opened ("),
              std::string::npos)
        << sys;
    EXPECT_NE(sys.find("); the session's lines follow in the system log session=s1 telegram_user_id=7 alongside=-\n"),
              std::string::npos);
    EXPECT_NE(sys.find("mine\n"), std::string::npos);
    EXPECT_NE(sys.find("session log closed session=s1 why=finished end_reason=viewer_left lines=1 lost=0"),
              std::string::npos);
    auto closed = sys.find("session log closed: ");
    ASSERT_NE(closed, std::string::npos);
    // With no session file there is nothing for a report to read, so the closing line leaves that
    // remark out.
    EXPECT_EQ(sys.find("out of the retention sweeps", closed), std::string::npos);
}

TEST_F(WriterFixture, OneLineForSeveralFilesIsWrittenToEachAndTakenOffTheGaugeOnce) {
    open(1, "2026-12-14_14-05-09_s1.log", fresh_counters());
    open(2, "2026-12-14_14-05-09_s2.log", fresh_counters());
    // Counted as the router counts it: a line for each file, the bytes once.
    writer.gauge->lines.fetch_add(3);
    writer.gauge->bytes.fetch_add(7);
    // The line names system.log by its number 0 and two sessions in the list beside it, three
    // files in all.
    ASSERT_TRUE(handle_log_work(writer, Line{"shared\n", 0, {1, 2}}, stop));
    // Both readings must return to zero: the lines come off once per file, the bytes once for the
    // whole item.
    EXPECT_EQ(writer.gauge->lines.load(), 0u);
    EXPECT_EQ(writer.gauge->bytes.load(), 0u);
    EXPECT_EQ(read_text(logs("sessions") / "2026-12-14_14-05-09_s1.log"), "first\nshared\n");
    EXPECT_EQ(read_text(logs("sessions") / "2026-12-14_14-05-09_s2.log"), "first\nshared\n");
    EXPECT_TRUE(system_log().ends_with("\nshared\n"));
    EXPECT_EQ(writer.sessions.at(1).lines, 1u);
    EXPECT_EQ(writer.sessions.at(2).lines, 1u);
}

// A link where the logs keep their files is never written through. At
// system.log or a session's file, a link or a second name of another file
// gets a fresh file in its place, whose first line says so; at the sessions
// folder, the session's lines go to system.log, which says why.
TEST_F(WriterFixture, ALinkAtALogFileOrTheSessionsFolderIsNeverWrittenThrough) {
    // A second folder, outside the logs, holds the file that must stay untouched.
    platform::TempDir elsewhere{"halvern-log-elsewhere"};
    const fs::path target = elsewhere.path() / "owners-file";
    write_text(target, "the owner's own\n");
    // Builds the notice a fresh file should begin with. The stamp comes from the fixture's clock,
    // so the code under test has to use that same clock for the texts to match.
    const auto said = [&](const fs::path& file, std::string_view what) {
        return format_log_file_line(log::Level::Warn,
                                    "log file: " + platform::fresh_log_file_note(file, fmt::format("{}, never written through", what)),
                                    clock);
    };
    for (const bool second_name : {false, true}) {
        SCOPED_TRACE(second_name ? "a second name" : "a link");
        // Clears what the round before left, since neither kind of link can be created over an
        // existing name.
        fs::remove(logs("system.log"));
        if (second_name) {
            fs::create_hard_link(target, logs("system.log"));
        } else {
            fs::create_symlink(target, logs("system.log"));
        }
        auto opened = open_log_for_append(platform::real_files(), logs("system.log"), clock);
        ASSERT_TRUE(opened);
        ASSERT_TRUE(opened->file->write("not through the link\n"));
        opened->file.reset();
        EXPECT_EQ(read_text(target), "the owner's own\n");
        EXPECT_FALSE(fs::is_symlink(logs("system.log")));
        // One name only: the log is a new file and no longer shares its content with the target.
        EXPECT_EQ(fs::hard_link_count(logs("system.log")), 1u);
        const std::string first = said(logs("system.log"), second_name ? "a file with 2 names" : "a link");
        // The notice is already in the file at the opening, so it belongs to the reported size.
        EXPECT_EQ(opened->size, first.size());
        EXPECT_EQ(system_log(), first + "not through the link\n");
    }

    fs::create_directories(logs("sessions"));
    const fs::path session = logs("sessions") / "2026-12-14_14-05-09_s1.log";
    fs::create_symlink(target, session);
    open(2, "2026-12-14_14-05-09_s1.log", fresh_counters());
    EXPECT_EQ(read_text(target), "the owner's own\n");
    // The notice comes before the session's own first line.
    EXPECT_EQ(read_text(session), said(session, "a link") + "first\n");
    EXPECT_NE(system_log().find("session log opened: sessions\\2026-12-14_14-05-09_s1.log "), std::string::npos)
        << system_log();

    fs::remove_all(logs("sessions"));
    // Now the folder itself is the link. Here nothing is replaced: the opening is refused, and
    // nothing may appear in the folder it points to.
    fs::create_directory_symlink(elsewhere.path(), logs("sessions"));
    open(3, "2026-12-14_14-05-10_s2.log", fresh_counters());
    line("s2's own\n", 3);
    close(3, false);
    EXPECT_FALSE(fs::exists(elsewhere.path() / "2026-12-14_14-05-10_s2.log"));
    EXPECT_NE(system_log().find("not opened (" + logs("sessions").string() + " is a link, not a folder of this user's)"),
              std::string::npos)
        << system_log();
    EXPECT_NE(system_log().find("\ns2's own\n"), std::string::npos) << "its lines follow in system.log";
}

TEST_F(WriterFixture, AFailedSessionWriteIsCountedAndTheCloseSaysSo) {
    // A full disk under the session's file: its first line, the next and
    // the closing one all fail.
    platform::FaultyFiles faulty;
    // Three failures are just enough for the three writes to this file; system.log goes through
    // the same layer and is not affected.
    faulty.fail_write("_s1.log", 3, "No space left on device");
    writer.system.files = &faulty;
    auto counters = fresh_counters();
    open(2, "2026-12-14_14-05-09_s1.log", counters);
    EXPECT_EQ(counters->writer.failed.load(), 1u);  // the first line
    // Clears the opening line's failure, so that the summary below speaks of one lost line only.
    counters->writer.failed = 0;
    line("lost\n", 2);
    close(2);
    std::string sys = system_log();
    EXPECT_NE(sys.find(" WARN halvern_app_lib::log_file: session log closed: sessions\\2026-12-14_14-05-09_s1.log "
                       "session=s1 why=finished end_reason=viewer_left lines=0 lost=1 queue_full=0 write_failed=1 "
                       "open_s=42 (and its last line, which says so, could not be written to it) (out of the retention "
                       "sweeps for 300 s: a report may read it)\n"),
              std::string::npos)
        << sys;
    // A line its file did not take is lost, not moved to system.log.
    EXPECT_EQ(sys.find("\nlost\n"), std::string::npos);
    // One more than the summary says: its numbers were put together before the closing line was
    // tried, and that write failed too.
    EXPECT_EQ(counters->writer.failed.load(), 2u);
}

TEST_F(WriterFixture, ClosingANumberNeverOpenedOnlySaysSo) {
    close(77);
    std::string sys = system_log();
    EXPECT_NE(sys.find(" WARN halvern_app_lib::log_file: log file: asked to close session file #77 that is not open; "
                       "nothing to close\n"),
              std::string::npos);
    // The warning is the only line, so no closing summary is made up for a session that was not
    // open.
    EXPECT_EQ(std::count(sys.begin(), sys.end(), '\n'), 1);
}

TEST_F(WriterFixture, ASecondOpenUnderOneNumberReplacesTheFirst) {
    open(4, "2026-12-14_14-05-09_aa.log", fresh_counters());
    open(4, "2026-12-14_14-05-10_bb.log", fresh_counters());
    line("x\n", 4);
    // The replaced file keeps its opening line and gets no closing one; from then on lines under
    // this number go to the second file.
    EXPECT_EQ(read_text(logs("sessions") / "2026-12-14_14-05-09_aa.log"), "first\n");
    EXPECT_EQ(read_text(logs("sessions") / "2026-12-14_14-05-10_bb.log"), "first\nx\n");
}

TEST_F(WriterFixture, TheLostLinesNoticeReportsWhatIsNew) {
    auto c = fresh_counters();
    // With nothing lost there is no notice.
    EXPECT_FALSE(check_lost_lines(*c, "system.log", clock));
    c->lost = 3;
    // The two kinds of loss are counted apart and added up in the notice: 3 by the full queue and
    // 1 by a failed write make `lost=4`.
    note_write_failure(c->writer, "No space left on device");
    auto notice = check_lost_lines(*c, "system.log", clock);
    ASSERT_TRUE(notice);
    EXPECT_NE(notice->find(" WARN halvern_app_lib::log_file: log file: lines are missing from the file in the second or "
                           "so before this one: the queue to the writer thread was full (the disk fell behind) or a "
                           "write to the file failed lost=4 queue_full=3 write_failed=1 lost_total=4 "
                           "last_write_error=No space left on device file=system.log\n"),
              std::string::npos)
        << *notice;
    // What has been reported is remembered in the counters, so asking again without new losses
    // gives nothing.
    EXPECT_FALSE(check_lost_lines(*c, "system.log", clock));
    // `lost` is a running total: 5 now against 3 reported gives 2 new ones, and with the one
    // failed write `lost_total` is 5 + 1 = 6.
    c->lost = 5;
    notice = check_lost_lines(*c, "sessions\\x.log", clock);
    ASSERT_TRUE(notice);
    EXPECT_NE(notice->find("lost=2 queue_full=2 write_failed=0 lost_total=6"), std::string::npos);
    // A notice built elsewhere at this moment: none here.
    c->lost = 9;
    // There are new losses to report, so only the held lock can be the reason for the missing
    // notice.
    std::lock_guard busy(c->notice.mutex);
    std::optional<std::string> other;
    // Asked from another thread, because a thread must not try to lock a plain mutex it already
    // holds. The join would hang if the check waited for the lock instead of giving up.
    std::thread([&] { other = check_lost_lines(*c, "system.log", clock); }).join();
    EXPECT_FALSE(other);
}

// A batch's lines go out in one write, yet each line is judged on its own:
// the rotation comes between the two lines where it would have come had
// they been written one by one.
TEST_F(WriterFixture, ABatchRotatesBetweenItsLinesWhereOneByOneWould) {
    // One whole line of 8,388,550 bytes, its line feed included.
    const std::string before = std::string(8'388'549, 'a') + "\n";
    write_text(logs("system.log"), before);
    // Opens the log first, so that the size the batch is judged against already includes the
    // 8,388,550 bytes.
    begin();
    std::vector<std::string> lines;
    for (int i = 0; i < 10; ++i) lines.push_back(fmt::format("batch line {:08}\n", i));  // 20 bytes each
    batch(lines);
    // 8,388,550 + 2 × 20 fits the bound of 8,388,608; a third line would not.
    EXPECT_EQ(read_text(logs("system.1.log")), before + lines[0] + lines[1]);
    // The size named in the notice, 8,388,590, includes the two held lines. They must therefore be
    // written before the file is renamed, or they would land in the new log behind the notice.
    const std::string now = system_log();
    EXPECT_NE(now.find("log file: system.log reached 8388590 bytes"), std::string::npos) << now;
    std::string rest;
    for (int i = 2; i < 10; ++i) rest += lines[i];
    EXPECT_TRUE(now.ends_with("was rotated: the lines before this one are in system.1.log, and system.3.log is the "
                              "oldest kept\n" + rest))
        << now;
    // The new log's count covers the notice and the eight lines after it.
    EXPECT_EQ(writer.system.size, now.size());
    EXPECT_EQ(writer.gauge->lines.load(), 0u);
    EXPECT_EQ(writer.gauge->bytes.load(), 0u);
}

// A full disk in the middle of a batch: the lines before it are written and
// counted, the one it cuts short and each after it is one failed write.
TEST_F(WriterFixture, AFullDiskInABatchFailsTheLineItCutsAndEachAfter) {
    platform::FaultyFiles faulty;
    // Room for two whole lines of 7 bytes and 3 bytes of the third.
    faulty.limit_space("system.log", 17);
    writer.system.files = &faulty;
    batch({"line 0\n", "line 1\n", "line 2\n", "line 3\n", "line 4\n"});
    EXPECT_EQ(system_log(), "line 0\nline 1\nlin");
    // Only whole lines count: the size is 2 × 7 = 14, although 17 bytes are in the file. The
    // failures are the cut line and the two after it.
    EXPECT_EQ(writer.system.size, 14u);
    EXPECT_EQ(writer.system.counters->writer.failed.load(), 3u);

    // The same for a session's file, whose summary counts what went in.
    auto counters = fresh_counters();
    open(3, "2026-12-14_14-05-09_s1.log", counters);
    // The limit counts from here, after the 6 bytes of the opening line: 10 bytes for the first
    // line of the batch and 2 of the second.
    faulty.limit_space("_s1.log", 12);
    batch({"s1 line 0\n", "s1 line 1\n", "s1 line 2\n"}, 3);
    EXPECT_EQ(read_text(logs("sessions") / "2026-12-14_14-05-09_s1.log"), "first\ns1 line 0\ns1");
    // One line went in whole; the cut one and the last are the 2 failures in the session's own
    // counters.
    EXPECT_EQ(writer.sessions.at(3).lines, 1u);
    EXPECT_EQ(counters->writer.failed.load(), 2u);
}

// The file layer's lines, finished by the writer, read exactly as the
// console writes the same records, whether the body came formatted or the
// record as it was logged; the time stamps of one second and of the next
// included.
TEST_F(WriterFixture, TheFileLayersLinesReadAsTheConsoleWritesThem) {
    using namespace std::string_literals;
    auto record = [](std::int64_t ms, log::Level level, std::string message, std::vector<log::Field> fields) {
        log::Record r;
        r.wall_unix_ms = ms;
        r.level = level;
        r.target = "halvern_core::agent";
        r.message = std::move(message);
        r.fields = std::move(fields);
        return r;
    };
    // The first two stamps share a second, the third starts the next one and the fourth jumps back
    // to 1970, so a stamp kept from the line before would show up as wrong. The `s` literals keep
    // the text behind an embedded zero byte, which a plain literal would cut off there.
    const std::vector<log::Record> records = {
        record(1'772'356'502'007, log::Level::Info, "agent: plain", {}),
        record(1'772'356'502'999, log::Level::Warn, "agent: a message\nthat breaks",
               {{"path", "C:\\a b"}, {"empty", ""}, {"n", -3}, {"u", std::uint64_t{7}}, {"ok", true}}),
        record(1'772'356'503'000, log::Level::Debug, "agent: next second",
               {{"rate", 1.5}, {"wait", std::chrono::milliseconds(250)}, {"id", "abc"}}),
        record(1'000, log::Level::Trace, "agent: early", {{"quote", "a\"b"}}),
        // Controls of every kind in the message and in values, which a
        // peer's text may bring; extremes of each kind of number.
        record(1'772'356'503'001, log::Level::Error, "agent: \x1b[31m\r\t\x7f\xc2\x85 nul \0 end"s,
               {{"text", "a\0b\nc"s}, {"eq", "k=v"}, {"sp", " "}, {"min", INT64_MIN},
                {"max", UINT64_MAX}, {"no", false}, {"tiny", 1e-300}, {"neg", std::chrono::milliseconds(-5)},
                {"utf8", "na\xc3\xafve"}}),
        record(1'772'356'503'002, log::Level::Info, "", {{"only", 1}}),
    };
    auto [tx, rx] = work_queue();
    const std::uint64_t files[] = {0};
    std::string expected;
    for (const auto& r : records) {
        std::string body;
        log::append_line_body(body, r);
        // Each record is sent twice, once with its body formatted in advance and once as logged,
        // and must give the same line both times; hence the two additions to `expected`.
        ASSERT_TRUE(tx.send_parts(files, {r.wall_unix_ms, r.level, r.target, body}));
        ASSERT_TRUE(tx.send_record(files, r));
        expected += log::format_line(r) + "\n";
        expected += log::format_line(r) + "\n";
    }
    take_batch(rx);
    EXPECT_EQ(system_log(), expected);
}

TEST_F(WriterFixture, AFlushIsAnsweredAfterEveryEarlierLine) {
    auto [tx, rx] = work_queue();
    // Taken before the writer moves away: the test and the thread share this gauge, while the
    // fixture's `writer` is not to be used after the move.
    auto gauge = writer.gauge;
    // The thread owns both the writer and the receiving end of the queue, and both are gone when
    // it ends.
    std::thread thread([w = std::move(writer), r = std::move(rx)]() mutable { log_files_step(std::move(w), std::move(r)); });
    const std::uint64_t system_log_file[] = {0};
    for (int i = 0; i < 2000; ++i) {
        gauge->lines.fetch_add(1);
        (void)tx.send_text(system_log_file, "line " + std::to_string(i) + "\n");
    }
    auto [ack, acked] = base::rt::oneshot<bool>();
    (void)tx.try_send(Flush{std::move(ack)});
    // The answer is the only point at which the file may be read: the flush stands behind the 2000
    // lines in the queue and is answered once they are written.
    ASSERT_TRUE(acked.blocking_recv());
    std::string text = system_log();
    EXPECT_TRUE(text.ends_with("line 1999\n"));
    // Exactly the lines that were sent: none lost, none doubled, and no notice of the writer's own
    // among them.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2000);
    EXPECT_EQ(gauge->lines.load(), 0u);
    auto [stop_ack, stopped] = base::rt::oneshot<bool>();
    (void)tx.try_send(Stop{std::move(stop_ack)});
    // Waits until the writer confirms the stop, so the join that follows has little left to wait
    // for.
    EXPECT_TRUE(stopped.blocking_recv());
    thread.join();
    // After the join the receiving end is destroyed, and a send reports failure instead of
    // queueing a line that no one will take.
    EXPECT_FALSE(tx.send_text(system_log_file, "late\n"));
}

}  // namespace
}  // namespace halvern::app::log_file
