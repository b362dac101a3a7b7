/*
 * Checks what a launch takes from the access cache on disk: the previous list of bindings, the
 * source it reports for the main view, and the device id that can stand in for one config.json has
 * lost. The tests write real files into temporary directories, call the loading functions with a
 * fixed clock, and judge by the returned object together with the captured log lines. Refusals are
 * told apart by those lines, since several of them end in the same source and the same absent
 * list.
 */
#include <gtest/gtest.h>

#include "app/src/start/startup/access_cache.hpp"
#include "base/log/capture_sink.hpp"
#include "platform/testing/temp_dir.hpp"
#include "platform/testing/text_files.hpp"

namespace halvern::app::startup {
namespace {

constexpr const char* kDevice = "3f2c1d4e-5a6b-4c7d-8e9f-0a1b2c3d4e5f";
constexpr const char* kServer = "wss://api.halvern.app/ws/agent";
// A fixed present in milliseconds, passed to the load as its clock, so that the expected ages are
// exact and do not depend on when the test runs.
constexpr std::int64_t kNow = 1'800'000'000'000;

// Builds the cache's JSON by plain joining: the bindings go in as raw JSON, which lets a case pass
// a list with a broken entry, and the device id is put between quotes unescaped. The server
// address is the same in each file built here.
std::string cache_file(std::uint32_t version, std::string device, std::int64_t saved_at, std::string bindings) {
    return "{\"version\":" + std::to_string(version) + ",\"device_id\":\"" + device + "\",\"server_url\":\"" + kServer +
           "\",\"saved_at_ms\":" + std::to_string(saved_at) + ",\"bindings\":" + bindings + "}";
}

// The two entries differ in their fields on purpose: the first has no username, the second has no
// party_only or parties. Both must still be read, as the cases that take this list expect a size
// of 2.
const std::string kTwo =
    "[{\"telegram_user_id\":7,\"first_name\":\"Anna\",\"role\":\"owner\",\"party_only\":false,\"parties\":[]},"
    "{\"telegram_user_id\":9,\"first_name\":\"Boris\",\"username\":\"b\",\"role\":\"guest\"}]";

TEST(AccessCache, WhatTheLaunchTakes) {
    struct Case {
        const char* name;
        std::optional<std::string> file;
        // A new device outranks a good cache: with a matching file on disk the source is still
        // "new_device" and no previous list is handed on.
        bool new_device;
        // An empty text means the case does not check a deciding line; the summary line is still
        // checked.
        const char* line;           // the deciding line
        const char* source;
        // No value and 0 are different results: no value means that no list was taken, 0 that the
        // server's last list was taken and had nobody in it.
        std::optional<std::size_t> previous;  // the agent's previous list
        std::optional<std::int64_t> age_s;
    };
    // Differs from kDevice in its hex letters alone, which shows that device ids are compared with
    // case; the load must treat the file as another device's.
    std::string upper(kDevice);
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    // Ages are whole seconds cut toward zero, negative for a file from the future: saved at kNow -
    // 2500 gives 2, at kNow + 999 gives -999 ms and so 0, at kNow + 2500 gives -2. Rounding down
    // would give -1 and -3 for the last two. A time in the future does not make the load refuse
    // the list.
    const Case cases[] = {
        {"none on disk", std::nullopt, false,
         "access cache: none on disk (a build before it, a new device, or no list heard yet)", "unknown", std::nullopt,
         std::nullopt},
        {"empty file", "", false, "", "unknown", std::nullopt, std::nullopt},
        {"another layout", cache_file(2, kDevice, kNow, kTwo), false,
         "access cache of another layout; ignored, and rewritten at the next handshake", "unknown", std::nullopt,
         std::nullopt},
        {"another device by letter case", cache_file(1, upper, kNow, kTwo), false,
         "access cache is another device's (config.json was replaced); ignored", "unknown", std::nullopt, std::nullopt},
        {"taken, 2.5 s old", cache_file(1, kDevice, kNow - 2500, kTwo), false,
         "access cache read: the list the server sent last time", "cache", 2u, 2},
        {"taken, written 999 ms in the future", cache_file(1, kDevice, kNow + 999, kTwo), false,
         "access cache read: the list the server sent last time", "cache", 2u, 0},
        {"taken, written 2.5 s in the future (a clock set back)", cache_file(1, kDevice, kNow + 2500, kTwo), false,
         "access cache read: the list the server sent last time", "cache", 2u, -2},
        {"an empty list is a list", cache_file(1, kDevice, kNow, "[]"), false,
         "access cache read: the list the server sent last time", "cache", 0u, 0},
        {"a binding it cannot read", cache_file(1, kDevice, kNow, "[{\"first_name\":\"x\"}]"), false, "", "unknown",
         std::nullopt, std::nullopt},
        {"a matching file on a new device", cache_file(1, kDevice, kNow, kTwo), true,
         "access cache: a list for a device id generated at this launch; ignored", "new_device", std::nullopt,
         std::nullopt},
        {"a first launch", std::nullopt, true,
         "access cache: none on disk (a build before it, a new device, or no list heard yet)", "new_device",
         std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::TempDir dir;
        // A case without a file leaves the directory empty, while one with an empty text writes a
        // file of zero bytes; the load tells these two apart.
        if (c.file) platform::write_text(dir.path() / "access-cache.json", *c.file);
        // The capture has to be in place before the load, and is made anew for each case so that
        // the counts of one below cover a single load.
        log::ScopedCapture logs;
        auto cache = load_access_cache(dir.path(), {kDevice, kServer, c.new_device}, kNow);
        if (*c.line) {
            EXPECT_EQ(logs->containing(c.line).size(), 1u);
        }
        auto launch = logs->containing("main view at launch: ");
        // Stops the test here unless there is exactly one summary line, because the next line
        // indexes into the result.
        ASSERT_EQ(launch.size(), 1u);
        EXPECT_EQ(launch[0].field_text("source"), c.source);
        auto previous = previous_bindings(*cache);
        EXPECT_EQ(previous.has_value(), c.previous.has_value());
        if (previous && c.previous) {
            EXPECT_EQ(previous->size(), *c.previous);
        }
        if (c.age_s) {
            EXPECT_EQ(logs->containing("access cache read:")[0].field_text("age_s"), std::to_string(*c.age_s));
        }
        // The path is set even when the file was refused or was not there.
        EXPECT_EQ(cache->path, dir.path() / "access-cache.json");
        // Nothing is written: the file stays as it was.
        if (c.file) {
            EXPECT_EQ(platform::read_text(dir.path() / "access-cache.json"), *c.file);
        }
    }
}

// The warning carries its reason in parentheses, so the test matches the text before it and the
// text after it and leaves the reason's wording open.
TEST(AccessCache, UnreadableFileWarnsAndIsKept) {
    platform::TempDir dir;
    platform::write_text(dir.path() / "access-cache.json", "");
    log::ScopedCapture logs;
    auto cache = load_access_cache(dir.path(), {kDevice, kServer, false}, kNow);
    auto warned = logs->containing("access cache unreadable (");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, log::Level::Warn);
    EXPECT_NE(warned[0].message.find("); ignored, and rewritten at the next handshake"), std::string::npos);
    EXPECT_FALSE(cache->cached);
}

// An error in place of the directory still yields a cache object: it keeps the device id but has
// no path, and the error's text appears inside the log line.
TEST(AccessCache, NoDataDirectory) {
    log::ScopedCapture logs;
    auto cache = load_access_cache(base::fail("create config dir /nowhere"), {kDevice, kServer, false}, kNow);
    EXPECT_EQ(logs->containing("access cache: no data directory (create config dir /nowhere); the main view waits for "
                               "the server's list at every launch")
                  .size(),
              1u);
    EXPECT_FALSE(cache->path);
    EXPECT_EQ(cache->device_id, kDevice);
}

// What a damaged config.json may take its device id from: the id the cache
// was written for, whatever its list, server or age; nothing from a cache
// that does not read.
TEST(AccessCache, TheDeviceIdItWasWrittenFor) {
    struct Case {
        const char* name;
        std::optional<std::string> file;
        std::optional<std::string> id;
    };
    // The id is taken more freely than the list: layout 2 is ignored by the load but still gives
    // its id here. The file must read as a whole, though, so one bad binding loses an id that is
    // itself intact. In the last case the id starts after 26 characters, so a cut at 60 keeps 34
    // of its 36.
    const Case cases[] = {
        {"none on disk", std::nullopt, std::nullopt},
        {"empty file", "", std::nullopt},
        {"a whole cache of another layout", cache_file(2, kDevice, kNow, "[]"), kDevice},
        {"a whole cache", cache_file(1, kDevice, kNow - 2500, kTwo), kDevice},
        {"a binding it cannot read", cache_file(1, kDevice, kNow, "[{\"first_name\":\"x\"}]"), std::nullopt},
        {"cut short", cache_file(1, kDevice, kNow, kTwo).substr(0, 60), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::TempDir dir("halvern-access-cache");
        if (c.file) platform::write_text(dir.path() / kAccessCacheFile, *c.file);
        log::ScopedCapture cap;
        auto got = device_id_in_access_cache(dir.path());
        EXPECT_EQ(got.has_value(), c.id.has_value());
        if (got && c.id) {
            EXPECT_EQ(got->device_id, *c.id);
            EXPECT_EQ(got->record, "access-cache.json");
        }
        // Looking up the id logs nothing, not even for the empty or cut file, unlike the load,
        // which warns about an unreadable one.
        EXPECT_TRUE(cap->records().empty());
    }
}

// The start asks the access cache for the device id whenever config.json
// lost it: gone, cut inside the id, or holding an id of another form. The
// PC stays the device its browsers paired with.
TEST(AccessCache, TheStartsSettingsTakeTheDeviceIdTheCacheNames) {
    const std::string whole = std::string("{\n  \"device_id\": \"") + kDevice + "\",\n  \"server_url\": \"" + kServer +
                              "\",\n  \"name\": \"PC\"\n}";
    struct Case {
        const char* name;
        std::optional<std::string> config;  // none: gone
    };
    // The second case keeps ten characters of the id, up to "3f2c1d4e-5", and ends inside the
    // quoted text. The third is well-formed JSON whose id "pc" does not have the expected form.
    const Case cases[] = {
        {"config.json gone", std::nullopt},
        {"config.json cut inside the id", whole.substr(0, whole.find(kDevice) + 10)},
        {"config.json with an id of another form", "{\"device_id\":\"pc\",\"server_url\":\"x\",\"name\":\"PC\"}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::TempDir dir("halvern-settings-at-start");
        platform::write_text(dir.path() / kAccessCacheFile, cache_file(1, kDevice, kNow, kTwo));
        if (c.config) platform::write_text(dir.path() / "config.json", *c.config);
        log::ScopedCapture cap;
        auto settings = read_settings_at_start(dir.path());
        ASSERT_TRUE(settings) << settings.error().display();
        EXPECT_EQ(settings->device_id, kDevice);
        // An id recovered from the cache does not count as new; if it did, a load given this flag
        // would ignore the very list that named the device.
        EXPECT_FALSE(settings->new_device);
        EXPECT_FALSE(core::config::device_id_replaced(*settings));
        // The id must also be back in config.json on disk, including where the file was gone, so
        // that the next start can find it there.
        EXPECT_NE(platform::read_text(dir.path() / "config.json").find(kDevice), std::string::npos);
    }
    // No data directory: nothing to read, and nothing made.
    auto none = read_settings_at_start(base::fail("create config dir /nowhere"));
    // The directory's error comes back with its text unchanged.
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().display(), "create config dir /nowhere");
}

}  // namespace
}  // namespace halvern::app::startup
