#include "platform/refused_record.hpp"

#include <fmt/format.h>

#include <string>

#include "base/log/log.hpp"
#include "platform/instance_gate.hpp"

namespace halvern::platform {

void remove_refused_record(FileSystem& files, const std::filesystem::path& path, const FileError& refused,
                           std::string_view log_target, std::string_view who) {
    if (refused.kind != FileErrorKind::NotOwnFile) return;
    const std::string said = fmt::format("{}: {} was no file of this user's ({})", who, path.filename().string(),
                                         refused.display());
    when_the_instance([&files, path, said, target = std::string(log_target)] {
        auto removed = files.remove(path);
        if (!removed && removed.error().kind == FileErrorKind::NotFound) return;  // gone meanwhile
        if (removed) {
            HLOG_WARN(target, said + "; the name is removed, and what it named is left as it was",
                      {"path", path.string()});
            return;
        }
        HLOG_WARN(target, fmt::format("{}; the name could not be removed: {}", said, removed.error().display()),
                  {"path", path.string()});
    });
}

}  // namespace halvern::platform
