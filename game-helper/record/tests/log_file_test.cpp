#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "game-helper/record/filetime.hpp"
#include "game-helper/record/log_file.hpp"
#include "platform/testing/temp_dir.hpp"
#include "platform/testing/text_files.hpp"

namespace gh = halvern::game_helper;
namespace fs = std::filesystem;

TEST(HelperLogFile, LineTextIsOneLine) {
    EXPECT_EQ(gh::log_line_text(0, "INFO", "setup", "a\r\nb\nc"), "1970-01-01T00:00:00.000Z INFO setup: a |  | b | c\n");
    // Milliseconds are truncated.
    EXPECT_EQ(gh::format_filetime(gh::kFiletimeUnixEpoch + 9'999), "1970-01-01T00:00:00.000Z");
}

TEST(HelperLogFile, RotatesOnlyAFileWithSomethingInIt) {
    halvern::platform::TempDir dir;
    auto log = gh::setup_log_file(dir.path());
    std::string big(1'048'500, 'x');
    halvern::platform::write_text(log.path, big);
    std::string line(100, 'y');
    ASSERT_TRUE(gh::append_log_line(log, line));
    EXPECT_EQ(fs::file_size(log.rotated_path), big.size());
    EXPECT_EQ(fs::file_size(log.path), line.size());

    // An empty file is never rotated, even for a line over the limit.
    fs::remove(log.rotated_path);
    halvern::platform::write_text(log.path, "");
    ASSERT_TRUE(gh::append_log_line(log, std::string(gh::kLogSizeLimit + 1, 'z')));
    EXPECT_FALSE(fs::exists(log.rotated_path));
    EXPECT_EQ(fs::file_size(log.path), gh::kLogSizeLimit + 1);
}
