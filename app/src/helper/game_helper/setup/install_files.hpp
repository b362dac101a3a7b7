#pragma once
// The owner's install folder and what the set-up puts in it: the helper
// program, `record.json`, and the helper's writable `user` folder; and
// their removal. The folder, the helper (0755) and the record (0644) are
// read by the helper running without rights: the one place our files are
// not private.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.hpp"
#include "game-helper/record/record.hpp"

namespace halvern::platform {
class FileSystem;
}

namespace halvern::app::game_helper {

inline constexpr std::string_view kHelperFile = "halvern-game-helper.exe";

// Whether a folder found on the way belongs where the set-up may trust it:
// the owner's (the user this copy runs as) or root's, no link, and closed
// to writes by anyone (such a folder counts only with its sticky bit, which
// keeps each name its maker's). Otherwise another user
// who made it first could change the program the task runs.
struct FolderFacts {
    std::uint32_t uid = 0;
    std::uint32_t mode = 0;  // st_mode
    bool link = false;
};
[[nodiscard]] std::optional<std::string> untrusted_folder_why(const FolderFacts& folder, std::uint32_t owner_uid);

// The install folder `program_files`/`below`, each folder on the way opened
// without following a link and checked as above, the missing ones made
// (the last 0755: the helper that runs without rights reads it). A folder
// below `program_files` that is the owner's but open to everyone's writes
// (an earlier set-up left it so) is closed to the group's and others'
// writes, and said so in `closed`. `create` off only opens what is there:
// not `found` when a folder is missing. The error names the first folder
// refused.
struct InstallFolder {
    bool found = false;
    std::vector<std::string> closed;  // "{folder} was open to other users' writes (mode 777); closed to 755"
};
[[nodiscard]] std::expected<InstallFolder, std::string> open_install_folder(const std::filesystem::path& program_files,
                                                                           const std::filesystem::path& below,
                                                                           bool create);

// A warning when the launch exe belongs to another user and lies in a
// folder others can write: whoever can write there chooses what the task
// runs with the owner's rights.
[[nodiscard]] std::optional<std::string> launch_exe_warning(const std::filesystem::path& launch_exe,
                                                            std::uint32_t owner_uid);
inline constexpr base::Duration kRemoveRetryFor = std::chrono::seconds(10);
inline constexpr base::Duration kRemoveRetryEvery = std::chrono::milliseconds(100);

// The helper put in place by `platform::replace_record` (0755, the folder
// held open and refused when it is a link), then read back and hashed
// against `sha256`: "{path} not written: {error}".
[[nodiscard]] std::expected<void, std::string> write_helper_program(const std::filesystem::path& dir,
                                                                    std::string_view bytes, std::string_view sha256);

// The record's step: "the record would not be valid: {}" or
// "record.json not written: {}".
[[nodiscard]] std::expected<void, std::string> write_record_json(const std::filesystem::path& dir,
                                                                 const ::halvern::game_helper::Record& record);

// "D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;{sid})".
[[nodiscard]] std::string user_folder_sddl(std::string_view sid);

using SetupLogLine = std::function<void(std::string_view message)>;
struct RemovalClock {
    std::function<base::Instant()> now;
    std::function<void(base::Duration)> sleep;
};
// The removal list in order (each file tried for 10 s while it is held),
// then the temporaries a cut-short write of record.json or state.json left,
// then `user` with everything in it, once, by descriptors: links removed as
// links, never crossing into another mount. `debug` gets the "{} removed"
// lines. The error names the first thing not removed.
[[nodiscard]] std::expected<void, std::string> remove_helper_files(const std::filesystem::path& dir,
                                                                   platform::FileSystem& files, const RemovalClock& clock,
                                                                   const SetupLogLine& debug);

}  // namespace halvern::app::game_helper
