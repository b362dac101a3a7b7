#pragma once
// A record's reader that was refused what stood at the record's name (a
// link, a pipe, a socket, a device, a file with a second name, another
// user's file, a folder: the file layer's NotOwnFile) takes its damaged
// case, and the name is freed so that the record's writer makes the
// program's own file there: removed as a name (a link goes and the file it
// named stays as it was), or, for a folder, moved aside whole, never
// entered, as a folder at a fixed temporary's name is. Freeing waits until
// this launch is the instance, as every change to the data folder does.

#include <filesystem>
#include <string_view>

#include "platform/files.hpp"

namespace halvern::platform {

// The name freed, once this launch is the instance, when `refused` is a
// NotOwnFile refusal of a read of `path` (nothing otherwise). One warning
// under `log_target` (a target given at run time): "{who}: {name} was no
// file of this user's ({why}); the name is removed, and what it named is
// left as it was", for a folder "…; it is moved aside to {aside}, and what
// it holds is left as it was", or, when the name could not be freed, "…;
// the name could not be removed: {error}".
void remove_refused_record(FileSystem& files, const std::filesystem::path& path, const FileError& refused,
                           std::string_view log_target, std::string_view who);

}  // namespace halvern::platform
