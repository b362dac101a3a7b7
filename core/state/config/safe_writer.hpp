#pragma once
// The one safe writer of whole files: the new content goes to a uniquely
// named temporary file beside the target, is flushed and then moved over the
// target in one rename, retried for up to a second while another program
// holds the target. A reader sees the old content or the new, never a mix.

#include <expected>
#include <filesystem>
#include <string_view>

#include "base/error.hpp"
#include "core/state/config/disk.hpp"

namespace halvern::core::config {

namespace fs = std::filesystem;

// Writes `bytes` as the new content of `path`. Blocks for at most about one
// second of retries. The new file is private (0600), whatever the old one's
// mode was.
[[nodiscard]] base::Result<void> write_file_replacing(const fs::path& path, std::string_view bytes,
                                                      const Disk& disk = Disk::system());

// How a replace failed. `held` when the new content was written and flushed
// but the target stayed held by another program (or access to it was denied)
// through every try: the one failure a caller may work around by writing the
// target in place. Any other failure (no space, a failed flush, a rename
// refused for another reason) is not held.
struct ReplaceFailure {
    base::Error error;
    bool held = false;
};

// `write_file_replacing`, telling a held target from every other failure.
[[nodiscard]] std::expected<void, ReplaceFailure> replace_file(const fs::path& path, std::string_view bytes,
                                                               const Disk& disk = Disk::system());

// Removes what interrupted saves of `path` left beside it (".{name}.*.tmp"
// at least 60 seconds old). Never fails.
void remove_crashed_temp_files(const fs::path& path, const Disk& disk = Disk::system());

// Removes a temporary file; `why` ("not written", "not put in place") is
// for the log.
void discard_temp_file(const fs::path& tmp, std::string_view why, const Disk& disk = Disk::system());

}  // namespace halvern::core::config
