// A folder the program keeps its files in is trusted only when no other
// user can change the way to it: every folder on the way this user's or
// root's and not writable by others (a sticky one only where the next name
// is this user's), a link on the way followed and its way walked the same.
// Another user's folders are made by a second uid, where the test runs as
// root.

#include "platform/folder_security.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "platform/testing/plants.hpp"
#include "platform/testing/temp_dir.hpp"

namespace halvern::platform {
namespace {

namespace fs = std::filesystem;

// Uses lstat, so a link's own mode is reported rather than its target's. The mask drops the file
// type and keeps the permission, sticky and set-id bits. A failed lookup gives 0, which matches
// neither 0700 nor 0777, so a missing folder fails the expectations below.
unsigned mode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Each case builds a way, then checks the same folder through own_folder. A trusted folder must
// come back closed to 0700, while a refused one must keep 0777 and gain no subfolder.
TEST(Folders, AFolderIsTrustedOnlyWhenNoOtherUserCanChangeTheWayToIt) {
    const unsigned other = plants::other_uid();
    struct Case {
        const char* name;
        // Makes the way under `root` (root/way/to holds the folder
        // `Halvern`, made this user's and 0777) and gives the path checked.
        std::function<fs::path(const fs::path& root)> make;
        // The words of the refusal after "{dir}: ", none: trusted.
        std::function<std::optional<std::string>(const fs::path& root)> refused;
        // Set for the cases that call chown to hand a folder to another uid, which an ordinary
        // user may not do.
        bool needs_root = false;
    };
    // The mode is set explicitly because the umask would narrow what create_directories gives.
    // Starting from 0777 makes both outcomes visible: tightened to 0700 when trusted, unchanged
    // when refused.
    auto folder_in = [](const fs::path& parent) {
        fs::create_directories(parent / "Halvern");
        fs::permissions(parent / "Halvern", fs::perms::all);
        return parent / "Halvern";
    };
    auto way = [](const fs::path& root) { return root / "way" / "to"; };
    // The lambdas hold references to other, way and folder_in, so the table must not outlive this
    // function.
    const std::vector<Case> cases{
        {"every folder on the way is this user's",
         [&](const fs::path& root) { return folder_in(way(root)); },
         [](const fs::path&) { return std::nullopt; }},
        {"the folder's parent is another user's",
         [&](const fs::path& root) {
             auto dir = folder_in(way(root));
             // chown changes this one folder only; Halvern inside it stays the test user's, so the
             // refusal can come only from the parent.
             EXPECT_EQ(::chown(way(root).c_str(), other, other), 0);
             return dir;
         },
         [&](const fs::path& root) -> std::optional<std::string> {
             return fmt::format("the folder {} on the way to it is another user's (uid {}), who could change the way "
                                "to it",
                                way(root).string(), other);
         },
         true},
        {"a folder higher on the way is another user's",
         [&](const fs::path& root) {
             auto dir = folder_in(way(root));
             EXPECT_EQ(::chown((root / "way").c_str(), other, other), 0);
             return dir;
         },
         [&](const fs::path& root) -> std::optional<std::string> {
             // The message must name way, the folder with the foreign owner, although the direct
             // parent to is the user's own.
             return fmt::format("the folder {} on the way to it is another user's (uid {}), who could change the way "
                                "to it",
                                (root / "way").string(), other);
         },
         true},
        {"the folder's parent may be written by anyone",
         [&](const fs::path& root) {
             auto dir = folder_in(way(root));
             fs::permissions(way(root), fs::perms::all);
             return dir;
         },
         [&](const fs::path& root) -> std::optional<std::string> {
             return fmt::format("the folder {} on the way to it may be written by other users (mode 777), who could "
                                "change the way to it",
                                way(root).string());
         }},
        {"the folder's parent may be written by its group",
         [&](const fs::path& root) {
             auto dir = folder_in(way(root));
             // Mode 0775 gives others no write bit, but the group bit 0020 is set, and that alone
             // is enough for a refusal.
             fs::permissions(way(root), fs::perms(0775));
             return dir;
         },
         [&](const fs::path& root) -> std::optional<std::string> {
             return fmt::format("the folder {} on the way to it may be written by other users (mode 775), who could "
                                "change the way to it",
                                way(root).string());
         }},
        {"a sticky parent anyone may write, as /tmp, holding this user's folder",
         [&](const fs::path& root) {
             auto dir = folder_in(way(root));
             // With the sticky bit, only an entry's owner, the folder's owner or root may rename
             // or delete the entry. Halvern is this user's, so others with write access to the
             // parent cannot swap it.
             fs::permissions(way(root), fs::perms::all | fs::perms::sticky_bit);
             return dir;
         },
         [](const fs::path&) { return std::nullopt; }},
        {"a sticky folder anyone may write holding another user's folder on the way",
         [&](const fs::path& root) {
             fs::create_directories(way(root));
             fs::permissions(root / "way", fs::perms::all | fs::perms::sticky_bit);
             // Here the sticky folder way is acceptable in itself, but its entry to belongs to the
             // other uid, who may rename it. The refusal therefore names to and not way.
             EXPECT_EQ(::chown(way(root).c_str(), other, other), 0);
             return folder_in(way(root));
         },
         [&](const fs::path& root) -> std::optional<std::string> {
             return fmt::format("{} is another user's (uid {}) in a folder others may write, so they could change "
                                "the way to it",
                                way(root).string(), other);
         },
         true},
        {"a link on the way to a folder of this user's is followed and its way trusted",
         [&](const fs::path& root) {
             folder_in(root / "real");
             fs::create_directories(root / "way");
             fs::create_directory_symlink(root / "real", way(root));
             // The path handed on runs through the link, while the folder it reaches is
             // real/Halvern.
             return way(root) / "Halvern";
         },
         [](const fs::path&) { return std::nullopt; }},
        {"a link on the way to a folder anyone may write is followed and refused there",
         [&](const fs::path& root) {
             folder_in(root / "open" / "real");
             fs::permissions(root / "open", fs::perms::all);
             fs::create_directories(root / "way");
             // A relative target is read from the folder holding the link, so from root/way it
             // leads to root/open/real.
             fs::create_directory_symlink("../open/real", way(root));
             return way(root) / "Halvern";
         },
         [&](const fs::path& root) -> std::optional<std::string> {
             // The folder named is open, which does not appear in the path being checked; it is
             // found only by walking the link's target.
             return fmt::format("the folder {} on the way to it may be written by other users (mode 777), who could "
                                "change the way to it",
                                (root / "open").string());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without root these cases are passed over silently, so a green run as an ordinary user
        // says nothing about foreign owners.
        if (c.needs_root && ::geteuid() != 0) continue;  // a second uid needs root
        TempDir tmp{"halvern-folders"};
        const fs::path root = tmp.path() / "root";
        fs::create_directories(root);
        const fs::path dir = c.make(root);
        const auto refusal = c.refused(root);
        // The false argument asks for a check without creating anything; a true value in the
        // result means the folder was found.
        auto checked = own_folder(dir, false);
        if (!refusal) {
            ASSERT_TRUE(checked.has_value()) << checked.error();
            EXPECT_TRUE(*checked);
            EXPECT_EQ(mode_of(dir), 0700u) << "closed to others";
        } else {
            ASSERT_FALSE(checked.has_value());
            // The prefix is the path as passed in, with links unresolved, even when the folder at
            // fault lies elsewhere.
            EXPECT_EQ(checked.error(), dir.string() + ": " + *refusal);
            EXPECT_EQ(mode_of(dir), 0777u) << "a folder that is not trusted is not touched";
            // Asks for creation one level deeper under the same refused way, since permission to
            // create must not bypass the check.
            auto made = own_folder(dir / "updates", true);
            ASSERT_FALSE(made.has_value());
            EXPECT_FALSE(fs::exists(dir / "updates")) << "nothing is made where the way is not trusted";
        }
    }
}

// A folder missing on the way is a missing folder, unless it is to be made:
// then what is missing on the way is made too, each folder private.
TEST(Folders, AMissingFolderOnTheWayIsAMissingFolderOrMadePrivate) {
    TempDir tmp{"halvern-folders"};
    const fs::path dir = tmp.path() / "none" / "yet" / "Halvern";
    auto looked = own_folder(dir, false);
    ASSERT_TRUE(looked.has_value()) << looked.error();
    // Absence is a successful result holding false, so callers can tell a missing folder from a
    // refused one.
    EXPECT_FALSE(*looked);
    // Looks at the topmost missing folder, so even a partly made way would be noticed.
    EXPECT_FALSE(fs::exists(tmp.path() / "none"));
    auto made = own_folder(dir, true);
    ASSERT_TRUE(made.has_value()) << made.error();
    EXPECT_TRUE(*made);
    // The folders in between are checked as well as the last, because one left open to others
    // would make the way untrusted on the next check.
    for (const auto& folder : {tmp.path() / "none", tmp.path() / "none" / "yet", dir}) {
        EXPECT_EQ(mode_of(folder), 0700u) << folder;
    }
}

}  // namespace
}  // namespace halvern::platform
