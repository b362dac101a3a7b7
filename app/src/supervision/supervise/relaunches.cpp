#include "app/src/supervision/supervise/relaunches.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/json/reader.hpp"
#include "base/time.hpp"
#include "platform/durable.hpp"

namespace halvern::app::supervise {

namespace {

bool parse_times(base::json::Reader& r, RelaunchTimes& out) {
    if (r.peek_ws() != '[') return r.invalid_type("a sequence of times");
    if (!r.enter()) return false;
    r.eat();
    bool first = true;
    while (r.next_element(first)) {
        base::json::Value v;
        const auto c = r.peek_ws();
        if (!c || !(*c == '-' || (*c >= '0' && *c <= '9'))) return r.invalid_type("u64");
        if (!r.parse_number(v)) return false;
        if (!v.is_u64()) return r.fail("invalid value: not a time in whole milliseconds, expected u64");
        out.push_back(v.as_u64());
    }
    if (r.failed() || !r.end_array()) return false;
    r.leave();
    return true;
}

bool parse_object(base::json::Reader& r, RelaunchTimes& out) {
    if (r.peek_ws() != '{') return r.invalid_type("struct Relaunches");
    if (!r.enter()) return false;
    r.eat();
    bool first = true;
    bool seen_at = false;
    std::string key;
    while (r.next_key(key, first)) {
        if (!r.parse_colon()) return false;
        if (key == "at") {
            if (seen_at) return r.fail("duplicate field `at`");
            seen_at = true;
            if (!parse_times(r, out)) return false;
        } else if (!r.parse_value(nullptr)) {
            return false;
        }
    }
    if (r.failed() || !r.end_object()) return false;
    r.leave();
    return true;
}

}  // namespace

std::expected<RelaunchTimes, std::string> parse_relaunches(std::string_view text) {
    base::json::Reader r(text);
    RelaunchTimes out;
    auto read = [&]() -> bool {
        if (r.peek_ws() != '[') return parse_object(r, out);
        if (!r.enter()) return false;
        r.eat();
        bool first = true;
        if (r.next_element(first)) {
            if (!parse_object(r, out)) return false;
            if (r.next_element(first)) return r.fail("invalid length: more than one record, expected one");
        }
        if (r.failed() || !r.end_array()) return false;
        r.leave();
        return true;
    };
    bool ok = read();
    ok = ok && r.finish();
    if (!ok) return std::unexpected(r.error().display());
    return out;
}

std::string relaunches_text(const RelaunchTimes& times) { return fmt::format("{{\"at\":[{}]}}", fmt::join(times, ",")); }

std::expected<RelaunchTimes, std::string> read_relaunches(const std::filesystem::path& path) {
    // What a write of the record that a crash cut short left beside it.
    platform::clear_on_first_read(platform::real_files(), path,
                                  platform::RecordOwner{"halvern_app_lib::supervise", "supervise"});
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        const int err = errno;
        if (err == ENOENT) return RelaunchTimes{};
        if (err == ELOOP) return std::unexpected(std::string("not a file"));
        return std::unexpected(fmt::format("not read: {}", std::strerror(err)));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(fmt::format("not read: {}", std::strerror(errno)));
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::string("not a file"));
    if (static_cast<std::uint64_t>(st.st_size) > kRelaunchesMaxBytes) {
        return std::unexpected(fmt::format("{} bytes, over {}", st.st_size, kRelaunchesMaxBytes));
    }
    std::string text(kRelaunchesMaxBytes + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(fmt::format("not read: {}", std::strerror(errno)));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > kRelaunchesMaxBytes) return std::unexpected(fmt::format("{} bytes, over {}", got, kRelaunchesMaxBytes));
    text.resize(got);
    auto times = parse_relaunches(text);
    if (!times) return std::unexpected("garbled: " + times.error());
    return times;
}

base::Result<void> write_relaunches(const std::filesystem::path& path, const RelaunchTimes& times,
                                    platform::FileSystem& files) {
    if (auto written = platform::replace_record(files, path, relaunches_text(times)); !written) {
        return std::unexpected(std::move(written.error().error));
    }
    return {};
}

RelaunchTimes recent_relaunches(const RelaunchTimes& times, std::uint64_t now_ms) {
    RelaunchTimes kept;
    for (std::uint64_t t : times) {
        const std::uint64_t gap = t > now_ms ? t - now_ms : now_ms - t;
        if (gap <= kRelaunchWindowMs) kept.push_back(t);
    }
    return kept;
}

}  // namespace halvern::app::supervise
