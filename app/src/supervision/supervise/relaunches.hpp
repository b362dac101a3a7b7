#pragma once
// `relaunches.json`: the times of the program's recent self-relaunches, so
// that it relaunches itself at most three times within any hour. One
// compact object {"at":[unix ms, oldest first]}; also read as the only
// element of an array. Only a regular file of at most 4,096 bytes, opened
// without following a link, reaches the reader.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"
#include "platform/files.hpp"

namespace halvern::app::supervise {

inline constexpr const char* kRelaunchesFile = "relaunches.json";
inline constexpr std::size_t kRelaunchesMaxBytes = 4096;
inline constexpr std::uint64_t kRelaunchWindowMs = 3'599'999;  // either way of now
inline constexpr std::size_t kMaxRelaunches = 3;

using RelaunchTimes = std::vector<std::uint64_t>;

// The times in the text; the error says how it is garbled.
[[nodiscard]] std::expected<RelaunchTimes, std::string> parse_relaunches(std::string_view text);
// {"at":[…]} with no blanks.
[[nodiscard]] std::string relaunches_text(const RelaunchTimes& times);

// The times in the file, an empty list when it is missing; the error is
// the text of the unreadable-record line ("not a file", "{size} bytes, over
// 4096", "not read: …", "garbled: …"). What writes of it that a crash cut
// short left beside it is cleared first.
[[nodiscard]] std::expected<RelaunchTimes, std::string> read_relaunches(const std::filesystem::path& path);

// The whole record put in place by the shared whole-record writer: a full
// disk leaves the record as it was and no temporary beside it.
[[nodiscard]] base::Result<void> write_relaunches(const std::filesystem::path& path, const RelaunchTimes& times,
                                                  platform::FileSystem& files = platform::real_files());

// The times within the window of `now`, in order.
[[nodiscard]] RelaunchTimes recent_relaunches(const RelaunchTimes& times, std::uint64_t now_ms);

}  // namespace halvern::app::supervise
