#include "app/src/diagnostics/package/log_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "app/src/diagnostics/package/choice.hpp"
#include "app/src/diagnostics/zip/testing/temp_dir.hpp"
#include "app/src/logs/log_file/file_name_safe.hpp"
#include "base/log/capture_sink.hpp"

namespace halvern::app::diagnostics::package {
namespace {

using zip::testing::TempDir;

void set_mtime(const std::filesystem::path& p, std::int64_t unix_s) {
    timespec times[2] = {{unix_s, 0}, {unix_s, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

std::vector<std::string> names(const std::vector<LogFile>& files) {
    std::vector<std::string> out;
    for (const auto& f : files) out.push_back(f.name);
    std::sort(out.begin(), out.end());
    return out;
}

TEST(ListLogFiles, RegularFilesOnlyWithSizeAndTime) {
    TempDir dir;
    set_mtime(dir.write("a.log", "12345"), 1'700'000'000);
    dir.write("b.log", "");
    std::filesystem::create_directory(dir.path() / "sub");
    std::filesystem::create_symlink(dir.path() / "a.log", dir.path() / "link.log");
    ASSERT_EQ(::mkfifo((dir.path() / "fifo.log").c_str(), 0600), 0);
    auto files = list_log_files(dir.path(), "the logs folder");
    // A FIFO is listed (no folder, no link), and never opened as a log.
    EXPECT_EQ(names(files), (std::vector<std::string>{"a.log", "b.log", "fifo.log"}));
    auto a = std::find_if(files.begin(), files.end(), [](const LogFile& f) { return f.name == "a.log"; });
    EXPECT_EQ(a->size, 5u);
    EXPECT_EQ(a->modified_s, 1'700'000'000u);
    EXPECT_FALSE(open_log_file(dir.path() / "fifo.log"));
    EXPECT_FALSE(open_log_file(dir.path() / "link.log"));
    EXPECT_TRUE(open_log_file(dir.path() / "a.log"));
}

TEST(ListLogFiles, AMissingFolderGivesNoneAndOneDebugLine) {
    log::ScopedCapture capture;
    EXPECT_TRUE(list_log_files("/nonexistent/halvern-logs", "the sessions folder").empty());
    EXPECT_FALSE(capture->containing("diagnostics: the sessions folder not listed: No such file or directory").empty());
}

TEST(SessionLogHeader, TheIdOfTheFirstLine) {
    TempDir dir;
    struct Case {
        std::string content;
        std::optional<std::string> want;
    };
    const Case cases[] = {
        {"12:00 session log opened session=\"abc\" telegram_user_id=1\nnext\n", "abc"},
        {"session log opened session=abc build=x\n", "abc"},
        {"session=abc but no words\n", std::nullopt},
        {"session log opened session=\"\" x\n", ""},
        {"session log opened\u00A0session=nbsp\u2003more\n", "nbsp"},
        {"", std::nullopt},
        {"session log opened " + std::string(5'000, 'x') + " session=late\n", std::nullopt},
        {"session log opened\tsession=tab\n", "tab"},
    };
    int i = 0;
    for (const auto& c : cases) {
        auto p = dir.write("s" + std::to_string(i++) + ".log", c.content);
        EXPECT_EQ(read_session_log_header(p), c.want) << c.content.substr(0, 60);
    }
    EXPECT_EQ(read_session_log_header(dir.path() / "missing.log"), std::nullopt);
}

TEST(FileNames, SafeFormsUtcTextsAndTheFileList) {
    EXPECT_EQ(log_file::file_name_safe("a1b2-c3d4-e5f6"), "a1b2-c3d");
    EXPECT_EQ(log_file::file_name_safe("Сессия 12"), "12");
    EXPECT_EQ(log_file::file_name_safe(""), "session");
    EXPECT_EQ(log_file::file_name_safe("__"), "session");
    EXPECT_EQ(log_file::file_name_safe("ÀBC"), "BC");
    EXPECT_EQ(format_utc_seconds(0), "1970-01-01T00:00:00Z");
    EXPECT_EQ(format_utc_seconds(951'782'400), "2000-02-29T00:00:00Z");
    EXPECT_EQ(format_utc_seconds(4'102'444'799), "2099-12-31T23:59:59Z");
    EXPECT_TRUE(report_file_list({}).empty());
    auto whole = zip::deflate_bytes("a", "xy", 0);
    auto cut = zip::deflate_bytes("b", "z", 0);
    cut.truncated_from = 100;
    EXPECT_EQ(report_file_list({whole, cut}),
              (std::vector<PackedFile>{{"a", 2, std::nullopt}, {"b", 1, true}}));
}

// --- the choice ----------------------------------------------------------------

class Choice : public ::testing::Test {
protected:
    static constexpr std::uint64_t kNow = 1'718'000'000;  // 2024-06-10T06:13:20Z
    void file(const std::string& name, std::int64_t mtime = kNow - 60) { set_mtime(dir.write(name, "x\n"), mtime); }
    std::vector<std::string> chosen(const std::optional<std::string>& session = std::nullopt) {
        std::vector<std::string> out;
        for (const auto& c : choose_log_files(dir.path(), session, kNow * 1'000)) out.push_back(c.name);
        return out;
    }
    TempDir dir;
};

TEST_F(Choice, TheKindsInTheirOrder) {
    for (auto n : {"system.log", "system.2.log", "system.1.log", "system.4.log", "other.log"}) file(n);
    file("halvern-watchdog.2024-06-09.log");
    file("halvern-watchdog.2024-06-10.log");
    file("halvern-watchdog.2024-06-10.logx");  // 32 characters
    for (auto n : {"msiexec-fakerinput-install-20240101-000000Z.log", "msiexec-fakerinput-install-20240301-000000Z.log",
                   "msiexec-fakerinput-remove-20240201-000000Z.log", "msiexec-fakerinput-install-20240401-000000Z.log",
                   "msiexec-fakerinput-install-20240501-000000Z.log"}) {
        file(n);
    }
    file("halvern-app.2024-06-10.log", kNow - 86'400);  // kept
    file("halvern-app.2024-06-09.log", kNow - 86'401);  // too old, whatever its name says
    file("vantrel-app.2024-06-10.log");                 // the former name: never
    file("sessions/2024-06-10_05-00-00_aaaa.log");
    file("sessions/2024-06-09_05-00-00_bbbb.log");
    file("sessions/not-a-session.log");
    auto list = choose_log_files(dir.path(), std::nullopt, kNow * 1'000);
    std::vector<std::string> got;
    for (const auto& c : list) got.push_back(c.name);
    EXPECT_EQ(got, (std::vector<std::string>{
                       "system.log", "system.1.log", "system.2.log", "halvern-watchdog.2024-06-10.log",
                       "halvern-watchdog.2024-06-09.log", "msiexec-fakerinput-install-20240501-000000Z.log",
                       "msiexec-fakerinput-install-20240401-000000Z.log", "msiexec-fakerinput-install-20240301-000000Z.log",
                       "sessions/2024-06-10_05-00-00_aaaa.log", "halvern-app.2024-06-10.log",
                       "sessions/2024-06-09_05-00-00_bbbb.log"}));
    EXPECT_EQ(list[0].cut, LogCut::WithinHalfRoom);
    EXPECT_EQ(list[1].cut, LogCut::Never);
    EXPECT_TRUE(list[0].older_follow);
    EXPECT_FALSE(list[3].older_follow);
    EXPECT_EQ(list[8].cut, LogCut::WithinRoom);
    EXPECT_TRUE(list[8].older_follow);
    EXPECT_EQ(list[10].cut, LogCut::Never);
    EXPECT_EQ(list[10].kind, LogKind::Session);
    EXPECT_EQ(list[9].kind, LogKind::LegacyApp);
}

TEST_F(Choice, EmptyFoldersGiveNothing) {
    log::ScopedCapture capture;
    std::filesystem::create_directory(dir.path() / "sessions");
    EXPECT_TRUE(chosen().empty());
    EXPECT_FALSE(capture->containing("diagnostics: log files for the report, in the order they are packed").empty());
}

TEST_F(Choice, TheSessionAskedForGoesFirstAmongTheFiveKept) {
    const char* ids[] = {"s1", "s2", "s3", "s4", "s5", "s6", "s7"};
    for (int i = 0; i < 7; ++i) file("sessions/2024-06-0" + std::to_string(i + 1) + "_10-00-00_" + ids[i] + ".log");
    EXPECT_EQ(chosen(), (std::vector<std::string>{"sessions/2024-06-07_10-00-00_s7.log", "sessions/2024-06-06_10-00-00_s6.log",
                                                  "sessions/2024-06-05_10-00-00_s5.log", "sessions/2024-06-04_10-00-00_s4.log",
                                                  "sessions/2024-06-03_10-00-00_s3.log"}));
    EXPECT_EQ(chosen("s1"), (std::vector<std::string>{"sessions/2024-06-01_10-00-00_s1.log", "sessions/2024-06-07_10-00-00_s7.log",
                                                      "sessions/2024-06-06_10-00-00_s6.log", "sessions/2024-06-05_10-00-00_s5.log",
                                                      "sessions/2024-06-04_10-00-00_s4.log"}));
    // Two files with the same suffix: the newer one first.
    file("sessions/2024-06-08_10-00-00_s3.log");
    EXPECT_EQ(chosen("s3").front(), "sessions/2024-06-08_10-00-00_s3.log");
    log::ScopedCapture capture;
    EXPECT_EQ(chosen("nobody").front(), "sessions/2024-06-08_10-00-00_s3.log");
    EXPECT_FALSE(capture->containing("diagnostics: no log file for the session asked for").empty());
}

}  // namespace
}  // namespace halvern::app::diagnostics::package
