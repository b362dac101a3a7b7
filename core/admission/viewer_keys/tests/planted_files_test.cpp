// What another user can plant at the viewer keys' names, where the data
// folder was left open: the list's reader refuses it as damage (every key
// denied until the owner restores or resets it at the PC, which sets the
// plant aside and writes a list of this user's), and the mode file's reader
// says so even with no list on disk, then frees the name (a missing mode
// file reads as strict, as an unusable one does). A file a link names is
// left as it was. And a repair cut short by a kill at any step leaves the
// damaged list as it was, one name and all, for the next start to repair.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/log/capture_sink.hpp"
#include "core/admission/viewer_keys/mode_file.hpp"
#include "core/admission/viewer_keys/store/admission_changes.hpp"
#include "core/admission/viewer_keys/store_log.hpp"
#include "core/admission/viewer_keys/tests/lookup_answer.hpp"
#include "core/admission/viewer_keys/tests/store_on_disk.hpp"
#include "core/admission/viewer_keys/tests/test_keys.hpp"
#include "platform/testing/killing_files.hpp"
#include "platform/testing/plants.hpp"
#include "platform/testing/text_files.hpp"

namespace halvern::core::viewer_keys {
namespace {

using platform::plants::Plant;

const Plant kPlants[] = {Plant::Symlink,     Plant::HardLink, Plant::OthersFileBySecondUid, Plant::Pipe,
                         Plant::Folder,      Plant::OthersFolderWithFile, Plant::Socket};

TEST(PlantedFiles, AModeFileNotItsOwnIsSaidWithNoListAndItsNameFreed) {
    for (const Plant plant : kPlants) {
        SCOPED_TRACE(platform::plants::read_refusal(plant));
        testing::OnDisk d;
        const auto mode = mode_file_path(d.list_path);
        const auto owners = d.tmp.path() / "elsewhere" / "owners";
        const std::string theirs = R"({"version":1,"trusted_devices_mode":false})";
        platform::write_text(owners, theirs);
        if (!platform::plants::plant_at(plant, mode, owners, theirs)) continue;  // a second uid needs root
        log::ScopedCapture capture;
        d.open();
        ASSERT_TRUE(d.store.loaded());
        auto said = capture->find(
            kStoreTarget, fmt::format("viewer keys: the mode file is unusable (open: {}) and there is no list; it "
                                      "reads as strict, and is written with the list's first change",
                                      platform::plants::read_refusal(plant)));
        EXPECT_EQ(said.size(), 1u);
        EXPECT_EQ(capture->containing("viewer keys: viewer_keys.mode was no file of this user's (").size(), 1u);
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(mode)));
        EXPECT_EQ(platform::read_text(owners), theirs);
    }
}

TEST(PlantedFiles, AListNotItsOwnIsDamageAndNothingOfItIsTaken) {
    for (const Plant plant : kPlants) {
        SCOPED_TRACE(platform::plants::read_refusal(plant));
        testing::OnDisk d;
        const auto owners = d.tmp.path() / "elsewhere" / "owners";
        platform::write_text(owners, "{}");
        if (!platform::plants::plant_at(plant, d.list_path, owners, "{}")) continue;  // a second uid needs root
        log::ScopedCapture capture;
        d.open();
        EXPECT_FALSE(d.store.loaded());
        auto line = capture->containing("viewer keys: the store is damaged; strict: every viewer key is denied");
        ASSERT_EQ(line.size(), 1u);
        EXPECT_NE(line[0].field_text("damage").find(platform::plants::read_refusal(plant)), std::string::npos)
            << line[0].field_text("damage");
        EXPECT_EQ(platform::read_text(owners), "{}");
    }
}

// With trusted devices on, a plant at the list closes the store (every key
// denied, every change refused, a new pairing too) until the owner acts at
// the PC; then the reset, or the restore from the backup, sets the plant
// aside as a name (never read nor followed) and writes a list of this
// user's, and a new pairing passes.
TEST(PlantedFiles, APlantedListLeavesTheOwnerAWayBackAtThePC) {
    for (const bool restore : {false, true}) {
        for (const Plant plant : kPlants) {
            SCOPED_TRACE(fmt::format("{}, then {}", platform::plants::read_refusal(plant),
                                     restore ? "restored from the backup" : "reset"));
            testing::OnDisk d;
            const ViewerKey owner = testing::fresh_key();
            KeyList list;
            list.trusted_devices_mode = true;
            list.keys.push_back(testing::listed(owner, 1));
            d.seed(list);
            d.seed(list);  // the backup holds it too
            const auto owners = d.tmp.path() / "elsewhere" / "owners";
            const std::string theirs = testing::slurp(d.list_path);
            platform::write_text(owners, theirs);
            std::filesystem::remove(d.list_path);
            if (!platform::plants::plant_at(plant, d.list_path, owners, theirs)) continue;  // a second uid needs root
            log::ScopedCapture capture;
            d.open();
            ASSERT_FALSE(d.store.loaded());
            EXPECT_TRUE(std::get<Damage>(d.store.list).not_own);
            EXPECT_STREQ(testing::answer_name(lookup_key(d.store, owner)), "damaged");
            const NewKey pairing{testing::fresh_key(), "browser", "linux", std::nullopt};
            EXPECT_TRUE(stage_add(d.store, pairing, add_ground::Pair{Person{9, "Nine", {}}, Role::Guest, false}, 2'000)
                            .result.refusal());

            // Reading again reads the same: the store stays closed.
            d.open();
            ASSERT_FALSE(d.store.loaded());

            if (restore) {
                auto staged = stage_restore(d.store, 5'000);
                ASSERT_TRUE(staged) << staged.error().display();
                ASSERT_TRUE(d.land(std::move(*staged), NoContext{}).installed());
            } else {
                auto staged = stage_reset(d.store, 5'000);
                ASSERT_TRUE(staged) << staged.error().display();
                ASSERT_TRUE(d.land(std::move(staged->change), NoContext{}).installed());
            }
            ASSERT_TRUE(d.store.loaded());
            EXPECT_EQ(capture
                          ->containing("viewer keys: viewer_keys.json was no file of this user's; it is moved aside to "
                                       "viewer_keys.json.damaged-5000, never read, and a list of this user's is "
                                       "written in its place")
                          .size(),
                      1u);
            struct stat st {};
            ASSERT_EQ(::lstat(d.list_path.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode));
            EXPECT_EQ(st.st_nlink, 1u);
            EXPECT_EQ(st.st_uid, ::geteuid());
            EXPECT_TRUE(d.on_disk().trusted_devices_mode) << "trusted devices mode is kept on";
            EXPECT_EQ(std::filesystem::symlink_status(d.tmp.path() / "viewer_keys.json.damaged-5000").type() ==
                          std::filesystem::file_type::directory,
                      platform::plants::is_folder(plant))
                << "what was planted is kept aside as it was";
            EXPECT_EQ(platform::read_text(owners), theirs);

            // The store is open again: a new pairing at the PC passes.
            auto paired =
                stage_add(d.store, pairing, add_ground::Pair{Person{1, "Owner", {}}, Role::Owner, false}, 6'000);
            ASSERT_TRUE(paired.result.change()) << (paired.result.refusal() ? paired.result.refusal()->display() : "");
            ASSERT_TRUE(d.land(std::move(*paired.result.change()), *paired.context).installed());
            EXPECT_EQ(d.on_disk().keys.back().key, pairing.key);
        }
    }
}

// The repair of a damaged list stopped by a kill before each of its
// changes of a file in turn (the damaged copy made, written, flushed, its
// folder flushed; the mode file and the list written), the disk left as
// the kill leaves it, until a repair runs whole: the list never has a
// second name, so each next start finds it damaged as it was (not a file
// that is no record to read) and the owner may repair it again.
TEST(PlantedFiles, ARepairKilledAtAnyStepLeavesTheDamagedListAsItWas) {
    const std::string damaged = "{\"version\":";
    for (int kill_at = 1;; ++kill_at) {
        ASSERT_LT(kill_at, 100) << "the repair never ran whole";
        SCOPED_TRACE(fmt::format("killed before its change {}", kill_at));
        testing::OnDisk d;
        KeyList list;
        list.keys.push_back(testing::listed(testing::fresh_key(), 1));
        d.seed(list);
        testing::put(d.list_path, damaged);
        d.open();
        auto staged = stage_reset(d.store, 5'000);
        ASSERT_TRUE(staged) << staged.error().display();
        platform::KillingFiles killing(kill_at, platform::KillingFiles::AtTheChange::Freeze);
        {
            log::ScopedCapture quiet;
            Disk disk{&killing, &base::system_random(), &d.clock, [](base::Duration) {}};
            (void)run_change_job(std::move(staged->change), NoContext{}, disk);
        }
        EXPECT_EQ(std::filesystem::hard_link_count(d.list_path), 1u) << "the list has a second name";
        ViewerKeyStore again = build_store(d.list_path, d.backup_path);
        open_store(again, probe_backup(d.list_path, d.backup_path, d.disk));
        if (!killing.reached()) {
            ASSERT_TRUE(again.loaded()) << "the repair ran whole";
            break;
        }
        if (again.loaded()) continue;  // killed after the repaired list was in place
        EXPECT_EQ(std::get<Damage>(again.list).kind, DamageKind::NotParsable);
        EXPECT_TRUE(stage_reset(again, 6'000).has_value()) << "the next start cannot repair it";
    }
}

}  // namespace
}  // namespace halvern::core::viewer_keys
