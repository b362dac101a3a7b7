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

}  // namespace halvern::platform
