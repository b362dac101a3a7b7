/*
 * Reads what the report needs to know about log files and shapes it for the package. Folder
 * listings and session headers are best effort: a failure leaves a debug line and an empty result,
 * so one bad file or folder does not stop a report. Files are opened through a single helper that
 * turns each failure into text, which the header reader then logs. The remaining code converts
 * finished zip entries and times into the form report.json uses.
 */
#include "app/src/diagnostics/package/log_files.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "base/log/log.hpp"
#include "base/utf8.hpp"
#include "platform/files.hpp"
#include "platform/untrusted_file.hpp"

namespace halvern::app::diagnostics::package {

namespace {

// The white space a header line is split at (ASCII and Unicode's).
bool is_header_space(char32_t c) {
    return c == U'\t' || c == U'\n' || c == U'\v' || c == U'\f' || c == U'\r' || c == U' ' || c == 0x85 ||
           c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// One UTF-8 scalar at `at` of valid text; its length in `len`.
char32_t decode_at(std::string_view s, std::size_t at, std::size_t& len) {
    // Needs `at` below the size. The lead byte gives the length and its low bits start the value:
    // for C2 A0, n is 2, C2 & 1F is 2, and (2 << 6) | 20 gives A0, the no-break space.
    auto b = static_cast<unsigned char>(s[at]);
    if (b < 0x80) {
        len = 1;
        return b;
    }
    int n = b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
    char32_t c = b & (0x7F >> n);
    for (int i = 1; i < n && at + static_cast<std::size_t>(i) < s.size(); ++i) {
        c = (c << 6) | (static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]) & 0x3F);
    }
    len = static_cast<std::size_t>(n);
    return c;
}

}  // namespace

std::vector<LogFile> list_log_files(const std::filesystem::path& dir, std::string_view label) {
    std::vector<LogFile> out;
    auto listed = platform::real_files().list(dir);
    if (!listed) {
        HLOG_DEBUG(kPackageTarget, fmt::format("diagnostics: {} not listed: {}", label, listed.error().display()),
                   {"dir", dir.string()});
        return out;
    }
    for (const auto& entry : *listed) {
        // One unreadable entry is skipped and the rest of the folder is still listed.
        if (entry.error) {
            HLOG_DEBUG(kPackageTarget,
                       fmt::format("diagnostics: an entry of {} not read: {}", label, entry.error->display()));
            continue;
        }
        // A link is never followed, whatever it points at.
        if (!entry.status.exists || entry.status.is_directory || entry.status.is_symlink) continue;
        LogFile f;
        f.name = base::utf8_lossy(entry.name);
        f.size = entry.status.size;
        // A time before 1970 is negative and would wrap to a huge unsigned number, so modified_s
        // stays empty instead.
        if (entry.status.modified_unix_ms >= 0) f.modified_s = static_cast<std::uint64_t>(entry.status.modified_unix_ms / 1000);
        out.push_back(std::move(f));
    }
    return out;
}

std::expected<platform::UntrustedFile, std::string> open_log_file(const std::filesystem::path& path) {
    auto file = platform::UntrustedFile::open(path);
    if (!file) return std::unexpected(file.error());
    // Opening can succeed and still hold no file; that case gets the system's "no such file" text,
    // so callers have just one kind of error to handle.
    if (!*file) return std::unexpected(std::string(std::strerror(ENOENT)));
    return std::move(**file);
}

// Finds the first word that starts with "session=" and accepts it only if the same line also holds
// "session log opened". Without a line feed in the first 4,096 bytes, all of them count as the
// line.
std::optional<std::string> read_session_log_header(const std::filesystem::path& path) {
    auto file = open_log_file(path);
    auto head = file ? file->read_at(0, kHeaderReadLimit) : std::unexpected(file.error());
    if (!head) {
        HLOG_DEBUG(kPackageTarget, "diagnostics: a session file's header not read: " + head.error(),
                   {"file", path.string()});
        return std::nullopt;
    }
    // The first line, with its end.
    if (auto lf = head->find('\n'); lf != std::string::npos) head->resize(lf + 1);
    // decode_at needs valid UTF-8, and the read limit may have cut a character in half, so the
    // bytes are repaired first.
    std::string line = base::utf8_lossy(*head);
    std::optional<std::string_view> word;
    std::size_t i = 0;
    while (i < line.size() && !word) {
        std::size_t len = 1;
        while (i < line.size() && is_header_space(decode_at(line, i, len))) i += len;
        std::size_t start = i;
        while (i < line.size() && !is_header_space(decode_at(line, i, len))) i += len;
        std::string_view w(line.data() + start, i - start);
        if (w.starts_with("session=")) word = w;
    }
    if (!word || line.find("session log opened") == std::string::npos) {
        HLOG_DEBUG(kPackageTarget, "diagnostics: a session file without a header", {"file", path.string()});
        return std::nullopt;
    }
    // 8 is the length of "session=". From session="ab12" this leaves "ab12" in quotes, and the
    // loops below strip them to ab12.
    std::string_view id = word->substr(8);
    while (!id.empty() && id.front() == '"') id.remove_prefix(1);
    while (!id.empty() && id.back() == '"') id.remove_suffix(1);
    return std::string(id);
}

std::vector<PackedFile> report_file_list(const std::vector<zip::ZipEntry>& entries) {
    std::vector<PackedFile> out;
    out.reserve(entries.size());
    for (const auto& e : entries) {
        PackedFile f{e.name, e.size, std::nullopt};
        // Left empty, not false, for an entry that was packed whole.
        if (e.truncated_from) f.truncated = true;
        out.push_back(std::move(f));
    }
    return out;
}

std::string format_utc_seconds(std::uint64_t unix_s) {
    auto c = zip::civil_from_days(static_cast<std::int64_t>(unix_s / 86'400));
    // Seconds into the day. For 90,061 the day is 1 and 3,661 seconds remain, which gives
    // 1970-01-02T01:01:01Z.
    const std::uint64_t sod = unix_s % 86'400;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", c.year, c.month, c.day, sod / 3'600, (sod % 3'600) / 60,
                       sod % 60);
}

}  // namespace halvern::app::diagnostics::package
