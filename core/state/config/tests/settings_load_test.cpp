/*
 * Drives load_config against real files in a temporary folder, with a faked environment, clock and
 * disk seam, and checks three results together: the returned Config, the bytes left on disk and
 * the log lines. A typical case stores a config.json, loads it, then loads again as the next start
 * would, to show that the first load left a sound record behind. Damage is described in the Config
 * by set_aside or recreated, which the report functions later turn into a warning. Where writes
 * are held, hold_writes_until_instance must come before the load, and claim_instance then lets the
 * waiting writes through. A log capture has to be open before the lines it looks for are written.
 */
#include "core/state/config/settings_load.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fmt/core.h>

#include "base/log/capture_sink.hpp"
#include "core/state/config/settings_writer.hpp"
#include "core/state/config/tests/test_files.hpp"
#include "platform/instance_gate.hpp"
#include "platform/testing/killing_files.hpp"
#include "platform/testing/plants.hpp"
#include "platform/testing/temp_dir.hpp"
#include "protocol/checks.hpp"

namespace halvern::core::config {
namespace {

namespace fs = std::filesystem;
using log::Level;
using testing::read_text;
using testing::write_text;

// A device id of the form this program writes.
constexpr const char* kId = "0f8fad5b-d9cb-469f-a165-70867728950e";

// A fixture owns its own folder, so cases share no file. The base supplies disk, files, random and
// clock; a failure armed on files or a time set on clock reaches load_config through disk. GAMER
// is the computer name that a new or unusable device name falls back to.
struct LoadFixture : testing::ManualDisk {
    platform::TempDir tmp;
    platform::FakeEnvironment env{{"COMPUTERNAME", "GAMER"}};
    fs::path path() const { return tmp.path() / "config.json"; }

    // extra_members is raw JSON put in before the closing brace, so it must begin with a comma.
    // The name is not escaped either: a case that wants a newline in it passes a backslash and an
    // n, which the JSON parser then turns into one character.
    void store(std::string_view extra_members, std::string_view name = "PC",
               std::string server = production_server_url()) {
        // The doubled braces are fmt's escape for single ones. The result is one line, unlike the
        // indented layout a write produces, so a test that compares bytes before and after a load
        // notices even a rewrite that changes no value.
        write_text(path(), fmt::format(R"({{"device_id":"{}","server_url":"{}","name":"{}"{}}})", kId, server, name,
                                       extra_members));
    }
    // Passes no source for a device id other than config.json. Called a second time on the same
    // fixture it stands for the next start, with what the first load left on disk as its input.
    base::Result<Config> load() { return load_config(tmp.path(), disk, env); }
};

// An empty folder is a first start: the load makes an id, takes the name from the environment and
// stores the record before it returns.
TEST(LoadConfig, NewDevice) {
    LoadFixture f;
    log::ScopedCapture cap;
    auto c = f.load();
    ASSERT_TRUE(c) << c.error().display();
    EXPECT_TRUE(c->new_device);
    EXPECT_EQ(c->path, f.path());
    EXPECT_TRUE(protocol::is_device_id(c->device_id));
    // The version digit of a UUID follows 8 + 1 + 4 + 1 = 14 characters, so index 14 must hold the
    // 4 of a random UUID.
    EXPECT_EQ(c->device_id[14], '4');
    EXPECT_EQ(c->server_url, production_server_url());
    EXPECT_EQ(c->name, "GAMER");
    // Pins the exact layout of the stored file: member order, two-space indent, null for the unset
    // names and no newline at the end. Members such as paused and log_level do not appear in a new
    // record.
    EXPECT_EQ(read_text(f.path()),
              "{\n  \"device_id\": \"" + c->device_id + "\",\n  \"server_url\": \"" + production_server_url() +
                  "\",\n  \"name\": \"GAMER\",\n  \"bot_username\": null,\n  \"miniapp_short_name\": null,\n  "
                  "\"lang\": \"auto\",\n  \"autostart\": false,\n  \"auto_update\": true\n}");
    auto l = cap->find("halvern_core::config", "wrote default config at " + f.path().string() + ": a new device");
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].field_text("device_id"), c->device_id);

    // The second load must find the id in the file. If the first had returned an id without
    // storing it, the PC would be a new device at the next start.
    auto again = f.load();
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->new_device);
    EXPECT_EQ(again->device_id, c->device_id);
}

// Failing to store the first record is an error, while a log level that cannot be saved is not:
// here no earlier record is on disk, so an id handed out now would be lost at the next start.
TEST(LoadConfig, NewDeviceNotWritable) {
    LoadFixture f;
    f.files.fail_create("", 5, "read-only");
    auto c = f.load();
    ASSERT_FALSE(c);
    EXPECT_TRUE(c.error().message().starts_with("write "));
    // The failed write must not leave a temporary or partial file, which would otherwise be found
    // by the next start.
    EXPECT_TRUE(fs::is_empty(f.tmp.path()));
}

// A file that reads from the disk but is no settings record would stop
// every start: it is kept as it is beside config.json, and a record that
// keeps what it can takes its place.
TEST(LoadConfig, DamagedFilesAreSetAsideAndTheStartGoesOn) {
    const std::string prod = production_server_url();
    const std::string id = kId;
    // why is compared with the end of the reported reason; left empty, it means that the expected
    // reason is taken from deserialize_config itself. settings_kept and id_kept are independent,
    // since a file can lose either and still give the other.
    struct Row {
        std::string name, text, why;
        bool settings_kept, id_kept;
        std::string device_id;  // when kept
    };
    const Row rows[] = {
        {"empty", "", "parse config.json: EOF while parsing a value at line 1 column 0", false, false, ""},
        {"white space only", " \n\t", "parse config.json: EOF while parsing a value at line 2 column 1", false, false, ""},
        {"a byte-order mark before a whole record",
         "\xEF\xBB\xBF{\"device_id\":\"" + id + "\",\"server_url\":\"" + prod + "\",\"name\":\"PC\",\"paused\":true}",
         "parse config.json: expected value at line 1 column 1", true, true, id},
        {"no device id, the owner's settings beside it", "{\"server_url\":\"" + prod + "\",\"name\":\"PC\",\"paused\":true}",
         "", true, false, ""},
        {"no name", "{\"device_id\":\"" + id + "\",\"server_url\":\"" + prod + "\",\"paused\":true}",
         "", true, true, id},
        {"a wrong type", "{\"device_id\":\"" + id + "\",\"server_url\":\"x\",\"name\":\"PC\",\"autostart\":\"yes\"}", "",
         false, true, id},
        {"text after the object", "{} trailing", "parse config.json: missing field `device_id` at line 1 column 2", false,
         false, ""},
        {"not UTF-8", "{\"device_id\":\"\xff\"}", "stream did not contain valid UTF-8", false, false, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LoadFixture f;
        // The copy's name ends in the wall clock's milliseconds, so a fixed clock makes it
        // predictable: 1'700'000'000'123 gives config.json.damaged-1700000000123.
        f.clock.set_wall_unix_ms(1'700'000'000'123);
        write_text(f.path(), row.text);
        auto c = f.load();
        ASSERT_TRUE(c) << c.error().display();
        const fs::path copy = f.tmp.path() / "config.json.damaged-1700000000123";
        ASSERT_TRUE(c->set_aside);
        EXPECT_EQ(c->set_aside->copy, copy);
        // Three ways to judge the reason: a stated ending, the parser's own error for the same
        // text, or a failure of the row itself, because a text that parses would not test damage
        // at all.
        if (!row.why.empty()) {
            EXPECT_TRUE(c->set_aside->why.ends_with(row.why)) << c->set_aside->why;
        } else if (auto read = deserialize_config(row.text); !read) {
            EXPECT_EQ(c->set_aside->why, "parse config.json: " + read.error().display());
        } else {
            ADD_FAILURE() << "the row's text reads";
        }
        EXPECT_EQ(c->set_aside->settings_kept, row.settings_kept);
        EXPECT_EQ(c->set_aside->device_id_kept, row.id_kept);
        // The copy must match byte for byte, including the byte-order mark and the bytes that are
        // not UTF-8, so nothing of the owner's file is lost to the repair.
        EXPECT_EQ(read_text(copy), row.text);
        // Repairing a damaged file is not a first start, even when nothing in it could be used and
        // the id is new.
        EXPECT_FALSE(c->new_device);
        if (row.id_kept) {
            EXPECT_EQ(c->device_id, row.device_id);
        } else {
            EXPECT_TRUE(protocol::is_device_id(c->device_id)) << c->device_id;
        }
        // paused marks whether the file's own settings survived: the rows that keep their settings
        // store it as true, and a new device has it false.
        EXPECT_EQ(c->paused, row.settings_kept);
        // The repaired record is held to the production address too. The wrong-type row stores "x"
        // as its server, and that must not come through.
        EXPECT_EQ(c->server_url, prod);
        // What is in place reads, and the next start finds nothing to set aside.
        auto again = f.load();
        ASSERT_TRUE(again) << again.error().display();
        EXPECT_FALSE(again->set_aside);
        EXPECT_EQ(again->device_id, c->device_id);
        EXPECT_EQ(again->paused, row.settings_kept);

        // Opened after both loads, so the count below covers what report_settings_set_aside writes
        // and nothing the loads logged.
        log::ScopedCapture cap;
        report_settings_set_aside(*c);
        // The line is put together from the two flags. With settings and id kept it ends after "a
        // new device's values"; with the id alone it adds "with its device id"; without the id it
        // adds the warning about pairing again, whatever became of the settings.
        EXPECT_EQ(cap->find(Level::Warn,
                            "config: config.json did not read (" + c->set_aside->why +
                                "); the damaged file is kept as config.json.damaged-1700000000123 and " +
                                (row.settings_kept ? "its settings are kept, what it lacked at a new device's values"
                                                   : "a new device's settings are in its place") +
                                (row.id_kept ? (row.settings_kept ? "" : ", with its device id")
                                             : ", with a new device id: the server sees this PC as a new device, and "
                                               "every browser paired with it must pair again"))
                      .size(),
                  1u);
    }
}

// A file damaged after its device id keeps the id (the PC stays the device
// its browsers paired with); where neither the bytes nor another record of
// the PC's hold it whole, the new id is said, with what it means.
TEST(LoadConfig, ADamagedFileKeepsItsDeviceIdWhereverItIsReadable) {
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    const std::string other = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    // A sound record to cut and damage. It is paused, which a new device is not, and its text
    // comes from the program's own serializer, so the cuts fall where they would in a real file.
    Config sound;
    sound.device_id = id;
    sound.server_url = production_server_url();
    sound.name = "PC";
    sound.paused = true;
    const std::string whole = serialize_config(sound);
    // One past the closing quote, so a cut at id_end keeps the id as a complete JSON string. A cut
    // at id_end - 5 loses the quote and the last four characters, leaving 32 of the 36.
    const std::size_t id_end = whole.find(id) + id.size() + 1;  // past its closing quote
    struct Row {
        std::string name, text;
        // What the callback answers when load_config asks for the id. With none, the callback is
        // still passed and still called, but has nothing to offer.
        std::optional<RecordedDeviceId> elsewhere;
        std::optional<std::string> kept;  // the id kept, none: a new one
        std::string from;                 // the record it came from
    };
    // Puts '#' over the fourth character of the id, so 0f8fad5b becomes 0f8#ad5b. The string is
    // still closed by its quote, but it no longer has the form of a device id and must not be
    // taken.
    std::string flipped = whole.substr(0, whole.size() / 2);
    flipped[flipped.find(id) + 3] = '#';
    // The id counts as readable when it is a complete string in the record's own device_id member,
    // whatever follows: a cut, 64 zero bytes or invalid UTF-8. The same text nested inside game,
    // or standing outside JSON, does not count. An id from the access cache must pass the form
    // check as well, so "d" is turned down and a new one is made.
    const Row rows[] = {
        {"cut at half", whole.substr(0, whole.size() / 2), std::nullopt, id, ""},
        {"cut before its last brace", whole.substr(0, whole.size() - 1), std::nullopt, id, ""},
        {"cut right after the id", whole.substr(0, id_end), std::nullopt, id, ""},
        {"zeros after the id", whole.substr(0, id_end) + std::string(64, '\0'), std::nullopt, id, ""},
        {"bytes that are not UTF-8 after the id", whole.substr(0, id_end + 3) + "\xff\xfe", std::nullopt, id, ""},
        {"cut inside the id", whole.substr(0, id_end - 5), std::nullopt, std::nullopt, ""},
        {"cut inside the member's name", whole.substr(0, whole.find("device_id") + 4), std::nullopt, std::nullopt, ""},
        {"a byte of the id damaged", flipped, std::nullopt, std::nullopt, ""},
        {"the id only inside another member", R"({"game":{"device_id":")" + id + R"("},"name":"P)", std::nullopt,
         std::nullopt, ""},
        {"{}", "{}", std::nullopt, std::nullopt, ""},
        {"empty", "", std::nullopt, std::nullopt, ""},
        {"not JSON", "device_id: " + id, std::nullopt, std::nullopt, ""},
        {"empty, the access cache names the id", "", RecordedDeviceId{id, "access-cache.json"}, id,
         "access-cache.json"},
        {"{}, the access cache names the id", "{}", RecordedDeviceId{id, "access-cache.json"}, id,
         "access-cache.json"},
        {"the bytes win over the access cache", whole.substr(0, id_end), RecordedDeviceId{other, "access-cache.json"},
         id, ""},
        {"cut inside the id, the access cache names one", whole.substr(0, id_end - 5),
         RecordedDeviceId{other, "access-cache.json"}, other, "access-cache.json"},
        {"the access cache names no device id's form", "", RecordedDeviceId{"d", "access-cache.json"}, std::nullopt,
         ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LoadFixture f;
        f.clock.set_wall_unix_ms(1'700'000'000'123);
        write_text(f.path(), row.text);
        // Counts the calls so that the order of sources is tested, not just the outcome. A whole
        // id in the bytes means no call; otherwise there is exactly one, even if the answer is
        // empty. The rows where the cache names the same id as the file would look alike without
        // this and device_id_from.
        int asked = 0;
        auto c = load_config(f.tmp.path(), f.disk, f.env, [&]() -> std::optional<RecordedDeviceId> {
            ++asked;
            return row.elsewhere;
        });
        ASSERT_TRUE(c) << c.error().display();
        ASSERT_TRUE(c->set_aside);
        EXPECT_EQ(read_text(f.tmp.path() / "config.json.damaged-1700000000123"), row.text);
        EXPECT_EQ(c->set_aside->device_id_kept, row.kept.has_value());
        // Empty both when the id came from the damaged bytes and when it is new; it names a record
        // only if that record supplied the id.
        EXPECT_EQ(c->set_aside->device_id_from, row.from);
        EXPECT_EQ(device_id_replaced(*c), !row.kept);
        if (row.kept) {
            EXPECT_EQ(c->device_id, *row.kept);
        } else {
            EXPECT_TRUE(protocol::is_device_id(c->device_id)) << c->device_id;
            EXPECT_NE(c->device_id, id);
        }
        // Asked only when the bytes hold no id.
        EXPECT_EQ(asked, row.kept == id && row.from.empty() ? 0 : 1);
        // This load has no callback, so the id can come only from config.json. It shows that an id
        // taken from the cache was written into the repaired file rather than merely returned.
        auto again = f.load();
        ASSERT_TRUE(again);
        EXPECT_EQ(again->device_id, c->device_id);
        EXPECT_FALSE(device_id_replaced(*again));

        log::ScopedCapture cap;
        report_settings_set_aside(*c);
        // One warning per repair, with the id as a field, so that the log tells which device the
        // PC is from now on.
        ASSERT_EQ(cap->records().size(), 1u);
        const auto line = cap->records()[0];
        EXPECT_EQ(line.level, Level::Warn);
        EXPECT_EQ(line.field_text("device_id"), c->device_id);
        const std::string told =
            "with a new device id: the server sees this PC as a new device, and every browser paired with it must "
            "pair again";
        // The message speaks of pairing again exactly when the id is new. Saying it for a kept id
        // would send the owner to redo pairings that still work.
        EXPECT_EQ(line.message.find(told) != std::string::npos, !row.kept) << line.message;
        if (!row.from.empty()) {
            EXPECT_TRUE(line.message.ends_with("with its device id as " + row.from + " holds it")) << line.message;
        }
    }
}

// Wherever config.json lost the device id (gone, cut inside it, or holding
// one of another form), the access cache's id keeps the PC the device its
// browsers paired with; without it the id is new and said to be. Only a
// file gone with no cache either is a first start.
TEST(LoadConfig, TheDeviceIdComesFromTheFileThenTheCacheThenANewOne) {
    const std::string prod = production_server_url();
    const std::string cached = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    Config sound;
    sound.device_id = kId;
    sound.server_url = prod;
    sound.name = "PC";
    sound.paused = true;
    const std::string whole = serialize_config(sound);
    // Again one past the id's closing quote, so the rows can cut just after the id or, five bytes
    // earlier, inside it.
    const std::size_t id_end = whole.find(kId) + std::string_view(kId).size() + 1;
    // Swaps the id and leaves the rest of the record whole. The text still parses, so these rows
    // isolate an id of the wrong form from a file that is cut short.
    auto with_id = [&](std::string id) {
        std::string text = whole;
        text.replace(text.find(kId), std::string_view(kId).size(), id);
        return text;
    };
    // Where the id in use is expected to come from. The order matters: the file wins over the
    // cache, and a new id is made when neither gives one of the right form.
    enum class Id { File, Cache, New };
    struct Row {
        std::string name;
        std::optional<std::string> text;      // none: gone
        std::optional<std::string> cache_id;  // what access-cache.json names
        Id id;
        bool settings_kept;  // the file's own settings (paused) survive
        bool first_start;
    };
    // The form check is strict: a blank after the id is not trimmed away, and a 0 in place of the
    // 4 at index 14 is refused. In a file that parses, a bad id costs the id alone, so paused
    // survives; a cut loses paused, which stands after the id. A missing file with an unusable
    // cache id is still a first start.
    const Row rows[] = {
        {"gone", std::nullopt, std::nullopt, Id::New, false, true},
        {"gone, the cache names the id", std::nullopt, cached, Id::Cache, false, false},
        {"gone, the cache names no device id's form", std::nullopt, "d", Id::New, false, true},
        {"cut after the id", whole.substr(0, id_end), std::nullopt, Id::File, false, false},
        {"cut after the id, the cache names another", whole.substr(0, id_end), cached, Id::File, false, false},
        {"cut inside the id", whole.substr(0, id_end - 5), std::nullopt, Id::New, false, false},
        {"cut inside the id, the cache names it", whole.substr(0, id_end - 5), cached, Id::Cache, false, false},
        {"a short id", with_id("d"), std::nullopt, Id::New, true, false},
        {"a short id, the cache names it", with_id("d"), cached, Id::Cache, true, false},
        {"an id with a blank after it", with_id(std::string(kId) + " "), cached, Id::Cache, true, false},
        {"an id of another version digit", with_id("0f8fad5b-d9cb-069f-a165-70867728950e"), std::nullopt, Id::New,
         true, false},
        {"an empty id, the cache names it", with_id(""), cached, Id::Cache, true, false},
        {"a short id cut short, the cache names it", with_id("d").substr(0, whole.size() / 2), cached, Id::Cache,
         false, false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        LoadFixture f;
        f.clock.set_wall_unix_ms(1'700'000'000'123);
        if (row.text) write_text(f.path(), *row.text);
        // Stays an empty function when the row has no cache, so load_config is also tried with
        // nothing to call. The lambda refers to row, which outlives the load below.
        DeviceIdElsewhere cache;
        if (row.cache_id) cache = [&] { return std::optional<RecordedDeviceId>({*row.cache_id, "access-cache.json"}); };
        // Listens during the load itself, since the line for a first start is written there.
        // Repairs must not use that wording, or the log would show a new device that is not one.
        log::ScopedCapture load_lines;
        auto c = load_config(f.tmp.path(), f.disk, f.env, cache);
        ASSERT_TRUE(c) << c.error().display();
        switch (row.id) {
            case Id::File: EXPECT_EQ(c->device_id, kId); break;
            case Id::Cache: EXPECT_EQ(c->device_id, cached); break;
            case Id::New:
                EXPECT_TRUE(protocol::is_device_id(c->device_id)) << c->device_id;
                EXPECT_NE(c->device_id, kId);
                EXPECT_NE(c->device_id, cached);
                break;
        }
        // Neither a damaged file nor one that is missing but whose id the cache holds makes a
        // first start.
        EXPECT_EQ(c->new_device, row.first_start);
        EXPECT_EQ(c->paused, row.settings_kept);
        EXPECT_EQ(load_lines->containing("a new device").size(), row.first_start ? 1u : 0u);
        // A damaged file's bytes are kept as they were.
        EXPECT_EQ(c->set_aside.has_value(), row.text.has_value());
        if (row.text) {
            EXPECT_EQ(read_text(f.tmp.path() / "config.json.damaged-1700000000123"), *row.text);
        }
        // recreated is for a file that was gone and whose id the cache supplied. It excludes
        // set_aside, which needs a file to move.
        EXPECT_EQ(c->recreated.has_value(), !row.text && row.id == Id::Cache);
        // Replaced means that a file was there and its id was lost. A first start also has a new
        // id, but no paired browser loses anything by it.
        EXPECT_EQ(device_id_replaced(*c), row.text && row.id == Id::New);

        // What the start reports once logging is up.
        log::ScopedCapture cap;
        // Both reports are called for every row, as their conditions exclude each other: a first
        // start logs nothing here, and the other rows log one warning between them.
        report_settings_set_aside(*c);
        report_settings_recreated(*c);
        const auto warned = cap->records();
        EXPECT_EQ(warned.size(), row.first_start ? 0u : 1u);
        for (const auto& line : warned) {
            EXPECT_EQ(line.level, Level::Warn);
            EXPECT_EQ(line.field_text("device_id"), c->device_id);
            const bool told_new = line.message.find("with a new device id: the server sees this PC as a new device, "
                                                    "and every browser paired with it must pair again") !=
                                  std::string::npos;
            EXPECT_EQ(told_new, row.id == Id::New) << line.message;
            if (row.id == Id::Cache) {
                EXPECT_TRUE(line.message.ends_with("with its device id as access-cache.json holds it")) << line.message;
            }
            // The whole line is compared for a missing file, because it must say "was missing" and
            // not claim that a damaged copy was kept.
            if (!row.text) {
                EXPECT_EQ(line.message, "config: config.json was missing; a new device's settings are in its place, "
                                        "with its device id as access-cache.json holds it");
            }
        }

        // What is in place is a sound record with that id: the next start
        // finds nothing to mend.
        auto again = f.load();
        ASSERT_TRUE(again) << again.error().display();
        EXPECT_EQ(again->device_id, c->device_id);
        EXPECT_FALSE(again->set_aside);
        EXPECT_FALSE(again->recreated);
        EXPECT_FALSE(again->new_device);
        EXPECT_EQ(again->paused, row.settings_kept);
    }
}

// A launch that may be handed to a running instance repairs the settings in
// memory only: the file is that instance's until this launch is the
// instance, and the repaired record is saved then.
TEST(LoadConfig, RepairsWaitUntilTheLaunchIsTheInstance) {
    LoadFixture f;
    // Three repairs at once: warn becomes info, the blanks around PC go, and the local address
    // gives way to production. A single deferred save has to carry them all.
    f.store(R"(,"log_level":"warn")", "  PC  ", "ws://127.0.0.1:8080/ws/agent");
    const std::string found = read_text(f.path());
    // Must come before the load, which would otherwise write the repairs at once.
    platform::hold_writes_until_instance();
    auto c = f.load();
    ASSERT_TRUE(c) << c.error().display();
    EXPECT_EQ(c->server_url, production_server_url());
    EXPECT_EQ(c->log_level, "info");
    EXPECT_EQ(c->name, "PC");
    ASSERT_TRUE(c->log_level_rewrite);
    // A save that waits is not a save that failed, so the rewrite must not be reported as unsaved
    // here.
    EXPECT_FALSE(c->log_level_rewrite->not_saved);
    EXPECT_EQ(read_text(f.path()), found);
    // Claiming runs the held write, and its result covers that write, so a start that cannot store
    // its settings can be stopped here.
    ASSERT_TRUE(platform::claim_instance());
    auto saved = deserialize_config(read_text(f.path()));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->server_url, production_server_url());
    EXPECT_EQ(saved->log_level, "info");
    EXPECT_EQ(saved->name, "PC");
    EXPECT_EQ(saved->device_id, kId);

    // A file gone: a new device's record, written then.
    LoadFixture gone;
    // Held afresh for the second fixture, because the claim above has let writes through.
    platform::hold_writes_until_instance();
    auto fresh = gone.load();
    ASSERT_TRUE(fresh) << fresh.error().display();
    EXPECT_TRUE(fresh->new_device);
    EXPECT_FALSE(fs::exists(gone.path()));
    ASSERT_TRUE(platform::claim_instance());
    auto written = deserialize_config(read_text(gone.path()));
    ASSERT_TRUE(written);
    // The id handed out while the write was held must be the one stored. Making another at the
    // claim would leave the running program and its file with different ids.
    EXPECT_EQ(written->device_id, fresh->device_id);
}

// A damaged file is the running instance's too: a launch that may be handed
// to it sets nothing aside and writes no record (nor a device id) in its
// place until it is the instance; then it does both and says so, leaves a
// file another copy of the program wrote whole meanwhile as it is, and
// stops the start when the damaged bytes cannot be kept.
TEST(LoadConfig, ADamagedFileIsSetAsideOnceTheLaunchIsTheInstance) {
    // Lists the whole folder, so a leftover temporary or an unexpected copy fails the comparison
    // too. It is sorted because directory_iterator promises no order.
    auto names = [](const LoadFixture& f) {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(f.tmp.path())) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    };
    {
        LoadFixture f;
        f.clock.set_wall_unix_ms(1'700'000'000'123);
        write_text(f.path(), "{}");
        log::ScopedCapture cap;
        platform::hold_writes_until_instance();
        auto c = f.load();
        ASSERT_TRUE(c) << c.error().display();
        ASSERT_TRUE(c->set_aside);
        // "{}" is an object without an id: its settings count as kept, with every value it lacks
        // filled in, while the id is new.
        EXPECT_FALSE(c->set_aside->device_id_kept);
        // No copy exists yet, so no name is given for it; set_aside describes what was found and
        // not yet what was done.
        EXPECT_TRUE(c->set_aside->copy.empty());
        EXPECT_EQ(names(f), std::vector<std::string>{"config.json"});
        EXPECT_EQ(read_text(f.path()), "{}");
        // Reported before the claim, it must not say that the damaged file is kept somewhere. It
        // says instead that this will happen once the launch is the instance.
        report_settings_set_aside(*c);
        EXPECT_TRUE(cap->find(Level::Warn, "config: config.json did not read (").empty());
        EXPECT_EQ(cap->containing("it is set aside once this launch is the instance").size(), 1u);

        // The claim makes the copy, writes the repaired record and logs the warning itself. No
        // report call follows, and cap is still open to catch the line.
        ASSERT_TRUE(platform::claim_instance());
        EXPECT_EQ(names(f), (std::vector<std::string>{"config.json", "config.json.damaged-1700000000123"}));
        EXPECT_EQ(read_text(f.tmp.path() / "config.json.damaged-1700000000123"), "{}");
        auto saved = deserialize_config(read_text(f.path()));
        ASSERT_TRUE(saved);
        // The repaired record carries the id the load already returned, since the program has been
        // using it since then.
        EXPECT_EQ(saved->device_id, c->device_id);
        EXPECT_EQ(cap->find(Level::Warn, "config: config.json did not read (" + c->set_aside->why +
                                             "); the damaged file is kept as config.json.damaged-1700000000123 and "
                                             "its settings are kept, what it lacked at a new device's values, with a "
                                             "new device id: the server sees this PC as a new device, and every "
                                             "browser paired with it must pair again")
                      .size(),
                  1u);
    }
    {
        LoadFixture f;
        write_text(f.path(), "{}");
        platform::hold_writes_until_instance();
        auto c = f.load();
        ASSERT_TRUE(c) << c.error().display();
        // Plays another copy of the program that writes a sound record while this launch waits.
        // The held repair has to look at the file again at the claim; replacing it blindly would
        // discard that record and its device id.
        f.store("");
        const std::string whole = read_text(f.path());
        log::ScopedCapture cap;
        ASSERT_TRUE(platform::claim_instance());
        EXPECT_EQ(names(f), std::vector<std::string>{"config.json"});
        EXPECT_EQ(read_text(f.path()), whole);
        EXPECT_EQ(cap->containing("config: config.json changed since this launch read it damaged").size(), 1u);
    }
    LoadFixture f;
    write_text(f.path(), "{");
    // The load succeeds because the copy is not attempted until the claim, so the failure comes
    // out of claim_instance. Without a copy the repair must not go on, as writing over config.json
    // would destroy the damaged bytes.
    f.files.fail_create("damaged", 1);
    platform::hold_writes_until_instance();
    auto c = f.load();
    ASSERT_TRUE(c) << c.error().display();
    auto claimed = platform::claim_instance();
    ASSERT_FALSE(claimed);
    EXPECT_TRUE(claimed.error().display().starts_with(
        "config: config.json does not read and could not be set aside ("))
        << claimed.error().display();
    // Nothing was added and nothing moved: the damaged file is still the one record, for a later
    // start to try again.
    EXPECT_EQ(names(f), std::vector<std::string>{"config.json"});
    EXPECT_EQ(read_text(f.path()), "{");
}

// The repair of a damaged config.json stopped by a kill before each of its
// changes of a file in turn (the damaged copy made, written, flushed, its
// folder flushed; the repaired record's temporary made, written, flushed,
// renamed over it, its folder flushed), the disk left as the kill leaves
// it, until a repair runs whole: whatever the instant, the next start keeps
// the device id and the settings the damaged file held, and the damaged
// bytes are kept beside it.
TEST(LoadConfig, ARepairKilledAtAnyStepLeavesTheNextStartTheDeviceIdAndTheSettings) {
    // A byte-order mark in front of a whole record makes the file unreadable while leaving
    // everything in it recoverable. KEPT and paused differ from a new device's GAMER and false, so
    // a start that fell back to defaults would show.
    const std::string damaged = fmt::format("\xEF\xBB\xBF{{\"device_id\":\"{}\",\"server_url\":\"{}\",\"name\":\"KEPT\","
                                            "\"paused\":true}}",
                                            kId, production_server_url());
    // Has no end condition: round 1 stops before the first change, round 2 before the second, and
    // so on, until a round finishes the repair without reaching its kill. The steps need no list
    // here, and one added to the repair is covered by itself.
    for (int kill_at = 1;; ++kill_at) {
        // Ends the loop if the kill is reached however late it is set, which would otherwise run
        // for ever.
        ASSERT_LT(kill_at, 100) << "the repair never ran whole";
        SCOPED_TRACE(fmt::format("killed before its change {}", kill_at));
        LoadFixture f;
        write_text(f.path(), damaged);
        // Used for the first run alone. The fixture's own files stay unharmed, so f.load() below
        // works as a fresh process on the folder the killed run left behind.
        platform::KillingFiles killing(kill_at, platform::KillingFiles::AtTheChange::Freeze);
        {
            log::ScopedCapture quiet;
            Disk disk{&killing, &f.random, &f.clock, [](base::Duration) {}};
            (void)load_config(f.tmp.path(), disk, f.env);
        }
        // A repair that linked config.json to the copy's name and was killed there would leave two
        // names for one file. The load refuses a hard-linked config.json unread, so the next start
        // would lose the id and the settings.
        EXPECT_EQ(fs::hard_link_count(f.path()), 1u) << "config.json has a second name";
        log::ScopedCapture next_start;
        auto next = f.load();
        ASSERT_TRUE(next) << next.error().display();
        EXPECT_EQ(next->device_id, kId);
        EXPECT_EQ(next->name, "KEPT");
        EXPECT_TRUE(next->paused);
        // Counts only copies with the full bytes, as a kill can leave one partly written. More
        // than one is fine: the killed run may have finished its copy, and the next start then
        // makes another.
        std::size_t copies = 0;
        for (const auto& e : fs::directory_iterator(f.tmp.path())) {
            const std::string n = e.path().filename().string();
            if (n.starts_with("config.json.damaged-") && read_text(e.path()) == damaged) ++copies;
        }
        EXPECT_GE(copies, 1u) << "the damaged bytes are not kept";
        // Checked last, so the round in which the repair ran whole has to meet the same conditions
        // as the killed ones.
        if (!killing.reached()) break;  // the repair ran whole before the kill came
    }
}

// What cannot be set aside, or cannot be read at all, still stops the start
// with the file as it is.
TEST(LoadConfig, FilesThatCannotBeSetAsideStopTheStartUntouched) {
    {
        // No copy can be made, so the load fails with the parse error and config.json keeps its
        // bytes. Going on would mean overwriting the only record there is.
        LoadFixture f;
        write_text(f.path(), "{");
        f.files.fail_create("damaged", 1);
        auto c = f.load();
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error().message(), "parse config.json");
        EXPECT_EQ(read_text(f.path()), "{");
    }
    {
        LoadFixture f;
        write_text(f.path(), "{");
        // Wider than the case above: the text "config.json" is also part of the copy's name. The
        // owner still gets the parse error, since that is what needs mending, rather than the
        // failed write.
        f.files.fail_create("config.json", 10, "read-only");
        auto c = f.load();
        ASSERT_FALSE(c);
        EXPECT_EQ(c.error().message(), "parse config.json");
        EXPECT_EQ(read_text(f.path()), "{");
    }
}

// What another user can plant at config.json in a data folder left open is
// no settings record: nothing of it is read (not even a device id), it is
// moved aside as a name, new settings are written in its place, and the
// line says what stood there. A file of the owner's that a link named
// keeps its bytes and its mode.
TEST(LoadConfig, WhatIsNotThisUsersFileIsSetAsideUnread) {
    using platform::plants::Plant;
    const Plant rows[] = {Plant::Symlink, Plant::HardLink, Plant::DanglingSymlink, Plant::OthersFile,
                          Plant::OthersFileBySecondUid, Plant::Pipe, Plant::Folder};
    // A whole, valid record that would load without complaint if it were read. Its id and the name
    // THEIRS serve as tracers: either one in the result means that the planted file was read.
    const std::string theirs =
        fmt::format(R"({{"device_id":"{}","server_url":"{}","name":"THEIRS"}})", kId, production_server_url());
    // Declared outside the loop because files_for may keep its file system here while the
    // fixture's disk points to it; it must outlive each fixture.
    std::unique_ptr<platform::FileSystem> seam;
    for (const Plant plant : rows) {
        SCOPED_TRACE(platform::plants::read_refusal(plant));
        LoadFixture f;
        f.disk.files = &platform::plants::files_for(plant, seam);
        f.clock.set_wall_unix_ms(1'700'000'000'123);
        const auto elsewhere = f.tmp.path() / "elsewhere" / "owners.json";
        write_text(elsewhere, theirs);
        // A mode other than the 0600 of the program's own files, so that a chmod carried through a
        // link would show in the check on this file below.
        fs::permissions(elsewhere, fs::perms(0644));
        if (!platform::plants::plant_at(plant, f.path(), elsewhere, theirs)) {
            GTEST_SKIP() << "a second uid needs root; the seam's row covers it";
        }
        auto c = f.load();
        ASSERT_TRUE(c) << c.error().display();
        ASSERT_TRUE(c->set_aside);
        // The reason is a refusal to read, with no parse error in it, which shows that the
        // contents never reached the parser.
        EXPECT_EQ(c->set_aside->why, "read " + f.path().string() + ": " + platform::plants::read_refusal(plant));
        EXPECT_NE(c->device_id, kId) << "a device id was taken from what was not read";
        EXPECT_NE(c->name, "THEIRS");
        const fs::path aside = f.tmp.path() / "config.json.damaged-1700000000123";
        EXPECT_EQ(c->set_aside->copy, aside);
        // symlink_status looks at the name itself. A dangling link moved aside would count as
        // absent under a plain exists, which follows it.
        EXPECT_TRUE(fs::exists(fs::symlink_status(aside)));
        // The record in place is the program's own now, and reads (as this
        // process's user: what the seam's user wrote is this process's).
        auto st = fs::symlink_status(f.path());
        // A regular file with mode 0600 means that the planted name was replaced; had the write
        // gone through it, the link, pipe or folder would still stand here.
        EXPECT_EQ(st.type(), fs::file_type::regular);
        EXPECT_EQ(st.permissions() & fs::perms::all, fs::perms(0600));
        f.disk.files = &f.files;
        auto again = f.load();
        ASSERT_TRUE(again) << again.error().display();
        EXPECT_FALSE(again->set_aside);
        EXPECT_EQ(again->device_id, c->device_id);
        // The linked file keeps both bytes and mode, so moving the name aside and writing the new
        // record touched nothing behind it.
        EXPECT_EQ(read_text(elsewhere), theirs);
        EXPECT_EQ(fs::status(elsewhere).permissions() & fs::perms::all, fs::perms(0644));
        EXPECT_FALSE(fs::exists(elsewhere.parent_path() / "none-yet")) << "settings were written through the link";

        log::ScopedCapture cap;
        report_settings_set_aside(*c);
        // Unlike a damaged file of the user's own, nothing is salvaged from one that was refused,
        // so the line always speaks of new settings and a new id, even though the planted record
        // was whole.
        auto warned = cap->find(Level::Warn, "config: config.json did not read (" + c->set_aside->why +
                                                 "); the damaged file is kept as config.json.damaged-1700000000123 "
                                                 "and a new device's settings are in its place, with a new device id: "
                                                 "the server sees this PC as a new device, and every browser paired "
                                                 "with it must pair again");
        EXPECT_EQ(warned.size(), 1u);
    }
}

// The counterpart to the repairs: a sound record must not be rewritten, and nothing but the
// ordinary line is logged. A load that saved every time would put the file at risk at each start.
TEST(LoadConfig, ProductionAddressUntouched) {
    LoadFixture f;
    f.store("");
    auto before = read_text(f.path());
    log::ScopedCapture cap;
    auto c = f.load();
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->server_moved_from);
    EXPECT_EQ(read_text(f.path()), before);
    EXPECT_EQ(cap->records().size(), 1u);  // "config loaded"
    EXPECT_EQ(cap->records()[0].message, "config loaded");
}

// Whatever is stored, the result is the production address; the reasons differ only in the log
// line.
TEST(LoadConfig, ServerAddressHeldToProduction) {
    const std::string local =
        "a production build connects only to the product's server: the stored address is on this machine, where any "
        "local process able to bind its port would become the server, and is replaced";
    const std::string other =
        "a production build connects only to the product's server: the stored address is not it (a retired name, set "
        "by hand, or broken) and is replaced";
    struct Row {
        std::string stored, reason;
    };
    // Local takes a ws or wss scheme, a loopback host in any letter case and a valid or absent
    // port. A user part, port 70000 (above 65535), an empty port, a missing scheme or the
    // incomplete 127.0.0 puts an address under the other reason. A blank after the legacy address
    // means it was edited, so it is judged by its host; a blank after the production address makes
    // it a different address, which is replaced.
    const Row rows[] = {
        {legacy_default_server_url(), "the never-edited legacy server address adopts this build's"},
        {legacy_default_server_url() + " ", local},
        {"wss://127.0.0.2:9000/ws/agent", local},
        {"ws://[::1]/ws/agent", local},
        {"Ws://LocalHost:8080", local},
        {"ws://127.0.0.1", local},
        {"ws://user@localhost:8080/ws/agent", other},
        {"ws://localhost:70000/ws/agent", other},
        {"http://localhost:8080/ws/agent", other},
        {"localhost:8080", other},
        {"ws://127.0.0/ws/agent", other},
        {"ws://localhost:/ws/agent", other},
        {production_server_url() + " ", other},
        {"wss://old.example/ws/agent", other},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.stored);
        LoadFixture f;
        f.store("", "PC", row.stored);
        log::ScopedCapture cap;
        auto c = f.load();
        ASSERT_TRUE(c);
        EXPECT_EQ(c->server_url, production_server_url());
        // Holds the stored text as it was, with its blanks and letter case, so the log can show
        // the owner exactly what was replaced.
        EXPECT_EQ(c->server_moved_from, row.stored);
        auto l = cap->find("halvern_core::config", "config: " + row.reason);
        ASSERT_EQ(l.size(), 1u);
        EXPECT_EQ(l[0].level, Level::Info);
        EXPECT_EQ(l[0].field_text("from"), row.stored);
        EXPECT_EQ(l[0].field_text("to"), production_server_url());
        // Read back from disk, since an address replaced only in memory would be replaced and
        // logged again at every start.
        EXPECT_EQ(deserialize_config(read_text(f.path()))->server_url, production_server_url());
    }
}

TEST(LoadConfig, LogLevelInThreeLevelForm) {
    struct Row {
        std::string stored, kept;
        bool rewritten;
    };
    // warn and error fold into info, and " Debug " is trimmed and lowered to debug. A level
    // already in the new form is left alone, and so is the unknown "verbose", which is kept rather
    // than forced to a default.
    const Row rows[] = {
        {"warn", "info", true}, {" Debug ", "debug", true}, {"error", "info", true}, {"trace", "trace", false},
        {"info", "info", false}, {"verbose", "verbose", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.stored);
        LoadFixture f;
        f.store(fmt::format(R"(,"log_level":"{}")", row.stored));
        auto before = read_text(f.path());
        log::ScopedCapture cap;
        auto c = f.load();
        ASSERT_TRUE(c);
        EXPECT_EQ(c->log_level, row.kept);
        EXPECT_EQ(deserialize_config(read_text(f.path()))->log_level, row.kept);
        if (row.rewritten) {
            ASSERT_TRUE(c->log_level_rewrite);
            EXPECT_EQ(c->log_level_rewrite->from, row.stored);
            EXPECT_FALSE(c->log_level_rewrite->not_saved);
            EXPECT_EQ(cap->count("config: log level rewritten in the three-level form"), 1u);
        } else {
            EXPECT_FALSE(c->log_level_rewrite);
            // Without a rewrite the file must not be saved either, so its bytes, one-line layout
            // included, are the same as before.
            EXPECT_EQ(read_text(f.path()), before);
        }
    }
    // An unknown level is kept but not in silence: one line names the stored value, so a mistyped
    // level can be found.
    LoadFixture f;
    f.store(R"(,"log_level":"verbose")");
    log::ScopedCapture cap;
    ASSERT_TRUE(f.load());
    auto l = cap->find("halvern_core::config", "config: log level not known to this build; kept as it is");
    ASSERT_EQ(l.size(), 1u);
    EXPECT_EQ(l[0].field_text("stored"), "verbose");
}

TEST(LoadConfig, RewrittenLevelNotSaved) {
    LoadFixture f;
    f.store(R"(,"log_level":"warn")");
    // Matches the temporary that a save creates beside config.json, so the save fails before the
    // real file is touched.
    f.files.fail_create(".config.json.", 1, "disk full");
    log::ScopedCapture cap;
    auto c = f.load();
    ASSERT_TRUE(c);
    // The start goes on with the repaired level although the file could not be changed, and
    // not_saved carries the cause for a later report.
    EXPECT_EQ(c->log_level, "info");
    ASSERT_TRUE(c->log_level_rewrite);
    ASSERT_TRUE(c->log_level_rewrite->not_saved);
    EXPECT_TRUE(c->log_level_rewrite->not_saved->ends_with(": disk full"));
    EXPECT_EQ(cap->containing("rewritten log level not saved: write ").size(), 1u);
    // The old value is still in the file, so the next start repairs it again.
    EXPECT_EQ(deserialize_config(read_text(f.path()))->log_level, "warn");
}

TEST(LoadConfig, DeviceNameRepairs) {
    // A hundred letters running through the alphabet rather than one repeated, so the 64 that are
    // kept can be told from any other 64 of the name.
    std::string long_name;
    for (int i = 0; i < 100; ++i) long_name += static_cast<char>('a' + i % 26);
    struct Row {
        std::string stored_json, to, why;
    };
    // Trimming alone is not a fault and has no why. A name of blanks is empty once trimmed and
    // falls back to the computer name; 100 letters are cut to the first 64; the newline is dropped
    // and the parts joined, giving RigTwo.
    const Row rows[] = {
        {"  My Rig  ", "My Rig", ""},
        {"   ", "GAMER", "empty"},
        {long_name, long_name.substr(0, 64), "too_long"},
        {"Rig\\nTwo", "RigTwo", "control_char"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.stored_json);
        LoadFixture f;
        f.store("", row.stored_json);
        log::ScopedCapture cap;
        auto c = f.load();
        ASSERT_TRUE(c);
        EXPECT_EQ(c->name, row.to);
        EXPECT_EQ(deserialize_config(read_text(f.path()))->name, row.to);
        if (row.why.empty()) {
            // Trimming has its own line, so that the one about an invalid name is kept for names
            // that had to change in substance.
            EXPECT_EQ(cap->count("config: whitespace around the device name trimmed"), 1u);
        } else {
            auto w = cap->containing("config: the stored device name is not a valid one (");
            ASSERT_EQ(w.size(), 1u);
            EXPECT_EQ(w[0].field_text("why"), row.why);
            EXPECT_EQ(w[0].field_text("to"), row.to);
        }
    }
}

TEST(LoadConfig, GameOnlyReport) {
    struct Row {
        std::string members, message;
        Level level;
    };
    // Warn marks the states in which a session would show black frames: no game bound, or one
    // whose exe path or window class is empty, where a lone blank counts as empty. The other
    // states are logged at Debug, as they work as set. The doubled backslash stays doubled in a
    // raw string and is JSON's escape for one.
    const Row rows[] = {
        {R"(,"game_only":true)",
         "config: game-only is on and no game is bound: sessions get black frames until a game is chosen", Level::Warn},
        {R"(,"game_only":true,"game":{"exe_path":" ","window_class":"W"})",
         "config: game-only is on, but the bound game can match no window (the bound exe path is empty): sessions get "
         "black frames",
         Level::Warn},
        {R"(,"game_only":true,"game":{"exe_path":"g.exe","window_class":""})",
         "config: game-only is on, but the bound game can match no window (the bound window class is empty): sessions "
         "get black frames",
         Level::Warn},
        {R"(,"game_only":true,"game":{"exe_path":"C:\\g.exe","window_class":"W"})",
         "config: game-only is on: sessions show this game's window only", Level::Debug},
        {R"(,"game":{"exe_path":"C:\\g.exe","window_class":"W","display_name":"G"})",
         "config: game-only is off (a game stays bound for when it is turned on)", Level::Debug},
        {R"(,"game_only_for_guests":true)", "config: «Только для гостей» is on: nothing to apply while game-only is off",
         Level::Debug},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.members);
        LoadFixture f;
        f.store(row.members);
        log::ScopedCapture cap;
        ASSERT_TRUE(f.load());
        auto l = cap->find("halvern_core::config", row.message);
        ASSERT_EQ(l.size(), 1u);
        EXPECT_EQ(l[0].level, row.level);
    }
}

// A crash in the middle of an in-place write leaves the file cut short; the
// whole copy beside it puts it right at the next start.
TEST(LoadConfig, RestoresACutShortInPlaceWrite) {
    // paused is the last member, so the half left in config.json has lost it. The id could be
    // recovered from that half, but paused can come only from the copy, which is what proves the
    // restore.
    LoadFixture f;
    f.store(R"(,"paused":true)");
    auto whole = read_text(f.path());
    write_text(in_place_copy_path(f.path()), whole);
    write_text(f.path(), whole.substr(0, whole.size() / 2));
    log::ScopedCapture cap;
    auto c = f.load();
    ASSERT_TRUE(c) << c.error().display();
    EXPECT_TRUE(c->paused);
    EXPECT_EQ(c->device_id, kId);
    EXPECT_EQ(cap->containing("config: config.json was cut short while it was written over in place (").size(), 1u);
    EXPECT_TRUE(deserialize_config(read_text(f.path())));
    // The copy goes once it has been used. Left there, it could later be taken for the record of a
    // newer write that was cut short.
    EXPECT_FALSE(fs::exists(in_place_copy_path(f.path())));

    // A copy beside a whole file is just removed.
    write_text(in_place_copy_path(f.path()), "{\"device_id\":");
    // This copy is itself cut short and config.json is whole, so the load has to judge the file
    // first; restoring from a copy just because it is there would damage a good record.
    ASSERT_TRUE(f.load());
    EXPECT_FALSE(fs::exists(in_place_copy_path(f.path())));

    // A broken copy beside a broken file: the file is set aside.
    write_text(f.path(), "{");
    // With no whole record in either place, the ordinary repair takes over: the start goes on, and
    // the damaged config.json is found at the path that set_aside gives.
    write_text(in_place_copy_path(f.path()), "{");
    auto broken = f.load();
    ASSERT_TRUE(broken) << broken.error().display();
    ASSERT_TRUE(broken->set_aside);
    EXPECT_EQ(read_text(broken->set_aside->copy), "{");
}

}  // namespace
}  // namespace halvern::core::config
