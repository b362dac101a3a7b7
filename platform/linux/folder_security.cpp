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

namespace {

// Folders a path may pass through by links before the walk gives up, as the
// system does.
constexpr int kMostLinks = 40;

bool writable_by_others(const struct stat& st) { return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// The user the check is for: the one we run as, really or effectively.
struct User {
    [[nodiscard]] bool is(uid_t uid) const { return uid == ::geteuid() || uid == ::getuid(); }
    [[nodiscard]] bool trusts(uid_t uid) const { return uid == 0 || is(uid); }
};

// The way to a folder, walked from the root one name at a time: each
// folder on it is this user's or root's, and none may be written by other
// users, but a sticky one (such as /tmp), where only the owner of a name
// may move or remove it, when the name we go on to is this user's (or
// root's, whom the folder's own rights do not bind anyway). A link
// on the way is followed, and the way it leads is walked the same; its
// own folder was checked, so no one else can change it. The folder the
// way reaches, without a link in it; the refusal, in words, else. Missing:
// none when a name on the way does not exist.
class Way {
public:
    Way(User user, const std::filesystem::path& shown) : user_(user), shown_(shown) {}

    std::expected<std::optional<std::filesystem::path>, std::string> walk(const std::filesystem::path& path) {
        std::filesystem::path at = "/";
        struct stat st {};
        if (::lstat("/", &st) != 0) return std::unexpected(fmt::format("stat /: {}", errno_text(errno)));
        if (auto refused = folder_refused(at, st)) return std::unexpected(*refused);
        bool sticky_open = writable_by_others(st);
        for (const auto& part : path.relative_path()) {
            if (part.empty() || part == ".") continue;
            if (part == "..") {
                at = at.parent_path();
                if (::lstat(at.c_str(), &st) != 0) return std::unexpected(fmt::format("stat {}: {}", at.string(), errno_text(errno)));
                sticky_open = writable_by_others(st);
                continue;
            }
            const std::filesystem::path next = at / part;
            if (::lstat(next.c_str(), &st) != 0) {
                if (errno == ENOENT) return std::optional<std::filesystem::path>();
                return std::unexpected(fmt::format("stat {}: {}", next.string(), errno_text(errno)));
            }
            // In a folder others may write, only the owner of a name (and
            // the folder's owner, this user or root) may move it.
            if (sticky_open && !user_.trusts(st.st_uid)) {
                return std::unexpected(fmt::format(
                    "{}: {} is another user's (uid {}) in a folder others may write, so they could change the way "
                    "to it",
                    shown_.string(), next.string(), st.st_uid));
            }
            if (S_ISLNK(st.st_mode)) {
                if (++links_ > kMostLinks) return std::unexpected(fmt::format("{}: too many links on the way to it", shown_.string()));
                char target[4096];
                const ssize_t n = ::readlink(next.c_str(), target, sizeof target - 1);
                if (n < 0) return std::unexpected(fmt::format("read the link {}: {}", next.string(), errno_text(errno)));
                const std::filesystem::path to(std::string(target, static_cast<std::size_t>(n)));
                auto reached = walk(to.is_absolute() ? to : at / to);
                if (!reached || !*reached) return reached;
                at = **reached;
                if (::lstat(at.c_str(), &st) != 0) return std::unexpected(fmt::format("stat {}: {}", at.string(), errno_text(errno)));
                sticky_open = writable_by_others(st);
                continue;
            }
            if (auto refused = folder_refused(next, st)) return std::unexpected(*refused);
            at = next;
            sticky_open = writable_by_others(st);
        }
        return std::optional<std::filesystem::path>(at);
    }

private:
    // What makes `folder` one that another user could change the way
    // through; none when it is sound.
    std::optional<std::string> folder_refused(const std::filesystem::path& folder, const struct stat& st) const {
        if (!S_ISDIR(st.st_mode)) return fmt::format("{}: {} on the way to it is not a folder", shown_.string(), folder.string());
        if (!user_.trusts(st.st_uid)) {
            return fmt::format("{}: the folder {} on the way to it is another user's (uid {}), who could change the "
                               "way to it",
                               shown_.string(), folder.string(), st.st_uid);
        }
        if (writable_by_others(st) && (st.st_mode & S_ISVTX) == 0) {
            return fmt::format("{}: the folder {} on the way to it may be written by other users (mode {:o}), who "
                               "could change the way to it",
                               shown_.string(), folder.string(), st.st_mode & 07777);
        }
        return std::nullopt;
    }

    User user_;
    const std::filesystem::path& shown_;
    int links_ = 0;
};

// Makes the folders missing on the way to `dir` (its own parent included),
// each 0700, from the outermost in; the way that exists was walked first.
std::expected<void, std::string> make_missing_way(const std::filesystem::path& dir) {
    std::filesystem::path at = dir.root_path();
    for (const auto& part : dir.parent_path().relative_path()) {
        at /= part;
        struct stat st {};
        if (::lstat(at.c_str(), &st) == 0) continue;
        if (errno != ENOENT || (::mkdir(at.c_str(), 0700) != 0 && errno != EEXIST)) {
            return std::unexpected(fmt::format("create {}: {}", at.string(), errno_text(errno)));
        }
    }
    return {};
}

std::expected<bool, std::string> own_folder_for(User user, const std::filesystem::path& given, bool create) {
    std::error_code ec;
    const std::filesystem::path dir = std::filesystem::absolute(given, ec);
    if (ec) return std::unexpected(fmt::format("{}: {}", given.string(), ec.message()));
    // The way to it first: nothing is made, nor trusted, where another user
    // could change the way; what is missing on it is made only below what
    // was walked, then the whole way walked again.
    Way way(user, dir);
    auto parent = way.walk(dir.parent_path());
    if (!parent) return std::unexpected(parent.error());
    if (!*parent) {
        if (!create) return false;
        if (auto made = make_missing_way(dir); !made) return std::unexpected(made.error());
        Way again(user, dir);
        parent = again.walk(dir.parent_path());
        if (!parent) return std::unexpected(parent.error());
        if (!*parent) return std::unexpected(fmt::format("create {}: {}", dir.string(), errno_text(ENOENT)));
    }
    if (create && ::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(fmt::format("create {}: {}", dir.string(), errno_text(errno)));
    }
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) {
        if (errno == ENOENT && !create) return false;
        return std::unexpected(fmt::format("stat {}: {}", dir.string(), errno_text(errno)));
    }
    if (S_ISLNK(st.st_mode)) return std::unexpected(fmt::format("{} is a link, not a folder of this user's", dir.string()));
    if (!S_ISDIR(st.st_mode) || !user.is(st.st_uid)) {
        return std::unexpected(fmt::format("{} is not a folder of this user's", dir.string()));
    }
    if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
        return std::unexpected(fmt::format("{} is open to other users (mode {:o}) and could not be closed: {}",
                                           dir.string(), st.st_mode & 07777, errno_text(errno)));
    }
    return true;
}

}  // namespace

std::expected<bool, std::string> own_folder(const std::filesystem::path& dir, bool create) {
    return own_folder_for(User{}, dir, create);
}

}  // namespace halvern::platform
