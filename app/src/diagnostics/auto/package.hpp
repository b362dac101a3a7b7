#pragma once
// The automatic report's zip: report.json, the caller's entries,
// config.json, and pieces of the program's own logs chosen for what
// happened (the lines up to where a crashed run stopped writing and this
// run's first ones, else the recent tails; a failed session's file), each
// cut to a byte budget, filtered by time and cleaned by the line filter.
// Over its cap every budget shrinks by one factor and it is packed again,
// eight times at most, from the pieces' bytes as they were read the first
// time. Blocks its thread: run on the blocking pool.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "app/src/diagnostics/auto/piece_plan.hpp"
#include "app/src/diagnostics/gather.hpp"
#include "app/src/diagnostics/package/report_package.hpp"

namespace halvern::app::diagnostics::auto_reports {

inline constexpr int kMostPackings = 8;
inline constexpr std::uint64_t kSmallestBudget = 1'024;

[[nodiscard]] std::expected<package::ReportPackage, std::string> pack_auto_report(AutoPackageRequest request);
// Where the mark's line ends in system.log (n = 0) or system.{n}.log.
[[nodiscard]] std::optional<PlaceFound> find_previous_run_end(const std::filesystem::path& logs,
                                                              const StartMark& mark, int n);

// The size of a log file in the folder; none for a name that holds no
// regular file of its own (missing, a folder, a link).
[[nodiscard]] std::optional<std::uint64_t> log_file_size(const std::filesystem::path& logs, std::string_view name);

// The factor every budget shrinks by after packing `attempt` (1 to 8).
[[nodiscard]] double shrink_factor(std::uint64_t room, std::uint64_t logs_compressed, int attempt);

}  // namespace halvern::app::diagnostics::auto_reports
