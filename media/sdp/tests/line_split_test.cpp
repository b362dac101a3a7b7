// The fast reader's first pass and its word-at-a-time pieces, against plain
// byte-by-byte readings of the same text.
#include "media/sdp/parser/line_split.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "media/sdp/parser/field.hpp"

namespace pelago::sdp::pc {
namespace {

struct Split {
    bool ok = false;
    std::vector<std::uint32_t> ends, media_starts;
    friend bool operator==(const Split&, const Split&) = default;
};

// One byte at a time: the rules `split_lines` states.
Split split_by_bytes(std::string_view text) {
    Split out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto u = static_cast<unsigned char>(text[i]);
        const bool last = i + 1 == text.size();
        if (u == 0 || u >= 0x80 || (u == '\r' && (last || text[i + 1] != '\n'))) return {};
        if (u != '\n') continue;
        if (!last && text[i + 1] == 'm') out.media_starts.push_back(static_cast<std::uint32_t>(out.ends.size() + 1));
        out.ends.push_back(static_cast<std::uint32_t>(i));
    }
    if (!text.empty() && text.back() != '\n') out.ends.push_back(static_cast<std::uint32_t>(text.size()));
    out.ok = true;
    return out;
}

Split split_fast(std::string_view text, Lines& lines, Blocks blocks = Blocks::Widest) {
    lines.count = 0;
    lines.media_starts.clear();
    Split out;
    out.ok = split_lines(text, lines, blocks);
    if (!out.ok) return {};
    out.ends.assign(lines.ends.get(), lines.ends.get() + lines.count);
    out.media_starts = lines.media_starts;
    return out;
}

// Texts of every length up to a few blocks, of short and long lines and
// the bytes the split looks for, the bad ones rare, so that line ends,
// section starts and bad bytes fall on every offset of a block and across
// its edges; the ends are kept between texts, as a thread keeps them.
TEST(LineSplit, AgreesWithAByteByByteSplit) {
    std::mt19937 random(20261217);
    const std::string common = "a=m\r\nmxyz0 ";
    const std::string rare = std::string("\r\n\0\x80\xff", 5);
    Lines lines;
    for (std::size_t size = 0; size < 300; ++size) {
        for (int round = 0; round < 40; ++round) {
            std::string text(size, ' ');
            for (char& ch : text)
                ch = random() % 50 == 0 ? rare[random() % rare.size()] : common[random() % common.size()];
            SCOPED_TRACE(::testing::Message() << "size " << size << " round " << round);
            const Split want = split_by_bytes(text);
            for (Blocks blocks : {Blocks::Widest, Blocks::Sse2, Blocks::None}) {
                SCOPED_TRACE(static_cast<int>(blocks));
                ASSERT_EQ(split_fast(text, lines, blocks), want);
            }
        }
    }
}

// A block of 64 bytes of which every byte ends a line, and lines longer than
// a block, grow the room the caller gave.
TEST(LineSplit, GrowsItsRoom) {
    Lines lines;
    lines.reserve(1);
    const std::string short_lines(1000, '\n');
    EXPECT_EQ(split_fast(short_lines, lines), split_by_bytes(short_lines));
    EXPECT_GE(lines.capacity, 1000u);
    const std::string long_lines = std::string(200, 'x') + "\nm" + std::string(300, 'y');
    EXPECT_EQ(split_fast(long_lines, lines), split_by_bytes(long_lines));
}

// Words of digits and the numbers they write, for every length and every
// neighbour byte a field can end at.
TEST(Field, DigitsInWords) {
    const auto word = [](std::string_view s) {
        std::uint64_t w = 0;
        for (std::size_t i = 0; i < s.size() && i < 8; ++i) w |= std::uint64_t{static_cast<unsigned char>(s[i])} << (8 * i);
        return w;
    };
    std::mt19937 random(7);
    for (unsigned n = 1; n <= 8; ++n) {
        for (int round = 0; round < 2000; ++round) {
            std::string digits;
            std::uint32_t value = 0;
            for (unsigned i = 0; i < n; ++i) {
                const auto d = static_cast<unsigned>(round == 0 ? 9 : round == 1 ? 0 : random() % 10);
                digits += static_cast<char>('0' + d);
                value = value * 10 + d;
            }
            for (char after : std::string_view("/: \0\x7f" "a", 6)) {
                const std::string s = digits + after;
                SCOPED_TRACE(s);
                const std::uint64_t w = word(s);
                ASSERT_EQ(leading_digits(w), n);
                ASSERT_EQ(digits_value(w, n), value);
                if (n <= 4) {
                    ASSERT_EQ(digits_value<4>(w, n), value);
                }
            }
        }
    }
    EXPECT_EQ(leading_digits(word("x123")), 0u);
}

// A field near its line's end is loaded whole and cut at the end, and a
// search through the spare bytes after a text finds nothing past its end.
TEST(Field, LoadsAndSearchesStopAtTheEnd) {
    std::string room = "a=rtcp-fb:96 nack";
    room.append(kRoomSpare, ' ');  // spaces past the end must not be found
    const char* const line = room.data();
    const std::string_view text(line, 17);
    for (std::size_t at = 0; at <= text.size(); ++at) {
        const std::uint64_t w = load_field(line + at, text.data() + text.size());
        for (std::size_t i = 0; i < 8; ++i)
            EXPECT_EQ(byte_at(w, static_cast<unsigned>(i)), at + i < text.size() ? text[at + i] : '\0');
    }
    EXPECT_EQ(find_in_room(text, ' '), 12u);
    EXPECT_EQ(find_in_room(text, ' ', 13), std::string_view::npos);
    EXPECT_EQ(find_in_room(text.substr(0, 12), ' '), std::string_view::npos);
    EXPECT_FALSE(has_blank_in_room(text.substr(13)));
    EXPECT_TRUE(has_blank_in_room(text.substr(12)));

    std::uint32_t value = 0;
    unsigned len = 0;
    EXPECT_TRUE(plain_number<3>(text.substr(10), ' ', value, len));
    EXPECT_EQ(value, 96u);
    EXPECT_EQ(len, 2u);
    EXPECT_FALSE(plain_number<1>(text.substr(10), ' ', value, len));  // too many digits
    EXPECT_FALSE(plain_number<3>(text.substr(10, 2), ' ', value, len));  // no space after
    EXPECT_TRUE(plain_number<3>(text.substr(10, 2), '\0', value, len));  // the field's end
}

}  // namespace
}  // namespace pelago::sdp::pc
