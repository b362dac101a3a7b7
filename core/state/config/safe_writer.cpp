/*
 * Binds the settings' saves to the shared record writer in platform, adding the Disk's files,
 * clock, sleep and random source, the log target and the retry limit. Apart from the constant
 * below it keeps no state.
 */
#include "core/state/config/safe_writer.hpp"

#include <fmt/core.h>

#include "base/log/log.hpp"
#include "core/state/config/log_targets.hpp"
#include "platform/durable.hpp"

namespace halvern::core::config {

namespace {

constexpr auto kRetryBudget = std::chrono::milliseconds(1000);

}  // namespace

void discard_temp_file(const fs::path& tmp, std::string_view why, const Disk& disk) {
    auto r = disk.files->remove(tmp);
    // A file that is already gone is the wanted result, so only other failures are logged, and the
    // caller is not told.
    if (!r && r.error().kind != platform::FileErrorKind::NotFound) {
        HLOG_WARN(kConfigTarget, fmt::format("config: temporary file not removed: {}", r.error().display()),
                  {"tmp", tmp.string()}, {"why", why});
    }
}

void clear_on_first_read(const fs::path& path, const Disk& disk) {
    platform::clear_on_first_read(*disk.files, path, platform::RecordOwner{kConfigTarget, "config", disk.clock});
}

platform::ReplaceSeams replace_seams(const Disk& disk) {
    return platform::ReplaceSeams{disk.random, platform::HeldRetry{disk.clock, disk.sleep, kRetryBudget},
                                  kConfigTarget, "config"};
}

base::Result<void> write_file_replacing(const fs::path& path, std::string_view bytes, const Disk& disk) {
    auto r = platform::replace_record(*disk.files, path, bytes, replace_seams(disk));
    // Only the inner error is passed on; the platform error's kind is dropped here.
    if (!r) return std::unexpected(std::move(r.error().error));
    return {};
}

}  // namespace halvern::core::config
