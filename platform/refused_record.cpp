#include "platform/refused_record.hpp"

#include <fmt/format.h>

#include <string>

#include "base/log/log.hpp"
#include "platform/instance_gate.hpp"

namespace halvern::platform {

namespace {

// The name freed, and the words for how: a folder (whatever it holds, and
// whoever's it is) is moved aside whole, never entered; anything else is
// removed as a name, so a file a link names stays as it was.
FileResult<std::string> free_the_name(FileSystem& files, const std::filesystem::path& path) {
    auto st = files.status(path);
    if (st && st->exists && st->is_directory && !st->is_symlink) {
        auto aside = files.set_aside(path);
        if (!aside) return std::unexpected(aside.error());
        if (!*aside) return std::unexpected(FileError{FileErrorKind::NotFound, base::Error("gone meanwhile")});
        return fmt::format("it is moved aside to {}, and what it holds is left as it was", (*aside)->filename().string());
    }
    auto removed = files.remove(path);
    if (!removed) return std::unexpected(removed.error());
    return std::string("the name is removed, and what it named is left as it was");
}

}  // namespace

void remove_refused_record(FileSystem& files, const std::filesystem::path& path, const FileError& refused,
                           std::string_view log_target, std::string_view who) {
    if (refused.kind != FileErrorKind::NotOwnFile) return;
    const std::string said = fmt::format("{}: {} was no file of this user's ({})", who, path.filename().string(),
                                         refused.display());
    // The target is the caller's, known only here: the line goes through
    // the call made for a target given at run time.
    when_the_instance([&files, path, said, target = std::string(log_target)] {
        auto freed = free_the_name(files, path);
        if (!freed && freed.error().kind == FileErrorKind::NotFound) return;  // gone meanwhile
        if (freed) {
            HLOG_DYN(log::Level::Warn, target, fmt::format("{}; {}", said, *freed), {"path", path.string()});
            return;
        }
        HLOG_DYN(log::Level::Warn, target,
                 fmt::format("{}; the name could not be removed: {}", said, freed.error().display()),
                 {"path", path.string()});
    });
}

}  // namespace halvern::platform
