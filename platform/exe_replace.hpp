#pragma once
// Replacing the file of a running executable so that its path always holds
// a whole program: the new bytes are copied from a held, verified
// descriptor to ".{stem}.{32 letters}.__temp__.exe" beside the image, their
// data flushed, that copy renamed over the image path (Linux replaces a
// running image's name; the running process keeps its old file), and the
// folder flushed. A kill or power cut at any moment leaves the old file or
// the new one at the path, never none.

#include <filesystem>
#include <string_view>

#include "platform/files.hpp"

namespace halvern::platform {

// The name of the facility, as the swap's log line shows it.
inline constexpr const char* kExeReplacerName = "atomic rename over the image";

// Copies what `source_fd` holds (read from its start) over `image`, with the
// permission bits `mode_bits`. The error of the failed step, naming it and
// its file ("write {copy}: …", "rename {copy} to {image}: …"); "path has no
// parent" for an image path without a folder. A copy cut short is removed.
[[nodiscard]] FileResult<void> replace_exe_file(FileSystem& files, int source_fd, const fs::path& image,
                                                unsigned mode_bits);

// Whether `name`, in the image's folder, is the copy of a replacement of
// `image` that a kill cut short (".{stem}.{32 letters}.__temp__.exe"): the
// next start removes it.
[[nodiscard]] bool is_replacement_leftover(std::string_view name, const fs::path& image);

}  // namespace halvern::platform
