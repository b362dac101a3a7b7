#pragma once
// Folders made with an access list given as SDDL text. This machine has no
// access lists: the text is kept as given, and the folder is made 0700 and
// owned by the account its one user entry names when that is a Unix user's
// SID ("S-1-22-1-{uid}"); ownership changes only when we run as root, which
// is the only case where it can differ from ours.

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

}  // namespace halvern::platform
