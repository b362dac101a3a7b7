#pragma once
// The limits' record on disk, `diag_auto.json` in the data folder: written
// compactly by a writer of its own (a fixed temporary name, no retry), read
// once a run. A file that cannot be read keeps the reports off for the run
// rather than being taken as empty, so it is written durably: flushed
// before its rename, which would otherwise let one power cut mid-write
// leave a file that switches the reports off in every later run.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "app/src/diagnostics/limiter_record.hpp"
#include "base/error.hpp"

namespace halvern::platform {
class FileSystem;
}

namespace halvern::app::diagnostics::auto_reports {

inline constexpr std::string_view kAutoTarget = "halvern_app_lib::diagnostics::auto";
inline constexpr std::string_view kLimitsFileName = "diag_auto.json";
inline constexpr std::uint64_t kLimitsFileLimit = 65'536;

// The data folder's `diag_auto.json` (the folder made when missing).
[[nodiscard]] base::Result<std::filesystem::path> limits_record_path();

// {"format":0,"sent":[{"at":…,"trigger":"…"}],"attempts":[…],"skipped":{…}}
[[nodiscard]] std::string encode_limits_record(const LimiterRecord& record);
// By the reading rules: every member optional, others ignored, a member
// twice garbled, the array forms taken; the reader's message on failure.
[[nodiscard]] std::expected<LimiterRecord, std::string> decode_limits_record(std::string_view text);

// A missing file is a new record; other failures give the texts the
// reports' off-for-run reason carries.
[[nodiscard]] std::expected<LimiterRecord, std::string> read_limits_record(platform::FileSystem& files,
                                                                         const std::filesystem::path& path);
[[nodiscard]] std::expected<void, std::string> write_limits_file(platform::FileSystem& files,
                                                                 const std::filesystem::path& path,
                                                                 const LimiterRecord& record);

// The skipped counts as a log field's text: {"offline": 2, "stall": 1}.
[[nodiscard]] std::string counts_text(const std::map<std::string, std::uint32_t>& counts);

}  // namespace halvern::app::diagnostics::auto_reports
