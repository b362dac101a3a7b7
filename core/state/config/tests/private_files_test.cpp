#include "core/state/config/private_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/log/capture_sink.hpp"
#include "core/state/config/log_targets.hpp"
#include "platform/testing/temp_dir.hpp"

namespace halvern::core::paths {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return static_cast<unsigned>(st.st_mode) & 07777;
}

void make_file(const fs::path& p, unsigned mode) {
    FILE* f = std::fopen(p.c_str(), "w");
    ASSERT_NE(f, nullptr) << p;
    std::fputs("{}", f);
    std::fclose(f);
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

constexpr std::string_view kTightened =
    "data folder: what an older run left readable by other users is private now (files 0600, folders 0700)";

// A data folder an older build left behind: its records readable by
// everyone, in folders anyone may list. One pass makes every file 0600
// and every folder 0700, leaves what is private already and whatever a
// link points to alone, and says so in one line; a second pass finds
// nothing and says nothing.
TEST(MakeDataDirPrivate, AnOlderRunsReadableTreeIsTightenedOnceWithOneLine) {
    platform::TempDir tmp;
    const fs::path data = tmp.path() / "Halvern";
    const fs::path outside = tmp.path() / "outside.json";
    ASSERT_EQ(::mkdir(data.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((data / "logs").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((data / "logs" / "old").c_str(), 0750), 0);
    make_file(data / "viewer_keys.json", 0644);
    make_file(data / "viewer_keys.json.bak", 0644);
    make_file(data / "connections.jsonl", 0644);
    make_file(data / "access-cache.json", 0640);
    make_file(data / "config.json", 0664);
    make_file(data / "identity.json", 0600);
    make_file(data / "logs" / "old" / "halvern.log", 0644);
    make_file(outside, 0644);
    ASSERT_EQ(::symlink(outside.c_str(), (data / "linked.json").c_str()), 0);

    log::ScopedCapture cap;
    const Tightened done = make_data_dir_private(data, platform::real_files());
    EXPECT_EQ(done.files, 6u);
    EXPECT_EQ(done.folders, 3u);
    EXPECT_EQ(done.failed, 0u);
    ASSERT_EQ(cap->find(kPathsTarget, kTightened).size(), 1u);

    const struct {
        fs::path path;
        unsigned mode;
    } rows[] = {
        {data, 0700},
        {data / "logs", 0700},
        {data / "logs" / "old", 0700},
        {data / "viewer_keys.json", 0600},
        {data / "viewer_keys.json.bak", 0600},
        {data / "connections.jsonl", 0600},
        {data / "access-cache.json", 0600},
        {data / "config.json", 0600},
        {data / "identity.json", 0600},
        {data / "logs" / "old" / "halvern.log", 0600},
        {outside, 0644},  // behind a link: not the data folder's
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path.string());
        EXPECT_EQ(mode_of(row.path), row.mode);
    }

    log::ScopedCapture again;
    const Tightened second = make_data_dir_private(data, platform::real_files());
    EXPECT_EQ(second.files + second.folders + second.failed, 0u);
    EXPECT_TRUE(again->find(kPathsTarget, kTightened).empty());
}

TEST(MakeDataDirPrivate, AMissingFolderOrAFileInItsPlaceIsNothingToDo) {
    platform::TempDir tmp;
    log::ScopedCapture cap;
    EXPECT_EQ(make_data_dir_private(tmp.path() / "none", platform::real_files()).folders, 0u);
    make_file(tmp.path() / "file", 0644);
    EXPECT_EQ(make_data_dir_private(tmp.path() / "file", platform::real_files()).files, 0u);
    EXPECT_EQ(mode_of(tmp.path() / "file"), 0644u);
    EXPECT_TRUE(cap->find(kPathsTarget, kTightened).empty());
}

// The updater's folder of an older run: folders 0755, a backup the
// watchdog runs 0755 and its record 0644. The group's and others' bits go;
// the backup stays a program its owner can run.
TEST(MakeProgramFolderPrivate, KeepsTheOwnersBitsAndTakesTheRest) {
    platform::TempDir tmp;
    const fs::path local = tmp.path() / "Halvern";
    ASSERT_EQ(::mkdir(local.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((local / "updates").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((local / "updates" / "previous").c_str(), 0755), 0);
    make_file(local / "updates" / "previous" / "Halvern-1.3.0.exe", 0755);
    make_file(local / "updates" / "previous" / "Halvern-1.2.0.exe", 0644);
    make_file(local / "updates" / "state.json", 0644);
    log::ScopedCapture cap;
    const Tightened done = make_program_folder_private(local, platform::real_files());
    EXPECT_EQ(done.folders, 3u);
    EXPECT_EQ(done.files, 3u);
    const struct {
        fs::path path;
        unsigned mode;
    } rows[] = {
        {local, 0700},
        {local / "updates" / "previous", 0700},
        {local / "updates" / "previous" / "Halvern-1.3.0.exe", 0700},
        {local / "updates" / "previous" / "Halvern-1.2.0.exe", 0600},
        {local / "updates" / "state.json", 0600},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.path.string());
        EXPECT_EQ(mode_of(row.path), row.mode);
    }
    EXPECT_EQ(cap->containing("program folder: what an older run left readable by other users is private now").size(),
              1u);
}

}  // namespace
}  // namespace halvern::core::paths
