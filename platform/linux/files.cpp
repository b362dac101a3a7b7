#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "platform/files.hpp"
#include "platform/record_reading.hpp"

namespace halvern::platform {

FileError file_error_from_errno(int err) {
    FileErrorKind kind = FileErrorKind::Other;
    switch (err) {
        case ENOENT:
        case ENOTDIR: kind = FileErrorKind::NotFound; break;
        case EEXIST: kind = FileErrorKind::AlreadyExists; break;
        case EACCES:
        case EPERM: kind = FileErrorKind::PermissionDenied; break;
        case EBUSY:
        case ETXTBSY: kind = FileErrorKind::Held; break;
        default: break;
    }
    return FileError{kind, base::Error(std::error_code(err, std::system_category()))};
}

namespace {

std::unexpected<FileError> os_failure() { return std::unexpected(file_error_from_errno(errno)); }

std::unexpected<FileError> not_own_file(std::string_view what) {
    return std::unexpected(
        FileError{FileErrorKind::NotOwnFile, base::Error(fmt::format("{}, never written through", what))});
}

FileStatus status_of(const struct stat& st, bool is_link, uid_t own) {
    FileStatus s;
    s.exists = true;
    s.is_directory = S_ISDIR(st.st_mode);
    s.is_regular = S_ISREG(st.st_mode);
    s.is_symlink = is_link;
    s.size = static_cast<std::uint64_t>(st.st_size);
    s.modified_unix_ms = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
    s.mode_bits = static_cast<unsigned>(st.st_mode & 07777);
    s.names = static_cast<std::uint64_t>(st.st_nlink);
    s.of_another_user = st.st_uid != own;
    return s;
}

class PosixFile final : public WritableFile {
public:
    explicit PosixFile(int fd) : fd_(fd) {}
    ~PosixFile() override {
        if (fd_ >= 0) ::close(fd_);
    }
    [[nodiscard]] int fd() const { return fd_; }

    FileResult<void> write(std::span<const std::uint8_t> bytes) override {
        std::size_t done = 0;
        while (done < bytes.size()) {
            ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
            if (n < 0) {
                if (errno == EINTR) continue;
                return os_failure();
            }
            done += static_cast<std::size_t>(n);
        }
        return {};
    }

    FileResult<std::size_t> write_some(std::span<const std::uint8_t> bytes) override {
        for (;;) {
            ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) return os_failure();
        }
    }

    FileResult<void> flush() override {
        // EINVAL: a pipe or another special file, which holds nothing to
        // flush. A changed mode is not needed to read the data back, so
        // fdatasync may leave it behind: then the whole inode goes.
        int r = mode_changed_ ? ::fsync(fd_) : ::fdatasync(fd_);
        if (r != 0 && errno != EINVAL) return os_failure();
        return {};
    }

    FileResult<void> set_mode(unsigned mode_bits) override {
        if (::fchmod(fd_, static_cast<mode_t>(mode_bits)) != 0) return os_failure();
        mode_changed_ = true;
        return {};
    }

    FileResult<void> close() override {
        int fd = fd_;
        fd_ = -1;
        if (fd >= 0 && ::close(fd) != 0) return os_failure();
        return {};
    }

private:
    int fd_;
    bool mode_changed_ = false;
};

// Some file systems cannot flush a folder; their renames are as durable as
// they get.
FileResult<void> flush_folder_fd(int fd) {
    if (::fsync(fd) != 0 && errno != EINVAL && errno != ENOTSUP) return os_failure();
    return {};
}

// Empties the folder held by `fd`, and closes it. Each name is looked up
// in the folder by its descriptor and a folder among them is opened without
// following a link, so a name swapped for a link meanwhile is removed as a
// name and what it points at stays.
FileResult<void> empty_folder(int fd) {
    DIR* d = ::fdopendir(fd);
    if (!d) {
        auto failure = os_failure();
        ::close(fd);
        return failure;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> held(d, ::closedir);
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d);
        if (!e) {
            if (errno != 0) return os_failure();
            return {};
        }
        const std::string_view name = e->d_name;
        if (name == "." || name == "..") continue;
        if (::unlinkat(fd, e->d_name, 0) == 0 || errno == ENOENT) continue;
        if (errno != EISDIR && errno != EPERM) return os_failure();
        const int child = ::openat(fd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child < 0) {
            if (errno == ENOENT) continue;
            return os_failure();
        }
        if (auto r = empty_folder(child); !r) return r;
        if (::unlinkat(fd, e->d_name, AT_REMOVEDIR) != 0 && errno != ENOENT) return os_failure();
    }
}

class PosixHeldFolder final : public HeldFolder {
public:
    PosixHeldFolder(fs::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    ~PosixHeldFolder() override { ::close(fd_); }
    PosixHeldFolder(const PosixHeldFolder&) = delete;
    PosixHeldFolder& operator=(const PosixHeldFolder&) = delete;

    const fs::path& path() const override { return path_; }

    FileResult<std::unique_ptr<WritableFile>> create_new(const std::string& name) override {
        int fd = ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          static_cast<mode_t>(kPrivateFileMode));
        if (fd < 0) return os_failure();
        return std::make_unique<PosixFile>(fd);
    }

    FileResult<void> rename(const std::string& from, const std::string& to) override {
        if (::renameat(fd_, from.c_str(), fd_, to.c_str()) != 0) return os_failure();
        return {};
    }

    FileResult<void> remove(const std::string& name) override {
        if (::unlinkat(fd_, name.c_str(), 0) != 0) return os_failure();
        return {};
    }

    FileResult<void> flush() override { return flush_folder_fd(fd_); }

private:
    fs::path path_;
    int fd_;
};

FileResult<void> copy_bytes(int in, PosixFile& out) {
    bool moved_any = false;
    for (;;) {
        ssize_t n = ::copy_file_range(in, nullptr, out.fd(), nullptr, std::size_t{1} << 30, 0);
        if (n > 0) {
            moved_any = true;
            continue;
        }
        // Nothing moved at all: an empty file, or one the kernel cannot
        // copy by itself (a /proc file tells no size): read it.
        if (n == 0) {
            if (moved_any) return {};
            break;
        }
        if (errno == EINTR) continue;
        if (moved_any || (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)) {
            return os_failure();
        }
        break;
    }
    std::vector<std::uint8_t> buf(std::size_t{1} << 20);
    for (;;) {
        ssize_t n = ::read(in, buf.data(), buf.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_failure();
        }
        if (n == 0) return {};
        if (auto w = out.write(std::span<const std::uint8_t>(buf.data(), static_cast<std::size_t>(n))); !w) return w;
    }
}

// What stands at a name that is not a record of `own_uid`'s to read, in
// words; none for a regular file of that user's with one name.
std::optional<std::string> not_own_read(const struct stat& st, uid_t own_uid) {
    if (S_ISDIR(st.st_mode)) return "a folder";
    if (S_ISFIFO(st.st_mode)) return "a pipe";
    if (S_ISSOCK(st.st_mode)) return "a socket";
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
    if (!S_ISREG(st.st_mode)) return "not a regular file";
    if (st.st_uid != own_uid) return fmt::format("another user's file (uid {})", st.st_uid);
    if (st.st_nlink > 1) return fmt::format("a file with {} names", st.st_nlink);
    return std::nullopt;
}

// What stands at `path` that is not a record of `own`'s, in words, looked at
// when an opening failed (a socket, a device whose driver is missing or a
// file the user may not open cannot be opened at all, so the opening
// itself never sees them); none when it is a regular file of that user's
// with one name, or nothing stands there.
std::optional<std::string> what_stands_at(const fs::path& path, uid_t own) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    if (S_ISLNK(st.st_mode)) return "a link";
    return not_own_read(st, own);
}

// The one opening of a record or a log for reading. It follows no link at
// the name and waits on no pipe (O_NONBLOCK: a fifo with no writer opens at
// once), then asks what it opened: a regular file of `own`'s with this one
// name is read, anything else is refused (NotOwnFile) before a byte is
// taken, with what stood there in words; so is what could not be opened at
// all for what it is (a socket). Reads after it block as usual. What the
// opening saw, its bytes and a mode change come through its descriptor.
class PosixOpenedRecord final : public OpenedRecord {
public:
    ~PosixOpenedRecord() override {
        if (fd_ >= 0) ::close(fd_);
    }
    PosixOpenedRecord(const PosixOpenedRecord&) = delete;
    PosixOpenedRecord& operator=(const PosixOpenedRecord&) = delete;

    static FileResult<std::unique_ptr<PosixOpenedRecord>> open(const fs::path& path, uid_t own) {
        int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) {
            const int err = errno;
            if (err == ELOOP) return not_read("a link");
            if (err != ENOENT && err != ENOTDIR) {
                if (auto what = what_stands_at(path, own)) return not_read(*what);
            }
            return std::unexpected(file_error_from_errno(err));
        }
        std::unique_ptr<PosixOpenedRecord> opened(new PosixOpenedRecord(fd));
        struct stat st {};
        if (::fstat(fd, &st) != 0) return os_failure();
        if (auto what = not_own_read(st, own)) return not_read(*what);
        int flags = ::fcntl(fd, F_GETFL);
        if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return os_failure();
        opened->status_ = status_of(st, false, own);
        return opened;
    }

    const FileStatus& status() const override { return status_; }

    // Every read is at its own offset, so reads never depend on one
    // another; a failed one says "read", told apart from a failed opening.
    FileResult<std::string> read(std::size_t limit) override {
        std::string out;
        char buf[65536];
        while (out.size() < limit) {
            auto n = read_into(out.size(), std::span<char>(buf, std::min(sizeof buf, limit - out.size())));
            if (!n) return std::unexpected(n.error());
            if (*n == 0) break;
            out.append(buf, *n);
        }
        return out;
    }

    FileResult<std::size_t> read_into(std::uint64_t offset, std::span<char> into) override {
        for (;;) {
            ssize_t n = ::pread(fd_, into.data(), into.size(), static_cast<off_t>(offset));
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) return read_failure();
        }
    }

    // From the size the opening saw: a file that shrank meanwhile gives
    // what is left of that tail.
    FileResult<std::string> read_last(std::size_t count) override {
        const std::uint64_t size = status_.size;
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(size, count));
        std::string out(want, '\0');
        std::size_t got = 0;
        while (got < want) {
            ssize_t n = ::pread(fd_, out.data() + got, want - got, static_cast<off_t>(size - want + got));
            if (n < 0) {
                if (errno == EINTR) continue;
                return read_failure();
            }
            if (n == 0) break;
            got += static_cast<std::size_t>(n);
        }
        out.resize(got);
        return out;
    }

    FileResult<void> set_mode(unsigned mode_bits) override {
        if (::fchmod(fd_, static_cast<mode_t>(mode_bits)) != 0) return os_failure();
        status_.mode_bits = mode_bits & 07777;
        return {};
    }

private:
    explicit PosixOpenedRecord(int fd) : fd_(fd) {}

    static std::unexpected<FileError> not_read(std::string_view what) {
        return std::unexpected(FileError{FileErrorKind::NotOwnFile,
                                         base::Error(fmt::format("{} stands at the name, never read as the record", what))});
    }

    static std::unexpected<FileError> read_failure() {
        auto failure = file_error_from_errno(errno);
        failure.error = failure.error.context("read");
        return std::unexpected(std::move(failure));
    }

    int fd_;
    FileStatus status_;
};

class PosixFiles final : public FileSystem {
public:
    // `own`: the user whose files are read as records; none, the process's
    // effective user.
    explicit PosixFiles(std::optional<uid_t> own = std::nullopt) : own_(own) {}

    FileResult<std::unique_ptr<OpenedRecord>> open_record(const fs::path& path) override {
        auto opened = PosixOpenedRecord::open(path, own());
        if (!opened) return std::unexpected(opened.error());
        return std::unique_ptr<OpenedRecord>(std::move(*opened));
    }

    FileResult<std::string> read_last(const fs::path& path, std::size_t count) override {
        auto opened = PosixOpenedRecord::open(path, own());
        if (!opened) return std::unexpected(opened.error());
        return (*opened)->read_last(count);
    }

    FileResult<std::string> read_at_most(const fs::path& path, std::size_t limit) override {
        auto opened = PosixOpenedRecord::open(path, own());
        if (!opened) return std::unexpected(opened.error());
        return (*opened)->read(limit);
    }

    FileResult<void> hard_link(const fs::path& existing, const fs::path& link) override {
        if (::link(existing.c_str(), link.c_str()) != 0) return os_failure();
        return {};
    }

    FileResult<std::string> read(const fs::path& path) override {
        auto opened = PosixOpenedRecord::open(path, own());
        if (!opened) return std::unexpected(opened.error());
        return (*opened)->read(std::numeric_limits<std::size_t>::max());
    }

    FileResult<std::unique_ptr<WritableFile>> create(const fs::path& path, CreateMode mode) override {
        // O_EXCL never follows a link (a link at the name is a name taken).
        // The others open without following one and without waiting on a
        // pipe, and look at what they opened before they write or empty it.
        int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
        bool checked = false;
        switch (mode) {
            case CreateMode::Truncate: flags |= O_NOFOLLOW | O_NONBLOCK | O_NOCTTY; checked = true; break;
            case CreateMode::Exclusive: flags |= O_EXCL; break;
            case CreateMode::Append: flags |= O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY; checked = true; break;
            case CreateMode::Fresh:
                if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
                    if (errno != EISDIR) return os_failure();
                    // A folder there may hold what is not ours to remove.
                    if (auto moved = set_aside(path); !moved) return std::unexpected(moved.error());
                }
                flags |= O_EXCL;
                break;
        }
        int fd = ::open(path.c_str(), flags, static_cast<mode_t>(kPrivateFileMode));
        if (fd < 0) {
            // ELOOP: a link at the name; what else cannot be opened for a
            // write (a folder, a socket, a pipe no one reads) is said as
            // what it is.
            const int err = errno;
            if (checked && err == ELOOP) return not_own_file("a link");
            if (checked && err != ENOENT && err != ENOTDIR) {
                if (auto what = what_stands_at(path, own())) return not_own_file(*what);
            }
            return std::unexpected(file_error_from_errno(err));
        }
        auto file = std::make_unique<PosixFile>(fd);
        if (!checked) return file;
        struct stat st {};
        if (::fstat(fd, &st) != 0) return os_failure();
        if (auto what = not_own_read(st, own())) return not_own_file(*what);
        if (mode == CreateMode::Truncate && ::ftruncate(fd, 0) != 0) return os_failure();
        return file;
    }

    // The bytes go from file to file inside the kernel (no round trip
    // through this process's memory), by reads and writes where the file
    // systems cannot; then flushed, as every copy.
    FileResult<void> copy_file(const fs::path& from, const fs::path& to) override {
        int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
        if (in < 0) return os_failure();
        auto made = create(to, CreateMode::Exclusive);
        if (!made) {
            ::close(in);
            return std::unexpected(made.error());
        }
        auto& out = static_cast<PosixFile&>(**made);
        FileResult<void> copied = copy_bytes(in, out);
        ::close(in);
        if (copied) copied = out.flush();
        if (copied) copied = out.close();
        if (!copied) (void)remove(to);
        return copied;
    }

    FileResult<void> rename(const fs::path& from, const fs::path& to) override {
        if (::rename(from.c_str(), to.c_str()) != 0) return os_failure();
        return {};
    }

    FileResult<void> rename_no_replace(const fs::path& from, const fs::path& to) override {
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
        if (errno != EINVAL && errno != ENOSYS) return os_failure();
        // A file system without the flag: a hard link fails on an existing
        // target just the same.
        if (::link(from.c_str(), to.c_str()) != 0) return os_failure();
        ::unlink(from.c_str());
        return {};
    }

    FileResult<void> remove(const fs::path& path) override {
        if (::unlink(path.c_str()) != 0) {
            if (errno == EISDIR || errno == EPERM) {
                if (::rmdir(path.c_str()) == 0) return {};
            }
            return os_failure();
        }
        return {};
    }

    FileResult<void> remove_all(const fs::path& path) override {
        // What is not a folder (a link to one included) goes by its name.
        if (::unlink(path.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) return {};
        if (errno != EISDIR && errno != EPERM) return os_failure();
        const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) {
            if (errno == ENOENT) return {};
            return os_failure();
        }
        if (auto r = empty_folder(fd); !r) return r;
        if (::rmdir(path.c_str()) != 0 && errno != ENOENT) return os_failure();
        return {};
    }

    FileResult<fs::path> canonical(const fs::path& path) override {
        std::unique_ptr<char, void (*)(void*)> resolved(::realpath(path.c_str(), nullptr), ::free);
        if (!resolved) return os_failure();
        return fs::path(resolved.get());
    }

    FileResult<std::vector<DirEntry>> list(const fs::path& dir) override {
        DIR* d = ::opendir(dir.c_str());
        if (!d) return os_failure();
        std::vector<DirEntry> out;
        while (true) {
            errno = 0;
            dirent* e = ::readdir(d);
            if (!e) {
                if (errno != 0) out.push_back(DirEntry{{}, {}, file_error_from_errno(errno)});
                break;
            }
            std::string name = e->d_name;
            if (name == "." || name == "..") continue;
            struct stat st {};
            fs::path full = dir / name;
            if (::lstat(full.c_str(), &st) != 0) continue;  // removed meanwhile
            bool link = S_ISLNK(st.st_mode);
            if (link) {
                struct stat target {};
                if (::stat(full.c_str(), &target) == 0) st = target;
            }
            out.push_back({std::move(name), status_of(st, link, own()), std::nullopt});
        }
        ::closedir(d);
        return out;
    }

    FileResult<FileStatus> status(const fs::path& path) override {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            if (errno == ENOENT || errno == ENOTDIR) return FileStatus{};
            return os_failure();
        }
        bool link = S_ISLNK(st.st_mode);
        if (link) {
            struct stat target {};
            if (::stat(path.c_str(), &target) == 0) st = target;
        }
        return status_of(st, link, own());
    }

    FileResult<void> create_directories(const fs::path& path) override {
        // Made from the outermost missing folder inwards, each one private;
        // a folder that exists already (one made meanwhile included) is
        // left as it is.
        if (path.empty()) return {};
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) return {};
            return std::unexpected(file_error_from_errno(EEXIST));
        }
        if (errno != ENOENT) return os_failure();
        fs::path parent = path.parent_path();
        if (parent != path && !parent.empty() && path.has_relative_path()) {
            if (auto r = create_directories(parent); !r) return r;
        }
        if (::mkdir(path.c_str(), static_cast<mode_t>(kPrivateFolderMode)) != 0) {
            if (errno == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
            return os_failure();
        }
        return {};
    }

    FileResult<void> set_mode(const fs::path& path, unsigned mode_bits) override {
        if (::chmod(path.c_str(), static_cast<mode_t>(mode_bits)) != 0) return os_failure();
        return {};
    }

    FileResult<void> flush_folder(const fs::path& dir) override {
        int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return os_failure();
        auto r = flush_folder_fd(fd);
        ::close(fd);
        return r;
    }

    FileResult<std::unique_ptr<HeldFolder>> hold_folder(const fs::path& dir) override {
        int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return os_failure();
        return std::make_unique<PosixHeldFolder>(dir, fd);
    }

private:
    [[nodiscard]] uid_t own() const { return own_ ? *own_ : ::geteuid(); }

    std::optional<uid_t> own_;
};

}  // namespace

FileSystem& real_files() {
    // Never destroyed: record threads may still write while the process exits.
    static PosixFiles* files = new PosixFiles();
    return *files;
}

std::unique_ptr<FileSystem> files_of_user(unsigned uid) { return std::make_unique<PosixFiles>(static_cast<uid_t>(uid)); }

}  // namespace halvern::platform
