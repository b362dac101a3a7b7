#include "platform/folder_security.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "platform/linux/errno_text.hpp"

namespace halvern::platform {

namespace {

// The uid of the last "(A;…;…;;;S-1-22-1-{uid})" entry, the owner's.
std::optional<uid_t> owner_uid(std::string_view sddl) {
    constexpr std::string_view kUnixUser = ";S-1-22-1-";
    auto at = sddl.rfind(kUnixUser);
    if (at == std::string_view::npos) return std::nullopt;
    auto digits = sddl.substr(at + kUnixUser.size());
    unsigned long uid = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), uid);
    if (ec != std::errc() || end == digits.data() || *end != ')') return std::nullopt;
    return static_cast<uid_t>(uid);
}

}  // namespace

std::expected<void, std::string> create_folder_with_sddl(const std::filesystem::path& folder, std::string_view sddl) {
    if (!sddl.starts_with("D:")) return std::unexpected(fmt::format("security descriptor: {}", "not a DACL"));
    if (::mkdir(folder.c_str(), 0700) != 0) return std::unexpected(errno_text(errno));
    if (::geteuid() == 0) {
        if (auto uid = owner_uid(sddl); uid && ::lchown(folder.c_str(), *uid, static_cast<gid_t>(-1)) != 0) {
            return std::unexpected(errno_text(errno));
        }
    }
    return {};
}

std::expected<bool, std::string> own_folder(const std::filesystem::path& dir, bool create) {
    if (create && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(fmt::format("create {}: {}", dir.string(), errno_text(errno)));
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        if (errno == ENOENT && !create) return false;
        return std::unexpected(fmt::format("stat {}: {}", dir.string(), errno_text(errno)));
    }
    if (S_ISLNK(st.st_mode)) return std::unexpected(fmt::format("{} is a link, not a folder of this user's", dir.string()));
    // This user's: the one we run as, really or effectively.
    if (!S_ISDIR(st.st_mode) || (st.st_uid != ::geteuid() && st.st_uid != ::getuid())) {
        return std::unexpected(fmt::format("{} is not a folder of this user's", dir.string()));
    }
    if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
        return std::unexpected(fmt::format("{} is open to other users (mode {:o}) and could not be closed: {}",
                                           dir.string(), st.st_mode & 07777, errno_text(errno)));
    }
    return true;
}

}  // namespace halvern::platform
