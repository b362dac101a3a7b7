#pragma once
// A record that does not read is kept, byte for byte, beside itself before
// anything replaces it: "{name}.damaged-{stamp}" (or "-{stamp}-{n}" when that
// name is taken). The copy is a file of its own written from the bytes the
// reader read: the record is neither moved nor given a second name, so a
// process killed at any moment of the repair leaves it in place as it was,
// one name and all, and the next start reads it as this one did (a record
// with two names is no record to read). What stands at a record's name
// that is no file of this user's is never read: it is moved aside, as a
// name, to the same names.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "base/error.hpp"
#include "core/state/config/disk.hpp"

namespace halvern::core {

// The copy of `bytes` (what was read at `path`): made new, written, flushed
// and its folder flushed; its path. A copy cut short is removed.
[[nodiscard]] base::Result<std::filesystem::path> keep_damaged_copy(const std::filesystem::path& path,
                                                                    std::string_view bytes, std::int64_t stamp_ms,
                                                                    const Disk& disk);

// The same copy, of all `path` holds, read from one opening of it as a file
// of this user's: for a record read only in part (too large to read whole).
[[nodiscard]] base::Result<std::filesystem::path> keep_damaged_file_whole(const std::filesystem::path& path,
                                                                          std::int64_t stamp_ms, const Disk& disk);

// What stands at `path`, moved as a name (a link, never followed; a folder
// whole, never entered); its new path, or none when nothing stood there.
[[nodiscard]] base::Result<std::optional<std::filesystem::path>> set_not_own_aside(const std::filesystem::path& path,
                                                                                   std::int64_t stamp_ms,
                                                                                   const Disk& disk);

}  // namespace halvern::core
