/*
 * Runs folder removal and path resolution against real files in a temporary directory and then
 * inspects the disk with std::filesystem, so results are not judged by the code under test alone.
 * The removal table runs once per implementation, the machine's own and the listing fallback, and
 * both must leave the same state behind. Symbolic links are the main hazard: removal must take the
 * link's name and leave its target, while canonical must follow it. The remaining tests cover a
 * path below a plain file, an injected removal fault and a missing last name.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/files.hpp"
#include "platform/testing/forwarding_files.hpp"
#include "platform/testing/temp_dir.hpp"
#include "platform/testing/text_files.hpp"

namespace halvern::platform {
namespace {

namespace stdfs = std::filesystem;

// The walk every other file system falls back on, over the real disk.
class ListingWalk final : public ForwardingFiles {
public:
    // The qualified call skips virtual dispatch, so the base class body runs here whatever
    // ForwardingFiles does with this call.
    FileResult<void> remove_all(const fs::path& p) override { return FileSystem::remove_all(p); }
};

struct TreeCase {
    const char* name;
    // Plants what is removed at "{dir}/target" and what must outlive it
    // under "{dir}/outside".
    std::function<void(const stdfs::path& dir)> plant;
    // Each file named here must hold the text "mine", because the check compares contents as well
    // as presence.
    std::vector<std::string> kept;  // below "{dir}/outside", still there after
};

TEST(Files, RemoveAllTakesTheTreeAndNothingALinkPointsAt) {
    const std::vector<TreeCase> cases = {
        {"a folder with files and folders below goes whole",
         [](const stdfs::path& d) {
             write_text(d / "target" / "a.log", "a");
             write_text(d / "target" / "sub" / "deeper" / "b.log", "b");
             stdfs::create_directories(d / "target" / "empty");
         },
         {}},
        {"a link inside to a folder outside goes as a name, and the folder keeps its files",
         [](const stdfs::path& d) {
             write_text(d / "outside" / "keep.txt", "mine");
             write_text(d / "target" / "x.log", "x");
             // The link needs its parent folder to exist already, which writing x.log has seen to.
             stdfs::create_directory_symlink(d / "outside", d / "target" / "to-outside");
         },
         {"keep.txt"}},
        {"a link inside to a file outside goes as a name, and the file stays",
         [](const stdfs::path& d) {
             write_text(d / "outside" / "keep.txt", "mine");
             stdfs::create_directories(d / "target" / "sub");
             // Placed one level down, so the walk meets this link only after descending into a
             // real folder.
             stdfs::create_symlink(d / "outside" / "keep.txt", d / "target" / "sub" / "to-file");
         },
         {"keep.txt"}},
        {"a link at the path itself goes, and the folder it points at stays whole",
         [](const stdfs::path& d) {
             write_text(d / "outside" / "keep.txt", "mine");
             // Here target is itself the link, so a removal that followed it would empty outside.
             stdfs::create_directory_symlink(d / "outside", d / "target");
         },
         {"keep.txt"}},
        {"a plain file at the path goes",
         [](const stdfs::path& d) { write_text(d / "target", "just a file"); },
         {}},
        {"nothing at the path is no error", [](const stdfs::path&) {}, {}},
    };
    ListingWalk walk;
    // The cast gives both entries the type FileSystem*, since a braced list in a range-for needs a
    // single element type.
    for (FileSystem* files : {&real_files(), static_cast<FileSystem*>(&walk)}) {
        SCOPED_TRACE(files == &walk ? "the listing walk" : "the machine's walk by descriptors");
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            // A new directory for each run keeps one case's leftovers from deciding the next.
            TempDir dir;
            c.plant(dir.path());
            auto removed = files->remove_all(dir.path() / "target");
            ASSERT_TRUE(removed.has_value()) << removed.error().display();
            std::error_code ec;
            // symlink_status does not follow links, so a link left behind is still seen even when
            // its target is gone, where exists would report nothing there.
            EXPECT_EQ(stdfs::symlink_status(dir.path() / "target", ec).type(), stdfs::file_type::not_found);
            for (const auto& name : c.kept) {
                EXPECT_EQ(read_text(dir.path() / "outside" / name), "mine") << name;
            }
        }
    }
}

TEST(Files, RemoveAllUnderAFileIsNothingToRemove) {
    TempDir dir;
    write_text(dir.path() / "plain", "x");
    // A part of the path that is a file: nothing can stand below it.
    EXPECT_TRUE(real_files().remove_all(dir.path() / "plain" / "below").has_value());
    EXPECT_EQ(read_text(dir.path() / "plain"), "x");
}

TEST(FaultyFiles, ARemovalFaultFailsRemoveAllBeforeAnythingGoes) {
    TempDir dir;
    write_text(dir.path() / "staging-1" / "a.bin", "a");
    FaultyFiles files;
    // The count of 1 covers a single removal: the first call below fails with this text and the
    // second goes through.
    files.fail_remove("staging-1", 1, "held by another program");
    auto first = files.remove_all(dir.path() / "staging-1");
    ASSERT_FALSE(first.has_value());
    EXPECT_EQ(first.error().display(), "held by another program");
    // Read before the second call, to show that the failed one had not already emptied the folder.
    EXPECT_EQ(read_text(dir.path() / "staging-1" / "a.bin"), "a");
    EXPECT_TRUE(files.remove_all(dir.path() / "staging-1").has_value());
    EXPECT_FALSE(stdfs::exists(dir.path() / "staging-1"));
}

TEST(Files, CanonicalResolvesLinksAndDotsAndNamesAMissingPart) {
    TempDir dir;
    write_text(dir.path() / "real" / "app.exe", "exe");
    stdfs::create_directory_symlink(dir.path() / "real", dir.path() / "linked");
    stdfs::create_symlink(dir.path() / "real" / "app.exe", dir.path() / "app-link");
    // The expected path is resolved too, because the temporary directory may itself lie behind a
    // link.
    const auto real = stdfs::canonical(dir.path() / "real" / "app.exe");
    struct Row {
        const char* name;
        stdfs::path path;
    };
    // In the last row linked leads to real, .. steps back to the temporary directory, and
    // real/app.exe then names the same file as the other rows.
    for (const Row& row : {Row{"a file by its own name", dir.path() / "real" / "app.exe"},
                           Row{"through a linked folder", dir.path() / "linked" / "app.exe"},
                           Row{"a link to the file", dir.path() / "app-link"},
                           Row{"with . and .. on the way", dir.path() / "linked" / "." / ".." / "real" / "app.exe"}}) {
        SCOPED_TRACE(row.name);
        auto got = real_files().canonical(row.path);
        ASSERT_TRUE(got.has_value()) << got.error().display();
        EXPECT_EQ(*got, real);
    }
    auto missing = real_files().canonical(dir.path() / "linked" / "gone.exe");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, FileErrorKind::NotFound);
}

}  // namespace
}  // namespace halvern::platform
