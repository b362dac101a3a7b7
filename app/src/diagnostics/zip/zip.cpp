/*
 * Compresses bytes or a stretch of a file into entries, then joins entries into one archive in
 * memory. Both deflate functions feed a Compressor in pieces and take its output, byte count and
 * CRC once it has finished. Because these are known before any header is written, lay_out can
 * write each local header complete, build the directory beside it and append that at the end.
 * Anything too large for the plain format's two-byte and four-byte fields is refused with a text
 * and not cut short.
 */
#include "app/src/diagnostics/zip/zip.hpp"

#include <cstring>
#include <limits>
#include <span>
#include <type_traits>

#include <zlib.h>

#include "base/log/log.hpp"

namespace halvern::app::diagnostics::zip {

namespace {

// The largest value the format's four-byte sizes and offsets can hold.
constexpr std::uint64_t kU32Max = std::numeric_limits<std::uint32_t>::max();
constexpr std::size_t kReadBuffer = 8'192;

// One raw-deflate stream at level 6 with its CRC-32, written into a
// growing buffer.
class Compressor {
public:
    Compressor() {
        std::memset(&z_, 0, sizeof z_);
        // Negative window bits give bare deflate data, which is what an archive member holds; a
        // zlib header would make it unreadable there.
        ok_ = deflateInit2(&z_, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK;
        if (!ok_) error_ = "deflateInit2 failed";
    }
    ~Compressor() {
        // A stream error clears ok_, so started_ remembers that a stream which took data still has
        // to be released. After a failed init both are false and there is nothing to release.
        if (ok_ || started_) deflateEnd(&z_);
    }
    // zlib's state is reached through a pointer in z_, so a copy would share it and release it
    // twice.
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;

    // One piece of at most 64 KiB.
    bool write(std::string_view piece) {
        if (!ok_) return false;
        started_ = true;
        // The CRC and the count cover the bytes before compression, as the format asks. Both move
        // on before deflate runs, so they mean something only when the write succeeds.
        crc_ = ::crc32(crc_, reinterpret_cast<const Bytef*>(piece.data()), static_cast<uInt>(piece.size()));
        fed_ += piece.size();
        return run(piece, Z_NO_FLUSH);
    }
    // Without any write before it this gives the two bytes 03 00, the stream of empty content.
    bool finish() { return ok_ && run({}, Z_FINISH); }

    [[nodiscard]] const std::string& error() const { return error_; }
    [[nodiscard]] std::string take() {
        // run grows the buffer generously, and the entry may be held for a while before it is
        // archived, so the spare capacity is given back where possible.
        out_.shrink_to_fit();
        return std::move(out_);
    }
    [[nodiscard]] std::uint64_t fed() const { return fed_; }
    [[nodiscard]] std::uint32_t crc() const { return static_cast<std::uint32_t>(crc_); }

private:
    // Passes the input to deflate until it is used up, growing the output as needed. With Z_FINISH
    // it goes on until zlib reports the end of the stream.
    bool run(std::string_view in, int flush) {
        z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z_.avail_in = static_cast<uInt>(in.size());
        for (;;) {
            std::size_t room = std::max<std::size_t>(deflateBound(&z_, z_.avail_in) + 64, 4'096);
            std::size_t at = out_.size();
            out_.resize(at + room);
            z_.next_out = reinterpret_cast<Bytef*>(out_.data() + at);
            z_.avail_out = static_cast<uInt>(room);
            int rc = deflate(&z_, flush);
            // Cuts the string back to what was written: with 4,096 bytes of room and 4,000 left
            // over, 96 are kept. The next round appends right after them.
            out_.resize(at + (room - z_.avail_out));
            // Z_BUF_ERROR is let through on purpose: it only says that a call could make no
            // progress, which can happen when the previous one filled the output exactly.
            if (rc == Z_STREAM_ERROR) {
                ok_ = false;
                error_ = z_.msg ? z_.msg : "deflate failed";
                return false;
            }
            if (flush == Z_FINISH) {
                if (rc == Z_STREAM_END) return true;
                continue;
            }
            // A full output buffer may mean zlib still holds more, so the loop ends only when the
            // input is gone and room is left.
            if (z_.avail_in == 0 && z_.avail_out != 0) return true;
        }
    }

    z_stream z_{};
    std::string out_;
    std::string error_;
    uLong crc_ = ::crc32(0, nullptr, 0);
    std::uint64_t fed_ = 0;
    bool ok_ = false;
    bool started_ = false;
};

// Writes the low byte first and drops whatever lies above 16 bits, so limits have to be checked
// before the call. Through put32, 0x04034B50 comes out as 50 4B 03 04.
void put16(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
}
void put32(std::string& out, std::uint64_t v) {
    put16(out, static_cast<std::uint32_t>(v & 0xffff));
    put16(out, static_cast<std::uint32_t>((v >> 16) & 0xffff));
}

// From the flags to the extra field's length: the same in the local header
// and the directory record.
void put_entry_fields(std::string& out, const ZipEntry& e, const DosTime& t) {
    put16(out, 0);  // flags: no encryption, no data descriptor, UTF-8 flag clear
    put16(out, 8);  // deflate
    put16(out, t.time);
    put16(out, t.date);
    put32(out, e.crc32);
    // The compressed size comes before the original one; swapping them would break both headers.
    put32(out, e.data.size());
    put32(out, e.size);
    put16(out, static_cast<std::uint32_t>(e.name.size()));
    put16(out, 0);  // extra field length
}

std::string refusal(std::string_view what) { return "zip: " + std::string(what) + " does not fit without zip64"; }

}  // namespace

CivilDate civil_from_days(std::int64_t days) {
    // Howard Hinnant's days-to-civil.
    days += 719'468;
    // An era is 400 years, or 146,097 days. The adjustment makes the division round down for days
    // before the first era.
    const std::int64_t era = (days >= 0 ? days : days - 146'096) / 146'097;
    const auto doe = static_cast<std::uint64_t>(days - era * 146'097);
    // For day 0 the shifted value is 719,468: era 4, day 135,080 of the era, year 369 of it. That
    // makes y 1969, doy 306 and mp 10, so the date is the 1st of month 1.
    const std::uint64_t yoe = (doe - doe / 1'460 + doe / 36'524 - doe / 146'096) / 365;
    const std::int64_t y = static_cast<std::int64_t>(yoe) + era * 400;
    const std::uint64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::uint64_t mp = (5 * doy + 2) / 153;
    const auto d = static_cast<std::uint32_t>(doy - (153 * mp + 2) / 5 + 1);
    const auto m = static_cast<std::uint32_t>(mp < 10 ? mp + 3 : mp - 9);
    // January and February close the year that began in March, so they belong to the next calendar
    // year: 1969 above becomes 1970.
    return {m <= 2 ? y + 1 : y, m, d};
}

DosTime dos_date_time(std::uint64_t unix_s) {
    const std::uint64_t days = unix_s / 86'400;
    const std::uint64_t sod = unix_s % 86'400;
    CivilDate c = civil_from_days(static_cast<std::int64_t>(days));
    // The year has seven bits, 0 to 127 counted from 1980. Both clamps come before the subtraction
    // and shift, which would otherwise spill outside the field.
    if (c.year < 1980) return {0x0021, 0};
    if (c.year > 2107) return {0xFF9F, 0xBF7D};
    const auto hour = static_cast<std::uint32_t>(sod / 3'600);
    const auto minute = static_cast<std::uint32_t>((sod % 3'600) / 60);
    const auto second = static_cast<std::uint32_t>(sod % 60);
    // For 1,704,110,459 the day is 19,723, which is 2024-01-01, and 43,259 seconds remain: 12
    // hours, 0 minutes and 59 seconds, stored as 29.
    return {static_cast<std::uint16_t>(((c.year - 1980) << 9) | (c.month << 5) | c.day),
            static_cast<std::uint16_t>((hour << 11) | (minute << 5) | (second / 2))};
}

// Has no way to return an error. If compression fails it logs that and hands back an entry with
// its name and time but an empty stream, so an archive can still be made.
ZipEntry deflate_bytes(std::string_view name, std::string_view content, std::uint64_t modified) {
    Compressor c;
    bool ok = true;
    for (std::size_t at = 0; ok && at < content.size(); at += kPieceBytes) {
        ok = c.write(content.substr(at, kPieceBytes));
    }
    ok = ok && c.finish();
    ZipEntry e;
    e.name = std::string(name);
    e.modified = modified;
    if (!ok) {
        HLOG_ERROR(kZipTarget, "diagnostics: compressing bytes in memory failed: " + c.error(), {"name", name});
        e.data = std::string("\x03\x00", 2);
        return e;
    }
    e.data = c.take();
    e.size = c.fed();
    e.crc32 = c.crc();
    return e;
}

std::expected<ZipEntry, std::string> deflate_file(const platform::UntrustedFile& file, std::string_view name,
                                                  std::uint64_t offset, std::uint64_t size, std::uint64_t modified,
                                                  StreamFilter* filter) {
    // An offset at or past the size leaves nothing to read, where a plain subtraction would wrap
    // to a huge count.
    std::uint64_t left = offset < size ? size - offset : 0;
    std::uint64_t at = offset;  // where the next read starts
    // Each read goes on from the last; 0 at the file's end.
    auto read_some = [&](char* into, std::size_t want) -> std::expected<std::size_t, std::string> {
        auto n = file.read_into(at, std::span<char>(into, want));
        if (n) at += *n;
        return n;
    };
    std::string buffer(kReadBuffer, '\0');
    std::size_t have = 0;  // unread bytes at the buffer's front
    std::size_t pos = 0;
    // Gives true when unread bytes are waiting, false at the end and an error when a read fails.
    // It reads only once the buffer is used up, so no bytes are overwritten before they are taken.
    auto refill = [&]() -> std::expected<bool, std::string> {
        if (pos < have) return true;
        pos = have = 0;
        if (left == 0) return false;
        // Asking for no more than what is left keeps out bytes added to the file after the size
        // was taken.
        auto n = read_some(buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(left, kReadBuffer)));
        if (!n) return std::unexpected(n.error());
        // The file ended before the given size; clearing the count stops the later loops, and the
        // entry is simply shorter.
        if (*n == 0) {
            left = 0;
            return false;
        }
        have = *n;
        left -= *n;
        return true;
    };

    // A start inside the file probably cuts a line, so text is dropped through the next line feed,
    // or up to the limit if none comes. Bytes read beyond that point stay in the buffer for the
    // main loop.
    if (offset > 0) {
        std::uint64_t dropped = 0;
        bool found = false;
        while (!found && dropped < kLineSkipLimit) {
            auto more = refill();
            if (!more) return std::unexpected(more.error());
            if (!*more) break;
            // Stops the search at the limit even when the buffer holds more, so the bytes dropped
            // never exceed it.
            std::size_t span = std::min<std::size_t>(have - pos, static_cast<std::size_t>(kLineSkipLimit - dropped));
            const char* lf = static_cast<const char*>(std::memchr(buffer.data() + pos, '\n', span));
            std::size_t take = lf ? static_cast<std::size_t>(lf - (buffer.data() + pos)) + 1 : span;
            pos += take;
            dropped += take;
            found = lf != nullptr;
        }
    }

    Compressor c;
    std::string piece;
    piece.reserve(kPieceBytes);
    std::string filtered;
    // Collects bytes into full pieces, so the compressor is called with kPieceBytes at a time, and
    // what does not fill a piece waits for the next call.
    auto push = [&](std::string_view bytes) -> bool {
        while (!bytes.empty()) {
            std::size_t take = std::min(bytes.size(), kPieceBytes - piece.size());
            piece.append(bytes.substr(0, take));
            bytes.remove_prefix(take);
            if (piece.size() == kPieceBytes) {
                if (!c.write(piece)) return false;
                piece.clear();
            }
        }
        return true;
    };
    auto take_in = [&](std::string_view raw) -> bool {
        if (!filter) return push(raw);
        // Emptied before each feed so that output already pushed is not pushed again. With a
        // filter, the entry's size and CRC describe the filtered text.
        filtered.clear();
        filter->feed(raw, filtered);
        return push(filtered);
    };
    for (;;) {
        // Buffered bytes go first, because they come before the position of the next read; the
        // direct read below would otherwise put text out of order.
        if (pos < have) {
            if (!take_in(std::string_view(buffer).substr(pos, have - pos))) return std::unexpected(c.error());
            pos = have;
        }
        if (left == 0) break;
        // Having at least a whole piece left means this read cannot pass the given size. A filter
        // needs to see the raw bytes first, so it rules this path out.
        if (!filter && piece.empty() && left >= kPieceBytes) {
            // Straight into the piece when nothing waits in it.
            piece.resize(kPieceBytes);
            std::size_t got = 0;
            while (got < kPieceBytes) {
                auto n = read_some(piece.data() + got, kPieceBytes - got);
                if (!n) return std::unexpected(n.error());
                if (*n == 0) break;
                got += *n;
            }
            left -= got;
            piece.resize(got);
            // A short piece means the file has ended. It is kept and written after the loop with
            // any other remainder.
            if (got < kPieceBytes) {
                left = 0;
                break;
            }
            if (!c.write(piece)) return std::unexpected(c.error());
            piece.clear();
            continue;
        }
        auto more = refill();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
    }
    // The filter may still hand out text at the end, so it has to finish before the last piece is
    // written and the stream closed.
    if (filter) {
        filtered.clear();
        filter->finish(filtered);
        if (!push(filtered)) return std::unexpected(c.error());
    }
    if (!piece.empty() && !c.write(piece)) return std::unexpected(c.error());
    if (!c.finish()) return std::unexpected(c.error());

    ZipEntry e;
    // Set for any nonzero offset, even one past the end, and gives the size before the cut and
    // before filtering.
    if (offset > 0) e.truncated_from = size;
    e.name = std::string(name);
    e.data = c.take();
    e.size = c.fed();
    e.modified = modified;
    e.crc32 = c.crc();
    return e;
}

namespace {

// Lays the entries out; given them to keep (not const), it frees each
// entry's data once it is copied, so the archive and the entries are
// never both held whole.
template <class Entries>
std::expected<std::string, std::string> lay_out(Entries& entries) {
    if (entries.size() > 65'535) return std::unexpected(refusal("the entry count"));
    std::uint64_t total = kEndRecordBytes;
    // The total is worked out before any data is freed, since the cost depends on it; reserving it
    // spares the archive from being copied as it grows.
    for (const auto& e : entries) total += entry_cost(e);
    std::string out;
    out.reserve(static_cast<std::size_t>(total));
    std::string dir;
    for (auto& e : entries) {
        const std::uint64_t offset = out.size();
        // The checks come before the fields are written, because put16 and put32 would silently
        // drop the high bits.
        if (offset > kU32Max) return std::unexpected(refusal("an offset"));
        if (e.data.size() > kU32Max) return std::unexpected(refusal(e.name));
        if (e.size > kU32Max) return std::unexpected(refusal(e.name));
        if (e.name.size() > 65'535) return std::unexpected(refusal("a name"));
        const DosTime t = dos_date_time(e.modified);
        put32(out, 0x04034B50);
        put16(out, 20);  // version needed
        put_entry_fields(out, e, t);
        out.append(e.name);
        out.append(e.data);

        put32(dir, 0x02014B50);
        put16(dir, 20);  // made by: MS-DOS attributes, specification 2.0
        put16(dir, 20);  // version needed
        put_entry_fields(dir, e, t);
        put16(dir, 0);  // comment length
        put16(dir, 0);  // disk number start
        put16(dir, 0);  // internal attributes
        put32(dir, 0);  // external attributes
        // Points back to the entry's local header, which is how a reader gets from the directory
        // to the data.
        put32(dir, offset);
        dir.append(e.name);
        // Swapping with an empty string gives the memory back, while clear() would usually keep
        // the capacity.
        if constexpr (!std::is_const_v<Entries>) std::string().swap(e.data);
    }
    const std::uint64_t dir_offset = out.size();
    if (dir_offset > kU32Max) return std::unexpected(refusal("the directory offset"));
    if (dir.size() > kU32Max) return std::unexpected(refusal("the directory"));
    out.append(dir);
    put32(out, 0x06054B50);
    put16(out, 0);
    put16(out, 0);
    // The count is written twice: entries on this disk, then entries in all, which are equal in a
    // one-part archive.
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put16(out, static_cast<std::uint32_t>(entries.size()));
    put32(out, dir.size());
    put32(out, dir_offset);
    // A comment length of zero makes the end record the last 22 bytes of the archive.
    put16(out, 0);
    return out;
}

}  // namespace

// The const vector picks the form of lay_out that leaves the entries' data in place, so they can
// be used again.
std::expected<std::string, std::string> write_zip(const std::vector<ZipEntry>& entries) { return lay_out(entries); }

// The caller's entries are used up even when this fails: the data of those already laid out is
// gone, and the vector is left empty.
std::expected<std::string, std::string> write_zip(std::vector<ZipEntry>&& entries) {
    auto out = lay_out(entries);
    entries.clear();
    return out;
}

}  // namespace halvern::app::diagnostics::zip
