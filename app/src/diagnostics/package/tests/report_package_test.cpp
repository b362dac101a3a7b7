#include "app/src/diagnostics/package/report_package.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "app/src/diagnostics/zip/testing/temp_dir.hpp"
#include "app/src/diagnostics/zip/testing/texts.hpp"
#include "app/src/diagnostics/zip/testing/zip_check.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "base/log/capture_sink.hpp"

namespace halvern::app::diagnostics::package {
namespace {

using zip::testing::Member;
using zip::testing::TempDir;

constexpr std::uint64_t kNowS = 1'718'000'000;
constexpr std::uint64_t FULL = 25'165'824;

using zip::testing::noisy_lines;

struct Packed {
    ReportPackage package;
    std::vector<Member> members;
    base::json::Value report;

    const Member* member(std::string_view name) const {
        for (const auto& m : members) {
            if (m.name == name) return &m;
        }
        return nullptr;
    }
    // report.json's `name` list as compact JSON.
    std::string report_member(std::string_view name) const {
        const auto* v = report.find(name);
        return v ? base::json::to_string(*v) : "<absent>";
    }
    std::vector<std::string> left_out(std::string_view why) const {
        std::vector<std::string> out;
        for (const auto& l : package.left_out) {
            if (l.why == why) out.push_back(l.name);
        }
        return out;
    }
};

class ReportPackageTest : public ::testing::Test {
protected:
    PackageRequest request(std::uint64_t cap) {
        PackageRequest r;
        r.entries = {{"build.json", "{\n  \"version\": \"1\"\n}"}, {"system.json", "{}"}};
        r.logs_dir = dir.path() / "logs";
        std::filesystem::create_directories(*r.logs_dir / "sessions");
        r.config = *base::json::parse(R"({"device_id":"d","name":"PC"})");
        r.now_ms = kNowS * 1'000;
        r.cap = cap;
        return r;
    }
    std::filesystem::path log(const std::string& name, const std::string& content, std::int64_t mtime = kNowS - 10) {
        auto p = dir.write(std::filesystem::path("logs") / name, content);
        timespec times[2] = {{mtime, 0}, {mtime, 0}};
        ::utimensat(AT_FDCWD, p.c_str(), times, 0);
        return p;
    }
    Packed pack(PackageRequest r) {
        auto got = build_report_package(std::move(r));
        EXPECT_TRUE(got) << (got ? "" : got.error());
        Packed p;
        if (!got) return p;
        p.package = std::move(*got);
        EXPECT_EQ(zip::testing::outside_readers(p.package.zip, dir.path()), "ok");
        auto members = zip::testing::read_zip(p.package.zip);
        EXPECT_TRUE(members);
        if (!members) return p;
        p.members = std::move(*members);
        EXPECT_EQ(p.members.front().name, "report.json");
        auto parsed = base::json::parse(p.members.front().content);
        EXPECT_TRUE(parsed);
        if (parsed) p.report = std::move(*parsed);
        return p;
    }
    TempDir dir;
};

TEST_F(ReportPackageTest, EverythingFitsInItsOrderWithReportJsonFirst) {
    log("system.log", "system line\n");
    log("system.1.log", "older system line\n");
    log("sessions/2024-06-10_05-00-00_aaaa.log", "12:00 session log opened session=\"aaaa-1\" x=1\nline\n");
    auto r = request(FULL);
    r.recorder_text = "recent one\nrecent two\n";
    r.report_fields = {{"cap", base::json::Object{{"bytes", FULL}, {"why", "bound"}}}, {"config", "replaced"}};
    auto p = pack(std::move(r));
    std::vector<std::string> names;
    for (const auto& m : p.members) names.push_back(m.name);
    EXPECT_EQ(names, (std::vector<std::string>{"report.json", "build.json", "system.json", "config.json",
                                               "recent-debug.log", "system.log", "system.1.log",
                                               "sessions/2024-06-10_05-00-00_aaaa.log"}));
    EXPECT_EQ(p.member("recent-debug.log")->content, "recent one\nrecent two\n");
    // report.json: members in byte order, the caller's over the fixed ones.
    const auto& obj = p.report.as_object();
    for (std::size_t i = 1; i < obj.size(); ++i) EXPECT_LT(obj[i - 1].first, obj[i].first);
    EXPECT_EQ(p.report_member("config"), R"("replaced")");
    EXPECT_EQ(p.report_member("format"), "1");
    EXPECT_EQ(p.report_member("packed_at"), R"("2024-06-10T06:13:20Z")");
    EXPECT_EQ(p.report_member("cap_bytes"), std::to_string(FULL));
    EXPECT_EQ(p.report_member("session_files"),
              R"([{"name":"sessions/2024-06-10_05-00-00_aaaa.log","packed":"whole","session_id":"aaaa-1"}])");
    EXPECT_EQ(p.report_member("left_out"), "[]");
    auto files = p.report.find("files")->as_array();
    ASSERT_EQ(files.size(), 7u);  // everything but report.json itself
    EXPECT_EQ(base::json::to_string(files[4]), R"({"bytes":12,"compressed":)" +
                                                   std::to_string(p.members[5].compressed) +
                                                   R"(,"name":"system.log","truncated_from":null})");
    // The result's list starts with report.json.
    ASSERT_EQ(p.package.files.size(), 8u);
    EXPECT_EQ(p.package.files[0].name, "report.json");
    EXPECT_EQ(p.package.files[0].bytes, p.members[0].content.size());
    std::uint64_t raw = 0;
    for (const auto& m : p.members) raw += m.content.size();
    EXPECT_EQ(p.package.raw_bytes, raw);
}

TEST_F(ReportPackageTest, TheRecorderIsCutToAQuarterOfTheCapAtALineStart) {
    const std::uint64_t cap = 400'000;
    {
        auto r = request(cap);
        auto p = pack(std::move(r));
        EXPECT_EQ(p.member("recent-debug.log"), nullptr);
    }
    {
        auto r = request(cap);
        const std::string text = noisy_lines(300'000);
        r.recorder_text = text;
        log::ScopedCapture capture;
        auto p = pack(std::move(r));
        const auto* m = p.member("recent-debug.log");
        ASSERT_NE(m, nullptr);
        EXPECT_LE(m->compressed + 76 + 2 * 16, cap / 4);
        EXPECT_TRUE(text.ends_with(m->content));
        EXPECT_EQ(text[text.size() - m->content.size() - 1], '\n');  // begins at a line start
        EXPECT_NE(p.report_member("files").find(R"("name":"recent-debug.log","truncated_from":300)"), std::string::npos);
        EXPECT_FALSE(capture->containing("diagnostics: in-memory text cut to its newest end to fit").empty());
    }
    {
        // No line feed in the kept tail: in empty at the first attempt.
        auto r = request(cap);
        std::string one_line = noisy_lines(300'000);
        std::erase(one_line, '\n');
        r.recorder_text = one_line;
        log::ScopedCapture capture;
        auto p = pack(std::move(r));
        EXPECT_EQ(p.member("recent-debug.log")->content, "");
        auto cut = capture->containing("diagnostics: in-memory text cut to its newest end to fit");
        ASSERT_FALSE(cut.empty());
        EXPECT_EQ(cut.front().field_text("kept_raw"), "0");
        EXPECT_EQ(cut.front().field_text("attempt"), "1");
    }
}

TEST_F(ReportPackageTest, NoRoomReadsEachCandidateAndLeavesItOut) {
    log("system.log", "a\n");
    log("system.1.log", "b\n");
    log("halvern-watchdog.2024-06-10.log", "w\n");
    log("halvern-watchdog.2024-06-09.log", "w\n");
    log("sessions/2024-06-10_05-00-00_aaaa.log", "x\n");
    log("sessions/2024-06-09_05-00-00_bbbb.log", "y\n");
    auto p = pack(request(1'000));
    EXPECT_EQ(p.left_out("no_room"), (std::vector<std::string>{"system.log", "halvern-watchdog.2024-06-10.log",
                                                               "halvern-watchdog.2024-06-09.log",
                                                               "sessions/2024-06-10_05-00-00_aaaa.log"}));
    EXPECT_EQ(p.left_out("older_than_a_file_that_did_not_fit"),
              (std::vector<std::string>{"system.1.log", "sessions/2024-06-09_05-00-00_bbbb.log"}));
    EXPECT_EQ(p.report_member("session_files"),
              R"([{"name":"sessions/2024-06-10_05-00-00_aaaa.log","packed":"left_out","session_id":null},)"
              R"({"name":"sessions/2024-06-09_05-00-00_bbbb.log","packed":"left_out","session_id":null}])");
    EXPECT_EQ(p.members.size(), 4u);  // report.json, build.json, system.json, config.json
}

TEST_F(ReportPackageTest, SystemLogAndTheFirstSessionAreCutToTheirEnds) {
    const std::string system = noisy_lines(2'000'000, 2);
    log("system.log", system);
    log("system.1.log", "rotation\n");
    const std::string session = "session log opened session=s1\n" + noisy_lines(2'000'000, 3);
    log("sessions/2024-06-10_05-00-00_s1.log", session);
    log("sessions/2024-06-09_05-00-00_s2.log", noisy_lines(600'000, 4));
    const std::uint64_t cap = 1'000'000;
    auto p = pack(request(cap));
    EXPECT_LE(p.package.zip.size(), cap);
    const auto* sys = p.member("system.log");
    ASSERT_NE(sys, nullptr);
    EXPECT_TRUE(system.ends_with(sys->content));
    EXPECT_LT(sys->content.size(), system.size());
    // Within half the first room.
    EXPECT_LE(sys->compressed + 76 + 2 * 10, (cap - 65'558) / 2);
    const auto* first = p.member("sessions/2024-06-10_05-00-00_s1.log");
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(session.ends_with(first->content));
    // The rotation fits after the cut system.log; the second session may not be cut.
    EXPECT_NE(p.member("system.1.log"), nullptr);
    EXPECT_EQ(p.left_out("no_room"), (std::vector<std::string>{"sessions/2024-06-09_05-00-00_s2.log"}));
    EXPECT_NE(p.report_member("session_files").find(R"("packed":"end","session_id":"s1")"), std::string::npos);
}

TEST_F(ReportPackageTest, ASystemLogThatCannotBeCutTakesItsRotationsWithIt) {
    // Half the room is under 64 KiB: no cut is tried.
    log("system.log", noisy_lines(400'000, 5));
    log("system.1.log", "r1\n");
    log("system.2.log", "r2\n");
    log("halvern-watchdog.2024-06-10.log", "w\n");
    auto p = pack(request(65'558 + 2'000 + 120'000));
    EXPECT_EQ(p.left_out("no_room"), (std::vector<std::string>{"system.log"}));
    EXPECT_EQ(p.left_out("older_than_a_file_that_did_not_fit"),
              (std::vector<std::string>{"system.1.log", "system.2.log"}));
    EXPECT_NE(p.member("halvern-watchdog.2024-06-10.log"), nullptr);
}

TEST_F(ReportPackageTest, ThirtyTwoEntriesAtMost) {
    // 3 generated entries + 28 logs = 31; the other 3 of 31 logs are left out.
    for (int day = 1; day <= 31; ++day) {
        log("halvern-watchdog.2024-05-" + std::string(day < 10 ? "0" : "") + std::to_string(day) + ".log", "w\n");
    }
    log::ScopedCapture capture;
    auto p = pack(request(FULL));
    EXPECT_EQ(p.members.size(), 32u);
    EXPECT_EQ(p.left_out("too_many_files").size(), 3u);
    auto warn = capture->containing("diagnostics: left out, the report holds as many files as the server takes");
    ASSERT_EQ(warn.size(), 3u);
    EXPECT_EQ(warn[2].field_text("files"), "32");
    EXPECT_EQ(warn[2].field_text("limit"), "32");
}

TEST_F(ReportPackageTest, UnreadableFilesAreNamedAndNothingIsFollowedThroughALink) {
    auto r = request(FULL);
    ASSERT_EQ(::mkfifo((*r.logs_dir / "system.log").c_str(), 0600), 0);
    auto secret = dir.write("outside.log", "outside secret\n");
    std::filesystem::create_symlink(secret, *r.logs_dir / "system.1.log");
    log("system.2.log", "fine\n");
    auto p = pack(std::move(r));
    ASSERT_EQ(p.package.unreadable.size(), 1u);
    EXPECT_EQ(p.package.unreadable[0].name, "system.log");
    EXPECT_EQ(p.report_member("unreadable"), R"([{"error":"not a regular file","name":"system.log"}])");
    EXPECT_EQ(p.member("system.1.log"), nullptr);
    EXPECT_EQ(p.member("system.2.log")->content, "fine\n");
}

TEST_F(ReportPackageTest, AHugeFileIsReadFromItsLast128MiB) {
    auto r = request(FULL);
    ASSERT_TRUE(zip::testing::make_sparse_file(*r.logs_dir / "system.log", 200'000'000, "\nnewest\n"));
    log::ScopedCapture capture;
    auto p = pack(std::move(r));
    const auto* m = p.member("system.log");
    ASSERT_NE(m, nullptr);
    // From byte 65,782,272, then 65,536 bytes without a line feed dropped.
    EXPECT_EQ(m->content.size(), 134'217'728u - 65'536u);
    EXPECT_NE(p.report_member("files").find(R"("name":"system.log","truncated_from":200000000)"), std::string::npos);
    EXPECT_FALSE(capture->containing("diagnostics: a log file this large is read from its end only").empty());
}

TEST_F(ReportPackageTest, SecretsAreMaskedAndTheSizesAreOfTheMaskedBytes) {
    log("system.log", "ok\nlogin token=SECRET1 user=1\na=ice-pwd:SECRET2\n");
    auto r = request(FULL);
    r.recorder_text = "debug password=\"SECRET3\"\n";
    log::ScopedCapture capture;
    auto p = pack(std::move(r));
    EXPECT_EQ(p.member("system.log")->content, "ok\nlogin token=<masked> user=1\na=ice-pwd:<masked>\n");
    EXPECT_EQ(p.member("recent-debug.log")->content, "debug password=\"<masked>\"\n");
    for (const auto& m : p.members) EXPECT_EQ(m.content.find("SECRET"), std::string::npos) << m.name;
    auto lines = capture->containing("diagnostics: secrets masked in an entry");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].field_text("file"), "system.log");
    EXPECT_EQ(lines[1].field_text("masked"), "2");
}

TEST_F(ReportPackageTest, NoLogsFolderStillPacks) {
    auto r = request(FULL);
    r.logs_dir.reset();
    auto p = pack(std::move(r));
    EXPECT_EQ(p.members.size(), 4u);
}

}  // namespace
}  // namespace halvern::app::diagnostics::package
