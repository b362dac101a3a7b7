#include "platform/own_log_file.hpp"

#include <fmt/format.h>

namespace halvern::platform {

FileResult<OwnLogFile> open_own_log_file(FileSystem& files, const std::filesystem::path& path) {
    auto appended = files.create(path, CreateMode::Append);
    if (appended) return OwnLogFile{std::move(*appended), std::nullopt};
    if (appended.error().kind != FileErrorKind::NotOwnFile) return std::unexpected(appended.error());
    auto fresh = files.create(path, CreateMode::Fresh);
    if (!fresh) return std::unexpected(fresh.error());
    return OwnLogFile{std::move(*fresh), appended.error().display()};
}

std::string fresh_log_file_note(const std::filesystem::path& path, std::string_view why) {
    return fmt::format("{} was not a file of its own ({}); a fresh one is started in its place, and the file it "
                       "named is left as it was",
                       path.filename().string(), why);
}

}  // namespace halvern::platform
