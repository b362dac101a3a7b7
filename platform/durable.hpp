#pragma once
// The one rule for records that must survive a power cut, not only a crash:
// a file that replaces a record has its data on the disk before the rename
// that puts it in place (else the rename may reach the disk first and leave
// an empty or partial record), and the folder is flushed after the rename
// (else the old record may come back). Every durable writer goes through
// these steps; a writer whose record may stay unflushed for a while (an
// append, a write the record's thread flushes next) says so where it skips
// them.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/files.hpp"

namespace halvern::platform {

// Makes `path` (per `mode`, private when new), writes all of `bytes`,
// flushes them to the disk and closes the file.
[[nodiscard]] FileResult<void> write_flushed(FileSystem& files, const fs::path& path, std::string_view bytes,
                                             CreateMode mode = CreateMode::Truncate);

// Flushes the folder of `path` after a rename or a new file in it. A failure
// is logged, not returned: the change is made, only its surviving a power
// cut is in doubt, and the caller's record is as good as it gets.
void flush_folder_of(FileSystem& files, const fs::path& path);

enum class Overwrite {
    Replace,  // the new file replaces the target
    Never,    // the target must not exist (a record written once)
};

// Renames `from` over `to` (or only to a free name), then flushes the folder.
[[nodiscard]] FileResult<void> rename_durably(FileSystem& files, const fs::path& from, const fs::path& to,
                                              Overwrite overwrite = Overwrite::Replace);

// A record replaced whole, by these steps: a temporary file of this write's
// own beside it (".{name}.{uuid}.tmp", so two writers, two copies of the
// program at a hand-over among them, never share one), flushed, renamed
// over the record, the folder flushed. Any failure removes the temporary
// file and leaves the record as it was: "write {tmp}: {error}" or "rename
// {tmp} to {path}: {error}". What a kill leaves behind carries the name
// that `core::config::remove_crashed_temp_files` clears at a start.
[[nodiscard]] std::expected<void, std::string> replace_record(FileSystem& files, const fs::path& path,
                                                              std::string_view bytes);

}  // namespace halvern::platform
