#pragma once
// Whole-folder and whole-file operations over the file seam.

#include <filesystem>

#include "platform/files.hpp"

namespace halvern::core {

// Removes `path` with everything below it (links are removed, not followed).
[[nodiscard]] platform::FileResult<void> remove_tree(platform::FileSystem& files, const std::filesystem::path& path);

// Copies the bytes of `from` into a new (private) or emptied file `to`,
// flushed.
[[nodiscard]] platform::FileResult<void> copy_file(platform::FileSystem& files, const std::filesystem::path& from,
                                                   const std::filesystem::path& to);

}  // namespace halvern::core
