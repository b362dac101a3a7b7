// What another user can plant at the viewer keys' names, where the data
// folder was left open: the list's reader refuses it as damage (every key
// denied until the owner restores or resets it), and the mode file's reader
// says so even with no list on disk, then frees the name (a missing mode
// file reads as strict, as an unusable one does). A file a link names is
// left as it was.

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "base/log/capture_sink.hpp"
#include "core/admission/viewer_keys/mode_file.hpp"
#include "core/admission/viewer_keys/store_log.hpp"
#include "core/admission/viewer_keys/tests/store_on_disk.hpp"
#include "platform/testing/plants.hpp"
#include "platform/testing/text_files.hpp"

namespace halvern::core::viewer_keys {
namespace {

using platform::plants::Plant;

const Plant kPlants[] = {Plant::Symlink, Plant::HardLink, Plant::OthersFileBySecondUid, Plant::Pipe, Plant::Folder};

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

}  // namespace
}  // namespace halvern::core::viewer_keys
