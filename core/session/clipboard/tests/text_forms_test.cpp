/*
 * Checks the pure text helpers with tables of input and expected output: line-end conversion, the
 * fingerprint, JSON sizes and the cutting of long texts. No runtime or clipboard is involved. The
 * cutting test measures its pieces with the same size function that has a table of its own here,
 * so a wrong size there can show up in both tests.
 */
#include "core/session/clipboard/text_forms.hpp"

#include <gtest/gtest.h>

#include <string>

namespace halvern::core::clipboard {
namespace {

// The last row shows that only the character just before an LF counts: the first LF follows a CR
// and stays, while the second follows an LF and so gains its own CR.
TEST(LfToCrlf, ConvertsOnlyBareLineFeedsAndBorrowsWhenNothingChanges) {
    struct Case {
        std::string in;
        std::string out;
        // True when the result must still be a view of the input, which proves that no copy was
        // made.
        bool borrowed;
    };
    const Case cases[] = {
        {"", "", true},
        {"plain", "plain", true},
        {"a\r\nb", "a\r\nb", true},
        {"a\rb", "a\rb", true},
        {"a\nb\r\nc", "a\r\nb\r\nc", false},
        {"\n", "\r\n", false},
        {"\n\n", "\r\n\r\n", false},
        {"\r\r\n\n", "\r\r\n\r\n", false},
    };
    for (const auto& c : cases) {
        auto converted = lf_to_crlf(c.in);
        EXPECT_EQ(view_of(converted), c.out) << c.in;
        EXPECT_EQ(std::holds_alternative<std::string_view>(converted), c.borrowed) << c.in;
    }
}

// The lengths are chosen around the eight-byte block: 0 and 3 leave a partial tail, 7 is filled up
// by the closing byte, and 8 leaves a tail without any text. A changed value means the hash itself
// changed.
TEST(TextFingerprint, IsSipHash13UnderTheZeroKeyOverTheTextAndOneFfByte) {
    // Values from an independent SipHash-1-3 (the interpreter's own string
    // hash with its seed at zero) over the same bytes.
    EXPECT_EQ(text_fingerprint(""), 3476900567878811119ULL);
    EXPECT_EQ(text_fingerprint("abc"), 17224545590736200989ULL);
    EXPECT_EQ(text_fingerprint("abcdefg"), 2492161047327640297ULL);   // the 0xFF completes a block
    EXPECT_EQ(text_fingerprint("abcdefgh"), 6689927370435554326ULL);  // a whole block, then the tail
    EXPECT_EQ(text_fingerprint("hello, world — ünïcode text that is long"), 1301878029426121829ULL);
}

TEST(JsonSize, FollowsTheEscapesOfAJsonString) {
    struct Case {
        std::string ch;
        std::size_t size;
    };
    const Case cases[] = {{"a", 1},         {" ", 1},        {"\x7f", 1},     {"\"", 2},     {"\\", 2},
                          {"\b", 2},        {"\t", 2},       {"\n", 2},       {"\f", 2},     {"\r", 2},
                          {"\x01", 6},      {"\x1f", 6},     {"é", 2},        {"\u0800", 3}, {"\uffff", 3},
                          {"\U0001F600", 4}};
    // The lead byte is printed as a number because several of these characters are control codes
    // that would not be readable in the output.
    for (const auto& c : cases) EXPECT_EQ(json_size_of_char(c.ch), c.size) << static_cast<int>(c.ch[0]);
}

TEST(CutIntoChunks, KeepsEachChunkWithinTheBudgetOfWholeCharacters) {
    // The pieces are measured in raw bytes, not in JSON cost, so 2000 quotes show as 2000 although
    // they use the whole budget of 4000.
    auto sizes = [](const std::string& text) {
        std::vector<std::size_t> out;
        for (auto piece : cut_into_chunks(text)) out.push_back(piece.size());
        return out;
    };
    EXPECT_EQ(sizes(std::string(4000, 'a')), (std::vector<std::size_t>{4000}));
    EXPECT_EQ(sizes(std::string(4001, 'a')), (std::vector<std::size_t>{4000, 1}));
    EXPECT_EQ(sizes(std::string(2000, '"')), (std::vector<std::size_t>{2000}));
    EXPECT_EQ(sizes(std::string(2001, '"')), (std::vector<std::size_t>{2000, 1}));
    // 3996 bytes used: a character costing 6 starts the next chunk.
    EXPECT_EQ(sizes(std::string(3996, 'a') + "\x01"), (std::vector<std::size_t>{3996, 1}));
    EXPECT_TRUE(cut_into_chunks("").empty());

    // Many-byte characters are never split, and the pieces give the text back.
    std::string mixed;
    // Each run of three characters takes 4 + 2 + 6 = 12 of the budget but only 7 raw bytes. After
    // 333 runs 3996 is used, and the next four-byte character brings the first piece to exactly
    // 4000.
    for (int i = 0; i < 3000; ++i) mixed += (i % 3 == 0) ? "\U0001F600" : (i % 3 == 1 ? "ж" : "\x02");
    std::string joined;
    for (auto piece : cut_into_chunks(mixed)) {
        std::size_t cost = 0;
        for (std::size_t pos = 0; pos < piece.size();) {
            const auto lead = static_cast<unsigned char>(piece[pos]);
            // Finds the length from the lead byte alone, which is enough because the text was
            // built from valid characters. A piece that began inside a character would be measured
            // wrongly here.
            const std::size_t len = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
            cost += json_size_of_char(piece.substr(pos, len));
            pos += len;
        }
        EXPECT_LE(cost, kChunkBudget);
        joined += piece;
    }
    EXPECT_EQ(joined, mixed);

    // 65,536 bytes of the costliest character need 99 chunks.
    EXPECT_EQ(cut_into_chunks(std::string(65'536, '\x01')).size(), 99u);
}

}  // namespace
}  // namespace halvern::core::clipboard
