#pragma once
// File operations the durable records need, behind an interface so that
// tests can make the disk misbehave: a rename refused because another
// program holds the file, a flush that fails or takes long, a listing that
// fails. `real_files()` is the machine's file system; `FaultyFiles` wraps
// another file system with scripted faults.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace halvern::platform {

namespace fs = std::filesystem;

enum class FileErrorKind {
    NotFound,
    AlreadyExists,
    Held,  // another program holds the file (a sharing violation on Windows)
    PermissionDenied,
    // What the name holds is not a file of the program's own to write
    // into or to read as a record: a link, a file with another name
    // besides (a hard link), another user's file, or not a regular file
    // (see `platform/record_reading.hpp` for the reading side).
    NotOwnFile,
    Other,
};

struct FileError {
    FileErrorKind kind = FileErrorKind::Other;
    base::Error error;

    [[nodiscard]] std::string display() const { return error.display(); }
};

template <class T>
using FileResult = std::expected<T, FileError>;

struct FileStatus {
    bool exists = false;
    bool is_directory = false;
    bool is_regular = false;
    bool is_symlink = false;  // the path itself is a link (not followed)
    std::uint64_t size = 0;
    std::int64_t modified_unix_ms = 0;
    unsigned mode_bits = 0;  // the permission bits (0600 …)
    std::uint64_t names = 0;  // how many names the file has (hard links)
    // Owned by another user than the one whose records this file system
    // reads (root's included, where that is not the user).
    bool of_another_user = false;
};

struct DirEntry {
    std::string name;
    FileStatus status;  // not exists when the entry's kind could not be read
    // Set for an entry the listing itself could not read (the rest of the
    // listing may then be missing).
    std::optional<FileError> error;
};

// What the program makes is its user's alone: every file 0600, every
// folder 0700. The file systems apply these themselves, so no caller picks
// a mode and a new record is private from its first byte.
inline constexpr unsigned kPrivateFileMode = 0600;
inline constexpr unsigned kPrivateFolderMode = 0700;

// No mode ever writes through a link: a write through one would change a
// file of someone else's choice, outside the folder it was meant for.
enum class CreateMode {
    // Create, or empty a file that exists and is the program's own: a link
    // at the name, a file with another name besides, another user's file
    // or one that is not a regular file is refused (NotOwnFile) before
    // anything is emptied. For a file written in place.
    Truncate,
    // Create; fail with AlreadyExists when the name is taken (a link there
    // included, never followed).
    Exclusive,
    // Create, or append at the end of a file of the program's own, refused
    // as `Truncate` refuses.
    Append,
    // A temporary at a fixed name: what the name holds is removed as a name
    // (a link there is removed, never followed; a file it names stays as it
    // is; a folder there is moved aside to "{name}.in-the-way-…" beside it,
    // since what it holds is not ours to remove), then the file is made
    // new, as `Exclusive` makes it.
    Fresh,
};

class WritableFile {
public:
    virtual ~WritableFile() = default;
    virtual FileResult<void> write(std::span<const std::uint8_t> bytes) = 0;
    FileResult<void> write(std::string_view text) {
        return write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
    }
    // One attempt: writes the start of `bytes` (all of it, or less when the
    // system takes less) and says how much; fails only when nothing went
    // in. For a writer that puts many records into one write and must know
    // which of them reached the file. This fallback writes all or nothing.
    virtual FileResult<std::size_t> write_some(std::span<const std::uint8_t> bytes) {
        if (auto w = write(bytes); !w) return std::unexpected(w.error());
        return bytes.size();
    }
    // Flushes the file's data to the disk, with what is needed to read it
    // back (fdatasync).
    virtual FileResult<void> flush() = 0;
    virtual FileResult<void> close() = 0;
    // Sets the permission bits through the open file, never by its name (a
    // file that must be readable by others than its user; see
    // `kPrivateFileMode`). A flush after it takes the new bits to the disk.
    virtual FileResult<void> set_mode(unsigned mode_bits) {
        (void)mode_bits;
        return std::unexpected(FileError{FileErrorKind::Other, base::Error("modes are not kept here")});
    }
};

// A record or a log opened once for reading, held while its reader looks at
// it: what the opening saw (its status), its bytes and a change of its mode
// all come through that one opening, so a reader never asks the name again,
// where another file may stand by then.
class OpenedRecord {
public:
    virtual ~OpenedRecord() = default;
    // What was opened, as the opening saw it.
    [[nodiscard]] virtual const FileStatus& status() const = 0;
    // At most `limit` bytes from the start; a failed read is an error
    // ("read: …").
    [[nodiscard]] virtual FileResult<std::string> read(std::size_t limit) = 0;
    // The last `count` bytes (all of a shorter file); a failed read is an
    // error, never a shorter tail.
    [[nodiscard]] virtual FileResult<std::string> read_last(std::size_t count) = 0;
    // One read of up to `into.size()` bytes from `offset`: how many came, 0
    // at the file's end. For a reader that streams the file (a digest of a
    // program) through a buffer of its own.
    [[nodiscard]] virtual FileResult<std::size_t> read_into(std::uint64_t offset, std::span<char> into) = 0;
    // Sets the permission bits of what was opened, never by its name.
    [[nodiscard]] virtual FileResult<void> set_mode(unsigned mode_bits) = 0;
};

// A folder held open by its handle: the names given are looked up in it,
// never through the folder's path again, so a link put at the folder's name
// once it is held changes nothing.
class HeldFolder {
public:
    virtual ~HeldFolder() = default;
    // The path it was held by, for messages.
    [[nodiscard]] virtual const fs::path& path() const = 0;
    // A new private file; AlreadyExists when the name is taken (a link
    // there included, never followed).
    [[nodiscard]] virtual FileResult<std::unique_ptr<WritableFile>> create_new(const std::string& name) = 0;
    // Moves `from` over `to` in one step, both in this folder.
    [[nodiscard]] virtual FileResult<void> rename(const std::string& from, const std::string& to) = 0;
    [[nodiscard]] virtual FileResult<void> remove(const std::string& name) = 0;
    // Flushes the folder's entries to the disk.
    [[nodiscard]] virtual FileResult<void> flush() = 0;
};

class FileSystem {
public:
    virtual ~FileSystem() = default;
    [[nodiscard]] virtual FileResult<std::string> read(const fs::path& path) = 0;
    // At most `limit` bytes from the start of the file, so that a file longer
    // than a reader takes is never read whole.
    [[nodiscard]] virtual FileResult<std::string> read_at_most(const fs::path& path, std::size_t limit) {
        auto all = read(path);
        if (all && all->size() > limit) all->resize(limit);
        return all;
    }
    // The last `count` bytes of the file (all of a shorter one).
    [[nodiscard]] virtual FileResult<std::string> read_last(const fs::path& path, std::size_t count) {
        auto all = read(path);
        if (all && all->size() > count) all->erase(0, all->size() - count);
        return all;
    }
    // The one opening of a record or a log for reading, as `read` opens
    // (see `platform/record_reading.hpp`), handed to the reader. This
    // fallback, for file systems whose names no one else changes, reads
    // the file whole by its path.
    [[nodiscard]] virtual FileResult<std::unique_ptr<OpenedRecord>> open_record(const fs::path& path);
    // Makes `link` a second name of the file `existing`; AlreadyExists when
    // `link` exists.
    [[nodiscard]] virtual FileResult<void> hard_link(const fs::path& existing, const fs::path& link) {
        (void)existing;
        (void)link;
        return std::unexpected(FileError{FileErrorKind::Other, base::Error("links are not kept here")});
    }
    // Copies `from` to a new file `to`, created exclusively (AlreadyExists
    // when `to` exists) and flushed; a copy cut short is removed.
    [[nodiscard]] virtual FileResult<void> copy_file(const fs::path& from, const fs::path& to);
    // A file this call makes is private (`kPrivateFileMode`).
    [[nodiscard]] virtual FileResult<std::unique_ptr<WritableFile>> create(const fs::path& path,
                                                                           CreateMode mode) = 0;
    // Moves `from` over `to` in one step, replacing `to` when it exists.
    [[nodiscard]] virtual FileResult<void> rename(const fs::path& from, const fs::path& to) = 0;
    // Moves `from` to `to` only when `to` does not exist; AlreadyExists
    // otherwise (for files that must never be replaced). The machine's file
    // system does it in one step; this fallback for other implementations
    // checks first.
    [[nodiscard]] virtual FileResult<void> rename_no_replace(const fs::path& from, const fs::path& to) {
        auto st = status(to);
        if (!st) return std::unexpected(st.error());
        if (st->exists) return std::unexpected(FileError{FileErrorKind::AlreadyExists, base::Error("the target exists")});
        return rename(from, to);
    }
    [[nodiscard]] virtual FileResult<void> remove(const fs::path& path) = 0;
    // Moves what stands at `path` out of the way, as a name, to
    // "{name}.in-the-way-{ms}-{pid}-{n}" beside it (a name never taken if
    // it exists): a link is moved, never followed, and a folder whole,
    // never entered, so what it holds stays as it was. The new path; none
    // when nothing stood there.
    [[nodiscard]] virtual FileResult<std::optional<fs::path>> set_aside(const fs::path& path);
    // Removes `path` and, when it is a folder, everything below it. A link,
    // at `path` or anywhere below, is removed as a name and never followed
    // into, so nothing outside the folder goes. Nothing at `path` is no
    // error. The first failure ends it (what was removed before stays gone).
    // This fallback walks `list`; the machine's file system walks by
    // descriptors, so a folder swapped for a link meanwhile is not entered.
    [[nodiscard]] virtual FileResult<void> remove_all(const fs::path& path);
    // The absolute path with every link, "." and ".." resolved (the one
    // call here that follows links: it names what they lead to, and opens
    // nothing); NotFound when a part of it does not exist.
    [[nodiscard]] virtual FileResult<fs::path> canonical(const fs::path& path) {
        (void)path;
        return std::unexpected(FileError{FileErrorKind::Other, base::Error("links are not kept here")});
    }
    [[nodiscard]] virtual FileResult<std::vector<DirEntry>> list(const fs::path& dir) = 0;
    // A path that does not exist gives `exists == false`, not an error.
    [[nodiscard]] virtual FileResult<FileStatus> status(const fs::path& path) = 0;
    // Makes the folder and its missing parents; each folder it makes is
    // private (`kPrivateFolderMode`), those that exist are left as they are.
    [[nodiscard]] virtual FileResult<void> create_directories(const fs::path& path) = 0;
    // Sets the permission bits of an existing file.
    [[nodiscard]] virtual FileResult<void> set_mode(const fs::path& path, unsigned mode_bits) {
        (void)path;
        (void)mode_bits;
        return std::unexpected(FileError{FileErrorKind::Other, base::Error("modes are not kept here")});
    }
    // Flushes the folder's entries to the disk, so that a rename or a new
    // file in it survives a power cut. A file system without folders on a
    // disk has nothing to flush.
    [[nodiscard]] virtual FileResult<void> flush_folder(const fs::path& dir) {
        (void)dir;
        return {};
    }
    // Opens the folder `dir` and holds it; refused when `dir` is itself a
    // link (a link among its parents is followed).
    [[nodiscard]] virtual FileResult<std::unique_ptr<HeldFolder>> hold_folder(const fs::path& dir) {
        (void)dir;
        return std::unexpected(FileError{FileErrorKind::Other, base::Error("folders are not held here")});
    }
};

[[nodiscard]] FileSystem& real_files();

// The error for a failed system call on `path`.
[[nodiscard]] FileError file_error_from_errno(int err);

// Another file system with faults injected by the test. Each fault applies
// to the next calls whose path contains `path_part` (empty: any path).
class FaultyFiles final : public FileSystem {
public:
    explicit FaultyFiles(FileSystem& inner = real_files()) : inner_(inner) {}

    // The next `times` renames onto a matching target are refused as held.
    void hold_rename(std::string path_part, int times);
    // The next `times` flushes of matching files fail.
    void fail_flush(std::string path_part, int times, std::string message = "flush failed");
    // Runs `hook` inside every flush of a matching file (it may block).
    void on_flush(std::string path_part, std::function<void()> hook);
    // The next `times` writes of matching files fail.
    void fail_write(std::string path_part, int times, std::string message = "write failed");
    // The next `times` listings of matching folders fail.
    void fail_list(std::string path_part, int times, std::string message = "listing failed");
    // The next `times` listings of matching folders end with an entry that
    // could not be read.
    void fail_list_entry(std::string path_part, int times, std::string message = "entry not read");
    // The next `times` creations of matching files fail.
    void fail_create(std::string path_part, int times, std::string message = "create failed");
    // A full disk: matching files take `bytes` more bytes in all; the write
    // that crosses the limit writes what fits and fails with ENOSPC, as do
    // the writes after it.
    void limit_space(std::string path_part, std::uint64_t bytes);
    // The next `times` hard links onto a matching name are refused as
    // existing (the name is taken) or fail with `message`.
    void refuse_link_as_existing(std::string path_part, int times);
    void fail_link(std::string path_part, int times, std::string message = "link failed");
    // The next `times` copies onto a matching name fail.
    void fail_copy(std::string path_part, int times, std::string message = "copy failed");
    // The next `times` removals of matching files fail.
    void fail_remove(std::string path_part, int times, std::string message = "remove failed");
    // The next `times` folder flushes of matching folders fail.
    void fail_flush_folder(std::string path_part, int times, std::string message = "folder flush failed");

    // What reached the disk, in order, for tests of durability: "flush
    // {path}" (a file's data), "rename {from} {to}", "flush folder {dir}".
    [[nodiscard]] std::vector<std::string> operations() const;

    [[nodiscard]] int renames_refused() const;

    FileResult<std::string> read(const fs::path& path) override { return inner_.read(path); }
    FileResult<std::string> read_at_most(const fs::path& path, std::size_t limit) override {
        return inner_.read_at_most(path, limit);
    }
    FileResult<std::string> read_last(const fs::path& path, std::size_t count) override {
        return inner_.read_last(path, count);
    }
    FileResult<std::unique_ptr<OpenedRecord>> open_record(const fs::path& path) override {
        return inner_.open_record(path);
    }
    FileResult<void> hard_link(const fs::path& existing, const fs::path& link) override;
    FileResult<void> copy_file(const fs::path& from, const fs::path& to) override;
    FileResult<std::unique_ptr<WritableFile>> create(const fs::path& path, CreateMode mode) override;
    FileResult<void> rename(const fs::path& from, const fs::path& to) override;
    FileResult<void> rename_no_replace(const fs::path& from, const fs::path& to) override;
    FileResult<void> remove(const fs::path& path) override;
    // A removal fault on a matching path fails it before anything goes.
    FileResult<void> remove_all(const fs::path& path) override;
    FileResult<fs::path> canonical(const fs::path& path) override { return inner_.canonical(path); }
    FileResult<std::vector<DirEntry>> list(const fs::path& dir) override;
    FileResult<FileStatus> status(const fs::path& path) override { return inner_.status(path); }
    FileResult<void> create_directories(const fs::path& path) override { return inner_.create_directories(path); }
    FileResult<void> set_mode(const fs::path& path, unsigned mode_bits) override {
        return inner_.set_mode(path, mode_bits);
    }
    FileResult<void> flush_folder(const fs::path& dir) override;
    // The held folder meets the same faults as the calls by path, matched
    // on "{dir}/{name}".
    FileResult<std::unique_ptr<HeldFolder>> hold_folder(const fs::path& dir) override;

private:
    struct Fault {
        std::string path_part;
        int times;
        std::string message;
    };
    class File;
    class Folder;
    // Takes one use of a matching fault; its message when one applied.
    std::optional<std::string> take(std::vector<Fault>& faults, const fs::path& path);
    std::optional<std::string> take_write(const fs::path& path);
    std::optional<std::string> take_flush(const fs::path& path);
    // How many of `wanted` bytes fit on the limited space of `path`.
    std::size_t take_space(const fs::path& path, std::size_t wanted);
    void note(std::string operation);

    FileSystem& inner_;
    mutable std::mutex mutex_;
    std::vector<Fault> renames_, flushes_, writes_, lists_, list_entries_, creates_, folder_flushes_;
    std::vector<Fault> links_existing_, links_, copies_, removes_;
    struct Space {
        std::string path_part;
        std::uint64_t left;
    };
    std::vector<Space> spaces_;
    std::vector<std::string> operations_;
    std::vector<std::pair<std::string, std::function<void()>>> flush_hooks_;
    int renames_refused_ = 0;
};

}  // namespace halvern::platform
