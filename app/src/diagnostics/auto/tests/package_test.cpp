/*
 * Packs automatic reports from log folders built in a temporary directory and looks inside the
 * resulting zips. Control runs from a request through pack_auto_report; the zip is then read back,
 * and its report.json says which files were used, left out or not found. Two tests go beneath that
 * path, one for the plan of the pieces and one for the shrink factor, with no files at all. The
 * start mark ties the crash cases together: it gives the place in a log where the previous run
 * ended and this one began.
 */
#include "app/src/diagnostics/auto/package.hpp"

#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app/src/diagnostics/zip/testing/zip_check.hpp"
#include "app/src/logs/log_file/log_time.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/log/capture_sink.hpp"
#include "platform/testing/temp_dir.hpp"

namespace halvern::app::diagnostics::auto_reports {
namespace {

namespace fs = std::filesystem;
constexpr std::uint64_t kPackNow = 1'772'359'200'000;  // 2026-03-01T10:00:00Z
constexpr std::uint64_t kPackMinute = 60'000;

// The formatter takes microseconds, hence the factor of 1000. Its optional result is used
// unchecked, so the time must be one that it can write.
std::string line(std::uint64_t ms, std::string_view target, std::string_view text) {
    return fmt::format("{} INFO {}: {}\n", *log_file::rfc3339_utc_us(static_cast<std::int64_t>(ms) * 1000), target,
                       text);
}
// The lines are one second apart, so five of them span four seconds from the start.
std::string lines(std::uint64_t from_ms, int count, std::string_view text) {
    std::string out;
    for (int i = 0; i < count; ++i) out += line(from_ms + static_cast<std::uint64_t>(i) * 1000, "halvern_app_lib::x", text);
    return out;
}

// Each test gets its own folder with an empty sessions folder in it and no system log. As logs is
// built from dir, their order of declaration matters.
struct LogTree : ::testing::Test {
    platform::TempDir dir;
    fs::path logs = dir.path() / "logs";
    log::ScopedCapture captured;

    LogTree() { fs::create_directories(logs / "sessions"); }

    // Replaces a file of the same name, which lets one test change a log between two packings.
    // Binary mode keeps the bytes as given, as marks and sizes depend on them.
    void write(const std::string& name, const std::string& bytes) { std::ofstream(logs / name, std::ios::binary) << bytes; }

    // A request that works as it stands: one fixed entry, the logs folder, and the event at the
    // present moment. Tests change only what they are about.
    AutoPackageRequest request() {
        AutoPackageRequest r;
        r.entries = {{"build.json", "{\"version\": \"1\"}"}};
        r.logs_dir = logs;
        r.now_ms = kPackNow;
        r.event_ms = kPackNow;
        return r;
    }

    struct Packed {
        std::vector<zip::testing::Member> members;
        base::json::Value report;
        std::string member(std::string_view name) const {
            for (const auto& m : members) {
                if (m.name == name) return m.content;
            }
            return "<none>";
        }
        std::vector<std::string> names() const {
            std::vector<std::string> out;
            for (const auto& m : members) out.push_back(m.name);
            return out;
        }
        // Gives the value as JSON, so a string comes with its quotes: the kind is "\"auto\"" and
        // not "auto". A key that is not there gives "<absent>", which differs from a null.
        std::string text(std::string_view key) const {
            const auto* v = report.find(key);
            return v == nullptr ? "<absent>" : base::json::to_string(*v);
        }
    };

    // Takes the request by value so that a test can pack, change it and pack again. Other zip
    // readers have to accept the archive before this code's own reader opens it. A failed packing
    // is recorded and gives an empty result, since a function that returns a value cannot use the
    // ASSERT macros.
    Packed pack(AutoPackageRequest r) {
        auto out = pack_auto_report(std::move(r));
        EXPECT_TRUE(out) << out.error();
        if (!out) return {};
        EXPECT_EQ(zip::testing::outside_readers(out->zip, dir.path()), "ok");
        Packed p;
        p.members = zip::testing::read_zip(out->zip).value_or(std::vector<zip::testing::Member>{});
        p.report = base::json::parse(p.member("report.json")).value_or(base::json::Value());
        return p;
    }

    std::string pieces() {
        const auto found = captured->find(
            kAutoPackageTarget, "diagnostics: auto: what the report reads, and how much of each before compression");
        // The capture lives as long as the test, so the last line belongs to the latest packing.
        return found.empty() ? "<none>" : found.back().field_text("pieces");
    }
    static constexpr std::string_view kAutoPackageTarget = "halvern_app_lib::diagnostics::package";
};

// The report comes first in the zip, then the request's entries, then config.json, which the
// packer adds itself.
TEST_F(LogTree, WithoutALogsFolderTheZipHoldsTheFixedEntries) {
    AutoPackageRequest r = request();
    r.logs_dir.reset();
    // Without a folder there is nowhere to look for the mark, so crash_place is absent and not
    // "not_found".
    r.start_mark = StartMark{"x", 5};
    const Packed p = pack(std::move(r));
    EXPECT_EQ(p.names(), (std::vector<std::string>{"report.json", "build.json", "config.json"}));
    EXPECT_EQ(p.text("tries"), "1");
    EXPECT_EQ(p.text("form"), "1");
    EXPECT_EQ(p.text("kind"), "\"auto\"");
    EXPECT_EQ(p.text("crash_place"), "<absent>");
    EXPECT_EQ(p.text("left_out"), "[]");
    const std::string report = p.member("report.json");
    // The keys of report.json are written in alphabetical order, checked here on two neighbouring
    // pairs.
    EXPECT_LT(report.find("\"cap_bytes\""), report.find("\"config\""));
    EXPECT_LT(report.find("\"files\""), report.find("\"form\""));
}

// Three packings of nearly the same folder: the mark at the end of a rotated file, in the middle
// of it, and nowhere.
TEST_F(LogTree, ACrashTakesThePreviousRunsEndTheOlderFileAndThisRunsStart) {
    // The previous run ends with the notice of a rejected launch. The continuation behind it has
    // no stamp and must not hide that the last stamped line is that notice.
    const std::string before = lines(kPackNow - 20 * kPackMinute, 5, "previous run") +
                               line(kPackNow - 10 * kPackMinute, "halvern_app_lib::instance_probe",
                                    "instance probe: launch rejected (another runs); this process exits") +
                               "  a continuation\n";
    const std::string after = lines(kPackNow - kPackMinute, 3, "this run");
    write("system.log", lines(kPackNow, 2, "newest"));
    write("system.1.log", after);
    write("system.3.log", lines(kPackNow - 40 * kPackMinute, 3, "older"));
    AutoPackageRequest r = request();
    // A mark is the last 64 bytes before the place and the offset where they end. The bytes
    // identify the file even after rotation has renamed it.
    r.start_mark = StartMark{before.substr(before.size() - 64), before.size()};

    // The place at the very end of system.2.log: this run's lines from system.1.log.
    write("system.2.log", before);
    Packed p = pack(r);
    // The previous run's end and the older file share one budget of 3,145,728 bytes, so the older
    // one gets what before leaves over. This run's start has its own 262,144.
    EXPECT_EQ(pieces(), fmt::format("[(\"system.previous-run.log\", \"previous_run_end\", 3145728), "
                                    "(\"system.previous-run.older.log\", \"previous_run_older\", {}), "
                                    "(\"system.this-run.log\", \"this_run_start\", 262144)]",
                                    3'145'728 - before.size()));
    EXPECT_EQ(p.member("system.previous-run.log"), before);
    EXPECT_EQ(p.member("system.this-run.log"), after);
    EXPECT_EQ(p.text("previous_run_ends_with_rejected_launch"), "true");
    const base::json::Value* place = p.report.find("crash_place");
    ASSERT_NE(place, nullptr);
    EXPECT_EQ(base::json::to_string(*place->find("file")), "\"system.2.log\"");

    // This run went on writing in system.2.log before it was rotated; one
    // more stamped line of another target behind the rejected launch.
    const std::string more = line(kPackNow - 9 * kPackMinute, "halvern_app_lib::y", "one more");
    write("system.2.log", before + more + after);
    // Moves the mark behind the extra line, so the place now lies inside system.2.log and this
    // run's lines are the rest of that same file.
    r.start_mark = StartMark{(before + more).substr(before.size() + more.size() - 64), before.size() + more.size()};
    p = pack(r);
    EXPECT_EQ(p.member("system.this-run.log"), after);
    EXPECT_EQ(p.member("system.previous-run.log"), before + more);
    // The last stamped line before the place now comes from another target, so the rejected launch
    // no longer ends the run.
    EXPECT_EQ(p.text("previous_run_ends_with_rejected_launch"), "false");

    // A mark no file holds: the plain tails.
    r.start_mark = StartMark{"not in any file", 40};
    p = pack(r);
    EXPECT_EQ(p.text("crash_place"), "\"not_found\"");
    EXPECT_EQ(p.text("previous_run_ends_with_rejected_launch"), "<absent>");
    EXPECT_TRUE(pieces().starts_with("[(\"system.log\", \"tail\", 3145728), (\"system.1.log\", \"older_tail\", "));
}

// Tells three outcomes apart: lines in the file but none within the time bounds, lines in time but
// none left after the filter, and a clock that was set back.
TEST_F(LogTree, PiecesWithoutUsableLinesAreLeftOutAndAClockSetBackFallsBack) {
    struct Case {
        std::string name;
        std::string system_log;
        std::string expect;  // the left-out reason, or "fallback"
    };
    // Both lines are in time, and the filter drops both: the first for its target, the second for
    // its "combo=".
    const std::string key_lines = line(kPackNow - kPackMinute, "halvern_input::key_names", "pressed") +
                                  line(kPackNow - kPackMinute, "halvern_app_lib::x", "combo=Ctrl+Q");
    std::string one_long_line(5000, 'x');
    const std::vector<Case> cases = {
        {"all too old", lines(kPackNow - 3 * 3'600'000, 4, "old"), "no_line_in_time"},
        {"only key lines", key_lines, "no_line_left"},
        {"all after the upper bound", lines(kPackNow + 2 * 3'600'000, 4, "future"), "fallback"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write("system.log", c.system_log);
        const Packed p = pack(request());
        // Lines dated two hours ahead suggest a changed clock and not useless lines. The bounds
        // are then set by the file's own newest line, so the whole log goes in and the report says
        // so.
        if (c.expect == "fallback") {
            const std::string report = p.member("report.json");
            EXPECT_NE(report.find("\"fallback\": \"own_newest_line\""), std::string::npos) << report;
            EXPECT_NE(report.find("\"time_bounds\": \"inconsistent\""), std::string::npos);
            EXPECT_EQ(p.member("system.log"), c.system_log);
        } else {
            EXPECT_EQ(p.text("left_out"), fmt::format(R"([{{"name":"system.log","why":"{}"}}])", c.expect));
        }
    }
    // A long budget over one line without a line feed, cut at its start.
    write("system.log", lines(kPackNow - kPackMinute, 1, "x") + one_long_line);
    AutoPackageRequest r = request();
    // The last 4096 bytes lie wholly within the 5000 x's, so the piece has no stamp and no line
    // start to keep.
    r.system_log_limit = 4096;
    EXPECT_EQ(pack(r).text("left_out"), R"([{"name":"system.log","why":"no_line_left"}])");
}

// The file name holds only the first eight characters of the id, so the header line inside has to
// settle which session a file belongs to.
TEST_F(LogTree, TheFailedSessionsNewestFileWhoseHeaderNamesItGoesIn) {
    const std::string id = "0f8e2c1a-1111-4222-8333-444455556666";
    // Writes a header that names a session, then one line of text. The id in the header is
    // separate from the name so that the two can disagree.
    auto session = [&](std::string_view name, std::string_view header_id, std::string_view text) {
        std::ofstream(logs / "sessions" / name)
            << line(kPackNow - 5 * kPackMinute, "halvern_app_lib::session", fmt::format("session log opened session=\"{}\"", header_id))
            << line(kPackNow - 4 * kPackMinute, "halvern_app_lib::session", text);
    };
    session("2026-03-01_09-00-00_0f8e2c1a.log", id, "older one");
    session("2026-03-01_09-30-00_0f8e2c1a.log", id, "newer one token=abc123");
    // The newest name of the three and the same eight characters, but its header names another id,
    // so the file from 09-30 must win.
    session("2026-03-01_09-50-00_0f8e2c1a.log", "0f8e2c1a-9999-4222-8333-444455556666", "another session");
    write("system.log", lines(kPackNow - kPackMinute, 2, "system"));
    AutoPackageRequest r = request();
    r.failed_session = id;
    Packed p = pack(r);
    const std::string content = p.member("sessions/2026-03-01_09-30-00_0f8e2c1a.log");
    // Values behind "token=" are masked in session logs on their way into the zip.
    EXPECT_NE(content.find("newer one token=<masked>"), std::string::npos) << content;
    // The key appears only when the search fails, as in the second packing.
    EXPECT_EQ(p.text("session_file"), "<absent>");

    r.failed_session = "7d000000-0000-4000-8000-000000000000";
    p = pack(r);
    EXPECT_EQ(p.text("session_file"), "\"not_found\"");
}

// The size decides whether a log is planned for, so anything the reader would refuse must give
// none; otherwise a budget would go to a piece that cannot be read.
TEST_F(LogTree, ALogsSizeIsOnlyARegularFilesOfItsOwn) {
    write("system.log", "12345");
    fs::create_directory(logs / "system.1.log");
    fs::create_symlink(logs / "system.log", logs / "system.2.log");
    // gone.log is never created, so this link leads nowhere.
    fs::create_symlink(logs / "gone.log", logs / "system.3.log");
    struct Row {
        const char* name;
        std::string file;
        std::optional<std::uint64_t> size;
    };
    for (const Row& row : {Row{"a regular file gives its size", "system.log", 5},
                           Row{"a folder gives none", "system.1.log", std::nullopt},
                           Row{"a link to a log gives none, as its reading would refuse it", "system.2.log", std::nullopt},
                           Row{"a link to nothing gives none", "system.3.log", std::nullopt},
                           Row{"a missing file gives none", "system.4.log", std::nullopt}}) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(log_file_size(logs, row.file), row.size);
    }
}

// The plan is worked out from sizes and the place alone, so the folder /logs is not touched and
// need not exist.
TEST(PiecePlan, ThePiecesFollowWhereTheCrashsPlaceIsAndWhatFilesThereAre) {
    struct Row {
        const char* name;
        // The size of the file that holds the place, then its number: 0 for system.log, 2 for
        // system.2.log.
        std::optional<PlaceFound> place;
        // Indexed by the same number; no value means there is no such file, while 0 means an empty
        // one.
        std::array<std::optional<std::uint64_t>, 4> sizes;
        std::string pieces;  // entry <- source [start, end) part budget, one a line
    };
    // The offset where the previous run ends, the same in each row. What changes is whether the
    // file goes on behind it.
    const std::uint64_t mark = 1000;
    // In the first row the previous run takes 1000 bytes, which leaves 3,145,728 - 1000 =
    // 3,144,728 for the older file, and this run is the span 1000..5000. When the mark equals the
    // file's size, as in the second row, nothing follows it there and this run starts at byte 0 of
    // the next newer file. An empty system.log gets no piece and uses no budget, so system.1.log
    // gets the whole of it.
    const Row rows[] = {
        {"the place inside system.log: this run goes on in it",
         PlaceFound{5000, 0},
         {5000, 700, std::nullopt, std::nullopt},
         "system.previous-run.log <- system.log tail ..1000 previous_run_end 3145728\n"
         "system.previous-run.older.log <- system.1.log tail ..700 previous_run_older 3144728\n"
         "system.this-run.log <- system.log span 1000..5000 this_run_start 262144\n"},
        {"the place ends system.2.log: this run starts system.1.log",
         PlaceFound{1000, 2},
         {50, 300, 1000, std::nullopt},
         "system.previous-run.log <- system.2.log tail ..1000 previous_run_end 3145728\n"
         "system.this-run.log <- system.1.log span 0..300 this_run_start 262144\n"},
        {"the place in system.3.log: no older file is looked for",
         PlaceFound{2000, 3},
         {50, 300, 400, 2000},
         "system.previous-run.log <- system.3.log tail ..1000 previous_run_end 3145728\n"
         "system.this-run.log <- system.3.log span 1000..2000 this_run_start 262144\n"},
        {"no place: the tails",
         std::nullopt,
         {0, 300, std::nullopt, std::nullopt},
         "system.1.log <- system.1.log tail ..300 older_tail 3145728\n"},
        {"no place, system.log short of the budget: the older file gets what it left",
         std::nullopt,
         {1200, 300, std::nullopt, std::nullopt},
         "system.log <- system.log tail ..1200 tail 3145728\n"
         "system.1.log <- system.1.log tail ..300 older_tail 3144528\n"},
        {"no place, system.log fills the budget: no older file",
         std::nullopt,
         {3145728, 300, std::nullopt, std::nullopt},
         "system.log <- system.log tail ..3145728 tail 3145728\n"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        AutoPackageRequest request;
        request.logs_dir = "/logs";
        request.start_mark = StartMark{"x", mark};
        request.now_ms = kPackNow;
        request.event_ms = kPackNow;
        LogFolderFacts facts;
        facts.place = row.place;
        facts.system_sizes = row.sizes;
        std::string got;
        for (const Piece& p : plan_pieces(request, facts).pieces) {
            // A tail is shown by its end alone, because its start follows from the budget when the
            // file is read; a span has both ends fixed.
            got += fmt::format("{} <- {} {} {} {} {}\n", p.entry, p.source, p.range.span ? "span" : "tail",
                               p.range.span ? fmt::format("{}..{}", p.range.start, p.range.end)
                                            : fmt::format("..{}", p.range.end),
                               p.part, p.budget);
        }
        EXPECT_EQ(got, row.pieces);
    }
}

// The factor is 0.9 of the room over the size that came out: 0.9 * 193,976 / 400,000 = 0.436446.
// From the fourth packing on it is halved, to 0.218223, so that the tries end sooner.
TEST(PackingShrink, FollowsTheRoomAndHalvesFromTheFourthPacking) {
    const double first = shrink_factor(193'976, 400'000, 1);
    EXPECT_NEAR(first, 0.436446, 1e-6);
    // The factor scales each budget, and the fraction is cut: 3,145,728 becomes 1,372,940.
    EXPECT_EQ(static_cast<std::uint64_t>(3'145'728.0 * first), 1'372'940u);
    EXPECT_EQ(static_cast<std::uint64_t>(262'144.0 * first), 114'411u);
    EXPECT_NEAR(shrink_factor(193'976, 400'000, 4), 0.218223, 1e-6);
    // A factor is capped at 0.95, so each new packing is smaller than the last even when the ratio
    // alone would ask for more.
    EXPECT_EQ(shrink_factor(1'000'000, 1, 2), 0.95);
}

TEST_F(LogTree, ShrinksUntilItFitsOrFailsAfterEightPackings) {
    // Incompressible lines, so only shrinking makes them fit.
    std::string noisy;
    // A fixed seed gives the same text on each run, so the number of packings does not vary
    // between runs.
    std::uint64_t state = 88172645463325252ull;
    for (int i = 0; i < 3000; ++i) {
        std::string word;
        for (int j = 0; j < 90; ++j) {
            // The commas keep the three shifts in sequence, each working on the result of the one
            // before.
            state ^= state << 13, state ^= state >> 7, state ^= state << 17;
            word += static_cast<char>('a' + state % 26);
        }
        noisy += line(kPackNow - kPackMinute, "halvern_app_lib::x", word);
    }
    write("system.log", noisy);
    AutoPackageRequest r = request();
    // 270,000 random letters carry about 4.7 bits each, roughly 158,000 bytes at best, so the
    // first packing cannot fit and the budget has to shrink.
    r.cap = 60'000;
    auto fitted = pack_auto_report(r);
    ASSERT_TRUE(fitted) << fitted.error();
    EXPECT_LE(fitted->zip.size(), 60'000u);
    EXPECT_EQ(zip::testing::outside_readers(fitted->zip, dir.path()), "ok");

    // No budget makes a zip this small, so the tries run out and the caller gets an error instead
    // of an oversized archive.
    r.cap = 100;
    EXPECT_EQ(pack_auto_report(r).error(), "the automatic report does not fit 100 bytes after 8 tries");
}

}  // namespace
}  // namespace halvern::app::diagnostics::auto_reports
