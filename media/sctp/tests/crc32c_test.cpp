/*
 * Checks crc32c and crc32c_portable against known values, then against each other on slices of
 * generated data, so a fault in one of the two shows up as a disagreement.
 */
#include "media/sctp/crc32c.hpp"

#include <gtest/gtest.h>

#include <string_view>
#include <vector>

namespace pelago::sctp {
namespace {

std::vector<std::uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Crc32c, PublishedCheckValues) {
    struct Row {
        const char* name;
        std::vector<std::uint8_t> input;
        std::uint32_t crc;
    };
    const Row rows[] = {
        {"check string", bytes_of("123456789"), 0xE3069283},
        {"empty", {}, 0x00000000},
        // RFC 3720 appendix B.4 vectors.
        {"32 zero bytes", std::vector<std::uint8_t>(32, 0x00), 0x8A9136AA},
        {"32 bytes of 0xff", std::vector<std::uint8_t>(32, 0xff), 0x62A8AB43},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(crc32c(row.input), row.crc);
        EXPECT_EQ(crc32c_portable(row.input), row.crc);
    }
}

TEST(Crc32c, HardwareAndTableAgreeOnEveryLengthAndAlignment) {
    // Past three 128-byte blocks, where the hardware path splits its work.
    std::vector<std::uint8_t> data(1300);
    // Since 131 is odd, the bytes repeat only after 256, so shifted slices differ in content.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 131 + 7);
    for (std::size_t start = 0; start < 8; ++start) {
        // A step of 13 shares no factor with 8, so the lengths pass through each remainder modulo
        // 8 while the starts cover eight alignments.
        for (std::size_t len = 0; start + len <= data.size(); len += 13) {
            std::span<const std::uint8_t> s(data.data() + start, len);
            ASSERT_EQ(crc32c(s), crc32c_portable(s)) << start << "+" << len;
        }
    }
}

}  // namespace
}  // namespace pelago::sctp
