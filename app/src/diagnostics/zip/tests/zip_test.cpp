/*
 * Tests the archive code from single entries up to whole archives. Entries made from memory or
 * from a file are laid out by write_zip, then measured against their predicted cost, checked by
 * the outside readers and read back for their content. The file tests share a fixture that holds a
 * temporary folder and one opened file, which a test must open before it deflates.
 */
#include "app/src/diagnostics/zip/zip.hpp"

#include <numeric>
#include <optional>

#include <gtest/gtest.h>

#include "app/src/diagnostics/zip/testing/temp_dir.hpp"
#include "app/src/diagnostics/zip/testing/texts.hpp"
#include "app/src/diagnostics/zip/testing/zip_check.hpp"

namespace halvern::app::diagnostics::zip {
namespace {

using testing::TempDir;

// The exact length an archive of these entries should have, by the same sum that write_zip
// reserves memory with.
std::uint64_t costs(const std::vector<ZipEntry>& entries) {
    std::uint64_t total = kEndRecordBytes;
    for (const auto& e : entries) total += entry_cost(e);
    return total;
}

// The running number makes each line different, so lost, repeated or swapped text shows up in a
// comparison.
std::string lines(std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "line " + std::to_string(i) + " of the log, with some words\n";
    return out;
}

TEST(DeflateBytes, EmptyContentIsTheEndBlockAlone) {
    auto e = deflate_bytes("empty.txt", "", 7);
    EXPECT_EQ(e.data, std::string("\x03\x00", 2));
    EXPECT_EQ(e.size, 0u);
    EXPECT_EQ(e.crc32, 0u);
    // 30 bytes of local header, 46 of directory record and 2 of data make 78; the nine-letter name
    // is stored in both places.
    EXPECT_EQ(entry_cost(e), 78u + 2 * 9);
    EXPECT_FALSE(e.truncated_from);
}

TEST(WriteZip, ArchivesAreTheirCostsLongAndReadByEveryReader) {
    TempDir dir;
    // The lines come to 768,890 bytes: eleven full pieces and a shorter last one.
    const std::string big = lines(20'000);  // more than one 64 KiB piece
    std::string noise(70'000, '\0');
    // A fixed formula instead of a random source, so each run compresses the same bytes.
    for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<char>((i * 2654435761u) >> 13);
    struct Case {
        const char* what;
        std::vector<ZipEntry> entries;
    };
    std::vector<Case> cases;
    cases.push_back({"no entries", {}});
    cases.push_back({"one empty", {deflate_bytes("a", "", 0)}});
    cases.push_back({"text over several pieces", {deflate_bytes("report.json", "{}", 1'700'000'000),
                                                  deflate_bytes("system.log", big, 1'700'000'000)}});
    // Deflate grows incompressible bytes; still method 8.
    cases.push_back({"incompressible", {deflate_bytes("noise.bin", noise, 5)}});
    // Equal names are neither merged nor refused; the contents checked further down show that both
    // entries survive in their order.
    cases.push_back({"non-ASCII names, twice the same",
                     {deflate_bytes("журнал.log", "x\n", 0), deflate_bytes("журнал.log", "y\n", 0)}});
    for (auto& c : cases) {
        auto zip = write_zip(c.entries);
        ASSERT_TRUE(zip) << c.what;
        EXPECT_EQ(zip->size(), costs(c.entries)) << c.what;
        EXPECT_EQ(testing::outside_readers(*zip, dir.path()), "ok") << c.what;
        auto back = testing::read_zip(*zip);
        ASSERT_TRUE(back) << c.what;
        ASSERT_EQ(back->size(), c.entries.size()) << c.what;
        for (std::size_t i = 0; i < back->size(); ++i) EXPECT_EQ((*back)[i].name, c.entries[i].name) << c.what;
    }
    auto none = write_zip({});
    ASSERT_TRUE(none);
    // An archive with nothing in it is just the 22-byte end record: the signature, then zeros for
    // its counts, sizes and offset.
    EXPECT_EQ(*none, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
    // Index 4 is the case with the repeated name, so a case added before it would change what is
    // tested here.
    auto two = write_zip(cases[4].entries);
    auto back = testing::read_zip(*two);
    EXPECT_EQ((*back)[0].content, "x\n");
    EXPECT_EQ((*back)[1].content, "y\n");
    // The UTF-8 flag stays clear.
    EXPECT_EQ(testing::le(*two, 6, 2), 0u);
}

TEST(WriteZip, RefusesWhatNeedsZip64InOrder) {
    // 65,535 is the largest count a two-byte field holds, so this many must pass and one more must
    // fail.
    std::vector<ZipEntry> many(65'535, deflate_bytes("e", "", 0));
    auto ok = write_zip(many);
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->size(), costs(many));
    many.push_back(many.front());
    EXPECT_EQ(write_zip(many).error(), "zip: the entry count does not fit without zip64");

    ZipEntry huge = deflate_bytes("huge.log", "", 0);
    // Only the recorded size is raised, to one past the four-byte limit, so the refusal is tested
    // without 4 GiB of content.
    huge.size = 4'294'967'296;
    EXPECT_EQ(write_zip({huge}).error(), "zip: huge.log does not fit without zip64");
    ZipEntry long_name = deflate_bytes(std::string(65'536, 'n'), "", 0);
    EXPECT_EQ(write_zip({long_name}).error(), "zip: a name does not fit without zip64");
}

TEST(DosTime, UtcWithBothClamps) {
    struct Case {
        std::uint64_t at;
        DosTime want;
    };
    // The clamped results equal the first and last representable times. 4,354,819,200 is cut back
    // to the same pair that 4,354,819,199 reaches by calculation, and 0 gives the same pair as
    // 315,532,800. Seconds are stored halved, so 59 becomes 29 and reads back as 58.
    const Case cases[] = {
        {0, {0x0021, 0}},                                                   // 1970
        {4'354'819'200, {0xFF9F, 0xBF7D}},                                  // 2108-01-01
        {1'704'110'459, {((2024 - 1980) << 9) | (1 << 5) | 1, (12 << 11) | (0 << 5) | 29}},  // 12:00:59 -> :58
        {315'532'800, {0x0021, 0}},                                         // 1980-01-01 00:00:00
        {4'354'819'199, {((2107 - 1980) << 9) | (12 << 5) | 31, (23 << 11) | (59 << 5) | 29}},
    };
    for (const auto& c : cases) EXPECT_EQ(dos_date_time(c.at), c.want) << c.at;
}

class DeflateFile : public ::testing::Test {
protected:
    void open_file(const std::string& content) { open_path(dir.write("f.log", content)); }
    void open_path(const std::filesystem::path& p) {
        auto opened = platform::UntrustedFile::open(p);
        // A failed assertion leaves only this helper, not the test that called it.
        ASSERT_TRUE(opened && *opened) << p;
        file.emplace(std::move(**opened));
    }
    // Archives a copy of the entry, so the test can still look at the entry's own fields
    // afterwards.
    std::string content_of(const ZipEntry& e) {
        auto zip = write_zip({e});
        EXPECT_EQ(testing::outside_readers(*zip, dir.path()), "ok");
        auto back = testing::read_zip(*zip);
        return back ? (*back)[0].content : std::string("<unreadable>");
    }
    TempDir dir;
    std::optional<platform::UntrustedFile> file;
};

TEST_F(DeflateFile, OffsetsSizesAndThePartialFirstLine) {
    // A line feed at byte 150.
    const std::string content = std::string(150, 'a') + "\n" + "tail line\n";
    const auto size = static_cast<std::uint64_t>(content.size());
    open_file(content);
    struct Case {
        const char* what;
        std::uint64_t offset;
        std::uint64_t size;
        std::string want;
        bool truncated;
    };
    // The content is 161 bytes long. From offset 100, the 50 letters left and the line feed at 150
    // are dropped, leaving the 10 bytes of the last line. Offset 151 is a true line start, but the
    // code does not look at the byte before it and drops that line too.
    const Case cases[] = {
        {"from the start", 0, size, content, false},
        {"from 100: begins after the line feed at 150", 100, size, "tail line\n", true},
        {"at a line start: that line is dropped whole", 151, size, "", true},
        {"offset at the size", size, size, "", true},
        {"offset past the size", size + 100, size, "", true},
        {"a smaller size than the file: nothing past it", 0, 100, content.substr(0, 100), false},
    };
    for (const auto& c : cases) {
        auto e = deflate_file(*file, "f.log", c.offset, c.size, 9, nullptr);
        ASSERT_TRUE(e) << c.what;
        EXPECT_EQ(content_of(*e), c.want) << c.what;
        EXPECT_EQ(e->size, c.want.size()) << c.what;
        EXPECT_EQ(e->truncated_from.has_value(), c.truncated) << c.what;
        if (c.truncated) {
            // The recorded value is the size passed in, not the number of bytes kept.
            EXPECT_EQ(*e->truncated_from, c.size) << c.what;
        }
    }
}

TEST_F(DeflateFile, NoLineFeedWithin64KiBDropsExactly64KiB) {
    std::string content(200'000, 'x');
    open_file(content);
    auto e = deflate_file(*file, "f.log", 10, content.size(), 0, nullptr);
    ASSERT_TRUE(e);
    // 199,990 bytes follow the offset; less the 65,536 dropped, 134,454 remain.
    EXPECT_EQ(e->size, content.size() - 10 - kLineSkipLimit);
}

TEST_F(DeflateFile, AGrownFileIsTakenUpToTheSizeGiven) {
    std::string first = lines(5'000);
    open_file(first);
    {
        // Appends after the file was opened and its size taken, as a log still being written
        // would; the scope flushes the lines before the read.
        std::ofstream more(dir.path() / "f.log", std::ios::binary | std::ios::app);
        more << lines(100);
    }
    auto e = deflate_file(*file, "f.log", 0, first.size(), 0, nullptr);
    ASSERT_TRUE(e);
    EXPECT_EQ(content_of(*e), first);
}

TEST_F(DeflateFile, ASparseFileIsReadFromItsEndWithOneSeek) {
    auto p = dir.path() / "sparse.log";
    ASSERT_TRUE(testing::make_sparse_file(p, 200'000'000, "\nthe newest line\n"));
    open_path(p);
    // Of these last 70,000 bytes, 65,536 are skipped and 4,464 kept. The first line feed is 17
    // bytes from the end, too far on for the skip to find it.
    const std::uint64_t offset = 200'000'000 - 70'000;
    auto e = deflate_file(*file, "sparse.log", offset, 200'000'000, 0, nullptr);
    ASSERT_TRUE(e);
    // 64 KiB of zeros dropped without a line feed, the rest taken.
    EXPECT_EQ(e->size, 70'000 - kLineSkipLimit);
    EXPECT_EQ(*e->truncated_from, 200'000'000u);
    EXPECT_TRUE(content_of(*e).ends_with("\nthe newest line\n"));
}

TEST_F(DeflateFile, AnUnreadableDescriptorIsAnError) {
    open_file(lines(10));
    // What a file was moved out of holds no descriptor to read.
    platform::UntrustedFile taken = std::move(*file);
    // Using the moved-from file is deliberate: it must give an error, while the next check shows
    // that the descriptor went along with the move.
    EXPECT_FALSE(deflate_file(*file, "x", 0, 10, 0, nullptr));
    EXPECT_TRUE(deflate_file(taken, "x", 0, 10, 0, nullptr));
}

}  // namespace
}  // namespace halvern::app::diagnostics::zip
