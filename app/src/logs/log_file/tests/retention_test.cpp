/*
 * Runs the retention sweep over real files in a temporary logs folder, with a manual clock that
 * stands at a fixed noon. The fixture makes files of a chosen size and write time, and its
 * `sweep()` returns just the text that one sweep added to system.log. The fixture tests then
 * compare two things: which files are still on disk, and the exact wording of the line that says
 * so. The tests at the end call the name parser, the planner and the remover directly, without a
 * writer. File names carry the age and the write time carries the hold-back, so most tests set the
 * two apart.
 */
#include "app/src/logs/log_file/retention.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "app/src/logs/log_file/writer.hpp"
#include "platform/testing/temp_dir.hpp"
#include "platform/testing/text_files.hpp"

namespace halvern::app::log_file {
namespace {

namespace fs = std::filesystem;

// Local time is UTC in these tests, so that names and ages read the same
// on every machine.
const bool kUtc = [] {
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
    // The value is there so that the zone is set while the statics are initialised, before a test
    // body runs; the fixture's constructor checks it.
    return true;
}();

// A session file open in the writer's table.
struct NullFile final : platform::WritableFile {
    // Bytes given to this file are dropped, so a session entry that holds it leaves the file on
    // disk with the size and write time `make` gave it.
    platform::FileResult<void> write(std::span<const std::uint8_t>) override { return {}; }
    platform::FileResult<void> flush() override { return {}; }
    platform::FileResult<void> close() override { return {}; }
};

// 2026-12-14 12:00:00 UTC.
constexpr std::int64_t kNowMs = 1'797'249'600'000;

// The writer holds a pointer to `clock` and works in `dir`, so both are declared before it and
// outlive it: members are destroyed in reverse order.
struct SweepFixture : ::testing::Test {
    platform::TempDir dir{"halvern-log-sweep"};
    base::ManualClock clock{kNowMs};
    LogWriter writer;

    SweepFixture() {
        EXPECT_TRUE(kUtc);
        writer.system.logs_dir = dir.path();
        // Without this the sweep would measure ages against the machine's own time, and the fixed
        // dates in the names would give other results each day.
        writer.system.clock = &clock;
    }
    fs::path session(std::string_view name) const { return dir.path() / "sessions" / name; }
    // A file of `size` bytes (sparse) last written `age_s` before now.
    fs::path make(const fs::path& path, std::uint64_t size = 10, std::int64_t age_s = 3600) {
        // The fixture makes no sessions folder of its own, so for a session path this write has to
        // bring the folder into being as well.
        platform::write_text(path, "");
        // Growing an empty file leaves a hole instead of data, so a hundred files of 2.1 MB take
        // next to no disk space.
        fs::resize_file(path, size);
        timespec times[2];
        // Set after the resize, which itself touches the write time. The age counts back from the
        // fixed start and not from `clock`: with 3600 the time is 1,797,249,600 − 3600 =
        // 1,797,246,000, also after a test has advanced the clock.
        times[0].tv_sec = times[1].tv_sec = static_cast<std::time_t>(kNowMs / 1000 - age_s);
        times[0].tv_nsec = times[1].tv_nsec = 0;
        EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        return path;
    }
    std::string sweep(std::string_view trigger = "scheduled") {
        // The length before the sweep is the offset at which its own text starts, so lines of
        // earlier sweeps in the same test are left out. This holds as long as system.log is not
        // rotated during the sweep; `substr` throws if the file came out shorter.
        auto before = fs::exists(dir.path() / "system.log") ? fs::file_size(dir.path() / "system.log") : 0;
        sweep_log_retention(writer, trigger);
        // No system.log at all means that neither this sweep nor one before it had anything to
        // say.
        if (!fs::exists(dir.path() / "system.log")) return "";
        return platform::read_text(dir.path() / "system.log").substr(before);
    }
};

TEST_F(SweepFixture, NoSessionsFolderWritesNothing) {
    // The sessions folder does not exist here: the sweep takes that as nothing to do and does not
    // even create system.log.
    EXPECT_EQ(sweep(), "");
}

TEST_F(SweepFixture, AgeIsReadFromTheNameInLocalTime) {
    // 7 days before 2026-12-14 12:00:00 to the second, and one second more.
    make(session("2026-12-07_12-00-00_keep.log"));
    // Both files were written an hour ago, so the write time cannot tell them apart. The names do:
    // 12:00:00 is exactly 7 days (604,800 s) old and stays, 11:59:59 is 604,801 s old and goes.
    make(session("2026-12-07_11-59-59_old.log"), 123);
    std::string lines = sweep();
    EXPECT_TRUE(fs::exists(session("2026-12-07_12-00-00_keep.log")));
    EXPECT_FALSE(fs::exists(session("2026-12-07_11-59-59_old.log")));
    EXPECT_NE(lines.find("  INFO halvern_app_lib::log_file: log retention: removed sessions\\2026-12-07_11-59-59_old.log "
                         "bytes=123 rule=older_than_max_age (scheduled)\n"),
              std::string::npos)
        << lines;
}

TEST_F(SweepFixture, CountAndSizeBoundsGoOldestFirstSparingOpenFiles) {
    // 101 files: the oldest is open, so the second oldest goes for the count;
    // the bytes are then still over, so the third goes for the size.
    for (int i = 0; i < 101; ++i) {
        // The index becomes minutes and seconds, so the names sort in the order of their times: 0
        // gives 10-00-00, 100 gives 10-01-40. All are about two hours old, which keeps the age
        // rule out of it.
        make(session(fmt::format("2026-12-14_10-{:02}-{:02}_s{}.log", i / 60, i % 60, i)), 2'100'000);
    }
    // The table entry carries the same name as the file on disk, and that marks it as open. It is
    // spared but still counts: 101 files of 2,100,000 bytes are 212,100,000. With s1 gone the
    // count is 100 but 210,000,000 bytes are still too many, and with s2 gone 207,900,000 fit.
    writer.sessions[1] = SessionFile{std::make_unique<NullFile>(), "2026-12-14_10-00-00_s0.log", fresh_counters(), 0, {}};
    std::string lines = sweep("a session file closed");
    EXPECT_TRUE(fs::exists(session("2026-12-14_10-00-00_s0.log")));
    EXPECT_FALSE(fs::exists(session("2026-12-14_10-00-01_s1.log")));
    EXPECT_FALSE(fs::exists(session("2026-12-14_10-00-02_s2.log")));
    EXPECT_TRUE(fs::exists(session("2026-12-14_10-00-03_s3.log")));
    // Both in one line.
    EXPECT_EQ(lines.substr(lines.find("  INFO ")),
              "  INFO halvern_app_lib::log_file: log retention: removed 2 files bytes=4200000 "
              "rule=over_max_files,over_max_bytes first=sessions\\2026-12-14_10-00-01_s1.log "
              "last=sessions\\2026-12-14_10-00-02_s2.log (a session file closed)\n");
    // 99 left of 207,900,000 bytes: within both bounds.
    EXPECT_EQ(sweep(), "");
}

TEST_F(SweepFixture, ARecentFileIsKeptThisTimeAndGoesAfterTheHoldBack) {
    // The name is six weeks old but the last write only 10 s, so the file is due by age and held
    // back at the same time.
    make(session("2026-11-01_09-00-00_s1.log"), 77, 10);
    std::string lines = sweep();
    EXPECT_TRUE(fs::exists(session("2026-11-01_09-00-00_s1.log")));
    EXPECT_NE(lines.find("  INFO halvern_app_lib::log_file: log retention: kept sessions\\2026-11-01_09-00-00_s1.log this "
                         "time, written within 300 s (a report may still read it); due bytes=77 "
                         "rule=older_than_max_age (scheduled)\n"),
              std::string::npos)
        << lines;
    // 10 + 289 = 299 s since the last write, the last whole second at which the file is still
    // spared.
    clock.advance(std::chrono::seconds(289));
    (void)sweep();
    EXPECT_TRUE(fs::exists(session("2026-11-01_09-00-00_s1.log")));
    // Now exactly 300 s: the hold-back covers ages below 300 s and not 300 itself.
    clock.advance(std::chrono::seconds(1));
    lines = sweep();
    EXPECT_FALSE(fs::exists(session("2026-11-01_09-00-00_s1.log")));
    EXPECT_NE(lines.find("log retention: removed sessions\\2026-11-01_09-00-00_s1.log bytes=77"), std::string::npos);
}

// A burst: 150 session files written in the last minute. The hold-back
// spares the newest 100 (the count bound), the rest go at once; what it
// spares is said in one line, however many files that is.
TEST_F(SweepFixture, ABurstOfRecentFilesKeepsWithinTheBoundsAndWhatIsKeptIsOneLine) {
    // The ages run from 150 s for b0 down to 1 s for b149, all inside the 300 s hold-back. That
    // shows the count bound wins over the hold-back for files beyond the newest 100.
    for (int i = 0; i < 150; ++i) {
        make(session(fmt::format("2026-12-14_11-{:02}-{:02}_b{}.log", i / 60, i % 60, i)), 1000, 150 - i);
    }
    std::string lines = sweep();
    std::size_t left = 0;
    for (const auto& e : fs::directory_iterator(dir.path() / "sessions")) left += e.is_regular_file();
    EXPECT_EQ(left, 100u);
    EXPECT_FALSE(fs::exists(session("2026-12-14_11-00-49_b49.log")));
    EXPECT_TRUE(fs::exists(session("2026-12-14_11-00-50_b50.log")));
    // The 50 that went are one line.
    EXPECT_NE(lines.find("log retention: removed 50 files bytes=50000 rule=over_max_files "
                         "first=sessions\\2026-12-14_11-00-00_b0.log last=sessions\\2026-12-14_11-00-49_b49.log "
                         "(scheduled)\n"),
              std::string::npos)
        << lines;
    // A single line feed stands for 50 removals: files removed in one sweep are summed up, with
    // the first and last name.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1);
    EXPECT_EQ(lines.find("log retention: kept"), std::string::npos) << "nothing due is spared";

    // 20 files of an old day written within the hold-back: due by age,
    // spared, and said once.
    for (int i = 0; i < 20; ++i) make(session(fmt::format("2026-11-01_09-00-{:02}_o{}.log", i, i)), 50, 20);
    // The folder now holds 100 + 20 = 120 files. The raised bound keeps the count rule quiet, so
    // the line can only name the age rule, with 20 × 50 = 1000 bytes due.
    writer.limits.session_max_files = 200;
    lines = sweep();
    EXPECT_NE(lines.find("  INFO halvern_app_lib::log_file: log retention: kept 20 files this time, written within 300 s "
                         "(a report may still read them); due bytes=1000 rule=older_than_max_age "
                         "first=sessions\\2026-11-01_09-00-00_o0.log last=sessions\\2026-11-01_09-00-19_o19.log "
                         "(scheduled)\n"),
              std::string::npos)
        << lines;
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1);
}

TEST_F(SweepFixture, OnlyTrueSessionNamesAndRegularFilesAreTouched) {
    // Each dated name is old enough to be removed if it were accepted, so survival shows that the
    // name was refused: nine characters in the last part, hour 24, no underscore after the time,
    // an underscore within the last part, and an empty last part.
    const char* strays[] = {"2026-01-01_09-00-00_123456789.log", "2026-01-01_24-00-00_s1.log",
                            "2026-01-01_09-00-00s1.log",        "2026-01-01_09-00-00_s_1.log",
                            "notes.txt",                         "2026-01-01_09-00-00_.log"};
    for (const char* name : strays) make(session(name));
    make(dir.path() / "victim.txt");
    // The link has a well-formed, old name. Neither the link nor the file it points to may go; the
    // folder made next tests the same for a directory.
    fs::create_symlink(dir.path() / "victim.txt", session("2026-01-01_09-00-00_link.log"));
    fs::create_directories(session("2026-01-01_09-00-00_dir.log"));
    // system.log exists before this sweep, so the empty result below means that nothing was
    // appended to it.
    for (const char* name : {"system.log", "system.1.log", "system.3.log", "halvern-app.log"}) make(dir.path() / name);
    EXPECT_EQ(sweep(), "");
    for (const char* name : strays) EXPECT_TRUE(fs::exists(session(name))) << name;
    EXPECT_TRUE(fs::is_symlink(session("2026-01-01_09-00-00_link.log")));
    EXPECT_TRUE(fs::exists(dir.path() / "victim.txt"));
    EXPECT_TRUE(fs::exists(dir.path() / "system.1.log"));
}

TEST_F(SweepFixture, DailyFilesGoByTheirUtcDate) {
    // The write time is an hour ago for all of these, so only the date in the name can make a file
    // due. The first two are eight and nine days old and add up to the 5 + 6 = 11 bytes in the
    // line.
    make(dir.path() / "halvern-app.2026-12-06.log", 5);  // eight days before today
    make(dir.path() / "vantrel-app.2026-12-05.log", 6);
    make(dir.path() / "halvern-app.2026-12-07.log");     // seven days: stays
    // A month of 13, a prefix in capitals and a month of one digit: none is read as a daily file,
    // however old its date looks.
    for (const char* name : {"halvern-app.2024-13-01.log", "HALVERN-app.2024-01-01.log", "halvern-app.2024-1-01.log"}) {
        make(dir.path() / name);
    }
    std::string lines = sweep();
    EXPECT_FALSE(fs::exists(dir.path() / "halvern-app.2026-12-06.log"));
    EXPECT_FALSE(fs::exists(dir.path() / "vantrel-app.2026-12-05.log"));
    EXPECT_TRUE(fs::exists(dir.path() / "halvern-app.2026-12-07.log"));
    EXPECT_TRUE(fs::exists(dir.path() / "halvern-app.2024-13-01.log"));
    EXPECT_TRUE(fs::exists(dir.path() / "HALVERN-app.2024-01-01.log"));
    // Sorted by name: "halvern-app." before "vantrel-app.", in one line.
    EXPECT_NE(lines.find("removed 2 files bytes=11 rule=old_daily_file first=halvern-app.2026-12-06.log "
                         "last=vantrel-app.2026-12-05.log (scheduled)\n"),
              std::string::npos)
        << lines;
}

TEST(ParseLogFileDate, DaysFromCivil) {
    // The result counts days from 1970-01-01, which is day 0.
    EXPECT_EQ(parse_log_file_date("halvern-app.1970-01-01.log"), 0);
    // The day is checked against 31 and not against its month, so 30 February is accepted and runs
    // on into March: both names give 19783.
    EXPECT_EQ(parse_log_file_date("halvern-app.2024-02-30.log"), parse_log_file_date("halvern-app.2024-03-01.log"));
    EXPECT_EQ(parse_log_file_date("vantrel-app.2024-03-01.log"), 19783);
    EXPECT_FALSE(parse_log_file_date("halvern-app.2024-13-01.log"));
    EXPECT_FALSE(parse_log_file_date("halvern-app.2024-01-32.log"));
    EXPECT_FALSE(parse_log_file_date("halvern-app.2024-01-01.txt"));
}

TEST(PlanSessionPrunes, ExemptFilesCountTowardTheBounds) {
    RetentionLimits limits;
    limits.session_max_files = 2;
    // Four files against a bound of 2, listed oldest first as the sweep passes them.
    std::vector<ListedFile> files = {{"2026-12-14_10-00-00_a.log", 1, {}},
                                     {"2026-12-14_10-00-01_b.log", 1, {}},
                                     {"2026-12-14_10-00-02_c.log", 1, {}},
                                     {"2026-12-14_10-00-03_d.log", 1, {}}};
    // Three open files alone are over the bound: the one other file goes,
    // and the walk ends.
    auto plan = plan_session_prunes(files, CivilTime{2026, 12, 14, 12, 0, 0},
                                    {"2026-12-14_10-00-00_a.log", "2026-12-14_10-00-02_c.log", "2026-12-14_10-00-03_d.log"},
                                    limits);
    // Stops the test here when the plan is empty, since the next lines read its first entry.
    ASSERT_EQ(plan.size(), 1u);
    EXPECT_EQ(plan[0].display, "sessions\\2026-12-14_10-00-01_b.log");
    EXPECT_EQ(plan[0].rule, "over_max_files");
}

TEST(RemovePlannedFile, AFileAlreadyGoneIsDroppedSilently) {
    platform::TempDir dir;
    SweepReport report;
    // A file may vanish between the listing and its removal. That is neither a removal nor a
    // failure, so it appears in neither list of the report and no line speaks of it.
    remove_planned_file(platform::real_files(), dir.path() / "gone.log", {"gone.log", "gone.log", "old_daily_file", 1},
                        report);
    EXPECT_TRUE(report.removed.empty());
    EXPECT_TRUE(report.not_removed.empty());
}

}  // namespace
}  // namespace halvern::app::log_file
