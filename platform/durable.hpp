#pragma once
// The one rule for records that must survive a power cut, not only a crash:
// a file that replaces a record has its data on the disk before the rename
// that puts it in place (else the rename may reach the disk first and leave
// an empty or partial record), and the folder is flushed after the rename
// (else the old record may come back). Every durable writer goes through
// these steps; a writer whose record may stay unflushed for a while (an
// append, a write the record's thread flushes next) says so where it skips
// them.

#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "base/random.hpp"
#include "base/time.hpp"
#include "platform/files.hpp"

namespace halvern::platform {

// Makes `path` (per `mode`, private when new), writes all of `bytes`,
// flushes them to the disk and closes the file. A temporary at a fixed name
// is made `CreateMode::Fresh`, so that no link found at its name is ever
// written through and then renamed into the record's place.
[[nodiscard]] FileResult<void> write_flushed(FileSystem& files, const fs::path& path, std::string_view bytes,
                                             CreateMode mode);

// Flushes the folder of `path` after a rename or a new file in it. A failure
// is logged, not returned: the change is made, only its surviving a power
// cut is in doubt, and the caller's record is as good as it gets.
void flush_folder_of(FileSystem& files, const fs::path& path);

enum class Overwrite {
    Replace,  // the new file replaces the target
    Never,    // the target must not exist (a record written once)
};

// Renames `from` over `to` (or only to a free name), then flushes the folder.
[[nodiscard]] FileResult<void> rename_durably(FileSystem& files, const fs::path& from, const fs::path& to,
                                              Overwrite overwrite = Overwrite::Replace);

// How a replace meets a target another program holds (on Windows a sharing
// or lock violation, or a denied access, while a reader has it open).
// Without a clock: one try. With one: tried again after 25 ms, the wait
// doubling up to 200 ms, while the next try still starts within `budget`.
struct HeldRetry {
    const base::Clock* clock = nullptr;
    std::function<void(base::Duration)> sleep;
    base::Duration budget{};
};

// How a replace reaches the record's folder.
enum class RecordFolder {
    ByPath,      // by its path, a link there followed
    HeldNoLink,  // held open once, refused when it is a link (a folder
                 // others may write in)
};

// What a replace works with besides the files: the random source of its
// temporary names, its retries while the target is held, and where its
// lines go ("{who}: …" under `log_target`: the record's owner's); and,
// for the records that ask, the new file's mode (private unless another
// user must read it) and how its folder is reached.
struct ReplaceSeams {
    base::RandomSource* random = &base::system_random();
    HeldRetry held;
    std::string_view log_target = "halvern::platform::files";
    std::string_view who = "files";
    unsigned file_mode = kPrivateFileMode;
    RecordFolder folder = RecordFolder::ByPath;
};

// How a replace failed. `held` when the new content was written and flushed
// but the target stayed held by another program (or access to it was
// denied) through every try: the one failure a caller may work around by
// writing the target in place. Any other failure (no space, a failed flush,
// a rename refused for another reason) is not held.
struct ReplaceFailure {
    base::Error error;
    bool held = false;

    [[nodiscard]] std::string display() const { return error.display(); }
};

// The one writer of a whole record, by these steps: a temporary file of
// this write's own beside it (".{name}.{uuid}.tmp", so two writers, two
// copies of the program at a hand-over among them, never share one; made
// new, so a link found at the name is never followed: another name is
// drawn), made private (0600, or `seams.file_mode`), written, flushed,
// renamed over the record (retried while held, per `seams.held`), the
// folder flushed. Any failure removes the temporary file and leaves the
// record as it was: "write {tmp}: {error}", then "rename {tmp} to {path}:
// {error}" after one try or "replace {path} (after {n} tries in {ms} ms):
// {error}" after retries; a folder not held, "write {path}: {error}". What
// a kill leaves behind is cleared where the record is first read
// (`clear_on_first_read`, which a record written before it is read gets
// from here, by `seams`' owner and its clock).
[[nodiscard]] std::expected<void, ReplaceFailure> replace_record(FileSystem& files, const fs::path& path,
                                                                 std::string_view bytes,
                                                                 const ReplaceSeams& seams = {});

// Whether `entry` is a name `replace_record` gives its temporary when it
// replaces a file named `target` (".{target}.{…}.tmp").
[[nodiscard]] bool is_replace_temporary(std::string_view entry, std::string_view target);

// How old a temporary of `replace_record` must be before it counts as a
// crashed write's: a live write, another copy of the program's at a
// hand-over among them, is done well within it.
inline constexpr std::int64_t kCrashedTemporaryAgeMs = 60'000;

// Who keeps a record, for its first read: its lines ("{who}: …" under
// `log_target`), the wall clock its temporaries' ages are read by (the
// system's when none), and, for a writer of its own that gives its
// temporaries fixed names beside the record (made `CreateMode::Fresh`),
// those names, each the record's name and a suffix.
struct RecordOwner {
    std::string_view log_target = "halvern::platform::files";
    std::string_view who = "files";
    const base::Clock* clock = nullptr;
    std::span<const std::string_view> temporary_suffixes = {};
};

// The one fixed temporary of most writers of their own: "{name}.tmp".
inline constexpr std::string_view kTmpSuffix[] = {".tmp"};

// A fixed temporary beside `record`: its name and one of its owner's
// suffixes, so that the writer makes it by the very spelling its owner's
// first read clears it by.
[[nodiscard]] inline fs::path fixed_temporary(const fs::path& record, std::string_view suffix) {
    fs::path tmp = record;
    tmp += suffix;
    return tmp;
}

// The rule for every record, called where its owner first reads or writes
// it in this process (the first call for a path acts, later ones do
// nothing): what writes of `path` that a crash cut short left beside it
// (`is_replace_temporary` or the owner's fixed temporaries, at
// least `kCrashedTemporaryAgeMs` old, or dated in the future) is removed,
// as a name (a link there is removed, never followed). A launch that may be
// handed to a running instance removes them once it is the instance
// (`when_the_instance`). Never fails: what it could not do is logged.
void clear_on_first_read(FileSystem& files, const fs::path& path, const RecordOwner& owner);

}  // namespace halvern::platform
