#include "base/xoshiro.hpp"

#include <gtest/gtest.h>

namespace halvern::base {
namespace {

TEST(Xoshiro, PublishedSequences) {
    // SplitMix64 from 0 and xoshiro256** from the state {1, 2, 3, 4}, as
    // the generators' authors publish them.
    std::uint64_t x = 0;
    EXPECT_EQ(splitmix64_next(x), 0xE220A8397B1DCDAFull);
    EXPECT_EQ(splitmix64_next(x), 0x6E789E6AA1B965F4ull);
    GeneratorState s{1, 2, 3, 4};
    EXPECT_EQ(xoshiro_next(s), 11520u);
    EXPECT_EQ(xoshiro_next(s), 0u);
    EXPECT_EQ(xoshiro_next(s), 1509978240u);
    EXPECT_EQ(xoshiro_next(s), 1215971899390074240u);
}

}  // namespace
}  // namespace halvern::base
