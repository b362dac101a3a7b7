#include "app/src/updater/staged_file/staged_file.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "base/log/capture_sink.hpp"
#include "base/testing/temp_dir.hpp"

namespace halvern::app::staged_file {
namespace {

namespace fs = std::filesystem;

// SHA-256 of "abc" and of nothing (FIPS 180-2 examples).
constexpr std::string_view kAbc = "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD";
constexpr std::string_view kEmpty = "E3B0C44298FC1C149AFBF4C8996FB92427AE41E4649B934CA495991B7852B855";

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

class StagedFileTest : public ::testing::Test {
protected:
    StageRequest request(std::string_view contents, std::string_view expected) {
        contents_ = std::string(contents);
        return StageRequest{base_, "Halvern-Test-", "package.msi", bytes_of(contents_), expected, "test package",
                            "refusing to start it"};
    }
    [[nodiscard]] std::size_t entries() const {
        return static_cast<std::size_t>(std::distance(fs::directory_iterator(base_), fs::directory_iterator()));
    }

    halvern::base::testing::TempDir scratch_{"staged-test"};
    fs::path base_ = scratch_.path();
    std::string contents_;
};

TEST_F(StagedFileTest, ExpectedDigestMatchesInAnyCaseAndOnlyAtFullLength) {
    std::string lower(kAbc);
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string mixed(kAbc);
    for (std::size_t i = 0; i < mixed.size(); i += 2) mixed[i] = lower[i];
    struct Row {
        std::string expected;
        bool staged;
    };
    for (const Row& row : {Row{std::string(kAbc), true}, Row{lower, true}, Row{mixed, true},
                           Row{std::string(kAbc.substr(0, 63)), false}, Row{std::string(kAbc) + "0", false}}) {
        SCOPED_TRACE(row.expected);
        auto staged = stage_file(request("abc", row.expected));
        ASSERT_EQ(staged.has_value(), row.staged);
        if (staged) {
            EXPECT_TRUE(staged->handle.is_open());
            EXPECT_EQ(staged->path.filename(), "package.msi");
            EXPECT_EQ(staged->path.parent_path(), staged->directory);
            remove_staged_file(std::move(*staged));
        } else {
            EXPECT_EQ(staged.error(), "SHA-256 of the staged copy is " + std::string(kAbc) + " (3 bytes), expected " +
                                          row.expected + "; refusing to start it");
        }
        EXPECT_EQ(entries(), 0u);
    }
}

TEST_F(StagedFileTest, EmptyContentsStageAnEmptyFile) {
    auto staged = stage_file(request("", kEmpty));
    ASSERT_TRUE(staged) << staged.error();
    EXPECT_EQ(fs::file_size(staged->path), 0u);
    remove_staged_file(std::move(*staged));
}

TEST_F(StagedFileTest, FolderAndCopyArePrivateAndNamedAfresh) {
    auto first = stage_file(request("abc", kAbc));
    auto second = stage_file(request("abc", kAbc));
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->directory, second->directory);
    std::string name = first->directory.filename().string();
    ASSERT_EQ(name.size(), std::string("Halvern-Test-").size() + 36);
    EXPECT_EQ(name.substr(0, 13), "Halvern-Test-");
    struct stat st {};
    ASSERT_EQ(::stat(first->directory.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ASSERT_EQ(::stat(first->path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0400u);
    remove_staged_file(std::move(*first));
    remove_staged_file(std::move(*second));
    EXPECT_EQ(entries(), 0u);
}

TEST_F(StagedFileTest, AnotherUserCanNeitherWriteNorRemoveTheCopy) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    auto staged = stage_file(request("abc", kAbc));
    ASSERT_TRUE(staged);
    const std::string as_nobody = "setpriv --reuid=65534 --regid=65534 --clear-groups sh -c ";
    std::string path = staged->path.string();
    EXPECT_NE(std::system((as_nobody + "'echo x >> " + path + "' 2>/dev/null").c_str()), 0);
    EXPECT_NE(std::system((as_nobody + "'rm -f " + path + "' 2>/dev/null").c_str()), 0);
    EXPECT_NE(std::system((as_nobody + "'mv " + path + " " + path + ".moved' 2>/dev/null").c_str()), 0);
    auto digest = hash_open_file(staged->path);
    ASSERT_TRUE(digest);
    EXPECT_EQ(digest->sha256, kAbc);
    remove_staged_file(std::move(*staged));
}

TEST_F(StagedFileTest, MissingBaseFolderFailsWithNothingToRemove) {
    log::ScopedCapture capture;
    auto req = request("abc", kAbc);
    req.base_directory = base_ / "absent";
    auto staged = stage_file(req);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().rfind("test package: directory " + (base_ / "absent").string() + "/Halvern-Test-", 0), 0u)
        << staged.error();
    EXPECT_NE(staged.error().find(" not created: No such file or directory"), std::string::npos);
    EXPECT_TRUE(capture->containing("staging directory removed").empty());
    EXPECT_TRUE(capture->containing("no copy of ours").empty());
}

TEST_F(StagedFileTest, MismatchLogsTheRefusalThenCleansUpInOrder) {
    log::ScopedCapture capture;
    auto staged = stage_file(request("abd", kAbc));
    ASSERT_FALSE(staged);
    std::vector<std::string> lines;
    for (const auto& record : capture->records()) {
        if (record.target == kTarget) lines.push_back(record.message);
    }
    ASSERT_GE(lines.size(), 4u);
    std::vector<std::string> tail(lines.end() - 4, lines.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"test package not staged: " + staged.error(),
                                              "test package: read-only handle closed",
                                              "test package: staged copy removed",
                                              "test package: staging directory removed"}));
    EXPECT_EQ(entries(), 0u);
}

TEST_F(StagedFileTest, CreateFailureRemovesTheEmptyFolder) {
    log::ScopedCapture capture;
    auto req = request("abc", kAbc);
    req.file_name = "no-such-folder/package.msi";
    auto staged = stage_file(req);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error().rfind("create ", 0), 0u);
    EXPECT_EQ(capture->count("test package: no copy of ours to remove (staging stopped before it was created)"), 1u);
    EXPECT_EQ(capture->count("test package: staging directory removed"), 1u);
    EXPECT_EQ(entries(), 0u);
}

TEST_F(StagedFileTest, HashOpenFileReadsPastOneBlock) {
    fs::path file = base_ / "big";
    std::string body(65536 * 2 + 5, 'x');
    std::ofstream(file, std::ios::binary) << body;
    auto digest = hash_open_file(file);
    ASSERT_TRUE(digest);
    EXPECT_EQ(digest->bytes, body.size());
    auto expected = stage_file(request(body, digest->sha256));  // the same bytes through the staging
    ASSERT_TRUE(expected) << expected.error();
    remove_staged_file(std::move(*expected));
    EXPECT_FALSE(hash_open_file(base_ / "absent"));
}

TEST(DigestHex, UpperCaseTwoDigitsAByte) {
    std::array<std::uint8_t, 32> bytes{};
    EXPECT_EQ(digest_hex(bytes), std::string(64, '0'));
    bytes[0] = 0x0A;
    bytes[31] = 0xF1;
    EXPECT_EQ(digest_hex(bytes), "0A" + std::string(60, '0') + "F1");
}

}  // namespace
}  // namespace halvern::app::staged_file
