/*
 * Lets tests check an archive in two independent ways. One follows the format's own chain, from
 * the end record to the directory, from each directory record to its local header and from there
 * to the data, and gives up at the first mismatch. The other writes the archive to disk and hands
 * it to a script, whose printed words are the result.
 */
#pragma once
// Test helpers for report archives: the archive read back member by member
// (central directory, raw inflate with zlib, CRC-32 checked), and the
// outside readers' verdict (unzip -t, Python's zipfile and zlib, the exact
// length) from testing/check_zip.py.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <zlib.h>

namespace halvern::app::diagnostics::zip::testing {

// Date, time, CRC and compressed size are the directory record's values as stored; the content is
// already inflated.
struct Member {
    std::string name;
    std::string content;
    std::uint32_t crc = 0;
    std::uint16_t date = 0;
    std::uint16_t time = 0;
    std::uint64_t compressed = 0;
};

// Reads n bytes, at most 4, with the lowest first: 50 4B 05 06 gives 0x06054B50. The caller keeps
// the range inside the string. The unsigned cast stops bytes above 0x7F from spreading their sign
// over the result.
inline std::uint32_t le(const std::string& s, std::size_t at, int n) {
    std::uint32_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + static_cast<std::size_t>(i)]);
    return v;
}

inline std::optional<std::string> inflate_raw(const std::string& data, std::uint64_t size) {
    z_stream z{};
    // Negative window bits mean bare deflate data, with no zlib header or checksum around it.
    if (inflateInit2(&z, -15) != Z_OK) return std::nullopt;
    // The spare byte gives zlib room even for an empty member, and lets a stream one byte too long
    // end with a size the caller sees is wrong.
    std::string out(static_cast<std::size_t>(size) + 1, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    int rc = inflate(&z, Z_FINISH);
    const std::size_t got = out.size() - z.avail_out;
    inflateEnd(&z);
    if (rc != Z_STREAM_END) return std::nullopt;
    out.resize(got);
    return out;
}

// The members in directory order; none when the archive is malformed or a
// member's size or CRC does not match.
inline std::optional<std::vector<Member>> read_zip(const std::string& zip) {
    if (zip.size() < 22) return std::nullopt;
    // The end record is taken to be the last 22 bytes, so an archive with a trailing comment is
    // refused.
    const std::size_t end = zip.size() - 22;
    if (le(zip, end, 4) != 0x06054B50) return std::nullopt;
    const std::uint32_t count = le(zip, end + 10, 2);
    std::size_t at = le(zip, end + 16, 4);
    std::vector<Member> out;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (at + 46 > zip.size() || le(zip, at, 4) != 0x02014B50) return std::nullopt;
        Member m;
        m.time = static_cast<std::uint16_t>(le(zip, at + 12, 2));
        m.date = static_cast<std::uint16_t>(le(zip, at + 14, 2));
        m.crc = le(zip, at + 16, 4);
        m.compressed = le(zip, at + 20, 4);
        const std::uint32_t size = le(zip, at + 24, 4);
        const std::uint32_t n = le(zip, at + 28, 2);
        const std::uint32_t local = le(zip, at + 42, 4);
        m.name = zip.substr(at + 46, n);
        // The local header has 30 fixed bytes, then a name and an extra field whose lengths it
        // gives itself. For a header at 0 with the name "a" and no extra field, the data starts at
        // 31.
        const std::size_t data_at = local + 30 + le(zip, local + 26, 2) + le(zip, local + 28, 2);
        auto content = inflate_raw(zip.substr(data_at, static_cast<std::size_t>(m.compressed)), size);
        if (!content || content->size() != size) return std::nullopt;
        if (::crc32(0, reinterpret_cast<const Bytef*>(content->data()), static_cast<uInt>(content->size())) != m.crc) {
            return std::nullopt;
        }
        m.content = std::move(*content);
        out.push_back(std::move(m));
        // Steps over the fixed part and the name only, which holds as long as records carry no
        // extra field or comment, as write_zip lays them out.
        at += 46 + n;
    }
    return out;
}

// "ok", or the outside readers' complaint.
inline std::string outside_readers(const std::string& zip, const std::filesystem::path& dir) {
    auto path = dir / "check.zip";
    {
        // The inner scope closes the stream, so the whole archive is on disk before the script
        // opens it.
        std::ofstream f(path, std::ios::binary);
        f.write(zip.data(), static_cast<std::streamsize>(zip.size()));
    }
    std::string cmd = "python3 '" HALVERN_CHECK_ZIP "' '" + path.string() + "' 2>&1";
    std::string out;
    // If the command cannot be started the text stays empty, which is not "ok", so the caller's
    // comparison fails.
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        char buf[512];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    std::filesystem::remove(path);
    return out;
}

}  // namespace halvern::app::diagnostics::zip::testing
