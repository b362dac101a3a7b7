/*
 * Saves a settings file through a disk whose renames, flushes, file creations and listings can be
 * made to fail by name, then checks what the target holds, which names remain in its folder and
 * what was logged. The cases build up from the whole-file replace and its retries, through
 * clearing temporary files, to the config save and its fallback of writing over the file in place.
 * Waits are recorded instead of slept and move the disk's clock, so the tries and milliseconds in
 * errors and log lines can be compared exactly.
 */
#include "core/state/config/safe_writer.hpp"

#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "core/state/config/settings_writer.hpp"
#include "core/state/config/tests/test_files.hpp"
#include "platform/testing/temp_dir.hpp"

namespace halvern::core::config {
namespace {

using log::Level;
using testing::read_text;
using testing::write_text;

// Each test gets its own empty folder for the target. The exact comparisons of names() depend on
// that: one extra file in the folder fails them.
struct Fixture : testing::ManualDisk {
    platform::TempDir tmp;
    fs::path target() const { return tmp.path() / "config.json"; }

    // Directory order is unspecified, so the names are sorted before they are compared. Dot files
    // are listed too, which is how a temporary file left behind shows up.
    std::vector<std::string> names() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(tmp.path())) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
};

Config record() {
    Config c;
    c.device_id = "d";
    c.server_url = "s";
    c.name = "PC";
    return c;
}

// The lone name in the folder shows that the temporary file became the target instead of staying
// beside it. A first try that succeeds waits for nothing.
TEST(WriteFileReplacing, ReplacesWhole) {
    Fixture f;
    write_text(f.target(), "old");
    ASSERT_TRUE(write_file_replacing(f.target(), "new", f.disk));
    EXPECT_EQ(read_text(f.target()), "new");
    EXPECT_EQ(f.names(), std::vector<std::string>{"config.json"});
    EXPECT_TRUE(f.sleeps.empty());
}

// The hold is on renames to this name, so no old file is needed. Two tries fail, with waits of 25
// and 50 ms after them; the third succeeds, hence tries 3 and took_ms 75.
TEST(WriteFileReplacing, HeldTwiceThenPutInPlace) {
    Fixture f;
    f.files.hold_rename("config.json", 2);
    log::ScopedCapture cap;
    ASSERT_TRUE(write_file_replacing(f.target(), "new", f.disk));
    EXPECT_EQ(read_text(f.target()), "new");
    EXPECT_EQ(f.sleeps, (std::vector<std::int64_t>{25, 50}));
    auto held = cap->find("halvern_core::config",
                          "config: the old file is held by another program (the file is held by another program); "
                          "trying again");
    ASSERT_EQ(held.size(), 2u);
    EXPECT_EQ(held[0].field_text("tries"), "1");
    EXPECT_EQ(held[1].field_text("tries"), "2");
    auto done = cap->find("halvern_core::config", "config: put in place once the old file was let go");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].field_text("tries"), "3");
    EXPECT_EQ(done[0].field_text("took_ms"), "75");
}

// A hold of 100 outlasts every retry. The wait doubles from 25 ms and stays at 200: 25 + 50 + 100
// + 4 * 200 = 975 ms over seven waits, so eight tries. The old content survives and the temporary
// file is gone.
TEST(WriteFileReplacing, HeldForMoreThanASecond) {
    Fixture f;
    write_text(f.target(), "old");
    f.files.hold_rename("config.json", 100);
    auto r = write_file_replacing(f.target(), "new", f.disk);
    ASSERT_FALSE(r);
    EXPECT_EQ(f.sleeps, (std::vector<std::int64_t>{25, 50, 100, 200, 200, 200, 200}));
    EXPECT_EQ(r.error().display(), "replace " + f.target().string() +
                                       " (after 8 tries in 975 ms): the file is held by another program");
    EXPECT_EQ(read_text(f.target()), "old");
    EXPECT_EQ(f.names(), std::vector<std::string>{"config.json"});
}

// Only a held file is worth waiting for; another rename error is returned after the first try with
// no wait. The config.json left in the listing is the folder itself, so the temporary file was
// removed here too.
TEST(WriteFileReplacing, OtherRenameFailureTriesOnce) {
    Fixture f;
    // A folder with content in the target's place cannot be replaced by a file.
    write_text(f.target() / "inside", "x");
    auto r = write_file_replacing(f.target(), "new", f.disk);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().display().starts_with("replace " + f.target().string() + " (after 1 tries in 0 ms): "));
    EXPECT_TRUE(f.sleeps.empty());
    EXPECT_EQ(f.names(), std::vector<std::string>{"config.json"});
}

// The part of the temporary name between the prefix and .tmp differs from save to save, so only
// the two ends of the message are compared. The flush comes before the rename, which is why its
// failure leaves the old content in place.
TEST(WriteFileReplacing, FailedFlushRemovesTheTemporaryFile) {
    Fixture f;
    write_text(f.target(), "old");
    f.files.fail_flush(".config.json.", 1, "flush refused");
    auto r = write_file_replacing(f.target(), "new", f.disk);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with("write " + (f.tmp.path() / ".config.json.").string()));
    EXPECT_TRUE(r.error().message().ends_with(".tmp"));
    EXPECT_EQ(r.error().chain().back(), "flush refused");
    EXPECT_EQ(read_text(f.target()), "old");
    EXPECT_EQ(f.names(), std::vector<std::string>{"config.json"});
}

// Two files go: a, 120 s old, and b, dated in the future. The one aged 10 s stays as it may belong
// to a save still running. The other three stay whatever their age: one has no part between the
// name and .tmp, one belongs to viewer_keys.json, and one ends in .TMP, as case counts.
TEST(RemoveCrashedTempFiles, LeftoverRule) {
    Fixture f;
    auto now = fs::file_time_type::clock::now();
    auto make = [&](const std::string& name, std::chrono::seconds age) {
        write_text(f.tmp.path() / name, "x");
        fs::last_write_time(f.tmp.path() / name, now - age);
    };
    const std::string uuid = "0b1e8c4e-5d7b-4b8e-9a3e-1f2a3b4c5d6e";
    make(".config.json." + uuid + ".tmp", std::chrono::seconds(10));
    make(".config.json.a.tmp", std::chrono::seconds(120));
    make(".config.json.b.tmp", -std::chrono::seconds(3600));  // dated in the future
    make(".config.json.tmp", std::chrono::seconds(120));
    make(".viewer_keys.json.c.tmp", std::chrono::seconds(120));
    make(".config.json.d.TMP", std::chrono::seconds(120));
    // The file times above are set from the real clock, so ages only make sense against the system
    // clock, not the fixture's manual one.
    Disk disk{&f.files, &f.random, &base::system_clock(), f.disk.sleep};
    log::ScopedCapture cap;
    clear_on_first_read(f.target(), disk);
    EXPECT_EQ(f.names(), (std::vector<std::string>{".config.json." + uuid + ".tmp", ".config.json.d.TMP",
                                                   ".config.json.tmp", ".viewer_keys.json.c.tmp"}));
    auto fresh = cap->find("halvern_core::config", "config: a fresh temporary file; left");
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_EQ(fresh[0].level, Level::Trace);
    auto removed = cap->find("halvern_core::config", "config: a temporary file a crashed save left removed");
    ASSERT_EQ(removed.size(), 2u);
    // The two removals are logged in directory order, so the ages are sorted first. The 120 s one
    // may have grown a little while the test ran, hence the tolerance of 1. The future-dated file
    // has no real age and is logged as the largest 64-bit value.
    std::vector<std::uint64_t> ages{std::stoull(removed[0].field_text("age_s")),
                                    std::stoull(removed[1].field_text("age_s"))};
    std::sort(ages.begin(), ages.end());
    EXPECT_NEAR(static_cast<double>(ages[0]), 120.0, 1.0);
    EXPECT_EQ(ages[1], std::numeric_limits<std::uint64_t>::max());
}

// Clearing leftovers is a side job of reading the config: when the folder can't be listed, the
// cause and the folder are logged and the call simply returns.
TEST(RemoveCrashedTempFiles, UnlistableFolder) {
    Fixture f;
    f.files.fail_list("", 1, "no listing");
    log::ScopedCapture cap;
    clear_on_first_read(f.target(), f.disk);
    auto l = cap->find("halvern_core::config", "config: leftovers not looked for: no listing");
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].field_text("dir"), f.tmp.path().string());
}

// Pins the order of the fields as well as their names. Unset values are written as a dash, some
// with a note on what applies instead, and the game is logged by its file name without the folder.
// The last check allows no second record for one save.
TEST(WriteConfig, LogsWhatWasWritten) {
    Fixture f;
    log::ScopedCapture cap;
    auto c = record();
    c.game = GameBinding{"C:\\G\\game.exe", "W", " "};
    ASSERT_TRUE(write_config(c, f.target(), f.disk));
    EXPECT_EQ(read_text(f.target()), serialize_config(c));
    auto l = cap->find("halvern_core::config", "config written");
    ASSERT_EQ(l.size(), 1u);
    std::vector<std::string> names;
    for (const auto& field : l[0].fields) names.push_back(field.name);
    EXPECT_EQ(names, (std::vector<std::string>{"path", "name", "lang", "autostart", "autostart_offer", "log_level",
                                               "auto_update", "game_only", "game_only_for_guests", "game_helper",
                                               "game_launch_exe", "game_launch_learned", "game", "input_not_reaching",
                                               "paused", "hotkeys_default"}));
    EXPECT_EQ(l[0].field_text("autostart_offer"), "-");
    EXPECT_EQ(l[0].field_text("log_level"), "- (none chosen: the channel's)");
    EXPECT_EQ(l[0].field_text("game_launch_exe"), "- (default)");
    EXPECT_EQ(l[0].field_text("game"), "game.exe");
    EXPECT_EQ(l[0].field_text("hotkeys_default"), "true");
    EXPECT_EQ(cap->records().size(), 1u);
}

// Without a path nothing is written at all. A target that doesn't exist yet still counts as
// Replaced. Once the rename is held through all eight tries the file is written over in place, and
// the listing shows that the copy made for that step is removed afterwards.
TEST(OverwriteConfigInPlace, Outcomes) {
    Fixture f;
    auto c = record();
    EXPECT_EQ(overwrite_config_in_place(c, std::nullopt, f.disk), ConfigSave::NoFile);
    EXPECT_TRUE(f.names().empty());
    EXPECT_EQ(overwrite_config_in_place(c, f.target(), f.disk), ConfigSave::Replaced);

    c.paused = true;
    f.files.hold_rename("config.json", 100);
    log::ScopedCapture cap;
    EXPECT_EQ(overwrite_config_in_place(c, f.target(), f.disk), ConfigSave::InPlace);
    EXPECT_EQ(read_text(f.target()), serialize_config(c));
    EXPECT_EQ(f.names(), std::vector<std::string>{"config.json"});
    auto w = cap->find(Level::Warn,
                       "config: written over in place, not whole — the replace failed: replace " + f.target().string() +
                           " (after 8 tries in 975 ms): the file is held by another program (a crash in this moment "
                           "could leave it half written)");
    ASSERT_EQ(w.size(), 1u);
    EXPECT_EQ(w[0].field_text("paused"), "true");
}

TEST(OverwriteConfigInPlace, NeverCutsTheFileWithoutAWholeCopy) {
    Fixture f;
    auto c = record();
    c.paused = true;
    write_text(f.target(), "old");

    // Not held (a full or read-only disk): the replace error as it is, and
    // the file untouched.
    f.files.fail_create(".tmp", 1, "read-only disk");
    auto r = overwrite_config_in_place(c, f.target(), f.disk);
    ASSERT_FALSE(r);
    // Two links, the write and its cause, mean that the in-place step was never tried: its failure
    // would have joined both errors in one message, as in the second half.
    ASSERT_EQ(r.error().chain().size(), 2u);
    EXPECT_TRUE(r.error().chain()[0].starts_with("write " + (f.tmp.path() / ".config.json.").string()));
    EXPECT_EQ(r.error().chain()[1], "read-only disk");
    EXPECT_EQ(read_text(f.target()), "old");

    // Held, but the copy cannot be kept: still untouched.
    f.files.hold_rename("config.json", 8);
    // The hold of 8 is used up by the eight tries of the replace. The next step, creating the
    // copy, then fails before the target is opened for writing, and the error names both failures.
    f.files.fail_create(".in-place", 1, "read-only disk");
    r = overwrite_config_in_place(c, f.target(), f.disk);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "write " + f.target().string() + ": replace: replace " + f.target().string() +
                                       " (after 8 tries in 975 ms): the file is held by another program; in place: "
                                       "write " + in_place_copy_path(f.target()).string() + ": read-only disk");
    EXPECT_EQ(read_text(f.target()), "old");
    EXPECT_EQ(f.names(), std::vector<std::string>{"config.json"});
}

// The data reaches the disk before the rename, the folder after it; the
// in-place copy is on the disk before the file is cut.
TEST(OverwriteConfigInPlace, FlushesBeforeEachStep) {
    Fixture f;
    auto c = record();
    ASSERT_EQ(overwrite_config_in_place(c, f.target(), f.disk), ConfigSave::Replaced);
    // The list keeps growing across saves, so the second save starts at index 3. Its held renames
    // add no entry, which leaves four new flushes and seven in all.
    auto ops = f.files.operations();
    ASSERT_EQ(ops.size(), 3u);
    EXPECT_TRUE(ops[0].starts_with("flush " + (f.tmp.path() / ".config.json.").string()));
    EXPECT_TRUE(ops[1].starts_with("rename " + (f.tmp.path() / ".config.json.").string()));
    EXPECT_TRUE(ops[1].ends_with(" " + f.target().string()));
    EXPECT_EQ(ops[2], "flush folder " + f.tmp.path().string());

    f.files.hold_rename("config.json", 8);
    ASSERT_EQ(overwrite_config_in_place(c, f.target(), f.disk), ConfigSave::InPlace);
    ops = f.files.operations();
    ASSERT_EQ(ops.size(), 7u);
    EXPECT_TRUE(ops[3].starts_with("flush " + (f.tmp.path() / ".config.json.").string()));  // the replace's file
    EXPECT_EQ(ops[4], "flush " + in_place_copy_path(f.target()).string());
    // The folder is flushed so that the copy's name is on the disk as well as its content. Without
    // it a crash during the write to the target could leave a cut file and no copy to find.
    EXPECT_EQ(ops[5], "flush folder " + f.tmp.path().string());
    EXPECT_EQ(ops[6], "flush " + f.target().string());
}

}  // namespace
}  // namespace halvern::core::config
