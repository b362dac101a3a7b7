#include "app/src/helper/game_helper/setup/install_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <dirent.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "game-helper/record/checks.hpp"
#include "platform/durable.hpp"
#include "platform/files.hpp"
#include "platform/linux/errno_text.hpp"

namespace halvern::app::game_helper {

namespace {

namespace fs = std::filesystem;
namespace rec = ::halvern::game_helper;

std::string hex(const unsigned char* bytes, unsigned n) {
    std::string out;
    for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", bytes[i]);
    return out;
}

// The SHA-256 of the file `name` in the folder `dir_fd`, as read back from
// the disk.
std::expected<std::string, std::string> hash_file_at(int dir_fd, const char* name) {
    int fd = ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return std::unexpected(platform::errno_text(errno));
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    char buf[65'536];
    ssize_t n = 0;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) EVP_DigestUpdate(ctx, buf, static_cast<std::size_t>(n));
    int err = n < 0 ? errno : 0;
    ::close(fd);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned len = 0;
    EVP_DigestFinal_ex(ctx, digest, &len);
    EVP_MD_CTX_free(ctx);
    if (err != 0) return std::unexpected(platform::errno_text(err));
    return hex(digest, len);
}

// The contents of `user`, removed through descriptors: no name is resolved
// again after it was opened, links are unlinked themselves, and a folder on
// another device (a mount) is refused rather than entered.
std::expected<void, std::string> remove_tree_at(int parent, const char* name, dev_t device) {
    int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOTDIR || errno == ELOOP) {
            if (::unlinkat(parent, name, 0) != 0 && errno != ENOENT) return std::unexpected(platform::errno_text(errno));
            return {};
        }
        if (errno == ENOENT) return {};
        return std::unexpected(platform::errno_text(errno));
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_dev != device) {
        ::close(fd);
        return std::unexpected(fmt::format("{} is another file system's", name));
    }
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        int err = errno;
        ::close(fd);
        return std::unexpected(platform::errno_text(err));
    }
    std::expected<void, std::string> result;
    while (auto* entry = ::readdir(dir)) {
        std::string_view child = entry->d_name;
        if (child == "." || child == "..") continue;
        result = remove_tree_at(::dirfd(dir), entry->d_name, device);
        if (!result) break;
    }
    ::closedir(dir);
    if (!result) return result;
    if (::unlinkat(parent, name, AT_REMOVEDIR) != 0 && errno != ENOENT) return std::unexpected(platform::errno_text(errno));
    return {};
}

}  // namespace

std::optional<std::string> untrusted_folder_why(const FolderFacts& folder, std::uint32_t owner_uid) {
    if (folder.link) return std::string("a link");
    if (!S_ISDIR(folder.mode)) return std::string("not a folder");
    if (folder.uid != owner_uid && folder.uid != 0) return fmt::format("another user's (uid {})", folder.uid);
    if ((folder.mode & S_IWOTH) != 0 && (folder.mode & S_ISVTX) == 0) {
        return fmt::format("open to other users' writes (mode {:o})", folder.mode & 07777);
    }
    return std::nullopt;
}

std::expected<InstallFolder, std::string> open_install_folder(const fs::path& program_files, const fs::path& below,
                                                             bool create) {
    const std::uint32_t owner = ::getuid();
    if (create) {
        // Program Files and what it lies in are every user's to read, as a
        // system folder is (the file layer's folders are private); each
        // part that exists is left as it is, and checked below.
        fs::path part;
        for (const auto& name : program_files) {
            part /= name;
            (void)::mkdir(part.c_str(), 0755);
        }
    }
    InstallFolder found;
    int fd = ::open(program_files.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT && !create) return found;
        return std::unexpected(fmt::format("{}: {}", program_files.string(), platform::errno_text(errno)));
    }
    fs::path at = program_files;
    // `ours`: a folder the set-ups make. One of the owner's that an earlier
    // set-up left open to everyone's writes is the owner's to close: closed
    // here, by its descriptor, before anything is read or written in it.
    auto check = [&](int folder, bool ours) -> std::optional<std::string> {
        struct stat st {};
        if (::fstat(folder, &st) != 0) return platform::errno_text(errno);
        const unsigned mode = st.st_mode & 07777;
        if (ours && st.st_uid == owner && (mode & S_IWOTH) != 0 && (mode & S_ISVTX) == 0) {
            const unsigned closed = mode & ~static_cast<unsigned>(S_IWGRP | S_IWOTH);
            if (::fchmod(folder, closed) != 0) {
                return fmt::format("open to other users' writes (mode {:o}) and could not be closed: {}", mode,
                                   platform::errno_text(errno));
            }
            found.closed.push_back(
                fmt::format("{} was open to other users' writes (mode {:o}); closed to {:o}", at.string(), mode, closed));
            st.st_mode = (st.st_mode & ~07777u) | closed;
        }
        return untrusted_folder_why({st.st_uid, st.st_mode, false}, owner);
    };
    if (auto why = check(fd, false)) {
        ::close(fd);
        return std::unexpected(fmt::format("{} is {}", at.string(), *why));
    }
    std::vector<fs::path> parts(below.begin(), below.end());
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const std::string name = parts[i].string();
        at /= name;
        if (create && ::mkdirat(fd, name.c_str(), 0755) != 0 && errno != EEXIST) {
            const int err = errno;
            ::close(fd);
            return std::unexpected(fmt::format("{}: {}", at.string(), platform::errno_text(err)));
        }
        int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        const int err = errno;
        ::close(fd);
        if (next < 0) {
            if (err == ENOENT && !create) return found;
            // O_NOFOLLOW on a link, O_DIRECTORY on a file.
            if (err == ELOOP || err == ENOTDIR) return std::unexpected(fmt::format("{} is a link or not a folder", at.string()));
            return std::unexpected(fmt::format("{}: {}", at.string(), platform::errno_text(err)));
        }
        fd = next;
        if (auto why = check(fd, true)) {
            ::close(fd);
            return std::unexpected(fmt::format("{} is {}", at.string(), *why));
        }
    }
    // Read by the helper that runs without rights; set on the folder opened,
    // never through a name that could have been swapped.
    if (create && ::fchmod(fd, 0755) != 0) {
        const int err = errno;
        ::close(fd);
        return std::unexpected(fmt::format("{}: {}", at.string(), platform::errno_text(err)));
    }
    ::close(fd);
    found.found = true;
    return found;
}

std::optional<std::string> launch_exe_warning(const fs::path& launch_exe, std::uint32_t owner_uid) {
    struct stat exe {};
    if (::stat(launch_exe.c_str(), &exe) != 0) return std::nullopt;
    if (exe.st_uid == owner_uid || exe.st_uid == 0) return std::nullopt;
    struct stat folder {};
    const fs::path parent = launch_exe.parent_path();
    if (::stat(parent.c_str(), &folder) != 0) return std::nullopt;
    const bool others_write = (folder.st_uid != owner_uid && folder.st_uid != 0) ||
                              ((folder.st_mode & S_IWOTH) != 0 && (folder.st_mode & S_ISVTX) == 0);
    if (!others_write) return std::nullopt;
    return fmt::format("the launch exe {} belongs to another user (uid {}) and lies in a folder others can write ({}): "
                       "whoever writes there chooses what the task starts",
                       launch_exe.string(), exe.st_uid, parent.string());
}

std::expected<void, std::string> write_helper_program(const fs::path& dir, std::string_view bytes, std::string_view sha256) {
    auto path = dir / kHelperFile;
    auto failed = [&](std::string error) { return std::unexpected(fmt::format("{} not written: {}", path.string(), error)); };
    platform::ReplaceSeams seams;
    // The helper runs it without rights of its own.
    seams.file_mode = 0755;
    // The folder is held open once and refused when it is a link: no name
    // on the way is looked up again, no link written through.
    seams.folder = platform::RecordFolder::HeldNoLink;
    seams.who = "helper program";
    if (auto written = platform::replace_record(platform::real_files(), path, bytes, seams); !written) {
        return failed(written.error().display());
    }
    // What the record will vouch for is what lies on the disk.
    int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dir_fd < 0) return failed(platform::errno_text(errno));
    auto digest = hash_file_at(dir_fd, std::string(kHelperFile).c_str());
    ::close(dir_fd);
    if (!digest) return failed(digest.error());
    if (*digest != sha256) return failed(fmt::format("its SHA-256 is {}, not the carried {}", *digest, sha256));
    return {};
}

std::expected<void, std::string> write_record_json(const fs::path& dir, const rec::Record& record) {
    if (auto bad = rec::check_record(record)) return std::unexpected(fmt::format("the record would not be valid: {}", *bad));
    if (auto written = rec::write_record(dir, record); !written) {
        return std::unexpected(fmt::format("record.json not written: {}", written.error()));
    }
    return {};
}

std::string user_folder_sddl(std::string_view sid) {
    return fmt::format("D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;{})", sid);
}

std::expected<void, std::string> remove_helper_files(const fs::path& dir, platform::FileSystem& files,
                                                     const RemovalClock& clock, const SetupLogLine& debug) {
    // "halvern-game-helper.exe.tmp", "record.json.tmp" and "state.json.tmp":
    // what older versions' writers left.
    static constexpr std::string_view kList[] = {"halvern-game-helper.exe.tmp", kHelperFile, "record.json",
                                                 "record.json.tmp", "state.json", "state.json.tmp"};
    static constexpr std::string_view kReplaced[] = {kHelperFile, "record.json", "state.json"};
    auto remove_one = [&](std::string_view name) -> std::expected<void, std::string> {
        auto deadline = clock.now() + kRemoveRetryFor;
        while (true) {
            auto removed = files.remove(dir / name);
            if (removed) {
                debug(fmt::format("{} removed", name));
                return {};
            }
            if (removed.error().kind == platform::FileErrorKind::NotFound) return {};
            if (clock.now() >= deadline) return std::unexpected(fmt::format("{}: {}", name, removed.error().display()));
            clock.sleep(kRemoveRetryEvery);
        }
    };
    for (auto name : kList) {
        if (auto removed = remove_one(name); !removed) return removed;
    }
    // The temporaries of the record writer, when a write was cut short.
    if (auto entries = files.list(dir); entries) {
        for (const auto& e : *entries) {
            if (e.status.is_directory) continue;
            bool temporary = std::ranges::any_of(kReplaced, [&](auto target) {
                return platform::is_replace_temporary(e.name, target);
            });
            if (!temporary) continue;
            if (auto removed = remove_one(e.name); !removed) return removed;
        }
    } else if (entries.error().kind != platform::FileErrorKind::NotFound) {
        return std::unexpected(fmt::format("the folder not listed: {}", entries.error().display()));
    }
    int parent = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent < 0) return std::unexpected(fmt::format("user\\: {}", platform::errno_text(errno)));
    struct stat st {};
    bool present = ::fstatat(parent, "user", &st, AT_SYMLINK_NOFOLLOW) == 0;
    std::expected<void, std::string> result;
    if (present) {
        struct stat top {};
        ::fstat(parent, &top);
        result = remove_tree_at(parent, "user", top.st_dev);
    }
    ::close(parent);
    if (!result) return std::unexpected(fmt::format("user\\: {}", result.error()));
    if (present) debug("user\\ removed");
    return {};
}

}  // namespace halvern::app::game_helper
