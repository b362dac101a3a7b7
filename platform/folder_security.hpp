#pragma once
// Folders made with an access list given as SDDL text. This machine has no
// access lists: the text is kept as given, and the folder is made 0700 and
// owned by the account its one user entry names when that is a Unix user's
// SID ("S-1-22-1-{uid}"); ownership changes only when we run as root, which
// is the only case where it can differ from ours.
//
// And the one check of a folder the program keeps its own files in (the
// data folder, the runtime folder, the task runs, the logs, the updates): a
// folder another user made first, or a link to one, would let that user
// read what the program keeps there or put names of their choice in it;
// and a folder on the way to it that another user may change (theirs, or
// one they may write) would let them swap the folder for another after it
// was checked, so that every record read and written by its path lands
// where they chose. The folder is trusted only when no one else can change
// the way to it: then its path names, from the check on, what was checked.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace halvern::platform {

// The folder made (an existing one is the system's "already exists"
// error); the error is the system's text, or "security descriptor: {}" when
// the SDDL text is not one this layer reads.
[[nodiscard]] std::expected<void, std::string> create_folder_with_sddl(const std::filesystem::path& folder,
                                                                       std::string_view sddl);

// The folder as this user's own: made 0700 when it is missing and `create`
// is set, with the folders missing on the way to it (false when it is
// missing otherwise, or a folder on the way to it is); refused when it is
// a link, not a folder, or another user's; a
// folder of ours that others may enter or write is closed to them (0700)
// first. Before anything, the way to it is walked from the root: every
// folder on it must be this user's or root's and not writable by others,
// but a sticky one (such as /tmp) where the next name is this user's (or
// root's); a link on the way is followed and its way walked the same. The
// error names the folder and what is wrong on the way or with it ("{dir}:
// the folder {folder} on the way to it is another user's (uid {uid}), who
// could change the way to it").
[[nodiscard]] std::expected<bool, std::string> own_folder(const std::filesystem::path& dir, bool create);

}  // namespace halvern::platform
