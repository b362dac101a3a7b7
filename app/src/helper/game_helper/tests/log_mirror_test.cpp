/*
 * Checks how read_helper_log copies the helper's log files into the program's own log. A test
 * writes bytes under the rig's install folder, calls read_helper_log and compares what reached the
 * capture sink. The read positions and the error state last from call to call, so the order of
 * writes and reads is itself under test: the cut at the first look, partial lines, rotation, and
 * an error with its recovery.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app/src/helper/game_helper/log_mirror.hpp"
#include "app/src/helper/game_helper/tests/rig.hpp"
#include "base/log/capture_sink.hpp"
#include "game-helper/record/filetime.hpp"

namespace halvern::app::game_helper {
namespace {

using namespace testing;

// Appends lines as the helper does: a file that a line would take past
// 1 MiB is moved to its ".1.log" first.
class HelperLogWriter {
public:
    HelperLogWriter(fs::path path, fs::path rotated) : path_(std::move(path)), rotated_(std::move(rotated)) {}
    void append(const std::string& bytes) {
        std::error_code ec;
        auto size = fs::exists(path_) ? fs::file_size(path_) : 0;
        // A line that ends exactly at 1,048,576 bytes still fits; one byte more moves the file. An
        // absent or empty file is not moved, however long the line.
        if (size > 0 && size + bytes.size() > 1'048'576) fs::rename(path_, rotated_, ec);
        std::ofstream(path_, std::ios::binary | std::ios::app) << bytes;
    }

private:
    fs::path path_, rotated_;
};

std::string stamp(std::int64_t unix_ms) { return rec::format_filetime(rec::filetime_from_unix_ms(unix_ms)); }

// Clears the whole sink after picking out the kHelperTarget records, the mirror's own messages
// included, so a call returns just what was logged since the one before.
std::vector<std::pair<log::Level, std::string>> mirrored(log::CaptureSink& sink) {
    std::vector<std::pair<log::Level, std::string>> out;
    for (const auto& r : sink.records()) {
        if (r.target == kHelperTarget) out.emplace_back(r.level, r.message);
    }
    sink.clear();
    return out;
}

using Lines = std::vector<std::pair<log::Level, std::string>>;

TEST(HelperLogMirror, FirstReadCutsAtSinceAndLinesKeepTheirLevels) {
    Rig rig;
    auto made = rig.clock->wall_unix_ms();
    // The cut lies 120 s before the handle was made: 121 s falls a second outside it, 119 s a
    // second inside.
    auto old = stamp(made - 121'000), recent = stamp(made - 119'000);
    // A known upper-case level word sets the level and is taken off the message. TRACE and `info`
    // are not known, so those lines go out whole at Info. Trailing blanks and the \r are trimmed,
    // and blank lines give no record.
    write_file(rig.install / "user" / "helper.log", old + " INFO before the cut\n" + recent + " WARN after the cut  \n" +
                                                        recent + " TRACE tracing\n" + recent + " info lower case\n" +
                                                        "short INFO not a stamp\n\n   \n" + recent + " ERROR broken\r\n" +
                                                        recent + " DEBUG partial");
    log::ScopedCapture logs;
    read_helper_log(*rig.handle);
    EXPECT_EQ(mirrored(logs.sink()), (Lines{
                                         {log::Level::Warn, recent + " after the cut"},
                                         {log::Level::Info, recent + " TRACE tracing"},
                                         {log::Level::Info, recent + " info lower case"},
                                         {log::Level::Error, recent + " broken"},
                                     }))
        << "a line not stamped is older than any stamp, so the first read drops it";
    read_helper_log(*rig.handle);
    EXPECT_TRUE(mirrored(logs.sink()).empty()) << "the partial line waits for its line feed";
    // The first part completes the waiting line; the unstamped line after it is kept now, because
    // the cut applies to the first read alone.
    std::ofstream(rig.install / "user" / "helper.log", std::ios::app) << " now\nshort INFO later\n";
    read_helper_log(*rig.handle);
    EXPECT_EQ(mirrored(logs.sink()), (Lines{{log::Level::Debug, recent + " partial now"}, {log::Level::Info, "short INFO later"}}));
}

TEST(HelperLogMirror, RotationLongLinesAndAFileMadeLater) {
    Rig rig;
    log::ScopedCapture logs;
    read_helper_log(*rig.handle);  // helper.log does not exist yet: mirrored whole once it does
    HelperLogWriter writer(rig.install / "helper.log", rig.install / "helper.1.log");
    // An hour old, far beyond the 120 s cut, so the line appears only if no cut is applied to a
    // file absent at the first look.
    auto at = stamp(rig.clock->wall_unix_ms() - 3'600'000);
    writer.append(at + " INFO first\n");
    read_helper_log(*rig.handle);
    EXPECT_EQ(mirrored(logs.sink()), (Lines{{log::Level::Info, at + " first"}})) << "no cut for a file made later";

    // Filled to near 1 MiB over several calls, then rotated between two calls.
    std::string filler(1000, 'x');
    for (int i = 0; i < 1000; ++i) writer.append(at + " DEBUG " + filler + "\n");
    int calls = 0;
    std::size_t lines = 0;
    // The call that mirrors nothing is counted too. The lines come to over 1,008,000 bytes, more
    // than three windows of 262,144, so four calls with lines and the empty one make 5.
    while (calls < 10) {
        read_helper_log(*rig.handle);
        ++calls;
        auto got = mirrored(logs.sink());
        if (got.empty()) break;
        lines += got.size();
    }
    EXPECT_EQ(lines, 1000u);
    EXPECT_GE(calls, 5) << "at most 256 KiB a call";
    writer.append(at + " INFO tail of the old file\n");
    writer.append(std::string(20'000, 'y') + "\n");  // past 1 MiB: rotates first
    ASSERT_TRUE(fs::exists(rig.install / "helper.1.log"));
    writer.append(at + " WARN new file\n");
    // One call has to finish the moved file from the old position and then read the new one from
    // its start, or the tail would be lost or come after newer lines.
    read_helper_log(*rig.handle);
    EXPECT_EQ(mirrored(logs.sink()), (Lines{{log::Level::Info, at + " tail of the old file"},
                                            {log::Level::Info, std::string(20'000, 'y')},
                                            {log::Level::Warn, at + " new file"}}));

    // A line longer than the read window is taken in pieces and reading goes on.
    fs::remove(rig.install / "setup.log");
    std::string long_line(300 * 1024, 'z');
    write_file(rig.install / "setup.log", long_line + "\n" + at + " INFO after the long line\n");
    Lines all;
    for (int i = 0; i < 4; ++i) {
        read_helper_log(*rig.handle);
        for (auto& l : mirrored(logs.sink())) all.push_back(std::move(l));
    }
    ASSERT_EQ(all.size(), 3u);
    // The two pieces add up to 307,200 bytes, with nothing lost or doubled at the join; where the
    // split falls is left open.
    EXPECT_EQ(all[0].second.size() + all[1].second.size(), long_line.size());
    EXPECT_EQ(all[2], (std::pair<log::Level, std::string>{log::Level::Info, at + " after the long line"}));
}

TEST(HelperLogMirror, EachErrorIsLoggedOnceAndTheRecoveryOnce) {
    Rig rig;
    log::ScopedCapture logs;
    auto path = rig.install / "helper.log";
    // A FIFO exists at the path but is no regular file. An ordinary blocking open for reading
    // would hang here, since nothing opens the other end for writing.
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    read_helper_log(*rig.handle);
    read_helper_log(*rig.handle);
    auto errors = logs->find(kTarget, "game helper: its log not read: not a regular file");
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].field_text("path"), path.string());
    fs::remove(path);
    auto at = stamp(rig.clock->wall_unix_ms());
    write_file(path, at + " INFO back\n");
    read_helper_log(*rig.handle);
    read_helper_log(*rig.handle);
    EXPECT_EQ(logs->find(kTarget, "game helper: its log is read again").size(), 1u);
    EXPECT_EQ(logs->find(log::Level::Info, at + " back").size(), 1u) << "the bytes are tried again from where they were";
}

}  // namespace
}  // namespace halvern::app::game_helper
