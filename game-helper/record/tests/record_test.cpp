#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "game-helper/record/checks.hpp"
#include "game-helper/record/filetime.hpp"
#include "game-helper/record/record.hpp"
#include "platform/testing/temp_dir.hpp"
#include "platform/testing/text_files.hpp"

namespace gh = halvern::game_helper;
namespace fs = std::filesystem;

namespace {

gh::Record sample_record() {
    gh::Record r;
    r.helper_sha256 = std::string(64, 'a');
    r.sid = "S-1-22-1-1000";
    r.launch_exe = "C:\\Games\\Launcher.EXE";
    r.window_exe = "C:\\Games\\Foo\\Foo.exe";
    r.window_class = "FooWindow";
    r.run_level = gh::RunLevel::Highest;
    r.run_level_why = "manifest asInvoker; no RUNASADMIN layer";
    r.written_ms = 1'700'000'000'000;
    r.task_priority = 5;
    r.helper_revision = 2;
    return r;
}

class TempDir : public halvern::platform::TempDir {
public:
    void write(const std::string& name, const std::string& bytes) const { halvern::platform::write_text(path() / name, bytes); }
};

}  // namespace

TEST(HelperRecord, WrittenRecordAndStateReadBackWhole) {
    TempDir dir;
    auto record = sample_record();
    ASSERT_TRUE(gh::write_record(dir.path(), record));
    auto read = gh::read_record(dir.path());
    ASSERT_TRUE(read && *read) << read.error();
    EXPECT_EQ(**read, record);
    EXPECT_EQ(fs::status(dir.path() / "record.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);

    gh::StateFile state;
    state.state = gh::HelperState::NeedsSetup;
    state.reason = "nothing to launch";
    state.updated_ms = 5;
    state.failed_launch_since_ms = 7;
    ASSERT_TRUE(gh::write_state_file(dir.path(), state));
    auto back = gh::read_state_file(dir.path() / "state.json");
    ASSERT_TRUE(back && *back);
    EXPECT_EQ(**back, state);
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        EXPECT_FALSE(entry.path().filename().string().ends_with(".tmp")) << entry.path();
    }
}

TEST(HelperRecord, ReaderRules) {
    TempDir dir;
    auto missing = gh::read_record(dir.path());
    EXPECT_TRUE(missing && !*missing) << "a missing file is no record";

    auto text = gh::serialize_record(sample_record());
    struct Row {
        const char* name;
        std::string bytes;
        std::string error_start;
    } rows[] = {
        {"empty", "", "record.json unreadable: "},
        {"format 2", std::string(text).replace(text.find("\"format\": 1"), 11, "\"format\": 2"),
         "record.json has format 2, this build reads 1"},
        {"admin run level", std::string(text).replace(text.find("\"highest\""), 9, "\"admin\""), "record.json unreadable: "},
        {"no run_level_why", std::string(text).replace(text.find("\"run_level_why\""), 15, "\"other_key\""),
         "record.json unreadable: missing field `run_level_why`"},
        {"trailing data", text + " x", "record.json unreadable: "},
        {"a bad launch exe", std::string(text).replace(text.find("C:\\\\Games\\\\Launcher.EXE"), 23, "Games\\\\Launcher.exe"),
         "the launch exe: not an absolute path"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        dir.write("record.json", row.bytes);
        auto read = gh::read_record(dir.path());
        ASSERT_FALSE(read);
        EXPECT_TRUE(read.error().starts_with(row.error_start)) << read.error();
    }

    // Without the two optional members both read as none.
    std::string old = R"({"format":1,"helper_sha256":")" + std::string(64, 'F') +
                      R"(","sid":"S-1-5-21-1-2-3-1001","launch_exe":"C:/g/l.exe","window_exe":"C:\\g\\g.exe",)"
                      R"("window_class":" W ","run_level":"lua","run_level_why":"w","written_ms":1,"extra":[1]})";
    dir.write("record.json", old);
    auto read = gh::read_record(dir.path());
    ASSERT_TRUE(read && *read) << read.error();
    EXPECT_FALSE((*read)->helper_revision);
    EXPECT_FALSE((*read)->task_priority);
}

TEST(HelperRecord, UntrustedFilesAreRefusedByKindAndSize) {
    TempDir dir;
    ASSERT_EQ(::mkfifo((dir.path() / "state.json").c_str(), 0600), 0);
    auto fifo = gh::read_state_file(dir.path() / "state.json");
    ASSERT_FALSE(fifo);
    EXPECT_EQ(fifo.error(), "not a regular file");

    dir.write("real.json", gh::serialize_state_file({}));
    fs::create_symlink(dir.path() / "real.json", dir.path() / "link.json");
    EXPECT_FALSE(gh::read_state_file(dir.path() / "link.json")) << "a link is not followed";

    dir.write("record.json", std::string(65'537, ' '));
    auto big = gh::read_record(dir.path());
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error(), "record.json not read: 65537 bytes, over 65536");

    auto state = gh::parse_state_file(R"({"format":1,"state":"idle","reason":"r\u00e9 )" "\xff" R"(","since_ms":1,"updated_ms":2,"pid":3,)"
                                      R"("elevated":false,"launches":0,"failed_starts":0,"focus_set_foreground":0,)"
                                      R"("focus_uia":0,"focus_refused":0,"failed_launch_since_ms":null})");
    ASSERT_TRUE(state) << state.error();
    EXPECT_EQ(state->reason, "r\u00e9 \uFFFD") << "bytes that are not UTF-8 become U+FFFD";
    EXPECT_FALSE(state->launch_pending);
    EXPECT_FALSE(state->failed_launch_since_ms);
    auto wrong = gh::parse_state_file(R"([2,"idle","r",1,2,3,false,0,0,0,0,0])");
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error(), "state.json has format 2");
}

TEST(HelperRecord, FieldChecks) {
    EXPECT_TRUE(gh::is_valid_sid("S-1-5-21-1-2-3-1001"));
    for (const char* bad : {"S-1-", "S-1-5-", "S-1-5--21", "S-1-x"}) EXPECT_FALSE(gh::is_valid_sid(bad)) << bad;

    struct Row {
        const char* text;
        const char* error;  // empty: passes
    } launch[] = {
        {"C:\\Games\\Launcher.EXE", ""},
        {" C:\\Games\\Launcher.exe", "the launch exe: not a usable path"},
        {"Games\\Launcher.exe", "the launch exe: not an absolute path"},
        {"C:Games\\x.exe", "the launch exe: not an absolute path"},
        {"\\Games\\x.exe", "the launch exe: not an absolute path"},
        {"\\\\server\\share\\x.exe", ""},
        {"/opt/games/x.exe", ""},
        {"C:\\Games\\Launcher.bat", "the launch exe is not an .exe"},
    };
    for (const auto& row : launch) {
        auto r = gh::check_launch_exe(row.text);
        EXPECT_EQ(r ? std::string() : r.error(), row.error) << row.text;
    }
    EXPECT_TRUE(gh::check_window_class(std::string(256, 'c')));
    EXPECT_FALSE(gh::check_window_class(std::string(257, 'c')));
    EXPECT_TRUE(gh::check_window_class("  Unreal Window  "));
    EXPECT_EQ(gh::check_window_class("a\tb").error(), "the window class is not usable");
    EXPECT_TRUE(gh::is_sha256_hex(std::string(64, 'A')));
    EXPECT_FALSE(gh::is_sha256_hex(std::string(63, 'a')));
    auto r = sample_record();
    r.helper_sha256.pop_back();
    EXPECT_EQ(gh::check_record(r), "the record's helper hash is not SHA-256 hex");
}

TEST(HelperRecord, FiletimeText) {
    EXPECT_EQ(gh::format_filetime(0), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(gh::format_filetime(gh::filetime_from_unix_ms(1'714'566'896'789)), "2024-05-01T12:34:56.789Z");
    EXPECT_EQ(gh::format_filetime(gh::filetime_from_unix_ms(1'714'566'896'789) + 9'999), "2024-05-01T12:34:56.789Z");
}
