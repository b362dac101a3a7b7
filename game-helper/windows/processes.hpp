#pragma once
// Who a process is, right before the helper acts on it, and what its
// threads and token say. Each answers a value or the failure text; nothing
// is logged or kept here.

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "game-helper/record/record.hpp"
#include "game-helper/supervisor/look_types.hpp"
#include "platform/helper_desktop.hpp"

namespace halvern::game_helper::windows {

struct SuspendedThreads {
    std::uint32_t suspended = 0;
    std::uint32_t threads = 0;
    bool operator==(const SuspendedThreads&) const = default;
};

// The process's image path; the error keeps its HRESULT for callers that
// test it (access denied).
[[nodiscard]] std::expected<std::string, WindowsError> process_image_path(platform::HelperDesktop& desktop,
                                                                          std::uint32_t pid);

// The process confirmed as the game's in the helper's session: "its
// session not read ({})", "in another Windows session ({})", "not opened
// ({})", "its path not read ({})", "not the game's exe any more ({})",
// "its start not read ({})".
[[nodiscard]] std::expected<ProcessIdentity, std::string> identify_process(platform::HelperDesktop& desktop,
                                                                           std::uint32_t session_id,
                                                                           const Record& record, std::uint32_t pid);

// How many of the process's threads are suspended, from the system's
// process list (its buffer grows to at most 67,043,328 + 65,536 bytes).
[[nodiscard]] std::expected<SuspendedThreads, std::string> count_suspended_threads(platform::HelperDesktop& desktop,
                                                                                   std::uint32_t pid);
// The walk over a filled list: the first `readable` bytes of `list`.
[[nodiscard]] std::expected<SuspendedThreads, std::string> walk_process_list(std::span<const std::byte> list,
                                                                             std::size_t readable, std::uint32_t pid);

// The RID of the token's integrity label, of `pid` or of the helper itself.
[[nodiscard]] std::expected<std::uint32_t, std::string> token_integrity_rid(platform::HelperDesktop& desktop,
                                                                            std::optional<std::uint32_t> pid);
// The checks over a written label (the buffer as the system wrote it).
[[nodiscard]] std::expected<std::uint32_t, std::string> read_integrity_label(
    std::span<const std::byte, platform::kIntegrityBufferSize> buffer, std::uint32_t written);

}  // namespace halvern::game_helper::windows
