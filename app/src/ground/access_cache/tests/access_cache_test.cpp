// The access cache on real files: the file's reader in both forms, the first
// comparison's story, writes planned by generation (overtaken before and
// while writing), a failed write kept as lost, and the bounded wait at exit.

#include <gtest/gtest.h>

#include <thread>

#include "app/src/ground/access_cache/access_cache.hpp"
#include "base/log/capture_sink.hpp"
#include "platform/testing/temp_dir.hpp"
#include "platform/testing/text_files.hpp"

namespace halvern::app::access_cache {
namespace {

BindingInfo person(std::int64_t id, std::string name, std::optional<Role> role = Role::Guest) {
    BindingInfo b;
    b.telegram_user_id = id;
    b.first_name = std::move(name);
    b.role = role;
    return b;
}

TEST(CacheFileReader, ReadsEitherFormAndRefusesWhatItCannotTrust) {
    struct Row {
        const char* name;
        std::string text;
        bool ok;
        std::size_t bindings = 0;
    };
    const Row rows[] = {
        {"object, keys in any order, unknown skipped",
         R"({"bindings":[{"role":"owner","telegram_user_id":7,"x":1}],"saved_at_ms":-5,"server_url":"s","device_id":"d","version":1})",
         true, 1},
        {"array form", R"([1,"d","s",0,[[7,"Anna",null,"guest",true,["p"]],[9]]])", true, 2},
        {"a binding without its id", R"({"version":1,"device_id":"d","server_url":"s","saved_at_ms":0,"bindings":[{"role":"owner"}]})", false},
        {"a key twice", R"({"version":1,"version":1,"device_id":"d","server_url":"s","saved_at_ms":0,"bindings":[]})", false},
        {"a file key missing", R"({"version":1,"device_id":"d","server_url":"s","bindings":[]})", false},
        {"an unknown role", R"({"version":1,"device_id":"d","server_url":"s","saved_at_ms":0,"bindings":[{"telegram_user_id":1,"role":"admin"}]})", false},
        {"a short array", R"([1,"d","s",0])", false},
        {"over 4 MiB", std::string(kMaxFileBytes + 1, ' '), false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        auto file = read_cache_file(row.text);
        ASSERT_EQ(file.has_value(), row.ok) << (file ? "" : file.error().display());
        if (row.ok) {
            EXPECT_EQ(file->bindings.size(), row.bindings);
        }
    }
    auto array = read_cache_file(R"([1,"d","s",0,[[7,"Anna",null,"guest",true,["p"]],[9]]])");
    ASSERT_TRUE(array);
    EXPECT_EQ(array->bindings[0], (CachedBinding{7, "Anna", std::nullopt, Role::Guest, true, {"p"}}));
    EXPECT_EQ(array->bindings[1], (CachedBinding{9, std::nullopt, std::nullopt, std::nullopt, false, {}}));
}

TEST(CacheFileWriter, WritesOnlyWhatIsSetAndReadsBackTheSame) {
    CacheFile file{1, "dev", "wss://s", 1700, {{7, "Anna", std::nullopt, Role::Owner, false, {}},
                                              {9, std::nullopt, "b", std::nullopt, true, {"p1", "p2"}}}};
    std::string text = write_cache_file(file);
    EXPECT_EQ(text, R"({
  "version": 1,
  "device_id": "dev",
  "server_url": "wss://s",
  "saved_at_ms": 1700,
  "bindings": [
    {
      "telegram_user_id": 7,
      "first_name": "Anna",
      "username": null,
      "role": "owner"
    },
    {
      "telegram_user_id": 9,
      "first_name": null,
      "username": "b",
      "party_only": true,
      "parties": [
        "p1",
        "p2"
      ]
    }
  ]
})");
    auto back = read_cache_file(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->bindings, file.bindings);
}

class CacheWrites : public ::testing::Test {
protected:
    CacheWrites() {
        cache.device_id = "dev";
        cache.server_url = "wss://s";
        cache.path = dir.path() / kFileName;
        cache.clock = &clock;
        cache.files = &files;
    }
    std::string on_disk() { return platform::read_text(*cache.path); }

    platform::TempDir dir;
    base::ManualClock clock;
    platform::FaultyFiles files;
    AccessCache cache;
    log::ScopedCapture logs;
};

TEST_F(CacheWrites, TheFirstListOfANewDeviceIsPlannedAndWritten) {
    cache.new_device = true;
    EXPECT_FALSE(compare_access_lists(cache, {person(1, "A"), person(2, "B")}, false, "state watcher"));
    auto write = compare_access_lists(cache, {person(1, "A"), person(2, "B")}, true, "state watcher");
    ASSERT_TRUE(write);
    EXPECT_EQ(logs->containing("access: the server lists bindings for a device created at this launch").size(), 1u);
    EXPECT_EQ(write->why, kWhyFirst);
    EXPECT_EQ(write->generation, 1u);
    EXPECT_EQ(write->saved_at_ms, clock.wall_unix_ms());
    ASSERT_TRUE(write_access_cache(cache, *write));
    auto file = read_cache_file(on_disk());
    ASSERT_TRUE(file);
    EXPECT_EQ(file->bindings.size(), 2u);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "access-cache.json.tmp"));
    EXPECT_FALSE(cache.planned);
    ASSERT_TRUE(cache.written);
    // The same list again plans nothing; a changed one gives the changed why.
    EXPECT_FALSE(compare_access_lists(cache, {person(1, "A"), person(2, "B")}, true, "state watcher"));
    auto next = compare_access_lists(cache, {person(1, "A")}, true, "state watcher");
    ASSERT_TRUE(next);
    EXPECT_EQ(next->why, kWhyChanged);
}

TEST_F(CacheWrites, TheFirstCompareTellsHowTheServerDiffersFromTheCache) {
    struct Row {
        const char* name;
        CachedList cached;
        std::vector<BindingInfo> list;
        const char* line;
        bool planned;
    };
    CachedList two{cached_from(person(1, "A", Role::Owner)), cached_from(person(2, "B"))};
    auto party = person(2, "B");
    party.parties = {"p"};
    const Row rows[] = {
        {"equal", two, {person(1, "A", Role::Owner), person(2, "B")},
         "access: the server's list matches the cache: nothing changes on screen", false},
        {"reordered", two, {person(2, "B"), person(1, "A", Role::Owner)},
         "access: the server's list matches the cache: nothing changes on screen", true},
        {"a party added", two, {person(1, "A", Role::Owner), party},
         "access: the server's list matches the cache: nothing changes on screen", true},
        {"renamed and made owner", two, {person(1, "A", Role::Owner), person(2, "Bo", Role::Owner), person(3, "C")},
         "access: the server's list differs from the cache; the window follows the server", true},
        {"emptied", two, {},
         "access: the server's list differs from the cache; the window follows the server; nobody has access now: the "
         "card gives way to the steps",
         true},
        {"first people", {}, {person(3, "C")},
         "access: the server's list differs from the cache; the window follows the server; the steps give way to the "
         "card",
         true},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        AccessCache c;
        c.path = cache.path;
        c.clock = &clock;
        c.cached = row.cached;
        c.written = row.cached;
        logs->clear();
        auto write = compare_access_lists(c, row.list, true, "state watcher");
        EXPECT_EQ(write.has_value(), row.planned);
        auto lines = logs->find("halvern_app_lib::access_cache", row.line);
        ASSERT_EQ(lines.size(), 1u);
        if (std::string(row.name) == "renamed and made owner") {
            EXPECT_EQ(lines[0].field_text("added"), "[3]");
            EXPECT_EQ(lines[0].field_text("removed"), "[]");
            EXPECT_EQ(lines[0].field_text("renamed"), "[2]");
            EXPECT_EQ(lines[0].field_text("role_changed"), "[2]");
        }
        // Only the first compare of the run is told.
        logs->clear();
        (void)compare_access_lists(c, row.list, true, "state watcher");
        EXPECT_TRUE(logs->containing("access: the server").empty());
    }
}

TEST_F(CacheWrites, TheFileReachesTheDiskBeforeItsRenameAndTheFolderAfter) {
    auto write = compare_access_lists(cache, {person(1, "A")}, true, "state watcher");
    ASSERT_TRUE(write);
    ASSERT_TRUE(write_access_cache(cache, *write));
    const std::string tmp = (dir.path() / "access-cache.json.tmp").string();
    EXPECT_EQ(files.operations(), (std::vector<std::string>{"flush " + tmp, "rename " + tmp + " " + cache.path->string(),
                                                            "flush folder " + dir.path().string()}));
}

TEST_F(CacheWrites, AWriteOvertakenBeforeItStartsIsSkippedAndOneOvertakenWhileRunningLands) {
    auto first = compare_access_lists(cache, {person(1, "A")}, true, "state watcher");
    auto second = compare_access_lists(cache, {person(2, "B")}, true, "state watcher");
    ASSERT_TRUE(first && second);
    EXPECT_EQ(logs->containing("a newer list while a write is going on").size(), 1u);
    ASSERT_TRUE(write_access_cache(cache, *first));
    EXPECT_EQ(logs->containing("access cache: write skipped, a newer list was planned after it").size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(*cache.path));

    // A third list is planned while the second's bytes are being flushed.
    std::optional<CacheWrite> third;
    files.on_flush("access-cache.json.tmp", [&] {
        if (!third) third = compare_access_lists(cache, {person(3, "C")}, true, "state watcher");
    });
    ASSERT_TRUE(write_access_cache(cache, *second));
    ASSERT_TRUE(third);
    auto landed = logs->containing("access cache written: ");
    ASSERT_EQ(landed.size(), 1u);
    EXPECT_EQ(landed[0].field_text("latest"), "false");
    EXPECT_EQ(cache.written, (CachedList{cached_from(person(2, "B"))}));
    EXPECT_TRUE(cache.planned);
    ASSERT_TRUE(write_access_cache(cache, *third));
    EXPECT_FALSE(cache.planned);
    EXPECT_EQ(read_cache_file(on_disk())->bindings[0].telegram_user_id, 3);
}

TEST_F(CacheWrites, AFailedLatestWriteIsKeptAsLostAndNotPlannedAgainByTheCompare) {
    platform::write_text(*cache.path, "old");
    files.fail_write("access-cache.json.tmp", 1);
    auto write = compare_access_lists(cache, {person(1, "A")}, true, "state watcher");
    ASSERT_TRUE(write);
    ASSERT_TRUE(write_access_cache(cache, *write));
    auto failed = logs->containing("access cache not written (write ");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, log::Level::Warn);
    EXPECT_EQ(on_disk(), "old");
    EXPECT_EQ(cache.lost, (CachedList{cached_from(person(1, "A"))}));
    EXPECT_FALSE(cache.planned);
    EXPECT_FALSE(compare_access_lists(cache, {person(1, "A")}, true, "state watcher"));
    // A failed move names the final file and leaves no temporary one.
    files.hold_rename("access-cache.json", 1);
    auto other = compare_access_lists(cache, {person(2, "B")}, true, "state watcher");
    ASSERT_TRUE(other);
    ASSERT_TRUE(write_access_cache(cache, *other));
    EXPECT_EQ(logs->containing("access cache not written (replace ").size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "access-cache.json.tmp"));
}

TEST_F(CacheWrites, TheExitWritesAWaitingListAndWaitsForARunningWriteOnlySoLong) {
    auto planned = compare_access_lists(cache, {person(1, "A")}, true, "state watcher");
    ASSERT_TRUE(planned);
    auto waiting = plan_waiting_write(cache, "exit");
    ASSERT_TRUE(waiting);
    EXPECT_EQ(waiting->why, kWhyWaiting);
    EXPECT_EQ(waiting->generation, 2u);
    // A write stuck on the disk holds the file lock.
    std::unique_lock held(cache.write_lock);
    EXPECT_FALSE(write_access_cache(cache, *waiting, std::chrono::milliseconds(20)));
    EXPECT_EQ(logs->containing("a write still runs past the exit's wait").size(), 1u);
    held.unlock();
    // A slow disk: the exit's own write says it waited.
    files.on_flush("access-cache.json.tmp", [&] { clock.advance(std::chrono::milliseconds(1001)); });
    EXPECT_TRUE(write_access_cache(cache, *waiting, std::chrono::milliseconds(20)));
    EXPECT_EQ(logs->containing("access cache: the write was slow (a busy disk or an antivirus); the exit waited for it")
                  .size(),
              1u);
    EXPECT_EQ(logs->containing("access cache written: planned before and not written yet").size(), 1u);
    EXPECT_FALSE(plan_waiting_write(cache, "exit"));
}

}  // namespace
}  // namespace halvern::app::access_cache
