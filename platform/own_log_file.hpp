#pragma once
// A log file opened for appending, never through a link: lines appended
// through one would grow a file of someone else's choice. Where the name
// holds what is not a file of the log's own (a link, a file with another
// name besides, not a regular file), a fresh file is started in its place:
// the name is removed as a name, so the file it named stays as it was, and
// the caller says so in one line of the log's own.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "platform/files.hpp"

namespace halvern::platform {

struct OwnLogFile {
    std::unique_ptr<WritableFile> file;
    // When a fresh file was started: what stood at the name, and why it was
    // not appended to ("a link, never written through").
    std::optional<std::string> replaced;
};

[[nodiscard]] FileResult<OwnLogFile> open_own_log_file(FileSystem& files, const std::filesystem::path& path);

// The one line a log says when its file was started afresh: "{name} was not
// a file of its own ({why}); a fresh one is started in its place, and the
// file it named is left as it was".
[[nodiscard]] std::string fresh_log_file_note(const std::filesystem::path& path, std::string_view why);

}  // namespace halvern::platform
