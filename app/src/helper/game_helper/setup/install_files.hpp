#pragma once
// The owner's install folder and what the set-up puts in it: the helper
// program, `record.json`, and the helper's writable `user` folder; and
// their removal. The folder, the helper (0755) and the record (0644) are
// read by the helper running without rights: the one place our files are
// not private.

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/time.hpp"
#include "game-helper/record/record.hpp"

namespace halvern::platform {
class FileSystem;
}

namespace halvern::app::game_helper {

inline constexpr std::string_view kHelperFile = "halvern-game-helper.exe";
inline constexpr base::Duration kRemoveRetryFor = std::chrono::seconds(10);
inline constexpr base::Duration kRemoveRetryEvery = std::chrono::milliseconds(100);

// The helper written to "{name}.tmp", flushed, moved into place, then read
// back and hashed against `sha256`: "{path} not written: {error}".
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
// then `user` with everything in it, once, by descriptors: links removed as
// links, never crossing into another mount. `debug` gets the "{} removed"
// lines. The error names the first thing not removed.
[[nodiscard]] std::expected<void, std::string> remove_helper_files(const std::filesystem::path& dir,
                                                                   platform::FileSystem& files, const RemovalClock& clock,
                                                                   const SetupLogLine& debug);

}  // namespace halvern::app::game_helper
