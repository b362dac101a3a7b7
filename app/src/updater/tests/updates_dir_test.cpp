// The updates folder is the user's own: made private, a loose one closed,
// a link refused naming it with nothing made where it points.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "app/src/updater/updates_dir.hpp"
#include "platform/testing/temp_dir.hpp"

namespace halvern::app::updater {
namespace {

namespace fs = std::filesystem;

unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(UpdatesDir, TheFolderIsThisUsersOwnAndNeverALink) {
    platform::TempDir local;
    platform::FakeEnvironment env{{"LOCALAPPDATA", local.path().string()}};
    const fs::path dir = local.path() / "Halvern" / "updates";
    auto made = updates_dir(env);
    ASSERT_TRUE(made) << made.error().display();
    EXPECT_EQ(*made, dir);
    EXPECT_EQ(mode_of(dir), 0700u);

    fs::permissions(dir, fs::perms::all);
    ASSERT_TRUE(updates_dir(env));
    EXPECT_EQ(mode_of(dir), 0700u) << "closed to others again";

    // A link to a folder someone else may write: refused, nothing there.
    platform::TempDir elsewhere;
    fs::permissions(elsewhere.path(), fs::perms::all);
    fs::remove_all(dir);
    fs::create_directory_symlink(elsewhere.path(), dir);
    auto refused = updates_dir(env);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), dir.string() + " is a link, not a folder of this user's");
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    EXPECT_EQ(mode_of(elsewhere.path()), 0777u) << "what the link points at is left as it is";
}

}  // namespace
}  // namespace halvern::app::updater
