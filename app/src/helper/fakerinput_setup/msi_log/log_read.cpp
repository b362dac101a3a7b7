// The file side of the watch: one open, one length, one bounded read.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "app/src/helper/fakerinput_setup/msi_log/log_watch.hpp"
#include "base/log/log.hpp"

namespace halvern::app::fakerinput_setup::msi_log {

namespace {

LogReadError os_failure(int err) {
    return LogReadError{err == ENOENT || err == ENOTDIR, std::system_category().message(err)};
}

struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

LogReadResult read_log_from(const std::filesystem::path& log, std::uint64_t offset, std::size_t limit) {
    Descriptor file;
    file.fd = ::open(log.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (file.fd < 0) return std::unexpected(os_failure(errno));
    struct stat st {};
    if (::fstat(file.fd, &st) != 0) return std::unexpected(os_failure(errno));
    if (!S_ISREG(st.st_mode)) return std::unexpected(LogReadError{false, "not a regular file"});
    LogRead out;
    out.length = static_cast<std::uint64_t>(st.st_size);
    if (out.length <= offset) return out;
    const std::uint64_t want = std::min<std::uint64_t>(out.length - offset, limit);
    out.bytes.resize(static_cast<std::size_t>(want));
    std::size_t got = 0;
    while (got < out.bytes.size()) {
        ssize_t n = ::pread(file.fd, out.bytes.data() + got, out.bytes.size() - got,
                            static_cast<off_t>(offset + got));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(os_failure(errno));
        }
        if (n == 0) break;  // cut meanwhile: what is there is what was read
        got += static_cast<std::size_t>(n);
    }
    out.bytes.resize(got);
    return out;
}

WatchPoll poll_log_watch(MsiLogWatch& watch, base::Instant now) {
    return watch.on_read(read_log_from(watch.log(), watch.offset()), now);
}

void finish_watch(MsiLogWatch& watch, std::int32_t exit_code, base::Instant now) {
    watch.finish_watch(read_log_from(watch.log(), watch.offset()), exit_code, now);
}

}  // namespace halvern::app::fakerinput_setup::msi_log
