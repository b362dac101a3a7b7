#pragma once
// How the file layer reads a record or a log, and the seam its tests drive.
//
// Reading is as careful as writing: a record is read only from a regular
// file of this user's with one name. The machine's file system opens the
// name once, following no link at it and never waiting on a pipe, and asks
// what it opened; anything else (a link, a file with a second name, a
// pipe, a folder, another user's file) is refused as `NotOwnFile` before a
// byte is taken, its message saying in words what stood there ("a pipe
// stands at the name, never read as the record"), so that the caller takes
// its record's damaged case. What cannot be opened at all for what it is (a
// socket, a device without its driver) is looked at and said so too. The
// opening is handed to the reader (`open_record`): what it saw, its bytes
// and a change of its mode come through it, so no reader asks the name
// again. `read`, `read_at_most` and `read_last` all open so, and a read
// that fails is an error, never a shorter file. The writers' `Truncate` and
// `Append` refuse what they refuse to read (said in the same words), and
// `Fresh` and `set_aside` move a folder found at a name aside, whole, to
// "{name}.in-the-way-…" beside it.

#include <memory>

#include "platform/files.hpp"

namespace halvern::platform {

// The machine's file system as a process of user `uid` reads it: a file
// that is not `uid`'s is another user's. A test shows another user's file
// with it without a second account (what the test made is then another
// user's); the program itself reads through `real_files()`.
[[nodiscard]] std::unique_ptr<FileSystem> files_of_user(unsigned uid);

}  // namespace halvern::platform
