#include "core/state/config/data_dir.hpp"

#include <gtest/gtest.h>

#include "base/log/capture_sink.hpp"
#include "core/state/config/tests/test_files.hpp"
#include "platform/testing/temp_dir.hpp"

namespace halvern::core::paths {
namespace {

using log::Level;
using platform::FakeEnvironment;
using platform::FaultyFiles;
using platform::TempDir;
using testing::read_text;
using testing::write_text;

struct Fixture {
    TempDir tmp;
    FakeEnvironment env{{"APPDATA", tmp.path().string()}};
    FaultyFiles files;
    DataPaths paths{env, files};
    fs::path legacy() const { return tmp.path() / "Vantrel"; }
    fs::path dir() const { return tmp.path() / "Halvern"; }
    void fill_legacy() {
        write_text(legacy() / "config.json", "{\"c\":1}");
        write_text(legacy() / "identity.json", "{\"i\":1}");
        write_text(legacy() / "connections.jsonl", "{}\n");
        for (const char* f : {"system.log", "system.log.1", "s-1.log"}) write_text(legacy() / "logs" / f, f);
    }
};

TEST(DataDir, DefaultPlaceCreatedOnDemand) {
    Fixture f;
    EXPECT_EQ(f.paths.appdata_dir(), f.tmp.path());
    EXPECT_EQ(f.paths.data_dir_path(), f.dir());
    EXPECT_FALSE(fs::exists(f.dir()));
    auto dir = f.paths.data_dir();
    ASSERT_TRUE(dir) << dir.error().display();
    EXPECT_EQ(*dir, f.dir());
    EXPECT_TRUE(fs::is_directory(f.dir()));
    fs::remove(f.dir());
    ASSERT_TRUE(f.paths.data_dir());
    EXPECT_TRUE(fs::is_directory(f.dir()));
}

TEST(DataDir, CreationFailureNamesThePath) {
    Fixture f;
    write_text(f.tmp.path() / "Halvern", "a file in the way");
    auto dir = f.paths.data_dir();
    ASSERT_FALSE(dir);
    EXPECT_EQ(dir.error().message(), "create config dir " + f.dir().string());
    EXPECT_EQ(dir.error().chain().size(), 2u);
}

TEST(DataDir, NoAppDataUsesTheCurrentDirectoryAndWarnsEachTime) {
    FakeEnvironment env;
    DataPaths paths(env, platform::real_files());
    log::ScopedCapture cap;
    EXPECT_EQ(paths.data_dir_path(), fs::path(".") / "Halvern");
    EXPECT_EQ(paths.appdata_dir(), fs::path("."));
    auto lines = cap->find("halvern_core::paths", "APPDATA is not set; using the current directory for Halvern's files");
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, Level::Warn);
    EXPECT_TRUE(lines[0].fields.empty());
}

TEST(DataDir, OverrideIsSetOnce) {
    Fixture f;
    log::ScopedCapture cap;
    auto a = f.tmp.path() / "a";
    ASSERT_TRUE(f.paths.set_data_dir_override(a));
    EXPECT_EQ(cap->find("halvern_core::paths", "data directory overridden for this process").size(), 1u);
    auto again = f.paths.set_data_dir_override(a);
    ASSERT_TRUE(again);
    EXPECT_GE(cap->find("halvern_core::paths", "data directory override set again, unchanged").size(), 1u);
    auto other = f.paths.set_data_dir_override(f.tmp.path() / "b");
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().display(), "the data directory is already " + a.string() + "; refusing to move it to " +
                                           (f.tmp.path() / "b").string());
    EXPECT_EQ(*f.paths.data_dir_override(), a);
    EXPECT_EQ(f.paths.data_dir().value(), a);
    EXPECT_TRUE(std::holds_alternative<Overridden>(f.paths.resolve_data_dir()));
}

TEST(DataDir, ConcurrentSettersOneWins) {
    for (int round = 0; round < 20; ++round) {
        Fixture f;
        std::atomic<int> wins{0}, concurrent{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back([&, i] {
                auto r = f.paths.set_data_dir_override(f.tmp.path() / std::to_string(i));
                if (r) {
                    ++wins;
                } else if (r.error().display().starts_with("the data directory was set concurrently; ") ||
                           r.error().display().starts_with("the data directory is already ")) {
                    ++concurrent;
                }
            });
        }
        for (auto& t : threads) t.join();
        EXPECT_EQ(wins.load(), 1);
        EXPECT_EQ(concurrent.load(), 3);
    }
}

TEST(Migration, NoLegacyCreatesNothing) {
    Fixture f;
    auto out = f.paths.resolve_data_dir();
    ASSERT_TRUE(std::holds_alternative<NoLegacy>(out));
    EXPECT_EQ(std::get<NoLegacy>(out).legacy, f.legacy());
    EXPECT_FALSE(fs::exists(f.dir()));

    // A link to a folder is no legacy directory, nor is a file.
    fs::create_directories(f.tmp.path() / "elsewhere");
    fs::create_directory_symlink(f.tmp.path() / "elsewhere", f.legacy());
    EXPECT_TRUE(std::holds_alternative<NoLegacy>(f.paths.resolve_data_dir()));
    fs::remove(f.legacy());
    write_text(f.legacy(), "x");
    EXPECT_TRUE(std::holds_alternative<NoLegacy>(f.paths.resolve_data_dir()));

    log::ScopedCapture cap;
    log_migration(out);
    auto l = cap->find("halvern_core::paths", "no legacy data directory to migrate");
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].level, Level::Debug);
    EXPECT_EQ(l[0].field_text("legacy"), f.legacy().string());
}

TEST(Migration, RenamedListsEntriesSorted) {
    Fixture f;
    f.fill_legacy();
    write_text(f.legacy() / "\xff.bak", "a name that is not UTF-8");
    fs::create_directories(f.dir());  // an empty folder is removed first
    auto out = f.paths.resolve_data_dir();
    ASSERT_TRUE(std::holds_alternative<Renamed>(out));
    const auto& r = std::get<Renamed>(out);
    EXPECT_EQ(r.entries, (std::vector<std::string>{"config.json", "connections.jsonl", "identity.json",
                                                   "logs/ (3 entries)", "\uFFFD.bak"}));
    EXPECT_FALSE(fs::exists(f.legacy()));
    EXPECT_EQ(read_text(f.dir() / "connections.jsonl"), "{}\n");

    log::ScopedCapture cap;
    log_migration(out);
    auto l = cap->find("halvern_core::paths", "data directory migrated from the pre-Halvern name: renamed");
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].level, Level::Info);
    EXPECT_EQ(l[0].field_text("entries"),
              "config.json, connections.jsonl, identity.json, logs/ (3 entries), \uFFFD.bak");
}

TEST(Migration, InUseTouchesNothing) {
    for (bool as_file : {false, true}) {
        SCOPED_TRACE(as_file);
        Fixture f;
        f.fill_legacy();
        if (as_file) {
            write_text(f.dir(), "x");
        } else {
            write_text(f.dir() / "config.json", "{}");
        }
        auto out = f.paths.resolve_data_dir();
        ASSERT_TRUE(std::holds_alternative<InUse>(out));
        EXPECT_TRUE(std::get<InUse>(out).legacy_left);
        EXPECT_TRUE(fs::exists(f.legacy() / "config.json"));
        log::ScopedCapture cap;
        log_migration(out);
        EXPECT_EQ(cap->find("halvern_core::paths",
                            "data directory already in use; nothing migrated (the legacy directory beside it is left "
                            "alone: delete it by hand once this install works)")
                      .size(),
                  1u);
    }
}

TEST(Migration, CopiedWhenTheRenameIsRefused) {
    Fixture f;
    f.fill_legacy();
    write_text(f.tmp.path() / "Halvern.migrating" / "stale.txt", "from a crashed attempt");
    f.files.hold_rename("Halvern", 1);
    auto out = f.paths.resolve_data_dir();
    ASSERT_TRUE(std::holds_alternative<Copied>(out));
    const auto& c = std::get<Copied>(out);
    EXPECT_EQ(c.rename_error, "the file is held by another program");
    EXPECT_EQ(c.copied, (std::vector<std::string>{"config.json", "identity.json", "logs/ (3 files)"}));
    EXPECT_TRUE(c.problems.empty());
    EXPECT_EQ(read_text(f.dir() / "identity.json"), "{\"i\":1}");
    EXPECT_EQ(read_text(f.dir() / "logs" / "s-1.log"), "s-1.log");
    EXPECT_FALSE(fs::exists(f.dir() / "connections.jsonl"));
    EXPECT_FALSE(fs::exists(f.dir() / "stale.txt"));
    EXPECT_FALSE(fs::exists(f.tmp.path() / "Halvern.migrating"));
    EXPECT_TRUE(fs::exists(f.legacy() / "connections.jsonl"));
    EXPECT_EQ(fs::status(f.dir() / "identity.json").permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
}

TEST(Migration, ALogFileThatCannotBeCopiedIsAProblem) {
    Fixture f;
    f.fill_legacy();
    f.files.hold_rename("Halvern", 1);
    f.files.fail_create("logs/system.log.1", 1, "disk says no");
    auto out = f.paths.resolve_data_dir();
    ASSERT_TRUE(std::holds_alternative<Copied>(out));
    const auto& c = std::get<Copied>(out);
    EXPECT_EQ(c.copied.back(), "logs/ (2 files)");
    ASSERT_EQ(c.problems, (std::vector<std::string>{"logs/system.log.1 not copied: disk says no"}));

    log::ScopedCapture cap;
    log_migration(out);
    auto info = cap->find("halvern_core::paths",
                          "data directory migrated from the pre-Halvern name: copied, because renaming failed (the "
                          "file is held by another program); the legacy directory is left in place — stop any older "
                          "build still running from it, since it is the same device");
    ASSERT_EQ(info.size(), 1u);
    EXPECT_EQ(info[0].field_text("skipped"), "1");
    EXPECT_EQ(info[0].field_text("copied"), "config.json, identity.json, logs/ (2 files)");
    auto warn = cap->find("halvern_core::paths", "data directory migration: logs/system.log.1 not copied: disk says no");
    ASSERT_EQ(warn.size(), 1u);
    EXPECT_EQ(warn[0].level, Level::Warn);
    EXPECT_EQ(warn[0].field_text("from"), f.legacy().string());
}

TEST(Migration, ALogEntryThatCannotBeReadIsAProblem) {
    Fixture f;
    f.fill_legacy();
    f.files.hold_rename("Halvern", 1);
    f.files.fail_list_entry("logs", 10, "I/O error");  // every listing of logs/
    auto out = f.paths.resolve_data_dir();
    ASSERT_TRUE(std::holds_alternative<Copied>(out));
    const auto& c = std::get<Copied>(out);
    EXPECT_EQ(c.copied.back(), "logs/ (3 files)");
    EXPECT_EQ(c.problems, (std::vector<std::string>{"logs/: an entry not read: I/O error"}));
}

TEST(Migration, FailedCopyKeepsTheLegacyFolderInUse) {
    Fixture f;
    f.fill_legacy();
    f.files.hold_rename("Halvern", 1);
    f.files.fail_create("Halvern.migrating/identity.json", 1, "no room");
    auto out = f.paths.resolve_data_dir();
    ASSERT_TRUE(std::holds_alternative<Failed>(out));
    const auto& r = std::get<Failed>(out);
    EXPECT_EQ(r.reason, "rename failed (the file is held by another program), then identity.json could not be copied: "
                        "no room");
    EXPECT_TRUE(r.fallback);
    EXPECT_FALSE(fs::exists(f.tmp.path() / "Halvern.migrating"));
    EXPECT_EQ(f.paths.data_dir().value(), f.legacy());

    log::ScopedCapture cap;
    log_migration(out);
    EXPECT_EQ(cap->find("halvern_core::paths",
                        "data directory not migrated (" + r.reason +
                            "); this run uses the legacy directory, and the next start tries again")
                  .size(),
              1u);
}

TEST(Migration, FailedFinalRename) {
    Fixture f;
    f.fill_legacy();
    f.files.hold_rename("Halvern", 2);
    auto out = f.paths.resolve_data_dir();
    ASSERT_TRUE(std::holds_alternative<Failed>(out));
    EXPECT_EQ(std::get<Failed>(out).reason,
              "rename failed (the file is held by another program), then the copy could not be moved into place: the "
              "file is held by another program");
    EXPECT_FALSE(fs::exists(f.tmp.path() / "Halvern.migrating"));

    Failed refused{f.legacy(), f.dir(), "x", false};
    log::ScopedCapture cap;
    log_migration(refused);
    EXPECT_EQ(cap->find("halvern_core::paths",
                        "data directory not migrated (x); the legacy directory could not be kept in use either: this "
                        "run starts from the new, empty directory as a new device")
                  .size(),
              1u);
}

}  // namespace
}  // namespace halvern::core::paths
