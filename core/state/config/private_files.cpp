/*
 * Takes the group's and others' permission bits off a folder tree. Both public functions call
 * make_private, which handles the top folder and then lets walk_folder go down, with tighten
 * deciding on each entry. One Walk is passed along by reference and gathers the counts, the limit
 * and the first failure for the single warning at the end.
 */
#include "core/state/config/private_files.hpp"

#include <fmt/core.h>

#include "base/log/log.hpp"
#include "core/state/config/log_targets.hpp"

namespace halvern::core::paths {

namespace {

// Read, write and execute for group and others: mode 0644 has bits here (0044), mode 0600 has
// none.
constexpr unsigned kOthersBits = 0077;
// A data folder is a few levels deep and holds a few hundred entries; the
// walk stops at these, so that a strange tree cannot hold the start up.
constexpr int kMaxDepth = 8;
constexpr std::size_t kMaxEntries = 20'000;

struct Walk {
    platform::FileSystem& files;
    Tightened done;
    // Counts across the whole walk, not per folder: once past kMaxEntries, every folder still open
    // stops at its next entry.
    std::size_t seen = 0;
    std::string first_failure;
    bool keep_owner_bits = false;
};

void tighten(Walk& walk, const std::filesystem::path& path, const platform::FileStatus& st) {
    if (!st.exists || st.is_symlink || (st.mode_bits & kOthersBits) == 0) return;
    unsigned wanted = st.is_directory ? platform::kPrivateFolderMode : platform::kPrivateFileMode;
    // Keeps a program runnable: 0755 becomes 0700 here, where the fixed file mode would drop the
    // execute bit. Folders get the fixed folder mode either way.
    if (walk.keep_owner_bits && !st.is_directory) wanted = st.mode_bits & 0700;
    if (auto r = walk.files.set_mode(path, wanted); !r) {
        // Only the first failure's text is kept; later ones just raise the count.
        if (walk.done.failed++ == 0) walk.first_failure = fmt::format("{}: {}", path.string(), r.error().display());
        return;
    }
    ++(st.is_directory ? walk.done.folders : walk.done.files);
}

void walk_folder(Walk& walk, const std::filesystem::path& dir, int depth) {
    if (depth > kMaxDepth) return;
    auto entries = walk.files.list(dir);
    if (!entries) return;
    for (const auto& e : *entries) {
        if (e.error || ++walk.seen > kMaxEntries) return;
        const std::filesystem::path path = dir / e.name;
        tighten(walk, path, e.status);
        // A link is never entered, so the walk cannot leave the tree or go round in a loop.
        if (e.status.is_directory && !e.status.is_symlink) walk_folder(walk, path, depth + 1);
    }
}

}  // namespace

namespace {

Tightened make_private(const std::filesystem::path& dir, platform::FileSystem& files, bool keep_owner_bits,
                       std::string_view line) {
    Walk walk{files, {}, 0, {}, keep_owner_bits};
    auto st = files.status(dir);
    if (!st || !st->exists || !st->is_directory || st->is_symlink) return walk.done;
    // The top folder comes before its contents, so others lose the way in first.
    tighten(walk, dir, *st);
    walk_folder(walk, dir, 1);
    // A tree that was already private logs nothing.
    if (walk.done.files + walk.done.folders + walk.done.failed == 0) return walk.done;
    HLOG_WARN(kPathsTarget, std::string(line), {"dir", dir.string()}, {"files", walk.done.files}, {"folders", walk.done.folders},
              {"failed", walk.done.failed}, {"first_failure", walk.first_failure.empty() ? "-" : walk.first_failure});
    return walk.done;
}

}  // namespace

Tightened make_data_dir_private(const std::filesystem::path& dir, platform::FileSystem& files) {
    return make_private(dir, files, false,
                        "data folder: what an older run left readable by other users is private now (files 0600, "
                        "folders 0700)");
}

Tightened make_program_folder_private(const std::filesystem::path& dir, platform::FileSystem& files) {
    return make_private(dir, files, true,
                        "program folder: what an older run left readable by other users is private now (the group's "
                        "and others' bits off, folders 0700)");
}

}  // namespace halvern::core::paths
