#include "core/admission/viewer_keys/list_writes.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include "base/log/capture_sink.hpp"
#include "core/admission/viewer_keys/tests/test_keys.hpp"
#include "platform/instance_gate.hpp"
#include "platform/testing/temp_dir.hpp"

namespace halvern::core::viewer_keys {
namespace {

using testing::fresh_key;
using testing::listed;

std::optional<std::string> slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void put(const fs::path& p, std::string_view text) { std::ofstream(p, std::ios::binary) << text; }

struct Files {
    platform::TempDir tmp;
    platform::FaultyFiles files;
    base::ManualClock clock;
    Disk disk{&files, &base::system_random(), &clock, [this](base::Duration d) { clock.advance(d); }};
    fs::path list = tmp.path() / "viewer_keys.json";
    fs::path backup = tmp.path() / "backup-of-list";
    fs::path mode = tmp.path() / "viewer_keys.mode";

    KeyList with_keys(int n, bool on) {
        KeyList l;
        for (int i = 0; i < n; ++i) l.keys.push_back(listed(fresh_key(), 7));
        l.trusted_devices_mode = on;
        return l;
    }
    std::expected<std::string, StoreRefusal> write(const KeyList& l, const std::optional<std::string>& base,
                                                   bool before) {
        return write_list(list, backup, l, base, before, "add", disk);
    }
};

// Position of the rename onto `target` among what reached the disk.
std::ptrdiff_t rename_onto(const std::vector<std::string>& ops, const fs::path& target) {
    for (std::size_t i = 0; i < ops.size(); ++i) {
        if (ops[i].starts_with("rename ") && ops[i].ends_with(" " + target.string())) return static_cast<std::ptrdiff_t>(i);
    }
    return -1;
}

TEST(ListWrites, BackupAndModeFileOrder) {
    Files f;
    // First write, switch on: no backup; the mode file says strict first.
    auto one = f.with_keys(1, true);
    auto first = f.write(one, std::nullopt, false);
    ASSERT_TRUE(first) << first.error().display();
    EXPECT_EQ(slurp(f.list), *first);
    EXPECT_FALSE(slurp(f.backup));
    EXPECT_EQ(slurp(f.mode), R"({"version":1,"trusted_devices_mode":true})");
    EXPECT_EQ(slurp(f.mode)->size(), 41u);
    auto ops = f.files.operations();
    EXPECT_LT(rename_onto(ops, f.mode), rename_onto(ops, f.list));

    // Switch off: the list first, then the mode file says observe.
    auto two = f.with_keys(2, false);
    auto first_ops = f.files.operations().size();
    auto second = f.write(two, *first, true);
    ASSERT_TRUE(second) << second.error().display();
    EXPECT_EQ(slurp(f.backup), *first);
    EXPECT_EQ(slurp(f.mode)->size(), 42u);
    ops = f.files.operations();
    ops.erase(ops.begin(), ops.begin() + static_cast<std::ptrdiff_t>(first_ops));
    EXPECT_GT(rename_onto(ops, f.mode), rename_onto(ops, f.list));
    EXPECT_GE(rename_onto(ops, f.list), 0);

    // Off while it says observe: the mode file is not written again.
    auto before = f.files.operations().size();
    auto third = f.write(f.with_keys(1, false), *second, false);
    ASSERT_TRUE(third);
    ops = f.files.operations();
    EXPECT_EQ(rename_onto({ops.begin() + static_cast<std::ptrdiff_t>(before), ops.end()}, f.mode), -1);

    // On while the mode file is missing: written as strict.
    fs::remove(f.mode);
    ASSERT_TRUE(f.write(f.with_keys(1, true), *third, true));
    EXPECT_EQ(read_mode_file(f.list, f.files), ModeFileState::strict());
}

TEST(ListWrites, RefusalsBeforeTheLock) {
    Files f;
    put(f.list, "x");
    auto big = f.with_keys(257, false);
    auto r = f.write(big, "x", false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), "not valid: invariant: 257 active keys");
    EXPECT_EQ(slurp(f.list), "x");

    std::string huge(kMaxListFileBytes + 1, ' ');
    EXPECT_EQ(check_new_list(huge).error().display(), "not valid: the list would be 16777217 bytes");
}

TEST(ListWrites, FaultTable) {
    struct Row {
        const char* name;
        bool before_on;  // the replaced list's switch (also the mode file's state)
        bool new_on;
        std::function<void(Files&)> fault;
        std::string refusal;  // empty: written; a prefix
        bool list_is_new;
        bool backup_is_old_list;
        std::string mode_after;  // the mode file's state text
    } rows[] = {
        {"backup write", false, false, [](Files& f) { f.files.fail_create("backup-of-list", 1); },
         "not saved: backup: ", false, false, "observe"},
        {"list write", false, false, [](Files& f) { f.files.fail_create(".viewer_keys.json.", 1); }, "not saved: ", false,
         true, "observe"},
        {"mode write, removed instead", false, true, [](Files& f) { f.files.fail_create("viewer_keys.mode", 1); }, "",
         true, true, "missing"},
        {"mode neither written nor removed, turning on", false, true,
         [](Files& f) {
             f.files.fail_create("viewer_keys.mode", 1);
             f.files.fail_remove(f.mode.string(), 1);
         },
         "not saved: mode file: ", false, false, "observe"},
        {"observe not written after the list", true, false,
         [](Files& f) { f.files.fail_create("viewer_keys.mode", 1); }, "", true, true, "strict"},
        {"changed by hand", false, false, [](Files& f) { put(f.list, "{}"); }, "the trusted-keys file changed", false,
         false, "observe"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        Files f;
        auto old_backup = std::string("old backup");
        auto first = f.write(f.with_keys(1, row.before_on), std::nullopt, false);
        ASSERT_TRUE(first);
        put(f.backup, old_backup);
        row.fault(f);
        auto on_disk = slurp(f.list);
        log::ScopedCapture logs;
        auto r = f.write(f.with_keys(2, row.new_on), *first, row.before_on);
        if (row.refusal.empty()) {
            ASSERT_TRUE(r) << r.error().display();
        } else {
            ASSERT_FALSE(r);
            EXPECT_TRUE(r.error().display().starts_with(row.refusal)) << r.error().display();
        }
        auto list_now = slurp(f.list);
        if (row.list_is_new) {
            EXPECT_EQ(list_now, *r);
        } else {
            EXPECT_EQ(list_now, on_disk);
        }
        EXPECT_EQ(slurp(f.backup), row.backup_is_old_list ? *first : old_backup);
        EXPECT_EQ(mode_file_state_text(read_mode_file(f.list, f.files)), row.mode_after);
    }
}

TEST(ListWrites, ModeFileNeitherWrittenNorRemovedKeepsAChangeThatDoesNotTurnItOn) {
    Files f;
    auto first = f.write(f.with_keys(1, true), std::nullopt, false);
    ASSERT_TRUE(first);
    put(f.mode, "garbage");
    f.files.fail_create("viewer_keys.mode", 1);
    f.files.fail_remove(f.mode.string(), 1);
    log::ScopedCapture logs;
    auto r = f.write(f.with_keys(2, true), *first, true);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(slurp(f.list), *r);
    EXPECT_EQ(logs->containing("the list is saved all the same").size(), 1u);
    EXPECT_EQ(slurp(f.mode), "garbage");
}

TEST(ListWrites, ModeFileStates) {
    struct Row {
        std::string text;
        std::string state;
    } rows[] = {
        {R"({"version":1,"trusted_devices_mode":true})", "strict"},
        {R"( {"trusted_devices_mode":false,"version":1} )", "observe"},
        {R"({"version":2,"trusted_devices_mode":false})", "unusable (version 2)"},
        {R"({"version":1,"trusted_devices_mode":"true"})", "unusable (Data at line 1 column 42)"},
        {R"({"version":1,"trusted_devices_mode":true,"x":1})", "unusable (Data at line 1 column 44)"},
        {R"({"version":-1,"trusted_devices_mode":true})", "unusable (Data at line 1 column 13)"},
        {R"({"version":1)", "unusable (Eof at line 1 column 12)"},
        {std::string(4097, ' '), "unusable (more than 4096 bytes)"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.text.substr(0, 60));
        EXPECT_EQ(mode_file_state_text(mode_file_state_of(row.text)), row.state);
    }
    Files f;
    EXPECT_EQ(mode_file_state_text(read_mode_file(f.list, f.files)), "missing");
    put(f.mode, std::string(5000, ' '));
    EXPECT_EQ(mode_file_state_text(read_mode_file(f.list, f.files)), "unusable (more than 4096 bytes)");
}

// The damaged bytes are kept by a copy of their own: the list keeps its one
// name (a second would make it no record to read), whatever is taken.
TEST(ListWrites, KeepDamagedFile) {
    Files f;
    const std::int64_t stamp = 1700000000123;
    EXPECT_EQ(keep_damaged_file(f.list, std::nullopt, stamp, f.disk).value(), std::nullopt);
    put(f.list, "damaged");
    auto dir = f.tmp.path();
    auto name = [&](int n) {
        return dir / (n == 0 ? "viewer_keys.json.damaged-1700000000123"
                             : "viewer_keys.json.damaged-1700000000123-" + std::to_string(n));
    };
    EXPECT_EQ(keep_damaged_file(f.list, "damaged", stamp, f.disk).value(), name(0));
    EXPECT_EQ(keep_damaged_file(f.list, "damaged", stamp, f.disk).value(), name(1));
    EXPECT_EQ(slurp(name(1)), "damaged");
    EXPECT_EQ(std::filesystem::hard_link_count(f.list), 1u);
    EXPECT_EQ(std::filesystem::hard_link_count(name(1)), 1u);

    f.files.fail_create(name(2).string(), 1);
    auto copy_failed = keep_damaged_file(f.list, "damaged", stamp, f.disk);
    ASSERT_FALSE(copy_failed);
    EXPECT_EQ(copy_failed.error().display(), "not saved: the damaged file could not be kept: create failed");
    f.files.fail_write(name(2).string(), 1);
    auto cut_short = keep_damaged_file(f.list, "damaged", stamp, f.disk);
    ASSERT_FALSE(cut_short);
    EXPECT_EQ(cut_short.error().display(), "not saved: the damaged file could not be kept: write failed");
    EXPECT_FALSE(std::filesystem::exists(name(2))) << "a copy cut short is removed";

    for (int n = 0; n < 100; ++n) put(name(n), "x");
    auto full = keep_damaged_file(f.list, "damaged", stamp, f.disk);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error().display(), "not saved: no free name to keep the damaged file under");
}

TEST(ListWrites, RepairCheck) {
    Files f;
    log::ScopedCapture logs;
    EXPECT_TRUE(repair_check(f.list, std::nullopt, "reset", f.disk));
    ASSERT_EQ(logs->find(log::Level::Debug, "viewer keys: repair: the primary is still as this store loaded it").size(), 1u);
    put(f.list, "broken");
    EXPECT_TRUE(repair_check(f.list, std::string("broken"), "restore", f.disk));
    auto changed = repair_check(f.list, std::string("brok"), "restore", f.disk);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().code, StoreRefusal::Code::ChangedOnDisk);
    auto lines = logs->containing("viewer keys: repair refused: the file changed on disk");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(log::field_text(*lines[0].field("loaded")), "4");
    EXPECT_EQ(log::field_text(*lines[0].field("now")), "6");
    EXPECT_EQ(log::field_text(*lines[0].field("now_exists")), "true");
}

TEST(ListWrites, LockWaitsAndSurvivesAnException) {
    log::ScopedCapture logs;
    try {
        auto guard = write_lock("first");
        throw std::runtime_error("boom");
    } catch (const std::runtime_error&) {
    }
    std::thread other;
    {
        auto guard = write_lock("after");
        EXPECT_EQ(logs->find(log::Level::Warn, "viewer keys: the write lock was poisoned; taken").size(), 1u);
        other = std::thread([] { auto g = write_lock("second"); });
        while (logs->find(log::Level::Debug, "viewer keys: another write of the file is under way; waiting for it")
                   .empty()) {
            std::this_thread::yield();
        }
        // `guard` is released here and the other thread goes on.
    }
    other.join();
    auto waited = logs->find(log::Level::Debug, "viewer keys: another write of the file is under way; waiting for it");
    ASSERT_FALSE(waited.empty());
    EXPECT_EQ(log::field_text(*waited[0].field("change")), "second");
}

TEST(ListWrites, ProbeAndOpen) {
    Files f;
    auto missing = probe_backup(f.list, f.backup, f.disk);
    EXPECT_TRUE(std::holds_alternative<ListProbe::Missing>(missing.outcome));
    EXPECT_EQ(missing.mode_file.kind, ModeFileState::Kind::Missing);

    put(f.backup, "old");
    auto primary_missing = probe_backup(f.list, f.backup, f.disk);
    ASSERT_TRUE(std::holds_alternative<ListProbe::Damaged>(primary_missing.outcome));
    EXPECT_EQ(std::get<ListProbe::Damaged>(primary_missing.outcome).damage.display(),
              "primary_missing: the list is missing while its backup exists");
    EXPECT_TRUE(std::holds_alternative<ListProbe::AbsentFile>(primary_missing.bytes));

    put(f.list, "{");
    auto damaged = probe_backup(f.list, f.backup, f.disk);
    ASSERT_TRUE(std::holds_alternative<ListProbe::Damaged>(damaged.outcome));
    EXPECT_EQ(std::get<std::string>(damaged.bytes), "{");

    // A healthy list whose mode file disagrees: brought in line at open.
    fs::remove(f.list);
    auto bytes = f.write(f.with_keys(1, false), std::nullopt, false);
    ASSERT_TRUE(bytes);
    put(f.mode, R"({"version":1,"trusted_devices_mode":true})");
    log::ScopedCapture logs;
    auto opened = open_viewer_key_list(KeyListOptions{f.list, f.backup}, f.disk);
    ASSERT_TRUE(std::holds_alternative<ListProbe::Healthy>(opened.probe.outcome));
    EXPECT_EQ(opened.probe.mode_file, ModeFileState::observe());
    EXPECT_EQ(read_mode_file(f.list, f.files), ModeFileState::observe());
    EXPECT_EQ(logs->find(log::Level::Info, "viewer keys: mode file synced with the list at open").size(), 1u);

    // The list changed between the probe and the sync: nothing written.
    put(f.mode, R"({"version":1,"trusted_devices_mode":true})");
    auto probe = probe_backup(f.list, f.backup, f.disk);
    put(f.list, *bytes + " ");
    sync_mode_file_at_open(f.list, probe, f.disk);
    EXPECT_EQ(read_mode_file(f.list, f.files), ModeFileState::strict());
    EXPECT_EQ(logs->containing("viewer keys: mode file not synced at open").size(), 1u);
}

// The files may be a running instance's: a launch that may be handed to it
// syncs the mode file only once it is the instance, and then only while the
// list is as it read it.
TEST(ListWrites, AModeFileOutOfStepIsSyncedOnceTheLaunchIsTheInstance) {
    for (bool list_changed : {false, true}) {
        SCOPED_TRACE(list_changed ? "the list changed meanwhile" : "the list as it was read");
        Files f;
        auto bytes = f.write(f.with_keys(1, false), std::nullopt, false);
        ASSERT_TRUE(bytes);
        put(f.mode, R"({"version":1,"trusted_devices_mode":true})");
        log::ScopedCapture logs;
        platform::hold_writes_until_instance();
        auto opened = open_viewer_key_list(KeyListOptions{f.list, f.backup}, f.disk);
        ASSERT_TRUE(std::holds_alternative<ListProbe::Healthy>(opened.probe.outcome));
        EXPECT_TRUE(opened.probe.mode_file_sync_waits);
        EXPECT_EQ(read_mode_file(f.list, f.files), ModeFileState::strict());
        EXPECT_EQ(logs->containing("synced once this launch is the instance").size(), 1u);
        if (list_changed) put(f.list, *bytes + " ");
        ASSERT_TRUE(platform::claim_instance());
        EXPECT_EQ(read_mode_file(f.list, f.files), list_changed ? ModeFileState::strict() : ModeFileState::observe());
        EXPECT_EQ(logs->find(log::Level::Info, "viewer keys: mode file synced with the list at open").size(),
                  list_changed ? 0u : 1u);
    }
}

}  // namespace
}  // namespace halvern::core::viewer_keys

#include "core/state/config/data_dir.hpp"

namespace halvern::core::viewer_keys {
namespace {

TEST(ListWrites, OpenWithoutADataDirectory) {
    platform::TempDir tmp;
    put(tmp.path() / "file", "not a folder");
    ASSERT_TRUE(paths::process_paths().set_data_dir_override(tmp.path() / "file" / "data"));
    auto opened = open_viewer_key_list(KeyListOptions{});
    ASSERT_TRUE(std::holds_alternative<ListProbe::Damaged>(opened.probe.outcome));
    auto damage = std::get<ListProbe::Damaged>(opened.probe.outcome).damage;
    EXPECT_EQ(damage.kind, DamageKind::Unreadable);
    EXPECT_TRUE(damage.message.starts_with("data directory: ")) << damage.message;
    EXPECT_EQ(mode_file_state_text(opened.probe.mode_file), "unusable (data directory)");
    EXPECT_TRUE(std::holds_alternative<std::monostate>(opened.probe.bytes));
}

}  // namespace
}  // namespace halvern::core::viewer_keys
