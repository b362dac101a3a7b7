/*
 * Checks the filter that decides which log lines go into a report. The first tests take its parts
 * one by one: reading a line's time stamp, spotting lines about keyboard input, and masking
 * account names in paths. The later ones run whole pieces of a log through filter_piece_lines,
 * where a line without a stamp shares the fate of the stamped line before it. Texts are compared
 * byte for byte, and the counters must account for what was dropped and why.
 */
#include "app/src/diagnostics/auto/line_filter.hpp"

#include <gtest/gtest.h>

#include <string>

#include "app/src/logs/log_file/log_time.hpp"

namespace halvern::app::diagnostics::auto_reports {
namespace {

constexpr std::uint64_t kMarch1 = 1'772'359'200'000;  // 2026-03-01T10:00:00Z

// The stamp must start at the first byte, use an upper-case T and end in an upper-case Z; what
// follows the Z is not looked at.
TEST(LineTime, ReadsTheUtcStampAtTheLineStart) {
    struct Case {
        std::string_view line;
        std::optional<std::uint64_t> ms;
    };
    // Fractions are cut and not rounded, so .1239 gives 123 ms. Each part is held to a fixed
    // range, with days to 31 and seconds to 60, and an excess rolls over: 31 February 2024 is two
    // days past the 29th, so 2 March. A time before 1970 has no value, as the result is unsigned.
    const Case cases[] = {
        {"2026-03-01T10:00:00Z INFO x: y", kMarch1},
        {"2026-03-01T10:00:00.5Z", kMarch1 + 500},
        {"2026-03-01T10:00:00.123456Z", kMarch1 + 123},
        {"2026-03-01T10:00:00.1239Z", kMarch1 + 123},
        {"2026-03-01T10:00:00.Z", kMarch1},
        {"2026-03-01T10:00:00Zjunk after", kMarch1},
        {"1970-01-01T00:00:00Z", 0},
        {"1969-12-31T23:59:59.999Z", std::nullopt},
        {"2026-04-31T00:00:00Z", 1'777'593'600'000},  // 1 May
        {"2026-03-01T10:00:60Z", kMarch1 + 60'000},   // 10:01:00
        {"2024-02-31T00:00:00Z", 1'709'337'600'000},  // 2 March of a leap year
        {"2026-03-01T10:00:00", std::nullopt},
        {"2026-03-01T10:00:00+01:00", std::nullopt},
        {"2026-03-01t10:00:00Z", std::nullopt},
        {"2026-03-01T10:00:00z", std::nullopt},
        {"2026-03-01T10:00:00.123", std::nullopt},
        {"2026-03-01T10:00:00.12 Z", std::nullopt},
        {"2026-00-01T10:00:00Z", std::nullopt},
        {"2026-13-01T10:00:00Z", std::nullopt},
        {"2026-03-00T10:00:00Z", std::nullopt},
        {"2026-03-32T10:00:00Z", std::nullopt},
        {"2026-03-01T24:00:00Z", std::nullopt},
        {"2026-03-01T10:60:00Z", std::nullopt},
        {"2026-03-01T10:00:61Z", std::nullopt},
        {"9999-12-31T23:59:59Z", 253'402'300'799'000},
        {"  2026-03-01T10:00:00Z", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(parse_line_time(c.line), c.ms);
    }
    // 30 years from 1970 to 2000 make 10,957 days, and January and February of that leap year add
    // 60. Days before 1970 are negative.
    EXPECT_EQ(log_file::days_from_civil(2000, 3, 1), 11'017);
    EXPECT_EQ(log_file::days_from_civil(1969, 12, 31), -1);
}

// A line counts when it has the key_names target with its colon, a name such as "hotkey=" or
// "vk=", or a key's name as a whole word in its exact case.
TEST(KeyLines, TellKeyboardDetailsFromOtherWords) {
    struct Case {
        std::string_view line;
        bool key;
    };
    // An ASCII letter or digit in front makes "vk=" part of another word, but an underscore, a
    // non-ASCII character or an invalid byte does not. A rejected match must not end the scan: in
    // "xhotkey=1 combo=2" the second one decides. F takes one or two digits, so F07 and F99 count
    // and F100 does not.
    const Case cases[] = {
        {"2026-03-01T10:00:00Z DEBUG halvern_input::key_names: nothing here", true},
        {"x halvern_input::key_names other", false},
        {"set key_combo=ctrl", true},
        {"f(hotkey=1)", true},
        {"hotkey= at start", true},
        {"xhotkey=1", false},
        {"a9vk=3", false},
        {"\xc3\xa9vk=3", true},  // behind a non-ASCII character
        {"\xffvk=3", true},      // behind an invalid byte
        {"xhotkey=1 combo=2", true},
        {"xhotkey=1 KeyA", true},
        {"pressed ShiftLeft+KeyC", true},
        {"pressed Ctrl+C", false},
        {"reason=End", true},
        {"the end", false},
        {"END", false},
        {"Fn FnLock", true},
        {"Fa F100 F1a Key Digit F Numpad Intl Lang Arrow Meta Media Browser Launch AudioVolume", false},
        {"KeyAB Keya Digit10 Lang10 ArrowUpX MediaPlay MediaPause AltGraph Select Copy Paste Undo", false},
        {"Hiragana Katakana Unidentified MediaRewind", false},
        {"F0", true},
        {"F99", true},
        {"F07", true},
        {"Digit7", true},
        {"Lang3", true},
        {"NumpadEnter", true},
        {"IntlYen", true},
        {"ArrowLeft", true},
        {"OSRight", true},
        {"MediaPlayPause", true},
        {"AudioVolumeMute", true},
        {"BrowserFavorites", true},
        {"LaunchMediaPlayer", true},
        {"BracketRight", true},
        {"x_Tab_y", true},  // "_" separates words
        {"\xc3\xa9Home\xc3\xa9", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(is_key_line(c.line), c.key);
        // The same words at every place of a longer line: the scan takes
        // the line in blocks, and a word may straddle two of them.
        for (std::size_t pad = 0; pad <= 33; ++pad) {
            // Dots are not word characters, so the padding cannot change the answer. The total
            // stays at 40 dots, which keeps 40 - pad from going below zero.
            const std::string longer = std::string(pad, '.') + std::string(c.line) + std::string(40 - pad, '.');
            EXPECT_EQ(is_key_line(longer), c.key) << "behind " << pad << " dots";
        }
    }
}

// The name after a users or home folder is replaced whatever the folder's case and whether the
// separators are slashes, backslashes or doubled backslashes. The result says whether anything was
// replaced.
TEST(AccountMask, WritesTheAccountFolderOfEveryPathAsUser) {
    struct Case {
        std::string_view in;
        std::string_view out;
    };
    // The name runs to the next separator, quote or line end and may contain spaces. So the space
    // before "x" goes with bob, and a path ending in a name with spaces loses the rest of its
    // line. In "/home/users/pcowner" the masked part is pcowner, not the users folder.
    const Case cases[] = {
        {R"(C:\Users\pcowner\AppData)", R"(C:\Users\<user>\AppData)"},
        {R"(C:\\Users\\pcowner\\AppData)", R"(C:\\Users\\<user>\\AppData)"},
        {"/home/users/pcowner/x", "/home/users/<user>/x"},
        {"/home/pcowner/x", "/home/<user>/x"},
        {R"(D:/USERS/bob "x")", R"(D:/USERS/<user>"x")"},
        {R"(C:\Users\a b\x and C:\users\c's)", R"(C:\Users\<user>\x and C:\users\<user>'s)"},
        {R"(C:\Users\pc owner has spaces)", R"(C:\Users\<user>)"},
        {"C:\\Users\\bob\r\n", "C:\\Users\\<user>\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        std::string out;
        EXPECT_TRUE(append_masked_line(c.in, out));
        EXPECT_EQ(out, c.out);
    }
    // The folder must stand whole behind a separator and have a name after it. A name already
    // masked does not count as a change, and an unchanged line is still appended to the output.
    for (std::string_view same : {R"(C:\AllUsers\x)", R"(users\bob)", R"(C:\Users)", R"(C:\Users\<user>\x)",
                                  R"(C:\Users\"x")", "/homeland/x"}) {
        SCOPED_TRACE(same);
        std::string out;
        EXPECT_FALSE(append_masked_line(same, out));
        EXPECT_EQ(out, same);
    }
}

TEST(PieceFilter, KeepsStampedLinesInBoundsWithTheirContinuations) {
    const std::string piece =
        "orphan 1\n"
        "orphan 2\n"
        "\n"
        "2026-03-01T09:59:59.999Z INFO a: too old\n"
        "  old continuation\n"
        "2026-03-01T10:00:00Z INFO a: kept C:\\Users\\pcowner\\x\n"
        "  continuation hotkey=Ctrl+Q\n"
        "  continuation kept\r\n"
        "2026-03-01T10:00:01Z DEBUG halvern_input::key_names: typed\n"
        "  key continuation\n"
        "2026-03-01T10:00:02Z INFO a: bad \xff\xfe bytes\n"
        "2026-03-01T10:00:03.001Z INFO a: too new\n"
        "  new continuation\n"
        "  new continuation 2\n"
        "2026-03-01T10:00:03Z INFO a: last without a line feed";
    // Both bounds are inclusive: 10:00:00 and 10:00:03 stay while 10:00:03.001 goes. The lines
    // need not be in order of time, as the last one is kept although it follows one that is too
    // new.
    const FilteredPiece f = filter_piece_lines(piece, kMarch1, kMarch1 + 3000);
    EXPECT_EQ(f.text,
              "2026-03-01T10:00:00Z INFO a: kept C:\\Users\\<user>\\x\n"
              "  continuation kept\r\n"
              "2026-03-01T10:00:02Z INFO a: bad \xef\xbf\xbd\xef\xbf\xbd bytes\n"
              "2026-03-01T10:00:03Z INFO a: last without a line feed");
    EXPECT_EQ(f.kept, 4u);
    // The two orphans and the empty line stand before the first stamp, so nothing says when they
    // were written.
    EXPECT_EQ(f.orphans, 3u);
    // Counts the stamped line alone; its continuation is dropped without being counted, and so are
    // those of the too new line.
    EXPECT_EQ(f.too_old, 1u);
    EXPECT_EQ(f.too_new, 1u);
    // The hotkey continuation goes alone and the one after it stays, but a stamped key line takes
    // its continuation with it, uncounted.
    EXPECT_EQ(f.key_lines, 2u);
    EXPECT_EQ(f.masked, 1u);

    const FilteredPiece empty = filter_piece_lines("", 0, kNoUpperBound);
    EXPECT_EQ(empty.text, "");
    EXPECT_EQ(empty.kept + empty.orphans + empty.too_old + empty.too_new + empty.key_lines, 0u);
}

TEST(PieceFilter, ReadsEachStampWholeWhereLinesShareTheirHour) {
    const std::string piece =
        "2026-03-01T10:00:00Z INFO a: one\n"
        "2026-03-01T10:00:01Z INFO a: too new\n"
        "2026-03-01T10:61:00Z INFO a: no minute 61, a continuation\n"
        "2026-03-01T1x:00:00Z INFO a: no hour, a continuation\n"
        "2026-03-01T1x:00:00Z INFO a: again\n"
        "2026-03-01T10:00:00.500Z INFO a: two\n"
        "2026-03-01T11:00:00Z INFO a: an hour on\n";
    // The impossible stamps, minute 61 and hour 1x, make those lines continuations of the too new
    // line, so they go with it. The last line differs from the first kept one in its hour; taking
    // the hour from an earlier line would let it in.
    const FilteredPiece f = filter_piece_lines(piece, kMarch1, kMarch1 + 999);
    EXPECT_EQ(f.text,
              "2026-03-01T10:00:00Z INFO a: one\n"
              "2026-03-01T10:00:00.500Z INFO a: two\n");
    EXPECT_EQ(f.too_new, 2u);
}

// The second line has no stamp, so it continues the first, and it is dropped for its key word. Its
// path is then not masked, which leaves that counter at 0.
TEST(PieceFilter, ALineIsJudgedOnItsOwnBytesNotOnTheNextLinesBehindIt) {
    // The next line's key word lies at every place of the block that ends
    // the line before it.
    for (std::size_t pad = 0; pad <= 16; ++pad) {
        // One more dot at a time moves the line's end, and so the start of the next line, through
        // 17 successive positions.
        const std::string first = "2026-03-01T10:00:00Z INFO a: " + std::string(pad, '.') + "\n";
        const std::string piece = first + "KeyA vk=1 \xff /home/x/ continued\n";
        const FilteredPiece f = filter_piece_lines(piece, kMarch1, kNoUpperBound);
        SCOPED_TRACE(pad);
        EXPECT_EQ(f.text, first);
        EXPECT_EQ(f.kept, 1u);
        EXPECT_EQ(f.key_lines, 1u);
        EXPECT_EQ(f.masked, 0u);
    }
}

// 3 MiB in a single line must come through whole, with no length limit and no line feed added, so
// the sizes agree exactly.
TEST(PieceFilter, TakesAHugeLineWithoutALineFeed) {
    std::string piece = "2026-03-01T10:00:00Z INFO a: ";
    piece.append(3u << 20, 'x');
    const FilteredPiece f = filter_piece_lines(piece, 0, kNoUpperBound);
    EXPECT_EQ(f.kept, 1u);
    EXPECT_EQ(f.text.size(), piece.size());
}

}  // namespace
}  // namespace halvern::app::diagnostics::auto_reports
