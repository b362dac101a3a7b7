// Saving the settings on a disk with no room left: whatever the save
// reports, the next start reads the old settings or the new ones.

#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <optional>

#include "core/state/config/settings_load.hpp"
#include "core/state/config/settings_writer.hpp"
#include "core/state/config/tests/test_files.hpp"
#include "platform/testing/temp_dir.hpp"

namespace halvern::core::config {
namespace {

namespace fs = std::filesystem;
using testing::read_text;
using testing::write_text;

constexpr std::uint64_t kPage = 4096;

// A small file system to fill up. A real 1 MiB tmpfs when this process may
// mount one; otherwise a plain folder, whose space the test limits through
// the fault seam alone.
class SmallDisk {
public:
    explicit SmallDisk(bool real) : dir_(tmp_.path() / "disk") {
        fs::create_directories(dir_);
        if (real) mounted_ = ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=1M") == 0;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    SmallDisk(const SmallDisk&) = delete;
    SmallDisk& operator=(const SmallDisk&) = delete;

    [[nodiscard]] bool mounted() const { return mounted_; }
    [[nodiscard]] const fs::path& dir() const { return dir_; }

    // Fills the disk up to `free` bytes (whole pages) left.
    void leave_free(std::uint64_t free) {
        struct statvfs st {};
        ASSERT_EQ(::statvfs(dir_.c_str(), &st), 0);
        std::uint64_t avail = static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize;
        ASSERT_GE(avail, free);
        write_text(dir_ / "filler", std::string(avail - free, 'x'));
        ASSERT_EQ(::statvfs(dir_.c_str(), &st), 0);
        ASSERT_EQ(static_cast<std::uint64_t>(st.f_bavail) * st.f_frsize, free);
    }

private:
    platform::TempDir tmp_;
    fs::path dir_;
    bool mounted_ = false;
};

Config settings(std::size_t padding) {
    Config c;
    c.device_id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    c.server_url = production_server_url();
    c.name = "PC";
    c.game_launch_exe = "C:\\Games\\" + std::string(padding, 'g') + ".exe";
    return c;
}

enum class Outcome { Replaced, InPlace, Failed };

struct Row {
    const char* name;
    std::uint64_t free;  // on the tmpfs, beside the old settings (whole pages)
    // The same disk through the seam: bytes that files whose path holds the
    // text may still take.
    std::vector<std::pair<std::string, std::uint64_t>> seam_space;
    bool held;                               // another program holds config.json
    std::optional<std::uint64_t> copy_room;  // for the in-place copy, on either disk
    Outcome outcome;
    bool reads_new;
};

TEST(SaveOnAFullDisk, NextStartReadsOldOrNewSettings) {
    // The old settings take one page, the new ones grow into a second.
    const Config old_settings = settings(3800);
    Config new_settings = settings(4400);
    new_settings.paused = true;
    ASSERT_LT(serialize_config(old_settings).size(), kPage);
    ASSERT_GT(serialize_config(new_settings).size(), kPage);
    ASSERT_LT(serialize_config(new_settings).size(), 2 * kPage);

    const Row rows[] = {
        {"grow past the last block", kPage, {{"", kPage}}, false, std::nullopt, Outcome::Failed, false},
        {"no space at all", 0, {{"", 0}}, false, std::nullopt, Outcome::Failed, false},
        {"no space for the copy", 2 * kPage, {}, true, 0, Outcome::Failed, false},
        // Room for the copy, not for the file to grow once cut.
        {"held file, cut short in place", 2 * kPage, {{"/config.json", kPage}}, true, std::nullopt, Outcome::Failed,
         true},
        {"held file", 64 * kPage, {}, true, std::nullopt, Outcome::InPlace, true},
        {"room enough", 64 * kPage, {}, false, std::nullopt, Outcome::Replaced, true},
    };
    bool root = ::geteuid() == 0;
    for (bool real : {true, false}) {
        if (real && !root) continue;
        for (const auto& row : rows) {
            SCOPED_TRACE(std::string(row.name) + (real ? " (tmpfs)" : " (seam)"));
            SmallDisk small(real);
            if (real && !small.mounted()) {
                real = false;  // no mounting here: the seam covers the table
                break;
            }
            testing::ManualDisk m;
            const fs::path path = small.dir() / "config.json";
            write_text(path, serialize_config(old_settings));
            if (real) {
                small.leave_free(row.free);
            } else {
                for (const auto& [part, bytes] : row.seam_space) m.files.limit_space(part, bytes);
            }
            if (row.copy_room) m.files.limit_space(".in-place", *row.copy_room);
            // Held through every try of the save, let go before the next start.
            if (row.held) m.files.hold_rename("config.json", 8);

            auto saved = overwrite_config_in_place(new_settings, path, m.disk);
            switch (row.outcome) {
                case Outcome::Replaced: EXPECT_EQ(saved, ConfigSave::Replaced); break;
                case Outcome::InPlace: EXPECT_EQ(saved, ConfigSave::InPlace); break;
                case Outcome::Failed: EXPECT_FALSE(saved); break;
            }
            if (!row.reads_new) {
                EXPECT_EQ(read_text(path), serialize_config(old_settings));
                EXPECT_FALSE(fs::exists(in_place_copy_path(path)));
            }
            platform::FakeEnvironment env{{"COMPUTERNAME", "GAMER"}};
            auto loaded = load_config(small.dir(), m.disk, env);
            ASSERT_TRUE(loaded) << loaded.error().display();
            EXPECT_EQ(loaded->game_launch_exe, (row.reads_new ? new_settings : old_settings).game_launch_exe);
            EXPECT_EQ(loaded->paused, row.reads_new);
        }
    }
}

}  // namespace
}  // namespace halvern::core::config
