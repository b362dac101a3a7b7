#pragma once
// The settings' use of the one whole-record writer (`platform::replace_record`):
// a save replaces the target whole, retried for up to a second while
// another program holds it.
// A reader sees the old content or the new, never a mix.

#include <expected>
#include <filesystem>
#include <string_view>

#include "base/error.hpp"
#include "core/state/config/disk.hpp"
#include "platform/durable.hpp"

namespace halvern::core::config {

namespace fs = std::filesystem;

// Writes `bytes` as the new content of `path`: `platform::replace_record`
// with `replace_seams`.
// Blocks for at most about one second of retries. The new file is private
// (0600), whatever the old one's mode was.
[[nodiscard]] base::Result<void> write_file_replacing(const fs::path& path, std::string_view bytes,
                                                      const Disk& disk = Disk::system());

// The settings' way of replacing a file: `disk`'s random names, retried
// for up to a second while another program holds the target, its lines
// "config: …" under the settings' log target.
[[nodiscard]] platform::ReplaceSeams replace_seams(const Disk& disk);

// The first read of a record these saves write: what interrupted saves of
// `path` left beside it goes (`platform::clear_on_first_read` by `disk`'s
// files and clock, its lines "config: …"). Never fails.
void clear_on_first_read(const fs::path& path, const Disk& disk = Disk::system());

// Removes a temporary file; `why` ("not written", "not put in place") is
// for the log.
void discard_temp_file(const fs::path& tmp, std::string_view why, const Disk& disk = Disk::system());

}  // namespace halvern::core::config
