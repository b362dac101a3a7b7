#pragma once
// The report's zip archive, made in memory: entries deflated one by one
// (raw deflate at level 6 with their CRC-32), then laid out as local
// headers with their data, the central directory and the end record. The
// layout is fixed so that an entry costs exactly `entry_cost` bytes and an
// archive the sum of its entries' costs plus 22; the packages budget with
// that sum. Nothing needs zip64: an archive that would is refused.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/untrusted_file.hpp"

namespace halvern::app::diagnostics::zip {

inline constexpr std::string_view kZipTarget = "halvern_app_lib::diagnostics::zip";
inline constexpr std::uint64_t kEndRecordBytes = 22;
inline constexpr std::size_t kPieceBytes = 65'536;
// At most this much is dropped looking for the first line start.
inline constexpr std::uint64_t kLineSkipLimit = 65'536;

struct ZipEntry {
    std::optional<std::uint64_t> truncated_from;  // the source's size when only its end is here
    std::string name;
    std::string data;  // raw deflate
    std::uint64_t size = 0;
    std::uint64_t modified = 0;  // Unix seconds
    std::uint32_t crc32 = 0;
};

// Bytes the entry takes in the archive: both headers, the name twice, the data.
[[nodiscard]] constexpr std::uint64_t entry_cost(const ZipEntry& e) {
    return 76 + 2 * static_cast<std::uint64_t>(e.name.size()) + e.data.size();
}

// A rewriting of a file's bytes on their way into an entry (the secrets
// mask): fed the bytes in order, it appends what goes in instead.
class StreamFilter {
public:
    virtual ~StreamFilter() = default;
    virtual void feed(std::string_view in, std::string& out) = 0;
    virtual void finish(std::string& out) = 0;
};

// Never fails: a compressor failure is logged and gives an empty entry.
[[nodiscard]] ZipEntry deflate_bytes(std::string_view name, std::string_view content, std::uint64_t modified);

// Reads the open `file` from `offset` up to `size` (never further), the
// partial first line dropped when `offset` > 0, through `filter` when
// given. The error is the I/O failure's text; nothing is logged.
[[nodiscard]] std::expected<ZipEntry, std::string> deflate_file(const platform::UntrustedFile& file,
                                                                std::string_view name, std::uint64_t offset,
                                                                std::uint64_t size, std::uint64_t modified,
                                                                StreamFilter* filter = nullptr);

// The archive, or "zip: … does not fit without zip64".
[[nodiscard]] std::expected<std::string, std::string> write_zip(const std::vector<ZipEntry>& entries);
// The same, consuming the entries: each entry's data is freed once copied.
[[nodiscard]] std::expected<std::string, std::string> write_zip(std::vector<ZipEntry>&& entries);

struct DosTime {
    std::uint16_t date = 0;
    std::uint16_t time = 0;
    friend bool operator==(const DosTime&, const DosTime&) = default;
};
// Unix seconds as UTC in the DOS form, clamped to 1980-01-01 and 2107-12-31 23:59:58.
[[nodiscard]] DosTime dos_date_time(std::uint64_t unix_s);

// The proleptic Gregorian date of a day count since 1970-01-01.
struct CivilDate {
    std::int64_t year = 1970;
    std::uint32_t month = 1;
    std::uint32_t day = 1;
};
[[nodiscard]] CivilDate civil_from_days(std::int64_t days);

}  // namespace halvern::app::diagnostics::zip
