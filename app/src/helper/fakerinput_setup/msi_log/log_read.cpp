// The file side of the watch: one open, one length, one bounded read.
#include <algorithm>
#include <cerrno>
#include <system_error>

#include "app/src/helper/fakerinput_setup/msi_log/log_watch.hpp"
#include "base/log/log.hpp"
#include "platform/untrusted_file.hpp"

namespace halvern::app::fakerinput_setup::msi_log {

LogReadResult read_log_from(const std::filesystem::path& log, std::uint64_t offset, std::size_t limit) {
    auto file = platform::UntrustedFile::open(log);
    if (!file) return std::unexpected(LogReadError{false, file.error()});
    if (!*file) return std::unexpected(LogReadError{true, std::system_category().message(ENOENT)});
    LogRead out;
    out.length = (*file)->size();
    if (out.length <= offset) return out;
    const std::uint64_t want = std::min<std::uint64_t>(out.length - offset, limit);
    // Fewer when it was cut meanwhile: what is there is what was read.
    auto bytes = (*file)->read_at(offset, static_cast<std::size_t>(want));
    if (!bytes) return std::unexpected(LogReadError{false, bytes.error()});
    out.bytes = std::move(*bytes);
    return out;
}

WatchPoll poll_log_watch(MsiLogWatch& watch, base::Instant now) {
    return watch.on_read(read_log_from(watch.log(), watch.offset()), now);
}

void finish_watch(MsiLogWatch& watch, std::int32_t exit_code, base::Instant now) {
    watch.finish_watch(read_log_from(watch.log(), watch.offset()), exit_code, now);
}

}  // namespace halvern::app::fakerinput_setup::msi_log
